/*
 * Runs the real executable as a child process for the end-to-end tests and gives them the
 * surroundings it needs: temporary home folders, a joystick made from a FIFO, a listener that
 * never answers, and small HTTP exchanges. A test usually makes a TempHome, passes it to
 * Child::start, waits with readUntil for the child to print its port and token, and hands that
 * text to reportedPort and localCookie to build its requests. Processes, descriptors, folders and
 * environment changes belong to objects whose destructors undo them, so the TempHome should
 * outlive the Child that runs in it.
 */
#include "testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/joystick.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace vt::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

TempHome::TempHome() {
  char tmpl[] = "/tmp/vantor-e2e-XXXXXX";
  path = mkdtemp(tmpl);
}

TempHome::~TempHome() {
  // Every variable changed back to the value it had before the first change.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
  // The error_code form keeps a failed removal from throwing out of a destructor.
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Only the first change of a name is recorded, so setting HOME twice still restores the value from
// before the test. An unset variable is saved as nullopt, which keeps it apart from one set to an
// empty string.
void TempHome::setEnv(const std::string& name, const std::optional<std::string>& value) {
  bool seen = false;
  for (auto& s : saved_) seen = seen || s.first == name;
  if (!seen) {
    const char* was = std::getenv(name.c_str());
    saved_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
  }
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

void TempHome::useHere() {
  setEnv("HOME", path);
  setEnv("XDG_CONFIG_HOME", config());
  setEnv("XDG_STATE_HOME", state());
}

unsigned modeOf(const std::string& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  // A missing file gives 0, the same answer as a file with no permission bits at all.
  if (ec || !fs::exists(st)) return 0;
  return static_cast<unsigned>(st.permissions() & fs::perms::mask);
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back.
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  // Keep away from the top of the range so that port + 9 still exists.
  return port > 65000 ? port - 1000 : port;
}

FakeJoystick::FakeJoystick(const std::string& folder, int number) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  path_ = folder + "/js" + std::to_string(number);
  // A FIFO reads like the device: whole events, and nothing until one is written.
  if (::mkfifo(path_.c_str(), 0600) != 0) return;
  // Opening a FIFO for both reading and writing succeeds on Linux before any reader exists, where
  // a non-blocking write-only open would fail. It also keeps a writer present, so the program sees
  // no end of file between events.
  fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

FakeJoystick::~FakeJoystick() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

bool FakeJoystick::button(int number, bool pressed) {
  js_event e{0, static_cast<int16_t>(pressed ? 1 : 0), JS_EVENT_BUTTON, static_cast<uint8_t>(number)};
  return fd_ >= 0 && ::write(fd_, &e, sizeof e) == static_cast<ssize_t>(sizeof e);
}

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The kernel completes connections into the backlog by itself, so clients connect and then wait.
  // `port` is set only after all three calls succeed.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return;
  }
  port = ntohs(a.sin_port);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::string exePath() { return VANTOR_EXE; }

std::string fixturesDir() {
  std::string d = std::string(VANTOR_SOURCE_DIR) + "/../shared/fixtures";
  return fs::is_directory(d) ? d : std::string();
}

// Arguments and environment are built before the fork, so that the child only makes plain system
// calls before execve. A failed execve ends the child with status 127, which wait() returns.
Child Child::start(const std::string& exe, const std::vector<std::string>& args, const TempHome& home,
                   const std::vector<std::string>& extraEnv) {
  int inPipe[2], outPipe[2];
  if (::pipe(inPipe) != 0 || ::pipe(outPipe) != 0) return {};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    if (s.rfind("HOME=", 0) == 0 || s.rfind("XDG_CONFIG_HOME=", 0) == 0 || s.rfind("XDG_STATE_HOME=", 0) == 0 ||
        s.rfind("VANTOR_UPDATED=", 0) == 0) {
      continue;
    }
    // A variable given in `extraEnv` replaces the inherited one.
    bool replaced = false;
    for (auto& e : extraEnv) {
      size_t eq = e.find('=');
      // The comparison includes the '=': "PATH=/x" replaces an inherited "PATH=..." but leaves
      // "PATHEXT=..." alone.
      if (eq != std::string::npos && s.compare(0, eq + 1, e, 0, eq + 1) == 0) replaced = true;
    }
    if (replaced) continue;
    env.push_back(s);
  }
  env.push_back("HOME=" + home.path);
  env.push_back("XDG_CONFIG_HOME=" + home.config());
  env.push_back("XDG_STATE_HOME=" + home.state());
  for (auto& e : extraEnv) env.push_back(e);
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // These pointers refer into the strings of `env`, so `env` must not change from here until the
  // fork.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
    ::close(inPipe[0]);
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    // Nothing else of the test process (listening sockets above all) goes to the child.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    ::setpgid(0, 0);
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  // The parent has closed its copies of the child's pipe ends; with the write end still open here,
  // reading `out` would never reach end of file.
  Child c;
  c.pid = pid;
  c.in = inPipe[1];
  c.out = outPipe[0];
  ::fcntl(c.out, F_SETFL, O_NONBLOCK);
  return c;
}

// `buffered` keeps everything read over the child's life, so text that arrived during an earlier
// call is found at once. The result looks alike on success, time-out and end of output; callers
// must check it for `text`.
std::string Child::readUntil(const std::string& text, int timeoutMs) {
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (buffered.find(text) == std::string::npos && Clock::now() < end) {
    pollfd p{out, POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    // The time left is held at 0 or more, because a negative time-out would make poll wait
    // forever.
    if (::poll(&p, 1, left > 0 ? left : 0) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out, buf, sizeof buf);
    if (n <= 0) break;
    buffered.append(buf, static_cast<size_t>(n));
  }
  return buffered;
}

int Child::wait(int timeoutMs) {
  if (pid <= 0) return -1;
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      // The process has been reaped and its number may be reused, so kill() and the destructor
      // must no longer signal it.
      pid = -1;
      if (WIFEXITED(st)) return WEXITSTATUS(st);
      // Death by a signal is reported as a shell does: SIGKILL (9) gives 137.
      return 128 + WTERMSIG(st);
    }
    if (Clock::now() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Child::closeStdin() {
  if (in >= 0) ::close(in);
  in = -1;
}

// Signals the process alone, not its group, and leaves `pid` set so that wait() can still collect
// the status.
void Child::kill(int sig) {
  if (pid > 0) ::kill(pid, sig);
}

// Swapping hands the old process and pipes to `o`, whose destructor ends them. The move
// constructor relies on this too: its fresh members leave the source with -1 everywhere.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    std::swap(pid, o.pid);
    std::swap(in, o.in);
    std::swap(out, o.out);
    std::swap(buffered, o.buffered);
  }
  return *this;
}

Child::~Child() {
  // The child leads its own process group, so the negative number also reaches processes it
  // started that stayed in the group. The second kill covers a child that has not yet made its
  // group.
  if (pid > 0) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int st;
    ::waitpid(pid, &st, 0);
  }
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
}

ClientResponse get(const std::string& url, const Headers& headers) {
  ClientRequest r;
  r.url = url;
  r.headers = headers;
  r.timeoutMs = 5000;
  return httpDo(r);
}

ClientResponse post(const std::string& url, const std::string& body, const Headers& headers) {
  ClientRequest r;
  r.method = "POST";
  r.url = url;
  r.body = body;
  r.headers = headers;
  r.timeoutMs = 5000;
  return httpDo(r);
}

Headers localCookie(const std::string& out) {
  size_t p = out.find("VANTOR_TOKEN=");
  if (p == std::string::npos) return {};
  // 13 is the length of "VANTOR_TOKEN="; the value runs to the end of the line, so
  // "VANTOR_TOKEN=abc" gives the cookie "gn_lt=abc".
  p += 13;
  return {{"Cookie", "gn_lt=" + out.substr(p, out.find('\n', p) - p)}};
}

int reportedPort(const std::string& out) {
  // The engine's VANTOR_URL line, or else the banner's "On this PC" address.
  for (const std::string key : {"VANTOR_URL=http://localhost:", "On this PC / En este PC:"}) {
    size_t p = out.find(key);
    if (p == std::string::npos) continue;
    const std::string local = "http://localhost:";
    p = out.find(local, p);
    if (p == std::string::npos) return 0;
    // atoi stops at the first character that is not a digit, so a path or line end after the port
    // does no harm.
    return std::atoi(out.c_str() + p + local.size());
  }
  return 0;
}

// A connection the server keeps alive holds this call for the whole `timeoutMs`. A refused
// connection and a silent server both give an empty string.
std::string rawExchange(int port, const std::string& bytes, int timeoutMs) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string got;
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

}  // namespace vt::test
