#pragma once
// Helpers of the end-to-end tests: the program started on a free port with its own folders, a small HTTP
// client over loopback (also for server-sent event streams), and a simulation image published under the
// shared-memory name the iRacing source opens.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace vt::e2e {

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

// Shared-memory names of the test's own. While one lives, the programs it starts inherit
// VANTOR_SHM_PREFIX and open "/<prefix>IRSDKMemMapFileName" and so on instead of the machine's one name,
// so tests that CTest runs at the same time never see each other's images and need no lock.
class ownShmNames {
 public:
  ownShmNames() : prefix_("vt" + std::to_string(::getpid()) + "-" + std::to_string(counter()++) + "-") {
    ::setenv("VANTOR_SHM_PREFIX", prefix_.c_str(), 1);
  }
  ~ownShmNames() { ::unsetenv("VANTOR_SHM_PREFIX"); }
  ownShmNames(const ownShmNames&) = delete;
  ownShmNames& operator=(const ownShmNames&) = delete;

  // The system name the program opens for an object the games call `name` ("IRSDKMemMapFileName").
  std::string operator()(const std::string& name) const { return "/" + prefix_ + name; }
  std::string mem() const { return (*this)("IRSDKMemMapFileName"); }
  std::string event() const { return (*this)("IRSDKDataValidEvent"); }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::string prefix_;
};

// For tests that publish under the machine's one name (the Wine bridge writes there): they hold this
// lock (a file lock, so it also keeps apart test programs that CTest runs in parallel).
class imageLock {
 public:
  imageLock() {
    fd_ = ::open("/tmp/vantor-irsdk-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~imageLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  imageLock(const imageLock&) = delete;
  imageLock& operator=(const imageLock&) = delete;

 private:
  int fd_ = -1;
};

// A writable shared-memory object of a given size, removed again at the end.
class shmObject {
 public:
  shmObject(const char* name, size_t size) : name_(name), size_(size) {
    ::shm_unlink(name);
    fd_ = ::shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::runtime_error("shm_open failed");
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) throw std::runtime_error("ftruncate failed");
    if (size > 0) {
      void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
      if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
      mem_ = static_cast<uint8_t*>(p);
    }
  }
  ~shmObject() {
    if (mem_) ::munmap(mem_, size_);
    if (fd_ >= 0) ::close(fd_);
    if (!unlinked_) ::shm_unlink(name_.c_str());
  }
  shmObject(const shmObject&) = delete;
  shmObject& operator=(const shmObject&) = delete;

  uint8_t* mem() { return mem_; }
  size_t size() const { return size_; }
  // Removes the name (the mapping stays valid for whoever holds it).
  void unlink() {
    ::shm_unlink(name_.c_str());
    unlinked_ = true;
  }

 private:
  std::string name_;
  size_t size_;
  int fd_ = -1;
  uint8_t* mem_ = nullptr;
  bool unlinked_ = false;
};

// The data event a simulation signals after each update.
class dataEvent {
 public:
  explicit dataEvent(const char* name) : name_(name) {
    ::sem_unlink(name);
    sem_ = ::sem_open(name, O_CREAT, 0600, 0);
  }
  ~dataEvent() {
    if (sem_ != SEM_FAILED) ::sem_close(sem_);
    ::sem_unlink(name_.c_str());
  }
  void signal() {
    if (sem_ != SEM_FAILED) ::sem_post(sem_);
  }

 private:
  std::string name_;
  sem_t* sem_ = SEM_FAILED;
};

// The local cookie of the program started last ("gn_lt=<value>"): requests carry it as the program's
// own windows do, since anything else on this PC has to pair like a phone.
inline std::string& ownCookie() {
  static std::string c;
  return c;
}
inline std::string cookieLine() { return ownCookie().empty() ? std::string() : "Cookie: " + ownCookie() + "\r\n"; }

// The program in engine mode (no window) with its own HOME and XDG folders; port() is the port it
// reports. It ends when its standard input closes.
class program {
 public:
  explicit program(std::vector<std::string> extra = {}) {
    dir_ = std::filesystem::temp_directory_path() /
           ("vantor-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Any free port: the program names the one it took on its VANTOR_URL line.
    std::vector<std::string> args = {VANTOR_EXE, "-engine", "-port", "0"};
    for (auto& e : extra) args.push_back(e);
    std::string home = dir_.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
      ::setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
      ::unsetenv("VANTOR_UPDATED");
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    // The engine lines tell the port actually taken.
    std::string text;
    auto until = clk::now() + 20s;
    while (clk::now() < until && text.find("VANTOR_TOKEN=") == std::string::npos) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    size_t at = text.find("VANTOR_URL=http://localhost:");
    if (at == std::string::npos) throw std::runtime_error("the program did not start: " + text);
    port_ = std::stoi(text.substr(at + 28));
    size_t tok = text.find("VANTOR_TOKEN=");
    if (tok != std::string::npos) {
      tok += 13;
      ownCookie() = "gn_lt=" + text.substr(tok, text.find('\n', tok) - tok);
    }
  }

  ~program() { stop(); }
  program(const program&) = delete;
  program& operator=(const program&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  std::filesystem::path dir() const { return dir_; }

  void stop() {
    if (pid_ <= 0) return;
    ::close(stdin_);
    int status = 0;
    if (!test::eventually([&] { return ::waitpid(pid_, &status, WNOHANG) != 0; }, 5s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    ::close(stdout_);
    pid_ = -1;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, port_ = 0;
};

inline int connectTo(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

struct reply {
  int status = 0;
  std::string headers;  // the header lines, as received
  std::string body;
};

// Decodes a chunked body; false while incomplete.
inline bool dechunk(const std::string& raw, std::string& body, size_t& used) {
  size_t pos = 0;
  body.clear();
  for (;;) {
    size_t eol = raw.find("\r\n", pos);
    if (eol == std::string::npos) return false;
    size_t n = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
    if (n == 0) {
      used = eol + 4;
      return true;
    }
    if (raw.size() < eol + 2 + n + 2) return false;
    body.append(raw, eol + 2, n);
    pos = eol + 2 + n + 2;
    used = pos;
  }
}

// One GET (or other method) over a fresh connection.
inline reply request(int port, const std::string& target, const std::string& method = "GET",
                     const std::string& body = "") {
  reply r;
  int s = connectTo(port);
  if (s < 0) return r;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\n" + cookieLine() + "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[65536];
  for (;;) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(s);
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return r;
  r.status = std::stoi(raw.substr(9, 3));
  r.headers = raw.substr(0, end);
  std::string rest = raw.substr(end + 4);
  std::string lower = r.headers;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("transfer-encoding: chunked") != std::string::npos) {
    size_t used = 0;
    dechunk(rest, r.body, used);
  } else {
    r.body = rest;
  }
  return r;
}

// A client of the live stream: reads server-sent events as they come.
class eventStream {
 public:
  struct event {
    std::string name;  // "" for a comment line
    std::string data;  // the data line, or the comment text
  };

  eventStream(int port, const std::string& query) {
    fd_ = connectTo(port);
    if (fd_ < 0) return;
    std::string req = "GET /api/stream" + query + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                      cookieLine() + "\r\n";
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~eventStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  eventStream(const eventStream&) = delete;
  eventStream& operator=(const eventStream&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& headers() const { return headers_; }

  // The next event or comment; nullopt when none came within `wait` or the stream ended.
  std::optional<event> next(std::chrono::milliseconds wait = 5000ms) {
    auto until = clk::now() + wait;
    for (;;) {
      if (auto e = take()) return e;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clk::now());
      if (left.count() <= 0 || !fill(static_cast<int>(left.count()))) return std::nullopt;
    }
  }

  // The next event of that name, skipping others; nullopt on time-out.
  std::optional<event> nextNamed(const std::string& name, std::chrono::milliseconds wait = 5000ms) {
    auto until = clk::now() + wait;
    while (clk::now() < until) {
      auto e = next(std::chrono::duration_cast<std::chrono::milliseconds>(until - clk::now()));
      if (!e) return std::nullopt;
      if (e->name == name) return e;
    }
    return std::nullopt;
  }

 private:
  // Reads more bytes, decoding the header and chunks into `text_`.
  bool fill(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    raw_.append(buf, static_cast<size_t>(n));
    if (headers_.empty()) {
      size_t end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      headers_ = raw_.substr(0, end);
      raw_.erase(0, end + 4);
    }
    // Move every complete chunk into the event text.
    for (;;) {
      size_t eol = raw_.find("\r\n");
      if (eol == std::string::npos) break;
      size_t len = std::stoul(raw_.substr(0, eol), nullptr, 16);
      if (raw_.size() < eol + 2 + len + 2) break;
      text_.append(raw_, eol + 2, len);
      raw_.erase(0, eol + 2 + len + 2);
      if (len == 0) break;
    }
    return true;
  }

  std::optional<event> take() {
    for (;;) {
      size_t end = text_.find("\n\n");
      if (end == std::string::npos) return std::nullopt;
      std::string block = text_.substr(0, end);
      text_.erase(0, end + 2);
      if (block.rfind("retry:", 0) == 0) continue;
      event e;
      if (block.rfind(": ", 0) == 0) {
        e.data = block.substr(2);
        return e;
      }
      size_t nl = block.find('\n');
      e.name = block.substr(7, nl - 7);
      e.data = block.substr(nl + 7);
      return e;
    }
  }

  int fd_ = -1;
  std::string raw_, headers_, text_;
};

using test::eventually;

}  // namespace vt::e2e
