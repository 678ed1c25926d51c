// Child processes that the program keeps an eye on, on Windows: a helper whose standard error it reads
// (in the program's job, so it ends with the program), and the start of a new copy of the program in
// place of this one (outside the job, as it must outlive this process). Each child's process handle is
// kept until waitChild, so that its id names no other process meanwhile.
#include "platform/child.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <map>
#include <mutex>

#include "platform/process_windows.h"
#include "platform/text_windows.h"

namespace vt::platform {

namespace {

std::mutex gMu;
std::map<long, HANDLE> gChildren;

HANDLE handleOf(long pid) {
  std::lock_guard lock(gMu);
  auto it = gChildren.find(pid);
  return it == gChildren.end() ? nullptr : it->second;
}

void keep(const PROCESS_INFORMATION& pi) {
  CloseHandle(pi.hThread);
  std::lock_guard lock(gMu);
  gChildren[static_cast<long>(pi.dwProcessId)] = pi.hProcess;
}

// An inheritable copy of one of our standard handles; null when there is none.
HANDLE inheritable(DWORD which) {
  HANDLE h = GetStdHandle(which), copy = nullptr;
  if (!h || h == INVALID_HANDLE_VALUE) return nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return nullptr;
  return copy;
}

std::wstring upper(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(towupper(c));
  return s;
}

// Our environment with `extra` ("NAME=value") added or replaced, as a UTF-16 block (names compare without
// regard to letter case, as Windows compares them).
std::wstring environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::wstring> vars;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) vars.emplace_back(p);
    FreeEnvironmentStringsW(block);
  }
  for (auto& x : extra) {
    std::wstring w = win::wide(x);
    size_t eq = w.find(L'=');
    if (eq == std::wstring::npos || eq == 0) continue;
    std::wstring name = upper(w.substr(0, eq + 1));
    std::erase_if(vars, [&](const std::wstring& v) {
      size_t e = v.find(L'=', 1);  // "=C:=C:\..." entries start with "="
      return e != std::wstring::npos && upper(v.substr(0, e + 1)) == name;
    });
    vars.push_back(std::move(w));
  }
  std::wstring out;
  for (auto& v : vars) {
    out += v;
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

}  // namespace

pipedChild startWithErrorPipe(const std::string& program, const std::vector<std::string>& args, std::string* err) {
  pipedChild c;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) {
    if (err) *err = win::lastErrorText();
    return c;
  }
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  win::handle null(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                               OPEN_EXISTING, 0, nullptr));
  win::startSpec s;
  s.program = program;
  s.args = args;
  s.in = null.get();
  s.out = null.get();
  s.err = writeEnd;
  PROCESS_INFORMATION pi{};
  std::string why;
  const bool ok = win::startProcess(s, pi, why);
  CloseHandle(writeEnd);
  if (!ok) {
    CloseHandle(readEnd);
    if (err) *err = why;
    return c;
  }
  keep(pi);
  c.pid = static_cast<long>(pi.dwProcessId);
  c.errPipe = reinterpret_cast<std::intptr_t>(readEnd);
  return c;
}

long readChildError(const pipedChild& child, char* buf, std::size_t size) {
  if (child.errPipe == -1) return -1;
  DWORD n = 0;
  if (ReadFile(reinterpret_cast<HANDLE>(child.errPipe), buf, static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20)),
               &n, nullptr))
    return static_cast<long>(n);
  // Every writer closed it.
  return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}

void closeChildError(pipedChild& child) {
  if (child.errPipe != -1) CloseHandle(reinterpret_cast<HANDLE>(child.errPipe));
  child.errPipe = -1;
}

void killChild(long pid) {
  if (HANDLE h = handleOf(pid)) TerminateProcess(h, 128 + 9);
}

int waitChild(long pid) {
  HANDLE h = handleOf(pid);
  if (!h) return -1;
  WaitForSingleObject(h, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(h, &code);
  {
    std::lock_guard lock(gMu);
    gChildren.erase(pid);
  }
  CloseHandle(h);
  return static_cast<int>(code);
}

void waitChildEnd(long pid) {
  if (HANDLE h = handleOf(pid)) WaitForSingleObject(h, INFINITE);
}

long startReplacement(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& extraEnv, const std::string& cwd, std::string* err) {
  win::handle in(inheritable(STD_INPUT_HANDLE)), out(inheritable(STD_OUTPUT_HANDLE)), errh(inheritable(STD_ERROR_HANDLE));
  win::startSpec s;
  s.program = program;
  s.args = args;
  s.in = in.get();
  s.out = out.get();
  s.err = errh.get();
  s.inJob = false;
  s.console = true;
  s.env = environmentWith(extraEnv);
  s.cwd = cwd;
  PROCESS_INFORMATION pi{};
  std::string why;
  if (!win::startProcess(s, pi, why)) {
    if (err) *err = why;
    return -1;
  }
  keep(pi);
  return static_cast<long>(pi.dwProcessId);
}

std::vector<std::string> ownArguments() {
  std::vector<std::string> out;
  int argc = 0;
  if (LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc)) {
    for (int i = 1; i < argc; ++i) out.push_back(win::utf8(argv[i]));
    LocalFree(argv);
  }
  return out;
}

}  // namespace vt::platform
