// The desktop's top-level windows on Windows (User32): listed with EnumWindows, placed and styled with
// SetWindowPos and the layered-window attributes, the screens from EnumDisplayMonitors. A window id is the
// window's handle, whose value Windows keeps within 32 bits so that 32- and 64-bit programs share it.
#include "platform/desktop.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "platform/text_windows.h"

namespace vt::platform {

namespace {

// The casts go through uintptr_t because unsigned long has 32 bits on 64-bit Windows, fewer than a
// pointer.
HWND hwndOf(WindowId w) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(w)); }
WindowId idOf(HWND h) { return static_cast<WindowId>(reinterpret_cast<std::uintptr_t>(h)); }

// Carries the filter and the result through the callback's single LPARAM. Both pointers are
// borrowed from desktopWindows, whose locals outlive the enumeration.
struct listing {
  const std::vector<long>* pids;
  std::vector<DesktopWindow>* out;
};

BOOL CALLBACK eachWindow(HWND h, LPARAM p) {
  auto& l = *reinterpret_cast<listing*>(p);
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  // An empty list turns the filter off. A window that is filtered out still returns TRUE, since
  // FALSE would end the whole enumeration.
  if (!l.pids->empty() && std::find(l.pids->begin(), l.pids->end(), static_cast<long>(pid)) == l.pids->end())
    return TRUE;
  DesktopWindow d;
  d.id = idOf(h);
  d.pid = static_cast<long>(pid);
  // A minimised window still counts as visible to Windows, so that state is asked for separately.
  d.shown = IsWindowVisible(h) && !IsIconic(h);
  wchar_t title[512];
  // Titles longer than 511 characters are cut to fit the buffer; a result of 0 leaves the title
  // empty.
  int n = GetWindowTextW(h, title, static_cast<int>(std::size(title)));
  if (n > 0) d.title = win::utf8(std::wstring_view(title, static_cast<size_t>(n)));
  l.out->push_back(std::move(d));
  return TRUE;
}

// The right and bottom edges lie just outside the rectangle, so plain differences give the size:
// left -1920 and right 0 make a width of 1920.
ScreenRect rectOf(const RECT& r) { return {r.left, r.top, r.right - r.left, r.bottom - r.top}; }

BOOL CALLBACK eachMonitor(HMONITOR m, HDC, LPRECT, LPARAM p) {
  auto& out = *reinterpret_cast<ScreenLayout*>(p);
  MONITORINFO mi{};
  // Windows reads the structure's size to know which version it is given, so it must be set before
  // the call.
  mi.cbSize = sizeof mi;
  if (!GetMonitorInfoW(m, &mi)) return TRUE;
  ScreenRect r = rectOf(mi.rcMonitor);
  if (mi.dwFlags & MONITORINFOF_PRIMARY) {
    out.primary = r;
    // Inserting at the front keeps the primary screen first, whenever it is enumerated.
    out.screens.insert(out.screens.begin(), r);
  } else {
    out.screens.push_back(r);
  }
  return TRUE;
}

}  // namespace

bool desktopAvailable() { return GetDesktopWindow() != nullptr && GetSystemMetrics(SM_CMONITORS) > 0; }

std::vector<DesktopWindow> desktopWindows(const std::vector<long>& pids) {
  std::vector<DesktopWindow> out;
  listing l{&pids, &out};
  EnumWindows(eachWindow, reinterpret_cast<LPARAM>(&l));
  return out;
}

bool desktopWindowRect(WindowId w, ScreenRect& out) {
  RECT r;
  if (!IsWindow(hwndOf(w)) || !GetWindowRect(hwndOf(w), &r)) return false;
  out = rectOf(r);
  return true;
}

void placeDesktopWindow(WindowId w, int x, int y, int width, int height) {
  // The window is raised without being activated, so keyboard focus stays where it was.
  SetWindowPos(hwndOf(w), HWND_TOP, x, y, width, height, SWP_NOACTIVATE | SWP_NOOWNERZORDER);
}

void styleDesktopWindow(WindowId w, bool above, int alpha, bool clickThrough) {
  HWND h = hwndOf(w);
  LONG_PTR ex = GetWindowLongPtrW(h, GWL_EXSTYLE);
  // Clamping also keeps the later cast to BYTE in range: 300 becomes 255, where the bare cast
  // would give 44.
  const int a = std::clamp(alpha, 40, 255);
  LONG_PTR want = ex;
  if (a < 255 || clickThrough) want |= WS_EX_LAYERED;
  else want &= ~static_cast<LONG_PTR>(WS_EX_LAYERED);
  // A window that pointer input passes through must be layered and transparent to hit-testing.
  if (clickThrough) want |= WS_EX_TRANSPARENT;
  else want &= ~static_cast<LONG_PTR>(WS_EX_TRANSPARENT);
  if (want != ex) SetWindowLongPtrW(h, GWL_EXSTYLE, want);
  // Runs after the style is set, because the call needs a layered window. With click-through at
  // full opacity it passes 255.
  if (want & WS_EX_LAYERED) SetLayeredWindowAttributes(h, 0, static_cast<BYTE>(a), LWA_ALPHA);
  // The zeros are ignored thanks to the no-move and no-size flags; only the stacking changes, and
  // the frame is recalculated for the new style.
  SetWindowPos(h, above ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

void showDesktopWindow(WindowId w, bool on) {
  HWND h = hwndOf(w);
  if (!on) {
    ShowWindow(h, SW_HIDE);
    return;
  }
  // Shows the window without activating it; the next call then raises it, again leaving the focus
  // alone.
  ShowWindow(h, SW_SHOWNA);
  SetWindowPos(h, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

// Posting returns at once, so a program that hangs cannot block the caller, and the window's own
// handler decides what happens.
void closeDesktopWindow(WindowId w) { PostMessageW(hwndOf(w), WM_CLOSE, 0, 0); }

bool screenLayout(ScreenLayout& out) {
  // Collected in a local, so `out` is unchanged when the function returns false.
  ScreenLayout l;
  if (!EnumDisplayMonitors(nullptr, nullptr, eachMonitor, reinterpret_cast<LPARAM>(&l)) || l.screens.empty())
    return false;
  l.all = {GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
           GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
  // A width of 0 means no monitor was reported as primary; the first one found stands in.
  if (l.primary.width == 0) l.primary = l.screens.front();
  out = std::move(l);
  return true;
}

}  // namespace vt::platform
