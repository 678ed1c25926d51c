#pragma once
// Top-level windows that host a web view (GTK 3 and WebKitGTK here, in a module the program loads when
// it first needs a window). Everything except `dispatch` and `runAfter` runs on the thread that called
// `initWindowing` (the main thread), which also runs `runWindowLoop`.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vt::platform {

// Loads the window module and prepares the windowing toolkit, once. False when no window can be made
// (the module is missing or broken, or there is no display); `windowingError` then says why.
bool initWindowing();
std::string windowingError();

// One icon image: PNG bytes, or else `size` by `size` pixels of straight RGBA.
struct IconImage {
  std::string png;
  int size = 0;
  std::vector<uint8_t> rgba;
};

// The web engine composites the page's layers with OpenGL, or draws the page without it. Composited
// drawing is cheap on a GPU, but where OpenGL is a software renderer (no working GPU driver, a virtual
// display) it costs several times the drawing itself; without it a small window also needs far less
// memory and the GPU stays with the game.
enum class Compositing {
  automatic,  // composited only when the OpenGL renderer is a GPU's
  on,
  off,
};

// The setting's text: "on" and "off"; anything else is automatic.
Compositing compositingOf(std::string_view setting);

// Whether an OpenGL renderer string names a software renderer (Mesa's llvmpipe, softpipe and swrast).
bool softwareRenderer(std::string_view renderer);

// The OpenGL renderer the windows would draw with, asked once (after `initWindowing`); empty when
// OpenGL cannot be used at all.
std::string glRenderer();

// Whether a window made with `c` is composited (`automatic` asks `glRenderer`).
bool composited(Compositing c);

struct WebWindowOptions {
  std::string title;
  int x = 0, y = 0, width = 800, height = 600;
  bool centred = false;            // else placed at x, y
  std::string dataDir;             // browser data folder (cookies, storage, cache)
  uint32_t background = 0xFF11151B;  // ARGB painted before the page; alpha 0 = see-through
  bool ownTitleBar = false;        // the page draws the title bar; the frame keeps its resize borders
  bool frameless = false;          // no frame at all
  bool keepAbove = false;
  bool skipTaskbar = false;        // out of the taskbar and the pager
  bool takesFocus = true;
  double opacity = 1;              // the whole window, 0..1
  bool clickThrough = false;       // pointer input passes to the windows below
  bool preferDark = false;         // ask the toolkit's dark variant for the frame
  bool contextMenu = true;         // the web view's right-click menu
  // How the web engine draws the page (see `Compositing`).
  Compositing compositing = Compositing::automatic;
  // Windows of one non-empty group share one web engine process (and the first window's data folder,
  // settings of the engine's own aside): a small page costs the engine's process once, not per window.
  std::string processGroup;
  // Runs on the window thread once the window is gone (closed by its page, the program, the user or the
  // window manager).
  std::function<void()> closed;
  std::vector<IconImage> icons;
  // Whether the page now shown (its address) may call the host functions; unset: any page.
  std::function<bool(const std::string& pageURL)> hostAllowed;
};

struct WebWindow;
using WebWindowPtr = std::shared_ptr<WebWindow>;

// A function the page calls as window.<name>(...); it receives the arguments as a JSON array and its
// result becomes the value of the page's promise. Runs on the window's thread.
using HostFunction = std::function<nlohmann::json(const nlohmann::json& args)>;

// Decides a navigation of a page in the view to `url`: `newWindow` when the page asked for a new
// window (never opened here), `userGesture` when a click or key press led to it. Return true to let
// it happen.
using NavigationFilter = std::function<bool(const std::string& url, bool newWindow, bool userGesture)>;

// Makes the window, hidden. Null on failure.
WebWindowPtr createWebWindow(const WebWindowOptions& opt);

// Before `navigate`: page functions, scripts run at the start of every page, and the navigation filter.
void bindHostFunction(const WebWindowPtr& w, const std::string& name, HostFunction fn);
void addStartScript(const WebWindowPtr& w, const std::string& js);
void setNavigationFilter(const WebWindowPtr& w, NavigationFilter fn);
void navigate(const WebWindowPtr& w, const std::string& url);

enum class ShowMode { normal, maximised, minimised, noActivate };
void showWindow(const WebWindowPtr& w, ShowMode mode);
void hideWindow(const WebWindowPtr& w);
// Restores a minimised window, shows it and brings it to the front.
void presentWindow(const WebWindowPtr& w);
bool isMaximised(const WebWindowPtr& w);
void setMaximised(const WebWindowPtr& w, bool on);
void minimiseWindow(const WebWindowPtr& w);
// Destroys the window; `runWindowLoop` then returns.
void closeWindow(const WebWindowPtr& w);
bool windowAlive(const WebWindowPtr& w);

// Starts a move or a resize with the pointer, as a press on the frame would (only while the primary
// button is held).
enum class Edge { top, topLeft, topRight };
void beginMoveDrag(const WebWindowPtr& w);
void beginResizeDrag(const WebWindowPtr& w, Edge edge);

void moveResizeWindow(const WebWindowPtr& w, int x, int y, int width, int height);
void resizeWindow(const WebWindowPtr& w, int width, int height);
// Puts the window back above the others (for windows kept above).
void raiseWindow(const WebWindowPtr& w);

// The native window's id (an X11 window id here); 0 before it is shown.
unsigned long nativeWindowId(const WebWindowPtr& w);

// Runs the toolkit's loop until `w` is destroyed; with no window, until `quitWindowLoop`.
void runWindowLoop(const WebWindowPtr& w);
// Ends `runWindowLoop` (on the window thread).
void quitWindowLoop();

// Queues `fn` onto the window thread's loop. Safe from any thread. Work queued before the first window
// waits for its loop.
void dispatch(std::function<void()> fn);
// Runs `fn` on the window thread's loop once, `ms` milliseconds from now.
void runAfter(int ms, std::function<void()> fn);

// A Chromium-family browser that can open an "--app=" window (Chromium or Chrome here, Microsoft Edge on
// Windows); empty when none is installed.
std::string appModeBrowser();
// What to tell the user when `appModeBrowser` finds none and `what` ("overlay windows") needs one: the
// browser this system's app windows take, and how to get it where there is one way.
std::string appModeBrowserNeeded(const std::string& what);

}  // namespace vt::platform
