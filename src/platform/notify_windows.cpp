// Desktop notifications on Windows as the notification area's balloon (Shell_NotifyIconW with NIF_INFO),
// which Windows 10 and 11 show as a toast of the program. The notification area icon that carries them
// belongs to a hidden window on a thread of its own and stays for the life of the process. Toasts of the
// Windows Runtime need headers that MinGW-w64 does not ship.
#include "platform/notify.h"

#include <windows.h>
#include <shellapi.h>

#include <condition_variable>
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <thread>

#include "platform/text_windows.h"

namespace vt::platform {

namespace {

constexpr UINT kIconId = 1;

std::mutex gMu;
std::condition_variable gReady;
HWND gWindow = nullptr;
bool gStarted = false;
bool gMade = false;  // the window thread made its window (or failed to)
bool gIconAdded = false;

void removeIcon() {
  std::lock_guard lock(gMu);
  if (!gIconAdded) return;
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = gWindow;
  nid.uID = kIconId;
  Shell_NotifyIconW(NIM_DELETE, &nid);
  gIconAdded = false;
}

// The window the icon belongs to, made once on its own thread, which then runs its messages.
HWND window() {
  std::unique_lock lock(gMu);
  if (!gStarted) {
    gStarted = true;
    std::thread([] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = DefWindowProcW;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"VantorNotifications";
      RegisterClassW(&wc);
      HWND w = CreateWindowExW(0, wc.lpszClassName, L"Vantor", 0, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
      {
        std::lock_guard l(gMu);
        gWindow = w;
        gMade = true;
      }
      gReady.notify_all();
      if (!w) return;
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    }).detach();
    std::atexit(removeIcon);
  }
  gReady.wait(lock, [] { return gMade; });
  return gWindow;
}

void copyInto(wchar_t* dst, size_t cap, const std::string& s) {
  std::wstring w = win::wide(s);
  if (w.size() >= cap) w.resize(cap - 1);
  std::wmemcpy(dst, w.c_str(), w.size() + 1);
}

}  // namespace

bool showDesktopNote(const DesktopNote& note) {
  HWND w = window();
  if (!w) return false;
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = w;
  nid.uID = kIconId;
  nid.uFlags = NIF_ICON | NIF_TIP | NIF_INFO;
  nid.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
  if (!nid.hIcon) nid.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  copyInto(nid.szTip, std::size(nid.szTip), note.app.empty() ? std::string("Vantor") : note.app);
  copyInto(nid.szInfoTitle, std::size(nid.szInfoTitle), note.title);
  copyInto(nid.szInfo, std::size(nid.szInfo), note.body.empty() ? std::string(" ") : note.body);
  nid.dwInfoFlags = NIIF_INFO | NIIF_RESPECT_QUIET_TIME;
  std::lock_guard lock(gMu);
  if (!gIconAdded) {
    if (!Shell_NotifyIconW(NIM_ADD, &nid)) return false;
    gIconAdded = true;
    return true;
  }
  return Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
}

}  // namespace vt::platform
