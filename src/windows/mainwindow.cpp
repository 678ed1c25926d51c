// The main window: the web application from the local server in a window whose title bar the page
// draws itself. It stays hidden until the page has painted (or 6 s have passed).
#include "windows/mainwindow.h"

#include <atomic>
#include <filesystem>
#include <mutex>

#include "core/config.h"
#include "core/datadir.h"
#include "core/log.h"
#include "platform/platform.h"
#include "platform/webwindow.h"
#include "windows/assets.h"
#include "windows/windowrules.h"

namespace vt {

namespace {

constexpr const char* kTitle = "Vantor - Telemetry & Coach";
constexpr int kShowAfterMs = 6000;

std::mutex gMainMu;
platform::WebWindowPtr gMain;  // set while the main window exists
std::atomic<bool> gShown{false};
bool gStartMinimised = false;

platform::WebWindowPtr mainWindow() {
  std::lock_guard lock(gMainMu);
  return gMain;
}

// Shows the window the first time it is asked (the page's gnReady and the timer race); later calls do
// nothing.
void showOnce(bool byPage) {
  bool expected = false;
  if (!gShown.compare_exchange_strong(expected, true)) return;
  if (!byPage) logLine("The page did not report ready within 6 s; showing the window anyway");
  platform::dispatch([] {
    auto w = mainWindow();
    platform::showWindow(w, gStartMinimised ? platform::ShowMode::minimised : platform::ShowMode::maximised);
  });
}

// Runs in every page of the window before the page's own scripts: links and window.open that lead to
// another origin over http or https go to gnOpen (the default browser) instead.
constexpr const char* kLinkScript = R"JS((function () {
  if (window.__vantorLinks) return;
  window.__vantorLinks = true;
  function outside(u) {
    try {
      var a = new URL(String(u), location.href);
      if (a.origin !== location.origin && (a.protocol === "http:" || a.protocol === "https:")) return a.href;
    } catch (e) {}
    return null;
  }
  document.addEventListener("click", function (e) {
    var el = e.target;
    while (el && !(el.nodeType === 1 && (el.localName === "a" || el.localName === "area") && el.hasAttribute("href")))
      el = el.parentNode;
    if (!el) return;
    var href = outside(el.getAttribute("href"));
    if (!href) return;
    e.preventDefault();
    e.stopPropagation();
    if (typeof window.gnOpen === "function") window.gnOpen(href);
  }, true);
  var previous = window.open;
  window.open = function (u) {
    var href = u == null ? null : outside(u);
    if (href) {
      if (typeof window.gnOpen === "function") window.gnOpen(href);
      return null;
    }
    return previous.apply(window, arguments);
  };
})();)JS";

// The window's icons: the application icon (the same as the web application's) in the usual sizes.
std::vector<platform::IconImage> appIcons() {
  std::vector<platform::IconImage> out;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    platform::IconImage i;
    i.size = size;
    i.rgba = appIconPixels(size);
    out.push_back(std::move(i));
  }
  return out;
}

std::string browserDataDir(const char* name) {
  std::string base = localStateDir();
  if (base.empty()) return {};
  return (std::filesystem::path(base) / name).string();
}

nlohmann::json winCall(const platform::WebWindowPtr& w, const nlohmann::json& args) {
  std::string name = args.is_array() && !args.empty() && args[0].is_string() ? args[0].get<std::string>() : "";
  bool maximised = platform::isMaximised(w);
  WinAction a = winActionOf(name);
  // The answer goes back first; the action runs on the window's loop right after.
  switch (a) {
    case WinAction::max:
      platform::dispatch([w] { platform::setMaximised(w, !platform::isMaximised(w)); });
      return !maximised;
    case WinAction::min:
      platform::dispatch([w] { platform::minimiseWindow(w); });
      break;
    case WinAction::close:
      platform::dispatch([w] { platform::closeWindow(w); });
      break;
    case WinAction::drag:
      platform::dispatch([w] { platform::beginMoveDrag(w); });
      break;
    case WinAction::top:
    case WinAction::topLeft:
    case WinAction::topRight: {
      auto edge = a == WinAction::top       ? platform::Edge::top
                  : a == WinAction::topLeft ? platform::Edge::topLeft
                                            : platform::Edge::topRight;
      platform::dispatch([w, edge] { platform::beginResizeDrag(w, edge); });
      break;
    }
    case WinAction::none:
      break;
  }
  return maximised;
}

}  // namespace

void openExternal(const std::string& url) { platform::openDefaultBrowser(url); }

bool runMainWindow(const std::string& url, bool minimized) {
  if (!platform::initWindowing()) {
    logLine("No main window: " + platform::windowingError());
    return false;
  }
  const std::string appOrigin = originOf(url);

  platform::WebWindowOptions opt;
  opt.title = kTitle;
  opt.width = 1360;
  opt.height = 860;
  opt.centred = true;
  opt.dataDir = browserDataDir("webview");
  opt.background = 0xFF11151B;
  opt.ownTitleBar = true;
  opt.preferDark = true;
  opt.icons = appIcons();
  opt.hostAllowed = [appOrigin](const std::string& page) { return originOf(page) == appOrigin; };
  // Composited drawing only where OpenGL is a GPU's, unless the settings say otherwise.
  const std::string setting = settingsSnapshot().config.windowCompositing;
  opt.compositing = platform::compositingOf(setting);
  const bool composited = platform::composited(opt.compositing);
  opt.compositing = composited ? platform::Compositing::on : platform::Compositing::off;
  const std::string renderer = platform::glRenderer();
  logf("Main window: %s (OpenGL renderer: %s; setting: %s)", composited ? "composited" : "not composited",
       renderer.empty() ? "none" : renderer.c_str(), setting.c_str());

  auto w = platform::createWebWindow(opt);
  if (!w) return false;
  gStartMinimised = minimized;
  {
    std::lock_guard lock(gMainMu);
    gMain = w;
  }

  platform::bindHostFunction(w, "gnReady", [](const nlohmann::json&) {
    showOnce(true);
    return nlohmann::json();
  });
  platform::runAfter(kShowAfterMs, [] { showOnce(false); });
  platform::bindHostFunction(w, "gnOpen", [](const nlohmann::json& args) {
    if (args.is_array() && !args.empty() && args[0].is_string()) {
      std::string target = args[0].get<std::string>();
      if (openableAddress(target)) openExternal(target);
    }
    return nlohmann::json();
  });
  std::weak_ptr<platform::WebWindow> weak = w;
  platform::bindHostFunction(w, "gnWin", [weak](const nlohmann::json& args) -> nlohmann::json {
    auto win = weak.lock();
    return win ? winCall(win, args) : nlohmann::json(false);
  });
  platform::addStartScript(w, kLinkScript);
  platform::setNavigationFilter(w, [appOrigin](const std::string& target, bool newWindow, bool gesture) {
    NavDecision d = mainNavigation(appOrigin, target, newWindow, gesture);
    if (d.openOutside) openExternal(target);
    return d.allow;
  });

  platform::navigate(w, url);
  platform::runWindowLoop(w);
  {
    std::lock_guard lock(gMainMu);
    gMain.reset();
  }
  return true;
}

bool showMainWindow() {
  if (!mainWindow()) return false;
  platform::dispatch([] {
    // A window brought back by hand counts as shown: the start-up timer must not minimise it again.
    gShown = true;
    platform::presentWindow(mainWindow());
  });
  return true;
}

void openAppWindow(const std::string& url) {
  std::string browser = platform::appModeBrowser();
  if (!browser.empty() && platform::startProcess(browser, {"--app=" + url, "--window-size=1280,820"}) > 0) return;
  platform::openDefaultBrowser(url);
}

}  // namespace vt
