// The programs of this PC on Windows, for the companion-app launcher: the Start menu's shortcuts, the
// games of the Steam libraries (Steam's folder from the registry), and starting programs through the
// shell's own rules (ShellExecuteExW), so that a shortcut, an internet shortcut, a document or a
// "steam://" address opens as a double click would open it. Started programs join the program's job.
#include "platform/programs.h"

#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "platform/process_windows.h"
#include "platform/text_windows.h"
#include "platform/programs_text.h"
#include "platform/vdf.h"

namespace vt::platform {

namespace fs = std::filesystem;
using win::utf8;
using win::wide;
using namespace programs_text;

namespace {

std::string canonicalOr(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return utf8((ec ? p : c).wstring());
}

fs::path knownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  fs::path out;
  if (SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path) == S_OK && path) out = path;
  if (path) CoTaskMemFree(path);
  return out;
}

void walkLinks(const fs::path& dir, int depth, std::vector<programLink>& out) {
  if (depth > 3) return;
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.path() < b.path(); });
  for (auto& e : entries) {
    std::error_code ec2;
    if (e.is_directory(ec2)) {
      walkLinks(e.path(), depth + 1, out);
    } else if (endsWithFold(utf8(e.path().wstring()), ".lnk")) {
      out.push_back({utf8(e.path().stem().wstring()), utf8(e.path().wstring())});
    }
  }
}

// Steam's own folder, as Steam writes it into the user's registry.
std::string steamRoot() {
  wchar_t buf[MAX_PATH * 2];
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Valve\\Steam", L"SteamPath", RRF_RT_REG_SZ, nullptr, buf, &size) ==
      ERROR_SUCCESS)
    return utf8(buf);
  return {};
}

}  // namespace

std::vector<programLink> programLinks() {
  std::vector<programLink> out;
  // The user's Start-menu programs first, as the Start menu lists them, then everyone's.
  for (const auto& root : {knownFolder(FOLDERID_Programs), knownFolder(FOLDERID_CommonPrograms)})
    if (!root.empty()) walkLinks(root, 0, out);
  return out;
}

// Windows has no desktop entries: their fields are never read here.
desktopEntry parseDesktopEntry(std::string_view) { return {}; }

std::vector<std::string> splitExec(std::string_view exec, const std::string&, const std::string&) {
  return splitArgs(exec);
}

// A Windows command line starts the program it names.
std::vector<std::string> startedProgram(std::vector<std::string> argv) { return argv; }

std::vector<std::string> steamLibraries() {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const fs::path& p) {
    if (!isDir(p / "steamapps")) return;
    std::string c = lower(canonicalOr(p));
    if (seen.insert(c).second) out.push_back(canonicalOr(p));
  };
  std::string root = steamRoot();
  if (root.empty()) return out;
  fs::path r(wide(root));
  add(r);
  vdfNode doc = parseVdf(readText(r / "steamapps" / "libraryfolders.vdf"));
  const vdfNode* libs = doc.find("libraryfolders");
  if (!libs) return out;
  for (auto& lib : libs->children) {
    if (const vdfNode* path = lib.find("path")) add(fs::path(wide(path->value)));
    else if (!lib.value.empty() && lib.value.find(":\\") == 1) add(fs::path(wide(lib.value)));
  }
  return out;
}

// Windows programs run natively: there are no Wine prefixes to look into.
std::vector<winePrefix> winePrefixes() { return {}; }
std::string inPrefix(const winePrefix&, std::string_view) { return {}; }
std::string prefixOf(const std::string&) { return {}; }

bool commandFor(const launchRequest& r, launchCommand& out, std::string& err) {
  out = launchCommand{};
  if (r.path.empty()) {
    err = "program not found on this PC";
    return false;
  }
  std::vector<std::string> extra = splitArgs(r.args);
  if (r.path.rfind("steam://", 0) != 0) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::path(wide(r.path)), ec)) {
      err = "file not found";
      return false;
    }
    out.dir = utf8(fs::path(wide(r.path)).parent_path().wstring());
  }
  // Programs, shortcuts (.lnk), internet shortcuts (.url), scripts (.bat, .cmd), documents and addresses
  // all go to the shell, which opens each by its kind.
  out.program = r.path;
  out.args = extra;
  return true;
}

std::shared_ptr<childProcess> startCommand(const launchCommand& c, std::string& err) {
  std::wstring file = wide(c.program), dir = wide(c.dir);
  std::wstring params;
  for (size_t i = 0; i < c.args.size(); ++i) params += (i ? L" " : L"") + win::quoteArg(wide(c.args[i]));
  // The variables the command adds, for the program (and only while it is started).
  std::vector<std::pair<std::wstring, std::wstring>> saved;
  for (auto& kv : c.env) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::wstring name = wide(kv.substr(0, eq));
    saved.emplace_back(name, wide(win::env(name.c_str())));
    SetEnvironmentVariableW(name.c_str(), wide(kv.substr(eq + 1)).c_str());
  }
  SHELLEXECUTEINFOW sei{};
  sei.cbSize = sizeof sei;
  sei.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  sei.lpVerb = L"open";
  sei.lpFile = file.c_str();
  sei.lpParameters = params.empty() ? nullptr : params.c_str();
  sei.lpDirectory = dir.empty() ? nullptr : dir.c_str();
  sei.nShow = SW_SHOWNORMAL;
  BOOL ok = ShellExecuteExW(&sei);
  DWORD e = GetLastError();
  for (auto& [name, value] : saved) SetEnvironmentVariableW(name.c_str(), value.empty() ? nullptr : value.c_str());
  if (!ok) {
    err = win::errorText(e);
    return nullptr;
  }
  auto child = std::make_shared<childProcess>();
  if (!sei.hProcess) {
    // Handed to a program already running (a browser, Steam): nothing of ours to follow.
    child->ended = true;
    return child;
  }
  child->pid = static_cast<long>(GetProcessId(sei.hProcess));
  std::thread([child, h = sei.hProcess] {
    WaitForSingleObject(h, INFINITE);
    std::lock_guard lock(child->mu);
    child->ended = true;
    CloseHandle(h);
  }).detach();
  return child;
}

void stopChild(const std::shared_ptr<childProcess>& c) {
  if (!c || c->pid <= 0) return;
  std::lock_guard lock(c->mu);
  if (c->ended) return;
  // Asks its windows to close, as their close buttons would; the process handle held by the waiting
  // thread keeps the id from naming another process meanwhile.
  struct target {
    DWORD pid;
  } t{static_cast<DWORD>(c->pid)};
  EnumWindows(
      [](HWND h, LPARAM p) -> BOOL {
        DWORD pid = 0;
        GetWindowThreadProcessId(h, &pid);
        if (pid == reinterpret_cast<target*>(p)->pid) PostMessageW(h, WM_CLOSE, 0, 0);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&t));
}

std::string homeFolder() {
  fs::path p = knownFolder(FOLDERID_Profile);
  return p.empty() ? win::env(L"USERPROFILE") : utf8(p.wstring());
}

std::string findOnPath(const std::string& name) {
  if (name.empty()) return {};
  std::wstring w = wide(name);
  wchar_t buf[MAX_PATH * 2];
  // The name as given, then with the extensions Windows runs.
  for (const wchar_t* ext : {static_cast<const wchar_t*>(nullptr), L".exe", L".com", L".bat", L".cmd"}) {
    DWORD n = SearchPathW(nullptr, w.c_str(), ext, static_cast<DWORD>(std::size(buf)), buf, nullptr);
    if (n > 0 && n < std::size(buf)) {
      std::error_code ec;
      if (fs::is_regular_file(fs::path(buf), ec)) return utf8(std::wstring_view(buf, n));
    }
  }
  return {};
}

bool mayRun(const std::string& path) {
  // Windows runs a file by its kind: programs and scripts.
  std::error_code ec;
  if (!fs::is_regular_file(fs::path(wide(path)), ec)) return false;
  for (const char* ext : {".exe", ".com", ".bat", ".cmd"})
    if (endsWithFold(path, ext)) return true;
  return false;
}

}  // namespace vt::platform
