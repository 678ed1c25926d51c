// The program's own child processes on Windows: each joins the program's job object, which the system
// ends with the program however it ends (process_windows.h). The child's process handle is held until
// `ending` has run, so that its id cannot name another process meanwhile.
#include "platform/children.h"

#include <windows.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "platform/process_windows.h"
#include "platform/text_windows.h"

namespace vt::platform {

namespace {

// The children that runChild waits for, by process id, and which of them were asked to end.
std::mutex gMu;
std::map<long, HANDLE> gRunning;
std::map<long, bool> gTerminated;

// The null device, inheritable, for the standard streams the child does not share with us.
HANDLE nullDevice() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                     nullptr);
}

ChildEnd runWith(const std::string& program, const std::vector<std::string>& args,
                 const std::function<void(long, const std::string&)>& started,
                 const std::function<void(long, const ChildEnd&)>& ending, HANDLE in, HANDLE out) {
  ChildEnd end;
  end.exited = true;
  end.code = 127;
  win::handle null(nullDevice());
  win::startSpec s;
  s.program = program;
  s.args = args;
  s.in = in ? in : null.get();
  s.out = out ? out : null.get();
  s.err = null.get();
  PROCESS_INFORMATION pi{};
  std::string why;
  if (!win::startProcess(s, pi, why)) {
    started(-1, why);
    return end;
  }
  CloseHandle(pi.hThread);
  const long pid = static_cast<long>(pi.dwProcessId);
  {
    std::lock_guard lock(gMu);
    gRunning[pid] = pi.hProcess;
  }
  started(pid, "");
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  bool terminated;
  {
    std::lock_guard lock(gMu);
    terminated = gTerminated.erase(pid) > 0;
  }
  // Ended by terminateChild counts as ended by a termination signal (15) does on Linux.
  end.exited = !terminated;
  end.code = terminated ? 15 : static_cast<int>(code);
  if (ending) ending(pid, end);
  {
    std::lock_guard lock(gMu);
    gRunning.erase(pid);
  }
  CloseHandle(pi.hProcess);
  return end;
}

class pipeInput : public ChildInput {
 public:
  explicit pipeInput(HANDLE h) : h_(h) {}
  ~pipeInput() override { close(); }
  bool writeLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    if (!h_) return false;
    std::string bytes(line);
    bytes += '\n';
    size_t done = 0;
    while (done < bytes.size()) {
      DWORD n = 0;
      if (!WriteFile(h_, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr) || n == 0)
        return false;
      done += n;
    }
    return true;
  }
  void close() override {
    std::lock_guard lock(mu_);
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  std::mutex mu_;
  HANDLE h_;
};

void readLines(HANDLE h, std::function<void(const std::string&)> line) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, chunk, sizeof chunk, &n, nullptr) || n == 0) break;
    buf.append(chunk, n);
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string l = buf.substr(start, nl - start);
      if (!l.empty() && l.back() == '\r') l.pop_back();
      if (line) line(l);
    }
    buf.erase(0, start);
    if (buf.size() > 65536) {
      if (line) line(buf);
      buf.clear();
    }
  }
  if (!buf.empty() && line) line(buf);
  CloseHandle(h);
}

ChildEnd couldNotStart() {
  ChildEnd end;
  end.exited = true;
  end.code = 127;
  return end;
}

}  // namespace

ChildEnd runChild(const std::string& program, const std::vector<std::string>& args,
                  const std::function<void(long, const std::string&)>& started,
                  const std::function<void(long, const ChildEnd&)>& ending) {
  return runWith(program, args, started, ending, nullptr, nullptr);
}

ChildEnd runChildWithLines(const std::string& program, const std::vector<std::string>& args,
                           const std::function<void(long, const std::string&, std::shared_ptr<ChildInput>)>& started,
                           const std::function<void(const std::string&)>& line,
                           const std::function<void(long, const ChildEnd&)>& ending) {
  // Pipes whose child ends (only) are inherited.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr;
  if (!CreatePipe(&inRead, &inWrite, &sa, 0)) {
    started(-1, win::lastErrorText(), nullptr);
    return couldNotStart();
  }
  if (!CreatePipe(&outRead, &outWrite, &sa, 0)) {
    std::string why = win::lastErrorText();
    CloseHandle(inRead);
    CloseHandle(inWrite);
    started(-1, why, nullptr);
    return couldNotStart();
  }
  SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  return runWith(
      program, args,
      [&](long pid, const std::string& err) {
        CloseHandle(inRead);
        CloseHandle(outWrite);
        if (pid <= 0) {
          CloseHandle(inWrite);
          CloseHandle(outRead);
          started(pid, err, nullptr);
          return;
        }
        std::thread(readLines, outRead, line).detach();
        started(pid, err, std::make_shared<pipeInput>(inWrite));
      },
      ending, inRead, outWrite);
}

void terminateChild(long pid) {
  std::lock_guard lock(gMu);
  auto it = gRunning.find(pid);
  if (it == gRunning.end()) return;
  gTerminated[pid] = true;
  TerminateProcess(it->second, 15);
}

std::string findProgram(const std::string& name) {
  if (name.empty()) return {};
  namespace fs = std::filesystem;
  std::error_code ec;
  if (name.find_first_of("\\/") != std::string::npos)
    return fs::is_regular_file(fs::path(win::wide(name)), ec) ? name : std::string();
  std::wstring w = win::wide(name);
  wchar_t buf[MAX_PATH * 2];
  for (const wchar_t* ext : {static_cast<const wchar_t*>(nullptr), L".exe"}) {
    DWORD n = SearchPathW(nullptr, w.c_str(), ext, static_cast<DWORD>(std::size(buf)), buf, nullptr);
    if (n > 0 && n < std::size(buf) && fs::is_regular_file(fs::path(buf), ec))
      return win::utf8(std::wstring_view(buf, n));
  }
  return {};
}

bool processAlive(long pid) {
  if (pid <= 0) return false;
  win::handle h(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
  return WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
}

}  // namespace vt::platform
