// Web windows as Microsoft Edge app windows: each window is an msedge.exe started with
// "--app=<address>", "--window-size=<width>,<height>" and, unless centred, "--window-position=<x>,<y>",
// with a browser data folder of its own (so that it is an Edge process of its own, which this program
// can follow and end) and in the program's job (so that it ends with the program). The page has no host
// functions here and keeps Edge's frame; the window is found among the desktop's windows by its process
// once it appears, and from then on shown, hidden, placed and styled through the desktop calls.
//
// The window thread's loop (dispatch, runAfter, runWindowLoop) is this file's queue of work, which runs
// whether or not Edge is installed.
#include <windows.h>
#include <commdlg.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "platform/desktop.h"
#include "platform/process_windows.h"
#include "platform/text_windows.h"
#include "platform/webwindow_backends_windows.h"

namespace vt::platform {

namespace {

using clock = std::chrono::steady_clock;

// ---- the window thread's loop ----

std::mutex gLoopMu;
std::condition_variable gLoopCv;
std::multimap<clock::time_point, std::function<void()>> gWork;  // due time, in order of queueing
bool gQuit = false;

void queueAt(clock::time_point due, std::function<void()> fn) {
  {
    std::lock_guard lock(gLoopMu);
    gWork.emplace(due, std::move(fn));
  }
  gLoopCv.notify_all();
}

void edgeDispatch(std::function<void()> fn) { queueAt(clock::time_point::min(), std::move(fn)); }
void edgeRunAfter(int ms, std::function<void()> fn) {
  queueAt(clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms), std::move(fn));
}
void edgeQuitLoop() {
  {
    std::lock_guard lock(gLoopMu);
    gQuit = true;
  }
  gLoopCv.notify_all();
}

// ---- the windows ----

struct edgeWindow : WebWindow {
  WebWindowOptions opt;
  std::string url;
  std::map<std::string, HostFunction> host;  // kept for a kind of window that can call them
  win::handle process;
  DWORD pid = 0;
  WindowId id = 0;  // the Edge window once found
  bool started = false;
  bool alive = true;
  bool maximised = false;
};

std::shared_ptr<edgeWindow> edge(const WebWindowPtr& w) { return std::static_pointer_cast<edgeWindow>(w); }

std::string findEdge() {
  namespace fs = std::filesystem;
  for (const wchar_t* var : {L"ProgramFiles(x86)", L"ProgramFiles", L"LocalAppData"}) {
    std::string folder = win::env(var);
    if (folder.empty()) continue;
    fs::path p = fs::path(win::wide(folder)) / L"Microsoft" / L"Edge" / L"Application" / L"msedge.exe";
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return win::utf8(p.wstring());
  }
  // Where the installer registered it.
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    wchar_t buf[MAX_PATH * 2];
    DWORD size = sizeof buf;
    if (RegGetValueW(root, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe", nullptr,
                     RRF_RT_REG_SZ, nullptr, buf, &size) == ERROR_SUCCESS) {
      std::error_code ec;
      if (std::filesystem::is_regular_file(std::filesystem::path(buf), ec)) return win::utf8(buf);
    }
  }
  return {};
}

// The visible top-level window of the window's Edge process, once it has one.
WindowId findWindow(edgeWindow& w) {
  if (w.id) return w.id;
  for (auto& d : desktopWindows({static_cast<long>(w.pid)}))
    if (d.shown && !d.title.empty()) return w.id = d.id;
  return 0;
}

void applyStyle(edgeWindow& w) {
  if (!w.id) return;
  if (w.opt.keepAbove || w.opt.opacity < 1 || w.opt.clickThrough)
    styleDesktopWindow(w.id, w.opt.keepAbove, static_cast<int>(w.opt.opacity * 255 + 0.5), w.opt.clickThrough);
}

// Follows the Edge process: its window, once it appears (Windows says when a window is shown), is styled
// as asked; its end closes the window.
void follow(std::shared_ptr<edgeWindow> w, HANDLE process) {
  std::thread([w, process] {
    // Each window shown or renamed by the Edge process wakes this thread, which then looks for the
    // window (its title comes a little after the window itself).
    HWINEVENTHOOK hook = SetWinEventHook(EVENT_OBJECT_SHOW, EVENT_OBJECT_NAMECHANGE, nullptr,
                                         [](HWINEVENTHOOK, DWORD, HWND, LONG, LONG, DWORD, DWORD) {}, w->pid, 0,
                                         WINEVENT_OUTOFCONTEXT);
    bool found = false;
    for (;;) {
      if (!found) {
        WindowId id = 0;
        for (auto& d : desktopWindows({static_cast<long>(w->pid)}))
          if (d.shown && !d.title.empty()) id = d.id;
        if (id) {
          found = true;
          if (hook) UnhookWinEvent(hook);
          hook = nullptr;
          edgeDispatch([w, id] {
            w->id = id;
            applyStyle(*w);
          });
        }
      }
      DWORD r = MsgWaitForMultipleObjects(1, &process, FALSE, INFINITE, QS_ALLINPUT);
      if (r == WAIT_OBJECT_0) break;
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    if (hook) UnhookWinEvent(hook);
    edgeDispatch([w] {
      if (!w->alive) return;
      w->alive = false;
      w->process.reset();
      if (w->opt.closed) w->opt.closed();
    });
  }).detach();
}

bool edgeInit() { return !findEdge().empty(); }

WebWindowPtr edgeCreate(const WebWindowOptions& opt) {
  auto w = std::make_shared<edgeWindow>();
  w->opt = opt;
  return w;
}

void edgeBind(const WebWindowPtr& w, const std::string& name, HostFunction fn) { edge(w)->host[name] = std::move(fn); }
void edgeStartScript(const WebWindowPtr&, const std::string&) {}
void edgeFilter(const WebWindowPtr&, NavigationFilter) {}
void edgeNavigate(const WebWindowPtr& w, const std::string& url) { edge(w)->url = url; }

// The first show starts Edge with the window's page, size and place.
void edgeShow(const WebWindowPtr& ptr, ShowMode mode) {
  auto w = edge(ptr);
  if (!w->alive) return;
  if (!w->started) {
    w->started = true;
    win::startSpec s;
    s.program = findEdge();
    s.args = {"--app=" + w->url, "--window-size=" + std::to_string(w->opt.width) + "," + std::to_string(w->opt.height)};
    if (!w->opt.centred)
      s.args.push_back("--window-position=" + std::to_string(w->opt.x) + "," + std::to_string(w->opt.y));
    if (!w->opt.dataDir.empty()) s.args.push_back("--user-data-dir=" + w->opt.dataDir);
    s.args.push_back("--no-first-run");
    s.args.push_back("--no-default-browser-check");
    if (mode == ShowMode::maximised) s.args.push_back("--start-maximized");
    PROCESS_INFORMATION pi{};
    std::string why;
    if (s.program.empty() || !win::startProcess(s, pi, why)) {
      w->alive = false;
      if (w->opt.closed) edgeDispatch(w->opt.closed);
      return;
    }
    CloseHandle(pi.hThread);
    w->process = win::handle(pi.hProcess);
    w->pid = pi.dwProcessId;
    w->maximised = mode == ShowMode::maximised;
    follow(w, w->process.get());
    return;
  }
  if (!findWindow(*w)) return;
  HWND h = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(w->id));
  switch (mode) {
    case ShowMode::maximised: ShowWindow(h, SW_SHOWMAXIMIZED); w->maximised = true; break;
    case ShowMode::minimised: ShowWindow(h, SW_SHOWMINNOACTIVE); break;
    case ShowMode::noActivate: ShowWindow(h, SW_SHOWNOACTIVATE); break;
    case ShowMode::normal: ShowWindow(h, SW_SHOWNORMAL); break;
  }
}

HWND hwnd(const WebWindowPtr& ptr) {
  auto w = edge(ptr);
  return findWindow(*w) ? reinterpret_cast<HWND>(static_cast<std::uintptr_t>(w->id)) : nullptr;
}

void edgeHide(const WebWindowPtr& w) {
  if (HWND h = hwnd(w)) ShowWindow(h, SW_HIDE);
}
void edgePresent(const WebWindowPtr& w) {
  if (HWND h = hwnd(w)) {
    if (IsIconic(h)) ShowWindow(h, SW_RESTORE);
    ShowWindow(h, SW_SHOW);
    SetForegroundWindow(h);
  }
}
bool edgeIsMaximised(const WebWindowPtr& w) {
  HWND h = hwnd(w);
  return h ? IsZoomed(h) != FALSE : edge(w)->maximised;
}
void edgeSetMaximised(const WebWindowPtr& w, bool on) {
  if (HWND h = hwnd(w)) ShowWindow(h, on ? SW_MAXIMIZE : SW_RESTORE);
  edge(w)->maximised = on;
}
void edgeMinimise(const WebWindowPtr& w) {
  if (HWND h = hwnd(w)) ShowWindow(h, SW_MINIMIZE);
}
void edgeClose(const WebWindowPtr& ptr) {
  auto w = edge(ptr);
  if (!w->alive) return;
  // Edge ends its process when its last window closes; a process whose window never appeared is ended.
  if (HWND h = hwnd(ptr)) PostMessageW(h, WM_CLOSE, 0, 0);
  else if (w->process) TerminateProcess(w->process.get(), 0);
  if (!w->started) {
    w->alive = false;
    if (w->opt.closed) edgeDispatch(w->opt.closed);
  }
}
bool edgeAlive(const WebWindowPtr& w) { return w && edge(w)->alive; }
// Edge draws its own frame, whose title bar moves and sizes the window.
void edgeMoveDrag(const WebWindowPtr&) {}
void edgeResizeDrag(const WebWindowPtr&, Edge) {}
void edgeMoveResize(const WebWindowPtr& ptr, int x, int y, int width, int height) {
  auto w = edge(ptr);
  w->opt.x = x, w->opt.y = y, w->opt.width = width, w->opt.height = height, w->opt.centred = false;
  if (findWindow(*w)) placeDesktopWindow(w->id, x, y, width, height);
}
void edgeResize(const WebWindowPtr& ptr, int width, int height) {
  auto w = edge(ptr);
  w->opt.width = width, w->opt.height = height;
  if (HWND h = hwnd(ptr)) SetWindowPos(h, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}
void edgeRaise(const WebWindowPtr& ptr) {
  auto w = edge(ptr);
  if (findWindow(*w)) styleDesktopWindow(w->id, w->opt.keepAbove, static_cast<int>(w->opt.opacity * 255 + 0.5),
                                         w->opt.clickThrough);
}
unsigned long edgeNativeId(const WebWindowPtr& w) { return findWindow(*edge(w)); }

// Runs the queued work until `w` has closed (with no window, until quitWindowLoop).
void edgeRunLoop(const WebWindowPtr& ptr) {
  auto w = ptr ? edge(ptr) : nullptr;
  std::unique_lock lock(gLoopMu);
  gQuit = false;
  for (;;) {
    if (w ? !w->alive : gQuit) return;
    if (gWork.empty()) {
      gLoopCv.wait(lock);
      continue;
    }
    auto first = gWork.begin();
    if (first->first > clock::now()) {
      gLoopCv.wait_until(lock, first->first);
      continue;
    }
    std::function<void()> fn = std::move(first->second);
    gWork.erase(first);
    lock.unlock();
    fn();
    lock.lock();
  }
}

std::string edgeRenderer() { return {}; }

pickResult edgePickFile(const std::string& title, const std::string& filterName, const std::vector<std::string>& patterns,
                        const std::string& folder) {
  pickResult r;
  // "<name>\0<pattern;pattern>\0All files\0*.*\0\0"
  std::wstring filter = win::wide(filterName);
  filter.push_back(L'\0');
  for (size_t i = 0; i < patterns.size(); ++i) filter += (i ? L";" : L"") + win::wide(patterns[i]);
  filter.push_back(L'\0');
  filter += L"All files";
  filter.push_back(L'\0');
  filter += L"*.*";
  filter.push_back(L'\0');
  wchar_t file[32768] = L"";
  std::wstring t = win::wide(title), dir = win::wide(folder);
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.lpstrFilter = filter.c_str();
  ofn.lpstrFile = file;
  ofn.nMaxFile = static_cast<DWORD>(std::size(file));
  ofn.lpstrTitle = t.c_str();
  ofn.lpstrInitialDir = dir.empty() ? nullptr : dir.c_str();
  ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_EXPLORER;
  if (GetOpenFileNameW(&ofn)) {
    r.path = win::utf8(file);
  } else if (DWORD e = CommDlgExtendedError(); e != 0) {
    r.error = "could not open the file window";
  } else {
    r.cancelled = true;
  }
  return r;
}

const WindowModule gEdge = [] {
  WindowModule m;
  m.initWindowing = edgeInit;
  m.createWebWindow = edgeCreate;
  m.bindHostFunction = edgeBind;
  m.addStartScript = edgeStartScript;
  m.setNavigationFilter = edgeFilter;
  m.navigate = edgeNavigate;
  m.showWindow = edgeShow;
  m.hideWindow = edgeHide;
  m.presentWindow = edgePresent;
  m.isMaximised = edgeIsMaximised;
  m.setMaximised = edgeSetMaximised;
  m.minimiseWindow = edgeMinimise;
  m.closeWindow = edgeClose;
  m.windowAlive = edgeAlive;
  m.beginMoveDrag = edgeMoveDrag;
  m.beginResizeDrag = edgeResizeDrag;
  m.moveResizeWindow = edgeMoveResize;
  m.resizeWindow = edgeResize;
  m.raiseWindow = edgeRaise;
  m.nativeWindowId = edgeNativeId;
  m.runWindowLoop = edgeRunLoop;
  m.quitWindowLoop = edgeQuitLoop;
  m.dispatch = edgeDispatch;
  m.runAfter = edgeRunAfter;
  m.glRenderer = edgeRenderer;
  m.pickFile = edgePickFile;
  return m;
}();

}  // namespace

namespace win {

const WindowModule* edgeWindows() { return &gEdge; }

std::string edgeMissing() {
  return edgePath().empty() ? "Microsoft Edge is needed for the program's windows (msedge.exe was not found)"
                            : std::string();
}

std::string edgePath() { return findEdge(); }

}  // namespace win

}  // namespace vt::platform
