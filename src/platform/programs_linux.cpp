// Linux forms of the launcher's facilities: desktop entries for the Start menu, the Steam libraries for
// the installed-program list, Wine and Proton prefixes for Windows programs, posix_spawn for starting.
#include "platform/programs.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/platform.h"
#include "platform/programs_text.h"
#include "platform/vdf.h"

extern char** environ;

namespace vt::platform {

namespace fs = std::filesystem;
using namespace programs_text;

namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string home() {
  std::string h = envOr("HOME");
  return h;
}

bool pathExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string canonicalOr(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p.lexically_normal().string() : c.string();
}

// Unescapes a desktop-entry string value (\s, \n, \t, \r, \\).
std::string unescapeValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    char n = v[++i];
    switch (n) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default:
        out += '\\';
        out += n;
    }
  }
  return out;
}

void walkLinks(const fs::path& root, const fs::path& dir, std::vector<programLink>& out) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec)) {
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path().filename() < b.path().filename(); });
  for (auto& e : entries) {
    std::error_code sec;
    fs::file_status st = e.symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      std::string rel = e.path().lexically_relative(root).string();
      if (std::count(rel.begin(), rel.end(), '/') > 3) continue;
      walkLinks(root, e.path(), out);
      continue;
    }
    if (!endsWithFold(e.path().filename().string(), ".desktop")) continue;
    std::string text = readText(e.path(), 256 * 1024);
    if (text.empty()) continue;
    desktopEntry d = parseDesktopEntry(text);
    if (d.hidden || d.name.empty() || d.type != "Application") continue;
    out.push_back({d.name, e.path().string()});
  }
}

// The Steam folders of this user that exist.
std::vector<std::string> steamRoots() {
  std::string h = home();
  std::vector<std::string> out;
  if (h.empty()) return out;
  std::set<std::string> seen;
  for (const char* rel : {"/.steam/steam", "/.steam/root", "/.local/share/Steam",
                          "/.var/app/com.valvesoftware.Steam/.local/share/Steam"}) {
    fs::path p = h + rel;
    if (!isDir(p / "steamapps")) continue;
    std::string c = canonicalOr(p);
    if (seen.insert(c).second) out.push_back(c);
  }
  return out;
}

// The wine program for a prefix: Proton's own for a Proton prefix (named in the "config_info" beside
// it), else the one on PATH.
std::string wineFor(const std::string& prefix) {
  if (!prefix.empty()) {
    std::string info = readText(fs::path(prefix).parent_path() / "config_info", 64 * 1024);
    std::istringstream lines(info);
    std::string line;
    while (std::getline(lines, line)) {
      size_t at = line.rfind("/share/fonts/");
      if (at == std::string::npos) continue;
      std::string wine = line.substr(0, at) + "/bin/wine";
      if (::access(wine.c_str(), X_OK) == 0) return wine;
    }
  }
  return findOnPath("wine");
}

bool windowsProgram(const std::string& path) {
  for (const char* ext : {".exe", ".lnk", ".bat", ".cmd", ".msi"}) {
    if (endsWithFold(path, ext)) return true;
  }
  return false;
}

}  // namespace

desktopEntry parseDesktopEntry(std::string_view text) {
  desktopEntry d;
  bool inGroup = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t eol = text.find('\n', pos);
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? text.size() + 1 : eol + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inGroup) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (key == "Name") d.name = unescapeValue(value);
    else if (key == "Exec") d.exec = unescapeValue(value);
    else if (key == "Path") d.path = unescapeValue(value);
    else if (key == "Type") d.type = unescapeValue(value);
    else if ((key == "Hidden" || key == "NoDisplay") && value == "true") d.hidden = true;
  }
  return d;
}

std::vector<std::string> splitExec(std::string_view exec, const std::string& name, const std::string& file) {
  // Shell-like words: blanks separate, double and single quotes group, a backslash takes the next
  // character as it is (inside double quotes only before $ ` " \).
  std::vector<std::string> words;
  std::string cur;
  bool any = false;
  for (size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (any) words.push_back(cur);
      cur.clear();
      any = false;
      continue;
    }
    any = true;
    if (c == '"') {
      for (++i; i < exec.size() && exec[i] != '"'; ++i) {
        if (exec[i] == '\\' && i + 1 < exec.size() && std::strchr("$`\"\\", exec[i + 1])) ++i;
        cur += exec[i];
      }
    } else if (c == '\'') {
      for (++i; i < exec.size() && exec[i] != '\''; ++i) cur += exec[i];
    } else if (c == '\\' && i + 1 < exec.size()) {
      cur += exec[++i];
    } else {
      cur += c;
    }
  }
  if (any) words.push_back(cur);

  std::vector<std::string> out;
  for (auto& w : words) {
    static const std::set<std::string> dropped = {"%f", "%F", "%u", "%U", "%d", "%D", "%n", "%N", "%i", "%v", "%m"};
    if (dropped.count(w)) continue;
    std::string e;
    for (size_t i = 0; i < w.size(); ++i) {
      if (w[i] != '%' || i + 1 == w.size()) {
        e += w[i];
        continue;
      }
      char k = w[++i];
      if (k == '%') e += '%';
      else if (k == 'c') e += name;
      else if (k == 'k') e += file;
    }
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

std::string fileName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool isAssignment(std::string_view w) {
  size_t eq = w.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  if (w[0] >= '0' && w[0] <= '9') return false;
  return std::all_of(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(eq),
                     [](char c) { return c == '_' || std::isalnum(static_cast<unsigned char>(c)); });
}

// A shell's command text as simple commands, each a list of words: blanks separate words; single
// quotes, double quotes and backslashes quote as the shell does (no expansions are made); ";", "&",
// "|" and new lines end a command outside quotes. Words of a parenthesised group or a redirection are
// kept as they are: only the first command's first words count.
std::vector<std::vector<std::string>> shellCommands(std::string_view text) {
  std::vector<std::vector<std::string>> out(1);
  std::string cur;
  bool any = false;
  auto endWord = [&] {
    if (any) out.back().push_back(cur);
    cur.clear();
    any = false;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t') {
      endWord();
    } else if (c == ';' || c == '&' || c == '|' || c == '\n') {
      endWord();
      if (!out.back().empty()) out.emplace_back();
    } else if (c == '\'') {
      any = true;
      for (++i; i < text.size() && text[i] != '\''; ++i) cur += text[i];
    } else if (c == '"') {
      any = true;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && std::strchr("$`\"\\\n", text[i + 1])) ++i;
        cur += text[i];
      }
    } else if (c == '\\' && i + 1 < text.size()) {
      any = true;
      cur += text[++i];
    } else {
      any = true;
      cur += c;
    }
  }
  endWord();
  if (out.back().empty()) out.pop_back();
  return out;
}

// The shell's own commands, which start no program.
bool shellBuiltin(const std::string& w) {
  static const std::set<std::string> names = {":",     "true",  "cd",     "export", "unset", "set",  "umask",
                                              "ulimit", "trap", "shift",  "readonly", "alias", "source", ".",
                                              "wait",  "local", "declare", "typeset", "eval"};
  return names.count(w) > 0;
}

bool shellProgram(const std::string& name) {
  static const std::set<std::string> names = {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash"};
  return names.count(name) > 0;
}

std::vector<std::string> unwrap(std::vector<std::string> argv, int depth);

// The program of a shell's "-c" text: its first simple command that is no built-in.
std::vector<std::string> fromShellText(std::string_view text, int depth) {
  for (auto& words : shellCommands(text)) {
    size_t i = 0;
    while (i < words.size() && (isAssignment(words[i]) || words[i] == "exec" || words[i] == "command")) ++i;
    if (i == words.size() || shellBuiltin(words[i])) continue;
    return unwrap({words.begin() + static_cast<std::ptrdiff_t>(i), words.end()}, depth + 1);
  }
  return {};
}

// The program of a shell's command line: its "-c" text, or else its script.
std::vector<std::string> throughShell(const std::vector<std::string>& argv, int depth) {
  bool command = false;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    if (w == "--" || w == "-") {
      ++i;
      if (i >= argv.size()) return {};
      if (command) return fromShellText(argv[i], depth);
      return {argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end()};
    }
    if (w.size() > 1 && (w[0] == '-' || w[0] == '+')) {
      if (w.rfind("--", 0) == 0) {
        if (w == "--rcfile" || w == "--init-file") ++i;  // an option that takes a file
        continue;
      }
      if (w.find('c') != std::string::npos && w[0] == '-') command = true;
      if (w.find('o') != std::string::npos) ++i;  // -o takes an option name
      continue;
    }
    if (command) return fromShellText(w, depth);
    // A script: it runs under the shell's name, so it is judged by its own.
    return {argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end()};
  }
  return {};
}

// The program of an `env` command line: past its options and variable assignments.
std::vector<std::string> throughEnv(const std::vector<std::string>& argv, int depth) {
  size_t i = 1;
  for (; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    if (w == "--") {
      ++i;
      break;
    }
    if (w == "-u" || w == "-C" || w == "--unset" || w == "--chdir") {
      ++i;  // an option with its value in the next word
      continue;
    }
    if (w == "-S" || w == "--split-string") {
      // The next word is split into the command's first words.
      if (++i >= argv.size()) return {};
      std::vector<std::string> rest;
      for (auto& c : shellCommands(argv[i]))
        if (!c.empty()) {
          rest = c;
          break;
        }
      rest.insert(rest.end(), argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end());
      std::vector<std::string> again = {argv[0]};
      again.insert(again.end(), rest.begin(), rest.end());
      return throughEnv(again, depth + 1);
    }
    if (w.rfind("--split-string=", 0) == 0) {
      std::vector<std::string> again = {argv[0], "-S", w.substr(15)};
      again.insert(again.end(), argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end());
      return throughEnv(again, depth + 1);
    }
    if (w.size() > 1 && w[0] == '-') continue;  // -i, -0, -v, -uNAME, --unset=NAME, ...
    if (isAssignment(w)) continue;
    break;
  }
  if (i >= argv.size()) return {};
  return unwrap({argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end()}, depth + 1);
}

std::vector<std::string> unwrap(std::vector<std::string> argv, int depth) {
  if (argv.empty() || depth > 8) return {};
  std::string name = fileName(argv[0]);
  if (name == "env") return throughEnv(argv, depth);
  if (shellProgram(name)) return throughShell(argv, depth);
  return argv;
}

}  // namespace

std::vector<std::string> startedProgram(std::vector<std::string> argv) { return unwrap(std::move(argv), 0); }

std::vector<programLink> programLinks() {
  std::vector<std::string> dirs;
  std::string dataHome = envOr("XDG_DATA_HOME");
  if (dataHome.empty() || dataHome[0] != '/') dataHome = home().empty() ? "" : home() + "/.local/share";
  if (!dataHome.empty()) dirs.push_back(dataHome);
  std::string dataDirs = envOr("XDG_DATA_DIRS");
  if (dataDirs.empty()) dataDirs = "/usr/local/share:/usr/share";
  std::stringstream ss(dataDirs);
  for (std::string d; std::getline(ss, d, ':');) {
    if (!d.empty() && d[0] == '/') dirs.push_back(d);
  }
  std::vector<programLink> out;
  std::set<std::string> walked;
  for (auto& d : dirs) {
    fs::path apps = fs::path(d) / "applications";
    if (!isDir(apps) || !walked.insert(canonicalOr(apps)).second) continue;
    walkLinks(apps, apps, out);
  }
  return out;
}

std::vector<std::string> steamLibraries() {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const fs::path& p) {
    if (!isDir(p / "steamapps")) return;
    std::string c = canonicalOr(p);
    if (seen.insert(c).second) out.push_back(c);
  };
  for (auto& root : steamRoots()) {
    add(root);
    vdfNode doc = parseVdf(readText(fs::path(root) / "steamapps" / "libraryfolders.vdf"));
    const vdfNode* libs = doc.find("libraryfolders");
    if (!libs) libs = doc.find("LibraryFolders");
    if (!libs) continue;
    for (auto& lib : libs->children) {
      if (const vdfNode* path = lib.find("path")) add(path->value);
      else if (!lib.value.empty() && lib.value[0] == '/') add(lib.value);
    }
  }
  return out;
}

std::vector<winePrefix> winePrefixes() {
  std::vector<winePrefix> out;
  std::set<std::string> seen;
  auto add = [&](const fs::path& p, std::string label, std::string appId) {
    if (!isDir(p / "drive_c")) return;
    std::string c = canonicalOr(p);
    if (!seen.insert(c).second) return;
    winePrefix w;
    w.path = c;
    w.label = std::move(label);
    w.appId = std::move(appId);
    fs::path users = fs::path(c) / "drive_c" / "users";
    if (isDir(users / "steamuser")) {
      w.user = "steamuser";
    } else if (std::string u = userName(); !u.empty() && isDir(users / u)) {
      w.user = u;
    } else {
      std::error_code ec;
      for (fs::directory_iterator it(users, ec), end; !ec && it != end; it.increment(ec)) {
        std::string n = it->path().filename().string();
        if (n != "Public" && it->is_directory()) {
          w.user = n;
          break;
        }
      }
    }
    out.push_back(std::move(w));
  };
  if (std::string p = envOr("WINEPREFIX"); !p.empty()) add(p, "Wine", "");
  if (!home().empty()) add(home() + "/.wine", "Wine", "");
  std::map<std::string, std::string> names;
  for (auto& g : steamGames()) names[g.appId] = g.name;
  for (auto& lib : steamLibraries()) {
    std::vector<fs::path> ids;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path(lib) / "steamapps" / "compatdata", ec), end; !ec && it != end; it.increment(ec)) {
      ids.push_back(it->path());
    }
    std::sort(ids.begin(), ids.end());
    for (auto& d : ids) {
      std::string id = d.filename().string();
      auto it = names.find(id);
      add(d / "pfx", it != names.end() ? it->second : "Steam app " + id, id);
    }
  }
  return out;
}

std::string inPrefix(const winePrefix& p, std::string_view win) {
  std::string rel;
  if (!win.empty() && win[0] == '%') {
    size_t close = win.find('%', 1);
    if (close == std::string_view::npos) return {};
    std::string var = lower(win.substr(1, close - 1));
    std::string user = "users\\" + p.user;
    if (var == "programfiles(x86)") rel = "Program Files (x86)";
    else if (var == "programfiles" || var == "programw6432") rel = "Program Files";
    else if (var == "localappdata") rel = user + "\\AppData\\Local";
    else if (var == "appdata") rel = user + "\\AppData\\Roaming";
    else if (var == "userprofile") rel = user;
    else if (var == "programdata") rel = "ProgramData";
    else return {};
    if (p.user.empty() && rel.rfind("users", 0) == 0) return {};
    rel += std::string(win.substr(close + 1));
  } else if (win.size() >= 3 && (win[0] == 'C' || win[0] == 'c') && win[1] == ':' && (win[2] == '\\' || win[2] == '/')) {
    rel = std::string(win.substr(3));
  } else {
    return {};
  }
  fs::path cur = fs::path(p.path) / "drive_c";
  size_t start = 0;
  while (start <= rel.size()) {
    size_t cut = rel.find_first_of("\\/", start);
    std::string part = rel.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
    start = cut == std::string::npos ? rel.size() + 1 : cut + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return {};
    if (pathExists(cur / part)) {
      cur /= part;
      continue;
    }
    // Windows names ignore letter case; the folders of a prefix do not.
    bool found = false;
    std::error_code ec;
    for (fs::directory_iterator it(cur, ec), end; !ec && it != end; it.increment(ec)) {
      if (same(it->path().filename().string(), part)) {
        cur = it->path();
        found = true;
        break;
      }
    }
    if (!found) return {};
  }
  return cur.string();
}

std::string prefixOf(const std::string& path) {
  fs::path p = fs::path(path).lexically_normal();
  for (fs::path cur = p; cur.has_parent_path() && cur != cur.parent_path(); cur = cur.parent_path()) {
    if (cur.filename() == "drive_c") return cur.parent_path().string();
  }
  return {};
}

std::string homeFolder() { return home(); }

std::string findOnPath(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
  std::string path = envOr("PATH");
  if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
  std::stringstream ss(path);
  for (std::string d; std::getline(ss, d, ':');) {
    if (d.empty()) continue;
    std::string full = d + "/" + name;
    struct stat st {};
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
  }
  return {};
}

bool mayRun(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

bool commandFor(const launchRequest& r, launchCommand& out, std::string& err) {
  out = launchCommand{};
  if (r.path.empty()) {
    err = "program not found on this PC";
    return false;
  }
  std::vector<std::string> extra = splitArgs(r.args);
  auto opener = [&](const std::string& what) {
    out.program = "xdg-open";
    out.args = {what};
    return true;
  };
  if (r.path.rfind("steam://", 0) == 0) {
    std::string steam = findOnPath("steam");
    if (steam.empty()) return opener(r.path);
    out.program = steam;
    out.args = {r.path};
    return true;
  }
  struct stat st {};
  if (::stat(r.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    err = "file not found";
    return false;
  }
  std::string folder = fs::path(r.path).parent_path().string();
  if (endsWithFold(r.path, ".desktop")) {
    desktopEntry d = parseDesktopEntry(readText(r.path, 256 * 1024));
    std::vector<std::string> argv = splitExec(d.exec, d.name, r.path);
    if (argv.empty()) {
      err = "this menu entry starts no program";
      return false;
    }
    out.program = argv[0];
    out.args.assign(argv.begin() + 1, argv.end());
    out.args.insert(out.args.end(), extra.begin(), extra.end());
    out.dir = d.path;
    return true;
  }
  if (endsWithFold(r.path, ".url")) {
    std::istringstream lines(readText(r.path, 64 * 1024));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("URL=", 0) == 0 && line.size() > 4) return opener(line.substr(4));
    }
    err = "this shortcut names no address";
    return false;
  }
  if (windowsProgram(r.path)) {
    std::string prefix = r.prefix.empty() ? prefixOf(r.path) : r.prefix;
    std::string wine = wineFor(prefix);
    if (wine.empty()) {
      err = "Wine is needed to start Windows programs";
      return false;
    }
    out.program = wine;
    if (endsWithFold(r.path, ".exe")) {
      out.args = {r.path};
    } else {
      out.args = {"start", "/unix", r.path};
    }
    out.args.insert(out.args.end(), extra.begin(), extra.end());
    if (!prefix.empty()) out.env.push_back("WINEPREFIX=" + prefix);
    out.env.push_back("WINEDEBUG=-all");
    out.dir = folder;
    return true;
  }
  if (::access(r.path.c_str(), X_OK) == 0) {
    out.program = r.path;
    out.args = extra;
    out.dir = folder;
    return true;
  }
  // A document or a script without the right to run: the desktop's own handler opens it.
  return opener(r.path);
}

std::shared_ptr<childProcess> startCommand(const launchCommand& c, std::string& err) {
  std::vector<std::string> argvStore;
  argvStore.push_back(c.program);
  argvStore.insert(argvStore.end(), c.args.begin(), c.args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Our environment with the request's names replaced or added.
  std::vector<std::string> envStore;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    bool replaced = std::any_of(c.env.begin(), c.env.end(), [&](const std::string& x) {
      return x.compare(0, name.size() + 1, std::string(name) + "=") == 0;
    });
    if (!replaced) envStore.emplace_back(kv);
  }
  envStore.insert(envStore.end(), c.env.begin(), c.env.end());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!c.dir.empty() && isDir(c.dir)) posix_spawn_file_actions_addchdir_np(&fa, c.dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, deflt;
  sigemptyset(&none);
  sigemptyset(&deflt);
  sigaddset(&deflt, SIGPIPE);  // ignored here; the program gets the usual behaviour
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &deflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, c.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    err = std::strerror(rc);
    return nullptr;
  }
  auto child = std::make_shared<childProcess>();
  child->pid = pid;
  std::thread([child] {
    // Wait for the end without reaping, so that the id stays this program's until `ended` is set.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(child->mu);
    int st = 0;
    while (waitpid(static_cast<pid_t>(child->pid), &st, 0) < 0 && errno == EINTR) {
    }
    child->ended = true;
  }).detach();
  return child;
}

void stopChild(const std::shared_ptr<childProcess>& c) {
  // Until it is reaped the id cannot belong to another process; its session's group has the same id.
  if (!c || c->pid <= 0) return;
  std::lock_guard lock(c->mu);
  if (c->ended) return;
  ::kill(-static_cast<pid_t>(c->pid), SIGTERM);
}

}  // namespace vt::platform
