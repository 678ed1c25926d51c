// The overlay host: frameless widget windows over the game, each moved, sized, hidden and closed by its
// page, all in one process whose windows share one web engine process.
#include "windows/overlay_process.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "core/datadir.h"
#include "platform/platform.h"
#include "platform/webwindow.h"
#include "windows/overlay_rules.h"
#include "windows/windowrules.h"

namespace vt {

namespace {

using json = nlohmann::json;

constexpr int kReadyWithinMs = 8000;
// The windows' pages share one web process: a widget's page is small, the engine's process is not.
constexpr const char* kProcessGroup = "overlays";

struct overlaySpec {
  std::string widget;
  std::string url;
  int x = 0, y = 0, width = 0, height = 0;
};

// One window of the host.
struct shownOverlay {
  std::string widget;
  platform::WebWindowPtr win;
  bool ready = false;
  bool failed = false;
};

// The host's state, touched only on the window thread.
std::vector<std::shared_ptr<shownOverlay>> gShown;
bool gHeld = false;
int gStatus = 0;

json none() { return json(); }

// One event line on standard output.
void say(const char* event, const std::string& widget) {
  std::string line = json{{event, widget}}.dump() + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

void endIfDone() {
  if (gShown.empty() && !gHeld) platform::quitWindowLoop();
}

void onClosed(const std::shared_ptr<shownOverlay>& s) {
  std::erase(gShown, s);
  if (!s->failed) say("closed", s->widget);
  gStatus = s->failed ? kOverlayCouldNotStart : 0;
  endIfDone();
}

bool webAddress(const std::string& url) {
  return !originOf(url).empty() && (url.starts_with("http://") || url.starts_with("https://"));
}

// Makes and shows the window of `s`; false when it could not be made.
bool openWindow(const overlaySpec& s) {
  const std::string appOrigin = originOf(s.url);
  auto entry = std::make_shared<shownOverlay>();
  entry->widget = s.widget;

  OverlayLook look = overlayLookOf(s.url);
  platform::WebWindowOptions opt;
  opt.title = overlayWindowTitle(s.widget);
  opt.x = s.x;
  opt.y = s.y;
  opt.width = s.width;
  opt.height = s.height;
  opt.frameless = true;
  opt.keepAbove = true;
  opt.skipTaskbar = true;
  opt.takesFocus = false;
  opt.background = 0x00000000;  // the page decides what is opaque
  opt.opacity = look.alpha / 255.0;
  opt.clickThrough = look.lock;
  opt.contextMenu = false;
  // Drawn without compositing: about 55 MiB less per overlay, at no extra CPU for a widget this size, and
  // the GPU stays with the game.
  opt.compositing = platform::Compositing::off;
  opt.processGroup = kProcessGroup;
  if (std::string base = localStateDir(); !base.empty())
    opt.dataDir = (std::filesystem::path(base) / "webview-overlays").string();
  opt.hostAllowed = [appOrigin](const std::string& page) { return originOf(page) == appOrigin; };
  std::weak_ptr<shownOverlay> weakEntry = entry;
  opt.closed = [weakEntry] {
    if (auto e = weakEntry.lock()) onClosed(e);
  };

  auto w = platform::createWebWindow(opt);
  if (!w) return false;
  entry->win = w;
  gShown.push_back(entry);
  platform::showWindow(w, platform::ShowMode::noActivate);

  std::weak_ptr<platform::WebWindow> weak = w;
  // Every window change is queued, so that the page has its answer first.
  auto later = [weak](auto fn) {
    platform::dispatch([weak, fn] {
      if (auto win = weak.lock()) fn(win);
    });
  };
  platform::bindHostFunction(w, "gnReady", [weakEntry](const json&) {
    auto e = weakEntry.lock();
    if (e && !e->ready) {
      e->ready = true;
      // Said on standard output, for whoever started the window by hand.
      std::string line = "overlay window: the page is ready (" + e->widget + ")\n";
      std::fputs(line.c_str(), stdout);
      std::fflush(stdout);
    }
    return none();
  });
  platform::bindHostFunction(w, "gnDrag", [later](const json&) {
    later([](const platform::WebWindowPtr& win) { platform::beginMoveDrag(win); });
    return none();
  });
  platform::bindHostFunction(w, "gnSize", [later](const json& args) {
    int width = 0, height = 0;
    if (intArg(args, 0, width) && intArg(args, 1, height) && overlaySizeOK(width, height))
      later([width, height](const platform::WebWindowPtr& win) { platform::resizeWindow(win, width, height); });
    return none();
  });
  platform::bindHostFunction(w, "gnRect", [later](const json& args) {
    int x = 0, y = 0, width = 0, height = 0;
    if (intArg(args, 0, x) && intArg(args, 1, y) && intArg(args, 2, width) && intArg(args, 3, height) &&
        overlayRectOK(width, height))
      later([=](const platform::WebWindowPtr& win) { platform::moveResizeWindow(win, x, y, width, height); });
    return none();
  });
  platform::bindHostFunction(w, "gnVisible", [later](const json& args) {
    bool on = args.is_array() && !args.empty() && args[0].is_boolean() && args[0].get<bool>();
    later([on](const platform::WebWindowPtr& win) {
      if (on) {
        platform::showWindow(win, platform::ShowMode::noActivate);
        platform::raiseWindow(win);
      } else {
        platform::hideWindow(win);
      }
    });
    return none();
  });
  platform::bindHostFunction(w, "gnClose", [later](const json&) {
    later([](const platform::WebWindowPtr& win) { platform::closeWindow(win); });
    return none();
  });
  platform::setNavigationFilter(w, [appOrigin](const std::string& target, bool newWindow, bool gesture) {
    if (newWindow) return false;
    // An overlay never leaves its own pages on a click; frames of the page may load.
    return originOf(target) == appOrigin || !gesture;
  });

  // The page must report itself ready in time, else the manager shows the widget another way.
  platform::runAfter(kReadyWithinMs, [weakEntry] {
    auto e = weakEntry.lock();
    if (!e || e->ready || !platform::windowAlive(e->win)) return;
    e->failed = true;
    say("failed", e->widget);
    platform::closeWindow(e->win);
  });
  platform::navigate(w, s.url);
  return true;
}

bool readSpec(const json& j, overlaySpec& s) {
  if (!j.is_object()) return false;
  auto num = [&](const char* k, int& out) {
    if (!j.contains(k) || !j[k].is_number_integer()) return false;
    out = j[k].get<int>();
    return true;
  };
  if (!j.contains("widget") || !j["widget"].is_string() || !j.contains("url") || !j["url"].is_string()) return false;
  s.widget = j["widget"].get<std::string>();
  s.url = j["url"].get<std::string>();
  return validWidget(s.widget, false) && webAddress(s.url) && num("x", s.x) && num("y", s.y) &&
         num("w", s.width) && num("h", s.height);
}

// One line of standard input, on the window thread.
void command(const std::string& line) {
  json j = json::parse(line, nullptr, false);
  if (!j.is_object()) return;
  if (j.contains("hold") && j["hold"].is_boolean()) gHeld = j["hold"].get<bool>();
  if (j.contains("close") && j["close"].is_string()) {
    std::string widget = j["close"].get<std::string>();
    for (auto& s : std::vector(gShown))
      if (s->widget == widget) platform::closeWindow(s->win);
  }
  if (j.contains("open")) {
    overlaySpec s;
    if (!readSpec(j["open"], s)) return;
    for (auto& e : gShown) {
      if (e->widget != s.widget) continue;
      // Its window is open already: shown again.
      platform::showWindow(e->win, platform::ShowMode::noActivate);
      platform::raiseWindow(e->win);
      return;
    }
    if (!openWindow(s)) say("failed", s.widget);
  }
  endIfDone();
}

}  // namespace

int runOverlayProcess(const Options& o) {
  if (!webAddress(o.url)) {
    std::fprintf(stderr, "overlay window: the address must be an http or https address\n");
    return kOverlayCouldNotStart;
  }

  // Ended from outside (the overlay manager, the session): a non-zero status, as for a killed process.
  platform::onTerminate([] { platform::exitNow(143); });

  if (!platform::initWindowing()) {
    std::fprintf(stderr, "overlay window: %s\n", platform::windowingError().c_str());
    return kOverlayCouldNotStart;
  }

  if (!openWindow({o.overlayWindow, o.url, o.x, o.y, o.w, o.h})) {
    std::fprintf(stderr, "overlay window: the window could not be made\n");
    return kOverlayCouldNotStart;
  }

  // Commands arrive on standard input, each run on the window thread in its order; its end lets the
  // host end with its last window.
  std::thread([] {
    std::string line;
    while (std::getline(std::cin, line)) platform::dispatch([line] { command(line); });
    platform::dispatch([] {
      gHeld = false;
      endIfDone();
    });
  }).detach();

  platform::runWindowLoop(nullptr);
  return gStatus;
}

}  // namespace vt
