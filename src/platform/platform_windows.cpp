// The operating-system basics on Windows: the known folders, names of the computer and the user,
// network interfaces, the time zone, random bytes, starting programs, the default browser and the end of
// the process.
#include "platform/platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>
#include <iphlpapi.h>
#include <knownfolders.h>
#include <lmcons.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/text_windows.h"

namespace vt::platform {

using win::utf8;
using win::wide;

namespace {

// A known folder (FOLDERID_*) as the shell names it for this user; else the environment variable.
std::string knownFolder(REFKNOWNFOLDERID id, const wchar_t* fallbackVar) {
  PWSTR path = nullptr;
  std::string out;
  if (SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path) == S_OK && path) out = utf8(path);
  if (path) CoTaskMemFree(path);
  if (out.empty() && fallbackVar) out = win::env(fallbackVar);
  return out;
}

std::string computerName(COMPUTER_NAME_FORMAT kind) {
  wchar_t buf[256];
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (!GetComputerNameExW(kind, buf, &n)) return {};
  return utf8(std::wstring_view(buf, n));
}

// Unix seconds <-> the system's 100-nanosecond ticks since 1601.
constexpr std::int64_t kUnixEpochTicks = 116444736000000000LL;

FILETIME fileTimeOf(std::int64_t unixSeconds) {
  ULARGE_INTEGER u;
  u.QuadPart = static_cast<ULONGLONG>(unixSeconds * 10000000LL + kUnixEpochTicks);
  FILETIME ft;
  ft.dwLowDateTime = u.LowPart;
  ft.dwHighDateTime = u.HighPart;
  return ft;
}

std::int64_t ticksOf(const FILETIME& ft) {
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  return static_cast<std::int64_t>(u.QuadPart);
}

}  // namespace

std::string osName() { return "windows"; }

std::string configDir() { return knownFolder(FOLDERID_RoamingAppData, L"APPDATA"); }

std::string stateDir() { return knownFolder(FOLDERID_LocalAppData, L"LOCALAPPDATA"); }

std::string documentsDir() { return knownFolder(FOLDERID_Documents, nullptr); }

std::string hostName() { return computerName(ComputerNameDnsHostname); }

computerNames thisComputer() {
  // Windows keeps both names itself: nothing to ask a resolver.
  computerNames out;
  out.name = computerName(ComputerNameDnsHostname);
  if (out.name.empty()) out.name = computerName(ComputerNameNetBIOS);
  out.dnsDomain = computerName(ComputerNameDnsDomain);
  return out;
}

std::string userName() {
  wchar_t buf[UNLEN + 1];
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (GetUserNameW(buf, &n) && n > 0) return utf8(std::wstring_view(buf, n - 1));
  return win::env(L"USERNAME");
}

std::string executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return utf8(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

std::vector<InterfaceAddress> interfaceAddresses() {
  std::vector<InterfaceAddress> out;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa) continue;
      InterfaceAddress ia;
      ia.name = a->FriendlyName ? utf8(a->FriendlyName) : std::string(a->AdapterName ? a->AdapterName : "");
      ia.up = a->OperStatus == IfOperStatusUp;
      ia.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      if (sa->sa_family == AF_INET) {
        ia.ipv4 = true;
        std::memcpy(ia.bytes, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
      } else if (sa->sa_family == AF_INET6) {
        const auto* b = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr;
        static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(b, mapped, 12) == 0) {
          ia.ipv4 = true;
          std::memcpy(ia.bytes, b + 12, 4);
        } else {
          std::memcpy(ia.bytes, b, 16);
        }
      } else {
        continue;
      }
      out.push_back(std::move(ia));
    }
  }
  return out;
}

int utcOffsetSeconds(std::int64_t unixSeconds) {
  // The local time the zone's rules (with their daylight-saving dates of that year) give for the moment,
  // less the moment itself.
  FILETIME utc = fileTimeOf(unixSeconds);
  SYSTEMTIME su, sl;
  if (!FileTimeToSystemTime(&utc, &su)) return 0;
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &su, &sl)) return 0;
  FILETIME local;
  if (!SystemTimeToFileTime(&sl, &local)) return 0;
  return static_cast<int>((ticksOf(local) - ticksOf(utc)) / 10000000LL);
}

bool secureRandom(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    const ULONG chunk = n > 0x40000000 ? 0x40000000 : static_cast<ULONG>(n);
    if (BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return false;
    p += chunk;
    n -= chunk;
  }
  return true;
}

long startProcess(const std::string& program, const std::vector<std::string>& args, std::string* err) {
  std::wstring line = win::commandLine(program, args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No handle of ours (sockets, the log file) goes to the program; no console; a process group of its
  // own, so that a console's Ctrl+C for us does not reach it.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                      DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                      &si, &pi)) {
    if (err) *err = win::lastErrorText();
    return -1;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<long>(pi.dwProcessId);
}

bool openDefaultBrowser(const std::string& url) {
  const std::wstring w = wide(url);
  auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return rc > 32;
}

namespace {

std::mutex gTermMu;
std::vector<std::function<void()>> gTermHandlers;

BOOL WINAPI onConsoleEvent(DWORD kind) {
  switch (kind) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      // The system runs this on a thread of its own, as the termination thread does on Linux.
      std::vector<std::function<void()>> fns;
      {
        std::lock_guard lock(gTermMu);
        fns = gTermHandlers;
      }
      for (auto& fn : fns) fn();
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

void blockTerminationSignals() {
  // Windows has no signals to block: Ctrl+C, closing the console and the end of the session come as
  // console events, to the handler set here.
  static std::once_flag once;
  std::call_once(once, [] { SetConsoleCtrlHandler(onConsoleEvent, TRUE); });
}

void onTerminate(std::function<void()> fn) {
  blockTerminationSignals();
  std::lock_guard lock(gTermMu);
  gTermHandlers.push_back(std::move(fn));
}

void waitForInputEnd() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(in, buf, sizeof buf, &n, nullptr) || n == 0) return;
  }
}

void waitForever() {
  for (;;) Sleep(INFINITE);
}

void exitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Ends the process without the DLL detach notifications that ExitProcess sends (which would run other
  // threads' library clean-up under their feet).
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  std::_Exit(status);
}

}  // namespace vt::platform
