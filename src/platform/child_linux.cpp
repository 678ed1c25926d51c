// Linux child processes: posix_spawn with file actions, so that nothing but the named descriptors
// reaches the child.
#include "platform/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

extern char** environ;

namespace vt::platform {

namespace {

std::vector<char*> argvOf(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

struct spawnAttr {
  posix_spawnattr_t attr;
  spawnAttr() {
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    // The child starts with no signal blocked and the default handlers (ours write to a pipe it lacks).
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~spawnAttr() { posix_spawnattr_destroy(&attr); }
};

}  // namespace

pipedChild startWithErrorPipe(const std::string& program, const std::vector<std::string>& args, std::string* err) {
  pipedChild out;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    if (err) *err = std::strerror(errno);
    return out;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  spawnAttr attr;
  std::vector<char*> argv = argvOf(program, args);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, &attr.attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  if (rc != 0) {
    ::close(p[0]);
    if (err) *err = std::strerror(rc);
    return out;
  }
  out.pid = pid;
  out.errPipe = p[0];
  return out;
}

long readChildError(const pipedChild& child, char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(child.errPipe), buf, size);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

void closeChildError(pipedChild& child) {
  if (child.errPipe >= 0) ::close(static_cast<int>(child.errPipe));
  child.errPipe = -1;
}

void killChild(long pid) {
  if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

int waitChild(long pid) {
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(static_cast<pid_t>(pid), &st, 0);
    if (r == static_cast<pid_t>(pid)) break;
    if (r < 0 && errno != EINTR) return -1;
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

void waitChildEnd(long pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

long startReplacement(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& extraEnv, const std::string& cwd, std::string* err) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    bool replaced = false;
    for (auto& x : extraEnv) {
      size_t eq = x.find('=');
      if (eq != std::string::npos && s.compare(0, eq + 1, x, 0, eq + 1) == 0) replaced = true;
    }
    if (!replaced) env.push_back(std::move(s));
  }
  for (auto& x : extraEnv) env.push_back(x);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  // Standard input, output and error stay shared; the listening socket and every other descriptor do not.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  spawnAttr attr;
  std::vector<char*> argv = argvOf(program, args);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr.attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    if (err) *err = std::strerror(rc);
    return -1;
  }
  return pid;
}

std::vector<std::string> ownArguments() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t pos = 0;
  bool first = true;
  while (pos < all.size()) {
    size_t end = all.find('\0', pos);
    if (end == std::string::npos) end = all.size();
    if (!first) out.push_back(all.substr(pos, end - pos));
    first = false;
    pos = end + 1;
  }
  return out;
}

}  // namespace vt::platform
