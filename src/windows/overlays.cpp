#include "windows/overlays.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>

#include "core/config.h"
#include "core/datadir.h"
#include "core/http.h"
#include "core/log.h"
#include "core/options.h"
#include "core/router.h"
#include "core/ticker.h"
#include "platform/children.h"
#include "platform/desktop.h"
#include "platform/platform.h"
#include "platform/webwindow.h"
#include "telemetry/game.h"
#include "windows/autostart.h"
#include "windows/overlay_process.h"

namespace vt {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// An overlay host process: every frameless overlay window of this program, all sharing one web engine
// process. It is told of new overlays and of closed ones on its standard input and tells of windows that
// ended on its output. Its table holds each widget asked of it that has not ended yet.
struct overlayStart {
  std::string address;
  overlayReq req;
  std::chrono::steady_clock::time_point began;
};
struct hostProcess {
  long pid = -1;
  std::shared_ptr<platform::ChildInput> in;
  std::map<std::string, overlayStart> widgets;
};

// The process lock: the host that new overlays go to (null while none runs), the widgets whose window
// is being started, and every process this program started for an overlay that has not ended yet (the
// host and browser windows). Windows are matched to overlays only through these processes.
std::mutex gProcMu;
std::shared_ptr<hostProcess> gHost;
std::set<std::string> gStarting;
std::set<long> gLive;
// Opening through the host is one at a time, so that two overlays opened at once share one host.
std::mutex gOpenMu;

// The hidden-window lock: windows hidden through /api/overlay/visible (hidden windows are not found
// by searching the visible ones). Every hidden window of a widget is kept, so that each can be shown
// and closed again.
std::mutex gHiddenMu;
std::map<std::string, std::vector<platform::WindowId>> gHidden;

// The window-enumeration lock.
std::mutex gEnumMu;

std::atomic<uint64_t> gLayoutGen{0};

std::mutex gTicketMu;
std::function<std::string(const std::string&)> gWithTicket;

constexpr auto kStartGrace = 6s;  // an overlay process that fails sooner than this could not start

std::vector<long> livePids() {
  std::lock_guard lock(gProcMu);
  return {gLive.begin(), gLive.end()};
}

struct overlayWindow {
  platform::WindowId id;
  std::string name;
};

// The visible overlay windows of this program's overlay processes (with `hiddenToo`, also those that
// are not on the screen, such as a page that hid itself).
std::vector<overlayWindow> overlayWindows(bool hiddenToo = false) {
  std::vector<overlayWindow> out;
  std::vector<long> pids = livePids();
  if (pids.empty()) return out;
  std::lock_guard lock(gEnumMu);
  for (auto& d : platform::desktopWindows(pids)) {
    std::string name;
    if ((d.shown || hiddenToo) && !d.title.empty() && overlayNameFromTitle(d.title, name))
      out.push_back({d.id, std::move(name)});
  }
  return out;
}

bool matches(const std::string& pattern, const std::string& name) { return pattern == "*" || pattern == name; }

void applyOverlayStyle(platform::WindowId w, bool top, int alpha, bool lock) {
  // Opacity below 255 never goes under 40; an opaque window carries no opacity at all.
  int opacity = alpha < 255 ? std::max(alpha, 40) : 255;
  platform::styleDesktopWindow(w, top, opacity, lock);
}

// Waits up to 15 s for a window of the request's widget and styles it.
void styleWhenReady(overlayReq r) {
  std::thread([r] {
    for (int i = 0; i < 60; ++i) {
      std::this_thread::sleep_for(250ms);
      for (auto& w : overlayWindows()) {
        if (w.name == r.widget) {
          applyOverlayStyle(w.id, r.top, r.alpha, r.lock);
          return;
        }
      }
    }
  }).detach();
}

std::string describe(const platform::ChildEnd& e) {
  if (e.exited) return "exit status " + std::to_string(e.code);
  return "signal " + std::to_string(e.code);
}

// Starts `program args` for an overlay on a thread of its own that waits for it. The process counts as
// this program's own (its windows may be touched) until it ends. `ended` runs on that thread when the
// process has ended, after `ending` (which runs under the process lock). Returns the process id, or -1
// with `err` set.
long startOverlayProgram(const std::string& program, const std::vector<std::string>& args,
                         std::function<void(long pid)> onStart, std::function<void(long, const platform::ChildEnd&)> ending,
                         std::function<void(const platform::ChildEnd&)> ended, std::string& err) {
  auto result = std::make_shared<std::promise<std::pair<long, std::string>>>();
  auto future = result->get_future();
  std::thread([program, args, onStart, ending, ended, result] {
    long started = -1;
    platform::ChildEnd end = platform::runChild(
        program, args,
        [&](long pid, const std::string& why) {
          started = pid;
          if (pid > 0) {
            std::lock_guard lock(gProcMu);
            gLive.insert(pid);
            if (onStart) onStart(pid);
          }
          result->set_value({pid, why});
        },
        [&](long pid, const platform::ChildEnd& e) {
          std::lock_guard lock(gProcMu);
          gLive.erase(pid);
          if (ending) ending(pid, e);
        });
    if (started > 0 && ended) ended(end);
  }).detach();
  auto [pid, why] = future.get();
  if (pid <= 0) err = why.empty() ? "could not start" : why;
  return pid;
}

// The overlay in an app-mode browser window (Chromium, or Microsoft Edge on Windows, with a profile folder
// of its own), or on Linux in the default browser when there is no Chromium.
std::string startAppOverlay(const std::string& address, const overlayReq& r) {
  std::string browser = platform::appModeBrowser();
  if (browser.empty()) {
    if (!platform::findProgram("xdg-open").empty() && platform::openDefaultBrowser(address)) return {};
    return platform::appModeBrowserNeeded("overlay windows");
  }
  std::string profile;
  if (std::string base = localStateDir(); !base.empty())
    profile = (std::filesystem::path(base) / "chromium-overlays").string();
  std::string err;
  if (startOverlayProgram(browser, appOverlayArgs(address, r, profile), {}, {}, {}, err) <= 0) return err;
  styleWhenReady(r);
  return {};
}

bool windowExists(platform::WindowId w) {
  platform::ScreenRect r;
  return platform::desktopWindowRect(w, r);
}

// Forgets the hidden windows of a widget that are gone (their process ended).
void forgetGoneHidden(const std::string& widget) {
  std::lock_guard lock(gHiddenMu);
  auto it = gHidden.find(widget);
  if (it == gHidden.end()) return;
  std::erase_if(it->second, [](platform::WindowId w) { return !windowExists(w); });
  if (it->second.empty()) gHidden.erase(it);
}

// Shows the widget's windows again, hidden or not, above the others; false when it has none yet.
bool showOverlayWindows(const std::string& widget) {
  bool any = false;
  std::lock_guard lock(gHiddenMu);
  if (auto it = gHidden.find(widget); it != gHidden.end()) {
    for (platform::WindowId w : it->second) {
      if (!windowExists(w)) continue;
      platform::showDesktopWindow(w, true);
      any = true;
    }
    gHidden.erase(it);
  }
  for (auto& w : overlayWindows(true)) {
    if (w.name != widget) continue;
    platform::showDesktopWindow(w.id, true);
    any = true;
  }
  return any;
}

// Claims the start of the widget's overlay window; false when one is open or being started.
bool claimStart(const std::string& widget) {
  std::lock_guard lock(gProcMu);
  if ((gHost && gHost->widgets.count(widget)) || gStarting.count(widget)) return false;
  gStarting.insert(widget);
  return true;
}

void releaseStart(const std::string& widget) {
  std::lock_guard lock(gProcMu);
  gStarting.erase(widget);
}

// Under the process lock: a host left without widgets is told that its input ends, and so ends itself
// (it has no window left); new overlays go to a new host.
void releaseIfEmptyLocked(const std::shared_ptr<hostProcess>& host) {
  if (!host->widgets.empty()) return;
  if (host->in) host->in->close();
  if (gHost == host) gHost = nullptr;
}

// Whether a widget that ended this way should be shown in a browser window instead.
bool fallBackAfter(const overlayStart& s, const platform::ChildEnd& end) {
  if (!end.failed()) return false;
  bool early = std::chrono::steady_clock::now() - s.began < kStartGrace;
  return (end.exited && end.code == kOverlayCouldNotStart) || early;
}

// One line of the host's output: a window that ended.
void hostSaid(const std::shared_ptr<hostProcess>& host, const std::string& line) {
  json j = json::parse(line, nullptr, false);  // the web engine's own output may share the stream
  if (!j.is_object() || j.size() != 1) return;
  bool failed = j.contains("failed");
  const json& w = failed ? j["failed"] : j.contains("closed") ? j["closed"] : json();
  if (!w.is_string()) return;
  std::string widget = w.get<std::string>();
  std::optional<overlayStart> gone;
  {
    std::lock_guard lock(gProcMu);
    auto it = host->widgets.find(widget);
    if (it == host->widgets.end()) return;
    gone = std::move(it->second);
    host->widgets.erase(it);
    releaseIfEmptyLocked(host);
  }
  forgetGoneHidden(widget);
  if (failed) {
    logf("Frameless overlay %s could not start (its page never got ready); using a browser window", widget.c_str());
    startAppOverlay(gone->address, gone->req);
  }
}

// Starts a host with its first overlay; false with `err` set when it could not start.
bool startHost(const std::string& exe, const std::string& address, const overlayReq& r, std::string& err) {
  auto host = std::make_shared<hostProcess>();
  host->widgets[r.widget] = {address, r, std::chrono::steady_clock::now()};
  auto result = std::make_shared<std::promise<std::pair<long, std::string>>>();
  auto future = result->get_future();
  std::thread([exe, args = overlayProcessArgs(address, r), host, result] {
    std::map<std::string, overlayStart> left;
    platform::ChildEnd end = platform::runChildWithLines(
        exe, args,
        [&](long pid, const std::string& why, std::shared_ptr<platform::ChildInput> in) {
          if (pid > 0) {
            std::lock_guard lock(gProcMu);
            gLive.insert(pid);
            host->pid = pid;
            host->in = std::move(in);
            // This program ends the host (its input's end), not the host's last window.
            host->in->writeLine(R"({"hold":true})");
            gHost = host;
          }
          result->set_value({pid, why});
        },
        [host](const std::string& line) { hostSaid(host, line); },
        [&](long pid, const platform::ChildEnd&) {
          std::lock_guard lock(gProcMu);
          gLive.erase(pid);
          left.swap(host->widgets);
          if (gHost == host) gHost = nullptr;
        });
    if (host->pid <= 0) return;
    // The widgets the host still had went with it; those it could not start are shown another way.
    for (auto& [widget, start] : left) {
      forgetGoneHidden(widget);
      if (!fallBackAfter(start, end)) continue;
      logf("Frameless overlay %s could not start (%s); using a browser window", widget.c_str(), describe(end).c_str());
      startAppOverlay(start.address, start.req);
    }
  }).detach();
  auto [pid, why] = future.get();
  if (pid <= 0) err = why.empty() ? "could not start" : why;
  return pid > 0;
}

// Hands the overlay to the running host; false when none runs (or it no longer reads).
bool openInHost(const std::string& address, const overlayReq& r) {
  std::lock_guard lock(gProcMu);
  if (!gHost || !gHost->in) return false;
  json open = {{"open", {{"widget", r.widget}, {"url", address}, {"x", r.x}, {"y", r.y}, {"w", r.width}, {"h", r.height}}}};
  if (!gHost->in->writeLine(open.dump())) {
    gHost = nullptr;  // ending: its own end cleans up after it
    return false;
  }
  gHost->widgets[r.widget] = {address, r, std::chrono::steady_clock::now()};
  return true;
}

}  // namespace

std::string overlayURL(const std::string& widget, const Config& c) {
  std::string url = "http://" + overlayHost(widget) + ":" + std::to_string(serverPort()) +
                    "/?overlay=" + queryEscape(widget) + "&win=1";
  if (c.alpha < 255) url += "&alpha=" + std::to_string(std::max(c.alpha, 40));
  if (c.effectiveLock()) url += "&lock=1";
  if (c.scale != 1) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", c.scale);
    url += std::string("&scale=") + buf;
  }
  std::function<std::string(const std::string&)> ticket;
  {
    std::lock_guard lock(gTicketMu);
    ticket = gWithTicket;
  }
  return ticket ? ticket(url) : url;
}

void setOverlayTicketing(std::function<std::string(const std::string&)> withTicket) {
  std::lock_guard lock(gTicketMu);
  gWithTicket = std::move(withTicket);
}

std::string openNamedOverlay(const std::string& widget) {
  settingsSnap s = settingsSnapshot();
  overlayReq r = namedOverlayRequest(s.config, widget);
  return openOverlay(overlayURL(widget, s.config), s.config.engine, r);
}

std::string openOverlay(const std::string& address, const std::string& engine, overlayReq r) {
  // One window per widget: opening a widget that is open already (hidden or not) shows that window.
  const std::string widget = r.widget;
  if (showOverlayWindows(widget) || !claimStart(widget)) return {};
  struct startClaim {
    const std::string& widget;
    ~startClaim() { releaseStart(widget); }
  } claim{widget};

  if (!r.hasPos) cascade(r, listOverlays().size());
  if (engine == "edge") return startAppOverlay(address, r);
  std::string exe = platform::executablePath();
  if (exe.empty()) return startAppOverlay(address, r);

  {
    std::lock_guard lock(gOpenMu);
    std::string err;
    if (!openInHost(address, r) && !startHost(exe, address, r, err)) return startAppOverlay(address, r);
  }
  // The window starts with the look its address asks for; this also covers a window that loses it.
  if (r.alpha < 255 || r.lock) styleWhenReady(r);
  return {};
}

void setOverlays(const overlayReq& r) {
  for (auto& w : overlayWindows())
    if (matches(r.widget, w.name)) applyOverlayStyle(w.id, r.top, r.alpha, r.lock);
}

int closeOverlays(const std::string& pattern) {
  int count = 0;
  {
    std::lock_guard lock(gProcMu);
    if (auto host = gHost) {
      for (auto it = host->widgets.begin(); it != host->widgets.end();) {
        if (matches(pattern, it->first)) {
          if (host->in) host->in->writeLine(json{{"close", it->first}}.dump());
          it = host->widgets.erase(it);
          ++count;
        } else {
          ++it;
        }
      }
      // Nothing left in it: the host ends now, its windows with it.
      if (host->widgets.empty()) {
        releaseIfEmptyLocked(host);
        platform::terminateChild(host->pid);
      }
    }
  }
  {
    std::lock_guard lock(gHiddenMu);
    for (auto it = gHidden.begin(); it != gHidden.end();) {
      if (matches(pattern, it->first)) {
        for (platform::WindowId w : it->second) platform::closeDesktopWindow(w);
        it = gHidden.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : overlayWindows()) {
    if (matches(pattern, w.name)) {
      platform::closeDesktopWindow(w.id);
      ++count;
    }
  }
  return count;
}

std::vector<std::string> listOverlays() {
  std::set<std::string> names;
  for (auto& w : overlayWindows()) names.insert(w.name);
  {
    std::lock_guard lock(gProcMu);
    if (gHost)
      for (auto& [name, start] : gHost->widgets) names.insert(name);
  }
  {
    std::lock_guard lock(gHiddenMu);
    for (auto& [name, w] : gHidden) names.insert(name);
  }
  return {names.begin(), names.end()};
}

std::map<std::string, std::array<int, 4>> overlayRects() {
  std::map<std::string, std::array<int, 4>> out;
  for (auto& w : overlayWindows()) {
    platform::ScreenRect r;
    if (platform::desktopWindowRect(w.id, r)) out[w.name] = {r.x, r.y, r.width, r.height};
  }
  return out;
}

void setOverlayVisible(const std::string& widget, bool on) {
  std::lock_guard lock(gHiddenMu);
  if (on) {
    auto it = gHidden.find(widget);
    if (it == gHidden.end()) return;
    for (platform::WindowId w : it->second) platform::showDesktopWindow(w, true);
    gHidden.erase(it);
    return;
  }
  for (auto& w : overlayWindows()) {
    if (w.name != widget) continue;
    platform::showDesktopWindow(w.id, false);
    auto& hidden = gHidden[widget];
    if (std::find(hidden.begin(), hidden.end(), w.id) == hidden.end()) hidden.push_back(w.id);
  }
}

uint64_t overlayLayoutGeneration() { return gLayoutGen.load(); }
void bumpOverlayLayout() { gLayoutGen.fetch_add(1); }

telBoolResult telBool(std::string_view name) {
  Telemetry& t = telemetry();
  std::shared_lock lock(t.mu);
  if (!t.varIndex || !t.vars || t.valueLen == 0) return {};
  auto it = t.varIndex->find(name);
  if (it == t.varIndex->end()) return {};
  const VarHeader& h = (*t.vars)[static_cast<size_t>(it->second)];
  if (h.typ != kBool || h.offset < 0 || static_cast<size_t>(h.offset) + 1 > t.valueLen) return {};
  return {t.value[static_cast<size_t>(h.offset)] != 0, true};
}

// ---- automatic overlays ----

namespace {

struct autoSettings {
  bool autoStart = false;
  bool closeOnExit = true;
  bool haveWidgets = false;
};

// The three settings a tick needs, read without copying the record.
autoSettings readAutoSettings() {
  std::lock_guard lock(settingsMu());
  const Config& c = settingsLocked();
  return {c.autoStart, c.closeOnExit, c.autoWidgets && !c.autoWidgets->empty()};
}

std::vector<std::string> autoWidgetList() {
  std::lock_guard lock(settingsMu());
  const Config& c = settingsLocked();
  return c.autoWidgets ? *c.autoWidgets : std::vector<std::string>{};
}

}  // namespace

void autoOverlayTick(autoOverlayState& s, const autoOverlayHooks& h) {
  uint64_t gen = h.generation();
  if (gen != s.generation) s.opened = false;  // a new set of automatic overlays may open
  statusMsg st = h.status();
  autoSettings cfg = readAutoSettings();
  bool live = st.connected && !st.source.empty();
  if (live && !s.opened && cfg.autoStart && cfg.haveWidgets && !st.demo && h.onTrack() && h.allowed()) {
    std::vector<std::string> open = h.list();
    for (const std::string& name : autoWidgetList()) {
      if (!validWidget(name, false) || std::find(open.begin(), open.end(), name) != open.end()) continue;
      h.open(name);
      open.push_back(name);  // a name listed twice opens once
      h.pause(300ms);
    }
    logLine("Opened your overlays");
    s.opened = true;
  }
  if (live) {
    s.timing = false;
  } else if (s.opened) {
    auto now = h.now();
    if (!s.timing) {
      s.timing = true;
      s.since = now;
    } else if (now - s.since > 8s) {
      if (cfg.closeOnExit) {
        h.close("*");
        logLine("iRacing closed: overlays closed");
      }
      s.opened = false;
    }
  }
  s.generation = gen;
}

autoOverlayHooks defaultAutoOverlayHooks() {
  autoOverlayHooks h;
  h.status = currentStatus;
  h.onTrack = [] {
    telBoolResult b = telBool("IsOnTrack");
    return b.ok && b.value;
  };
  h.allowed = wipAllowed;
  h.list = listOverlays;
  h.open = [](const std::string& w) { openNamedOverlay(w); };
  h.close = closeOverlays;
  h.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  h.now = [] { return std::chrono::steady_clock::now(); };
  h.generation = overlayLayoutGeneration;
  return h;
}

void autoOverlays() {
  autoOverlayHooks h = defaultAutoOverlayHooks();
  autoOverlayState s;
  s.generation = overlayLayoutGeneration();
  everyPeriod(1s, "Automatic overlays", [&] { autoOverlayTick(s, h); });
}

bool keepPositions(const std::map<std::string, std::array<int, 4>>& rects) {
  if (rects.empty()) return false;
  std::lock_guard lock(settingsMu());
  Config& c = settingsLocked();
  bool changed = false;
  for (auto& [name, r] : rects) {
    // A minimised window lies far off the screen; tiny rectangles are no real overlay size.
    if (r[2] < 60 || r[3] < 40 || r[0] < -10000) continue;
    auto it = c.positions.find(name);
    if (it != c.positions.end() && it->second == r) continue;
    c.positions[name] = r;
    changed = true;
  }
  if (changed) saveSettingsLocked();
  return changed;
}

void positionKeeper() {
  everyPeriod(2s, "Overlay positions", [] { keepPositions(overlayRects()); });
}

void watchSettingsForOverlays() {
  onSettingsStored([](const Config& before, const Config& after) {
    if (before.startWithWindows != after.startWithWindows) {
      std::string err = setStartWithWindows(after.startWithWindows);
      if (!err.empty()) logf("Start with Windows: %s", err.c_str());
    }
    overlayReq r;
    r.widget = "*";
    r.top = true;
    r.alpha = after.alpha;
    r.lock = after.effectiveLock();
    setOverlays(r);
  });
}

// ---- routes ----

namespace {

bool postOnly(const HttpRequest& req, HttpResponse& res) {
  if (req.method == "POST") return true;
  httpError(res, 405, "POST only");
  return false;
}

void handleOpen(const HttpRequest& req, HttpResponse& res) {
  if (!postOnly(req, res)) return;
  std::string w = req.query("w");
  if (!validWidget(w, false)) return httpError(res, 400, "bad widget");
  if (!wipAllowed()) return httpError(res, 403, "overlays are in development");
  std::string err = openNamedOverlay(w);
  if (!err.empty()) return jsonError(res, 400, err);
  writeJSON(res, json{{"opened", w}});
}

void handleClose(const HttpRequest& req, HttpResponse& res) {
  if (!postOnly(req, res)) return;
  std::string w = req.query("w");
  if (!validWidget(w, true)) return httpError(res, 400, "bad widget");
  writeJSON(res, json{{"closed", closeOverlays(w)}});
}

void handleReset(const HttpRequest& req, HttpResponse& res) {
  if (!postOnly(req, res)) return;
  {
    std::lock_guard lock(settingsMu());
    settingsLocked().positions.clear();
    saveSettingsLocked();
  }
  writeJSON(res, json{{"reset", true}});
}

void handleVisible(const HttpRequest& req, HttpResponse& res) {
  if (!postOnly(req, res)) return;
  std::string w = req.query("w");
  if (!validWidget(w, false)) return httpError(res, 400, "bad widget");
  setOverlayVisible(w, req.query("on") == "1");
  writeJSON(res, json{{"ok", true}});
}

void handleMove(const HttpRequest& req, HttpResponse& res) {
  if (!postOnly(req, res)) return;
  std::string w = req.query("w");
  int x = 0, y = 0, width = 0, height = 0;
  if (!validWidget(w, false) || !strictInt(req.query("x"), x) || !strictInt(req.query("y"), y) ||
      !strictInt(req.query("width"), width) || !strictInt(req.query("height"), height) || width < 80 || height < 40)
    return httpError(res, 400, "bad request");
  for (auto& win : overlayWindows())
    if (win.name == w) platform::placeDesktopWindow(win.id, x, y, width, height);
  {
    std::lock_guard lock(settingsMu());
    settingsLocked().positions[w] = {x, y, width, height};
    saveSettingsLocked();
  }
  writeJSON(res, json{{"moved", w}});
}

void handleScreen(const HttpRequest&, HttpResponse& res) {
  platform::ScreenLayout s;
  bool ok = platform::screenLayout(s);
  json screens = json::array();
  for (auto& r : s.screens) screens.push_back({r.x, r.y, r.width, r.height});
  writeJSON(res, json{{"virtual", {s.all.x, s.all.y, s.all.width, s.all.height}},
                      {"primary", {0, 0, s.primary.width, s.primary.height}},
                      {"screens", screens},
                      {"available", ok}});
}

void handleList(const HttpRequest&, HttpResponse& res) {
  auto rects = overlayRects();
  {
    std::lock_guard lock(settingsMu());
    Config& c = settingsLocked();
    bool changed = false;
    for (auto& [name, r] : rects) {
      if (!validWidget(name, false) || r[2] < 80 || r[3] < 40) continue;
      auto it = c.positions.find(name);
      if (it != c.positions.end() && it->second == r) continue;
      c.positions[name] = r;
      changed = true;
    }
    if (changed) saveSettingsLocked();
  }
  json jr = json::object();
  for (auto& [name, r] : rects) jr[name] = r;
  writeJSON(res, json{{"open", listOverlays()}, {"rects", jr}, {"supported", platform::desktopAvailable()}});
}

}  // namespace

void registerOverlayRoutes(Router& r) {
  r.handle("/api/overlay/open", handleOpen);
  r.handle("/api/overlay/close", handleClose);
  r.handle("/api/overlay/reset", handleReset);
  r.handle("/api/overlay/visible", handleVisible);
  r.handle("/api/overlay/move", handleMove);
  r.handle("/api/overlay/screen", handleScreen);
  r.handle("/api/overlay/list", handleList);
}

}  // namespace vt
