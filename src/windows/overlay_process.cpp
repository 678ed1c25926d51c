// The overlay-window process: one frameless widget window over the game, moved, sized, hidden and
// closed by its page.
#include "windows/overlay_process.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "core/datadir.h"
#include "platform/platform.h"
#include "platform/webwindow.h"
#include "windows/windowrules.h"

namespace vt {

namespace {

constexpr auto kReadyWithin = std::chrono::seconds(8);

std::atomic<bool> gReady{false};

nlohmann::json none() { return nlohmann::json(); }

}  // namespace

int runOverlayProcess(const Options& o) {
  const std::string appOrigin = originOf(o.url);
  if (appOrigin.empty() || !(o.url.starts_with("http://") || o.url.starts_with("https://"))) {
    std::fprintf(stderr, "overlay window: the address must be an http or https address\n");
    return kOverlayCouldNotStart;
  }

  // Ended from outside (the overlay manager, the session): a non-zero status, as for a killed process.
  platform::onTerminate([] { platform::exitNow(143); });

  // The page must report itself ready in time, else the manager shows the widget another way.
  std::thread([] {
    std::this_thread::sleep_for(kReadyWithin);
    if (!gReady) platform::exitNow(kOverlayCouldNotStart);
  }).detach();

  if (!platform::initWindowing()) {
    std::fprintf(stderr, "overlay window: %s\n", platform::windowingError().c_str());
    return kOverlayCouldNotStart;
  }

  OverlayLook look = overlayLookOf(o.url);
  platform::WebWindowOptions opt;
  opt.title = overlayWindowTitle(o.overlayWindow);
  opt.x = o.x;
  opt.y = o.y;
  opt.width = o.w;
  opt.height = o.h;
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
  if (std::string base = localStateDir(); !base.empty())
    opt.dataDir = (std::filesystem::path(base) / "webview-overlays").string();
  opt.hostAllowed = [appOrigin](const std::string& page) { return originOf(page) == appOrigin; };

  auto w = platform::createWebWindow(opt);
  if (!w) {
    std::fprintf(stderr, "overlay window: the window could not be made\n");
    return kOverlayCouldNotStart;
  }
  platform::showWindow(w, platform::ShowMode::noActivate);

  std::weak_ptr<platform::WebWindow> weak = w;
  // Every window change is queued, so that the page has its answer first.
  auto later = [weak](auto fn) {
    platform::dispatch([weak, fn] {
      if (auto win = weak.lock()) fn(win);
    });
  };
  platform::bindHostFunction(w, "gnReady", [](const nlohmann::json&) {
    // Said once on standard output, for whoever started the window by hand.
    if (!gReady.exchange(true)) {
      std::fputs("overlay window: the page is ready\n", stdout);
      std::fflush(stdout);
    }
    return none();
  });
  platform::bindHostFunction(w, "gnDrag", [later](const nlohmann::json&) {
    later([](const platform::WebWindowPtr& win) { platform::beginMoveDrag(win); });
    return none();
  });
  platform::bindHostFunction(w, "gnSize", [later](const nlohmann::json& args) {
    int width = 0, height = 0;
    if (intArg(args, 0, width) && intArg(args, 1, height) && overlaySizeOK(width, height))
      later([width, height](const platform::WebWindowPtr& win) { platform::resizeWindow(win, width, height); });
    return none();
  });
  platform::bindHostFunction(w, "gnRect", [later](const nlohmann::json& args) {
    int x = 0, y = 0, width = 0, height = 0;
    if (intArg(args, 0, x) && intArg(args, 1, y) && intArg(args, 2, width) && intArg(args, 3, height) &&
        overlayRectOK(width, height))
      later([=](const platform::WebWindowPtr& win) { platform::moveResizeWindow(win, x, y, width, height); });
    return none();
  });
  platform::bindHostFunction(w, "gnVisible", [later](const nlohmann::json& args) {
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
  platform::bindHostFunction(w, "gnClose", [later](const nlohmann::json&) {
    later([](const platform::WebWindowPtr& win) { platform::closeWindow(win); });
    return none();
  });
  platform::setNavigationFilter(w, [appOrigin](const std::string& target, bool newWindow, bool gesture) {
    if (newWindow) return false;
    // An overlay never leaves its own pages on a click; frames of the page may load.
    return originOf(target) == appOrigin || !gesture;
  });

  platform::navigate(w, o.url);
  platform::runWindowLoop(w);
  return 0;
}

}  // namespace vt
