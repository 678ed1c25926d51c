#include "profiles/apps.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "core/http.h"
#include "core/log.h"
#include "live/telemetry.h"
#include "platform/procs.h"
#include "platform/programs.h"

// The apps on this PC: finding a catalogue app (in the Wine prefixes, the desktop menu and the installed
// programs), telling whether an app runs, starting and stopping apps, and checking a program the driver
// picked.

namespace vt {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Programs this process started, by app id, so that the apps set to stop with the simulation can be
// stopped (and nothing that the driver started by other means).
std::mutex gStartedMu;
std::map<std::string, std::vector<std::shared_ptr<platform::childProcess>>> gStarted;

std::mutex gShortcutMu;
std::vector<shortcut> gShortcuts;
std::chrono::steady_clock::time_point gShortcutsAt;

constexpr size_t kMaxShortcuts = 3001;

bool endsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && equalsFold(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

// ---- finding programs ----

std::vector<shortcut> shortcuts() {
  std::lock_guard lock(gShortcutMu);
  auto now = std::chrono::steady_clock::now();
  if (!gShortcuts.empty() && now - gShortcutsAt < 60s) return gShortcuts;
  std::vector<shortcut> out;
  std::set<std::string> names;
  for (auto& l : platform::programLinks()) {
    if (out.size() >= kMaxShortcuts) break;
    if (excludedName(l.name)) continue;
    if (!names.insert(toLower(l.name)).second) continue;
    out.push_back({platform::shortcutKey(l.path), l.name, l.path});
  }
  gShortcuts = std::move(out);
  gShortcutsAt = now;
  return gShortcuts;
}

void forgetShortcuts() {
  std::lock_guard lock(gShortcutMu);
  gShortcuts.clear();
}

std::string findInstalled(const std::regex& pattern) {
  for (auto& p : platform::installedPrograms()) {
    if (p.name.empty() || excludedName(p.name) || !std::regex_search(p.name, pattern)) continue;
    return p.path;
  }
  return {};
}

std::pair<appEntry, bool> detectCatalogApp(const catalogApp& app, const std::vector<platform::winePrefix>& prefixes) {
  appEntry e;
  e.id = app.id;
  e.name = app.name;
  // Windows programs installed in a Wine or Proton prefix; only they take the catalogue's arguments,
  // which are those of the Windows program.
  for (auto& p : prefixes) {
    for (auto& cand : app.paths) {
      std::string path = platform::inPrefix(p, cand);
      std::error_code ec;
      if (path.empty() || !fs::is_regular_file(path, ec)) continue;
      e.path = path;
      e.prefix = p.path;
      e.args = app.args;
      return {e, true};
    }
  }
  std::regex pattern = appPattern(app.pattern);
  for (auto& s : shortcuts()) {
    if (std::regex_search(s.name, pattern)) {
      e.path = s.path;
      return {e, true};
    }
  }
  e.path = findInstalled(pattern);
  return {e, !e.path.empty()};
}

std::pair<appEntry, bool> detectCatalogApp(const catalogApp& app) {
  return detectCatalogApp(app, platform::winePrefixes());
}

std::vector<std::string> procNames(const appEntry& e) {
  if (const catalogApp* c = findCatalogApp(e.id)) return c->procs;
  std::string path = e.path;
  if (endsWithFold(path, ".desktop")) {
    // The program a menu entry starts (the command of a shell's -c, or after env's assignments; every
    // shell or env would match otherwise): for a Windows program through Wine, the Windows program.
    platform::launchCommand cmd;
    std::string err;
    if (!platform::commandFor({path, "", false, ""}, cmd, err)) return {};
    std::vector<std::string> words = cmd.args;
    words.insert(words.begin(), cmd.program);
    words = platform::startedProgram(std::move(words));
    if (words.empty()) return {};
    path.clear();
    for (auto& w : words) {
      if (w.rfind("steam://", 0) == 0) return {};  // a game started through Steam: not known by name
      if (endsWithFold(w, ".exe")) {
        path = w;
        break;
      }
    }
    if (path.empty() && lastElement(words[0]).find("wine") == std::string::npos) path = words[0];
    if (path.empty()) return {};
    return {toLower(lastElement(path))};
  }
  if (endsWithFold(path, ".exe")) return {toLower(lastElement(path))};
  // A native program (not a script: scripts run under their interpreter's name).
  char head[4] = {};
  std::ifstream f(path, std::ios::binary);
  if (f && f.read(head, 4) && std::string_view(head, 4) == "\x7f""ELF") return {toLower(lastElement(path))};
  return {};
}

std::set<std::string> runningProcs() {
  std::set<std::string> out;
  for (auto& n : platform::processNames()) out.insert(toLower(n));
  return out;
}

bool appRunning(const appEntry& e, const std::set<std::string>& running) {
  for (auto& n : procNames(e)) {
    if (running.count(n)) return true;
  }
  return false;
}

// ---- starting and stopping ----

std::pair<std::string, std::string> launchApp(bool force, const appEntry& e) {
  if (e.path.empty()) return {"", "program not found on this PC"};
  if (!force && appRunning(e, runningProcs())) return {"running", ""};
  std::string args = e.args;
  if (e.min) {
    if (const catalogApp* c = findCatalogApp(e.id); c && !c->minArgs.empty()) {
      args = args + " " + c->minArgs;
      size_t b = args.find_first_not_of(' ');
      size_t en = args.find_last_not_of(' ');
      args = b == std::string::npos ? std::string() : args.substr(b, en - b + 1);
    }
  }
  platform::launchCommand cmd;
  std::string err;
  if (!platform::commandFor({e.path, args, e.min, e.prefix}, cmd, err)) return {"", err};
  auto child = platform::startCommand(cmd, err);
  if (!child) return {"", err};
  {
    std::lock_guard lock(gStartedMu);
    auto& list = gStarted[e.id];
    std::erase_if(list, [](const std::shared_ptr<platform::childProcess>& c) { return c->ended.load(); });
    list.push_back(std::move(child));
  }
  logf("Started %s", e.name.c_str());
  return {"started", ""};
}

void launchGroup(const std::string& group) {
  std::vector<appEntry> list = appsCopy();
  std::set<std::string> running = runningProcs();
  for (auto& e : list) {
    if (group != "*" && e.when != group) continue;
    if (appRunning(e, running)) continue;
    auto [result, err] = launchApp(true, e);
    if (!err.empty()) {
      logf("Could not start %s: %s", e.name.c_str(), err.c_str());
      continue;
    }
    std::this_thread::sleep_for(1500ms);
  }
}

void stopSimApps() {
  std::vector<appEntry> list = appsCopy();
  for (auto& e : list) {
    if (!e.stop) continue;
    std::vector<std::shared_ptr<platform::childProcess>> started;
    {
      std::lock_guard lock(gStartedMu);
      auto it = gStarted.find(e.id);
      if (it == gStarted.end()) continue;
      started.swap(it->second);
    }
    bool any = false;
    for (auto& c : started) {
      if (c->ended) continue;
      platform::stopChild(c);
      any = true;
    }
    if (any) logf("Stopped %s", e.name.c_str());
  }
}

void appsOnSim() {
  bool wasLive = false;
  for (;;) {
    statusMsg st = currentStatus();
    bool live = st.connected && !st.source.empty() && !st.demo;
    if (live && !wasLive) std::thread([] { launchGroup("sim"); }).detach();
    if (!live && wasLive) stopSimApps();
    wasLive = live;
    std::this_thread::sleep_for(2s);
  }
}

// ---- choosing a program ----

std::pair<std::string, std::string> checkPicked(const std::string& picked) {
  size_t b = picked.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {"", ""};
  std::string path = picked.substr(b, picked.find_last_not_of(" \t\r\n") - b + 1);
  std::string name = lastElement(path);
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : toLower(name.substr(dot));
  static const std::set<std::string> kinds = {".exe", ".lnk", ".url", ".bat", ".cmd", ".desktop", ".sh", ".appimage"};
  std::error_code ec;
  bool file = fs::is_regular_file(path, ec);
  if (kinds.count(ext)) return file ? std::pair<std::string, std::string>{path, ""} : std::pair<std::string, std::string>{"", "file not found"};
  // Linux programs need no extension: any file that may be run counts as a program too.
  if (file && platform::mayRun(path)) return {path, ""};
  return {"", "choose a program (.exe) or a shortcut"};
}

}  // namespace vt
