#pragma once
// Helpers for the window tests: X11 queries on the test display (titles, properties, input shapes,
// focus, pixels), a screenshot kept under tests/artifacts, and a small page server whose pages take
// commands from the test and report back.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/http.h"
#include "core/http_server.h"

namespace vt::test {

inline bool haveDisplay() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

// Waits until `cond` holds or `timeoutMs` has passed; returns the last answer.
inline bool waitFor(const std::function<bool()>& cond, int timeoutMs = 20000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// One connection to the test display. Windows may vanish at any moment, so X errors are only noted.
class XDisplay {
 public:
  XDisplay() {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    dpy_ = XOpenDisplay(nullptr);
  }
  ~XDisplay() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  bool ok() const { return dpy_ != nullptr; }
  Display* raw() const { return dpy_; }
  Window root() const { return DefaultRootWindow(dpy_); }
  int screenWidth() const { return DisplayWidth(dpy_, DefaultScreen(dpy_)); }
  int screenHeight() const { return DisplayHeight(dpy_, DefaultScreen(dpy_)); }

  Atom atom(const char* name) const { return XInternAtom(dpy_, name, False); }

  std::string title(Window w) const {
    std::string out;
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, w, atom("_NET_WM_NAME"), 0, 1024, False, atom("UTF8_STRING"), &type, &format, &n,
                           &after, &data) == Success &&
        data) {
      out.assign(reinterpret_cast<char*>(data), n);
      XFree(data);
    }
    return out;
  }

  // The top-level windows (children of the root: there is no window manager) with exactly this title,
  // of process `pid` when it is not 0 (tests running side by side make windows of the same title).
  std::vector<Window> find(const std::string& wanted, long pid = 0) const {
    std::vector<Window> out;
    XSync(dpy_, False);
    Window rootRet, parent, *kids = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy_, root(), &rootRet, &parent, &kids, &n)) return out;
    for (unsigned i = 0; i < n; ++i) {
      if (title(kids[i]) != wanted) continue;
      if (pid) {
        auto p = longs(kids[i], "_NET_WM_PID", XA_CARDINAL);
        if (p.size() != 1 || p[0] != pid) continue;
      }
      out.push_back(kids[i]);
    }
    if (kids) XFree(kids);
    return out;
  }

  // The one window of that title (and process), or 0.
  Window findOne(const std::string& wanted, long pid = 0) const {
    auto all = find(wanted, pid);
    return all.size() == 1 ? all[0] : 0;
  }

  bool viewable(Window w) const {
    XWindowAttributes a;
    return XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
  }

  struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
  };
  Rect geometry(Window w) const {
    XSync(dpy_, False);
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy_, w, &a)) return {};
    return {a.x, a.y, a.width, a.height};
  }

  // The names of the atoms in an ATOM[] property (such as _NET_WM_STATE).
  std::set<std::string> atoms(Window w, const char* prop) const {
    std::set<std::string> out;
    for (long v : longs(w, prop, XA_ATOM)) {
      char* name = XGetAtomName(dpy_, static_cast<Atom>(v));
      if (name) {
        out.insert(name);
        XFree(name);
      }
    }
    return out;
  }

  // The 32-bit items of a property (of any type when `type` is AnyPropertyType).
  std::vector<long> longs(Window w, const char* prop, Atom type = AnyPropertyType) const {
    std::vector<long> out;
    Atom got;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, w, atom(prop), 0, 1 << 20, False, type, &got, &format, &n, &after, &data) ==
            Success &&
        data) {
      if (format == 32) out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + n);
      XFree(data);
    }
    return out;
  }

  // WM_HINTS: whether the window takes input focus and whether it asks to start iconic.
  bool acceptsInput(Window w) const {
    XWMHints* h = XGetWMHints(dpy_, w);
    bool input = !h || !(h->flags & InputHint) || h->input;
    if (h) XFree(h);
    return input;
  }
  bool startsIconic(Window w) const {
    XWMHints* h = XGetWMHints(dpy_, w);
    bool iconic = h && (h->flags & StateHint) && h->initial_state == IconicState;
    if (h) XFree(h);
    return iconic;
  }

  // The rectangles of the window's input shape (-1 when the shape extension is missing).
  int inputShapeRects(Window w) const {
    int ev, err;
    if (!XShapeQueryExtension(dpy_, &ev, &err)) return -1;
    int count = 0, ordering = 0;
    XRectangle* r = XShapeGetRectangles(dpy_, w, ShapeInput, &count, &ordering);
    if (r) XFree(r);
    return count;
  }

  Window focus() const {
    Window f;
    int revert;
    XGetInputFocus(dpy_, &f, &revert);
    return f;
  }
  // Whether the focus is on `w` or inside it.
  bool focusIn(Window w) const {
    Window f = focus();
    while (f && f != PointerRoot && f != root()) {
      if (f == w) return true;
      Window r, parent, *kids = nullptr;
      unsigned n = 0;
      if (!XQueryTree(dpy_, f, &r, &parent, &kids, &n)) return false;
      if (kids) XFree(kids);
      f = parent;
    }
    return false;
  }
  void focusRoot() {
    XSetInputFocus(dpy_, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(dpy_, False);
  }

  // Asks the window to close, as a window manager's close button does.
  void sendDelete(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = atom("WM_PROTOCOLS");
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, w, False, NoEventMask, &e);
    XSync(dpy_, False);
  }

  // The number of different colours on the window's visible pixels (0 when unreadable).
  std::size_t colours(Window w) const {
    Rect g = geometry(w);
    if (g.width <= 0 || g.height <= 0) return 0;
    XImage* img = XGetImage(dpy_, w, 0, 0, static_cast<unsigned>(g.width), static_cast<unsigned>(g.height), AllPlanes,
                            ZPixmap);
    if (!img) return 0;
    std::set<unsigned long> seen;
    for (int y = 0; y < g.height; y += 2)
      for (int x = 0; x < g.width; x += 2) seen.insert(XGetPixel(img, x, y) & 0xFFFFFF);
    XDestroyImage(img);
    return seen.size();
  }

 private:
  Display* dpy_ = nullptr;
};

// Runs a program (no shell) and returns its exit status.
inline int runProgram(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  }
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) < 0) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Keeps a screenshot of the whole screen as tests/artifacts/<name>.png (best effort).
inline std::string keepScreenshot(const std::string& name) {
  std::string dir = std::string(VANTOR_SOURCE_DIR) + "/tests/artifacts";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string path = dir + "/" + name + ".png";
  runProgram({"import", "-silent", "-window", "root", path});
  return path;
}

// Gives the test process, and so every child it starts, cache, data and runtime folders inside `home`
// (the test utilities already set HOME and the configuration and state folders of a child).
inline void useOwnDesktopDirs(const std::string& home) {
  for (const char* d : {"cache", "data", "run"}) std::filesystem::create_directories(home + "/" + d);
  std::filesystem::permissions(home + "/run", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
  setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);  // nothing written after the folder is gone
}

// A page server for window tests. "/" and any other path not listed serve `page(path)`; the page's
// script fetches "/cmd" for the next command (JavaScript to run; empty when none), posts the command's
// value to "/ack", and posts reports to "/report?k=<key>".
class PageServer {
 public:
  explicit PageServer(std::function<std::string(const std::string& path)> page)
      : state_(std::make_shared<State>()), server_(new HttpServer) {
    state_->page = std::move(page);
    server_->listen(0);
    server_->start([st = state_](const HttpRequest& req, HttpResponse& res) { st->serve(req, res); });
  }
  // The server's worker threads live on with the test process, so the server is only stopped, never
  // destroyed; its handler keeps the shared state alive for requests still on their way.
  ~PageServer() { server_->stop(); }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  int port() const { return server_->port(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }

  // Queues `js` for the page and waits for its value (the text posted to /ack); "<none>" after the
  // time-out.
  std::string command(const std::string& js, int timeoutMs = 15000) {
    std::unique_lock lock(state_->mu);
    state_->commands.push_back(js);
    std::size_t want = ++state_->sent;
    if (!state_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return state_->acks.size() >= want; }))
      return "<none>";
    return state_->acks[want - 1];
  }

  // Waits for a report of that key and returns its body ("<none>" after the time-out).
  std::string report(const std::string& key, int timeoutMs = 20000) {
    std::unique_lock lock(state_->mu);
    if (!state_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return state_->reports.count(key) > 0; }))
      return "<none>";
    return state_->reports[key];
  }

  std::vector<std::string> requestedPaths() {
    std::lock_guard lock(state_->mu);
    return state_->paths;
  }

 private:
  struct State {
    std::function<std::string(const std::string&)> page;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> commands;
    std::size_t sent = 0;
    std::vector<std::string> acks;
    std::map<std::string, std::string> reports;
    std::vector<std::string> paths;

    void serve(const HttpRequest& req, HttpResponse& res) {
      res.setHeader("Cache-Control", "no-store");
      if (req.path == "/cmd") {
        std::lock_guard lock(mu);
        if (!commands.empty()) {
          res.body = commands.front();
          commands.pop_front();
        }
        res.setHeader("Content-Type", "text/plain");
        return;
      }
      if (req.path == "/ack" || req.path == "/report") {
        std::lock_guard lock(mu);
        if (req.path == "/ack")
          acks.push_back(req.body);
        else
          reports[req.query("k")] = req.body;
        cv.notify_all();
        res.status = 204;
        return;
      }
      {
        std::lock_guard lock(mu);
        paths.push_back(req.path);
      }
      res.setHeader("Content-Type", "text/html; charset=utf-8");
      res.body = page(req.path);
    }
  };
  std::shared_ptr<State> state_;
  HttpServer* server_;
};

// The script of a page that runs the test's commands one after the other.
inline const char* kCommandLoopScript = R"JS(
async function vtLoop() {
  for (;;) {
    let js = "";
    try { js = await (await fetch("/cmd", {cache: "no-store"})).text(); } catch (e) {}
    if (!js) { await new Promise((r) => setTimeout(r, 100)); continue; }
    let v;
    try { v = await (0, eval)(js); } catch (e) { v = "error: " + e; }
    await fetch("/ack", {method: "POST", body: JSON.stringify(v === undefined ? null : v)});
  }
}
function vtReport(key, value) {
  return fetch("/report?k=" + encodeURIComponent(key), {method: "POST", body: JSON.stringify(value)});
}
)JS";

}  // namespace vt::test
