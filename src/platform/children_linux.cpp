// Child processes tied to this one: PR_SET_PDEATHSIG tells a child when the thread that started it
// ends, which here is the thread that waits for it, so it lasts exactly as long as this process.
#include "platform/children.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace vt::platform {

namespace {

// The child's ends of its standard input and output, when they are not /dev/null.
struct childStreams {
  int in = -1;
  int out = -1;
};

ChildEnd runWith(const std::string& program, const std::vector<std::string>& args,
                 const std::function<void(long, const std::string&)>& started,
                 const std::function<void(long, const ChildEnd&)>& ending, const childStreams& streams) {
  ChildEnd end;
  end.exited = true;
  end.code = 127;
  // Everything the child needs is made before the fork: between fork and exec only system calls run.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    started(-1, std::strerror(errno));
    return end;
  }
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have ended before the line above: then nobody would tell us.
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);  // ignored signals stay ignored across exec
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    if (streams.in >= 0) ::dup2(streams.in, 0);
    if (streams.out >= 0) ::dup2(streams.out, 1);
    // Nothing else of ours (sockets, the log, the display connection) goes to the program.
    unsigned keep = static_cast<unsigned>(report[1]);
    if (keep > 3) ::close_range(3, keep - 1, 0);
    ::close_range(keep + 1, ~0U, 0);
    ::execve(argv[0], argv.data(), environ);
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    started(-1, std::strerror(errno));
    return end;
  }
  // The report pipe closes at exec (nothing read) or carries exec's error.
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    started(-1, std::strerror(childErr));
    return end;
  }
  started(pid, "");

  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  end.exited = info.si_code == CLD_EXITED;
  end.code = info.si_status;
  if (ending) ending(pid, end);
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return end;
}

// The input side of a child's standard input: one end of a socket pair, so that a write after the child
// has gone fails instead of raising SIGPIPE.
class socketInput : public ChildInput {
 public:
  explicit socketInput(int fd) : fd_(fd) {}
  ~socketInput() override { close(); }
  bool writeLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return false;
    std::string bytes(line);
    bytes += '\n';
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  void close() override {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::mutex mu_;
  int fd_;
};

// Hands each line read from `fd` to `line` until the end, then closes `fd`. A line longer than 64 KiB
// is cut there.
void readLines(int fd, std::function<void(const std::string&)> line) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1)
      if (line) line(buf.substr(start, nl - start));
    buf.erase(0, start);
    if (buf.size() > 65536) {
      if (line) line(buf);
      buf.clear();
    }
  }
  if (!buf.empty() && line) line(buf);
  ::close(fd);
}

}  // namespace

ChildEnd runChild(const std::string& program, const std::vector<std::string>& args,
                  const std::function<void(long, const std::string&)>& started,
                  const std::function<void(long, const ChildEnd&)>& ending) {
  return runWith(program, args, started, ending, {});
}

ChildEnd runChildWithLines(const std::string& program, const std::vector<std::string>& args,
                           const std::function<void(long, const std::string&, std::shared_ptr<ChildInput>)>& started,
                           const std::function<void(const std::string&)>& line,
                           const std::function<void(long, const ChildEnd&)>& ending) {
  int in[2], out[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
    started(-1, std::strerror(errno), nullptr);
    ChildEnd end;
    end.exited = true;
    end.code = 127;
    return end;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    started(-1, std::strerror(errno), nullptr);
    ChildEnd end;
    end.exited = true;
    end.code = 127;
    return end;
  }
  // The child reads in[1] and writes out[1]; this process keeps in[0] and out[0].
  return runWith(
      program, args,
      [&](long pid, const std::string& err) {
        ::close(in[1]);
        ::close(out[1]);
        if (pid <= 0) {
          ::close(in[0]);
          ::close(out[0]);
          started(pid, err, nullptr);
          return;
        }
        std::thread(readLines, out[0], line).detach();
        started(pid, err, std::make_shared<socketInput>(in[0]));
      },
      ending, childStreams{in[1], out[1]});
}

void terminateChild(long pid) {
  if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGTERM);
}

std::string findProgram(const std::string& name) {
  if (name.empty()) return {};
  auto runnable = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) return runnable(name) ? name : std::string();
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty()) {
      std::string p = dir + "/" + name;
      if (runnable(p)) return p;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return {};
}

bool processAlive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

}  // namespace vt::platform
