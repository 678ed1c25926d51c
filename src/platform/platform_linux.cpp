// Linux implementation of the operating-system layer.
#include "platform/platform.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

extern char** environ;

namespace vt::platform {

namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string homeDir() {
  std::string h = envOr("HOME");
  if (!h.empty()) return h;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

}  // namespace

std::string osName() { return "linux"; }

std::string configDir() {
  std::string d = envOr("XDG_CONFIG_HOME");
  if (!d.empty() && d[0] == '/') return d;
  std::string h = homeDir();
  return h.empty() ? std::string() : h + "/.config";
}

std::string stateDir() {
  std::string d = envOr("XDG_STATE_HOME");
  if (!d.empty() && d[0] == '/') return d;
  std::string h = homeDir();
  return h.empty() ? std::string() : h + "/.local/state";
}

std::string documentsDir() {
  std::string d = envOr("XDG_DOCUMENTS_DIR");
  if (!d.empty() && d[0] == '/') return d;
  std::string h = homeDir();
  return h.empty() ? std::string() : h + "/Documents";
}

std::string hostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

computerNames thisComputer() {
  static std::mutex mu;
  static std::string knownFor;
  static computerNames known;
  std::string host = hostName();
  {
    std::lock_guard lock(mu);
    if (!knownFor.empty() && knownFor == host) return known;
  }
  computerNames out;
  size_t dot = host.find('.');
  out.name = host.substr(0, dot);
  if (dot != std::string::npos) out.dnsDomain = host.substr(dot + 1);
  if (out.dnsDomain.empty() && !host.empty()) {
    // The fully qualified name is the canonical name the resolver gives for the host name.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res) {
      if (res->ai_canonname) {
        std::string fqdn = res->ai_canonname;
        while (!fqdn.empty() && fqdn.back() == '.') fqdn.pop_back();
        for (auto& c : fqdn) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string lower = host;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (fqdn.size() > host.size() + 1 && fqdn.compare(0, lower.size(), lower) == 0 && fqdn[host.size()] == '.') {
          out.dnsDomain = fqdn.substr(host.size() + 1);
        }
      }
      freeaddrinfo(res);
    }
  }
  std::lock_guard lock(mu);
  knownFor = host;
  known = out;
  return out;
}

std::string userName() {
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_name) return pw->pw_name;
  return envOr("USER");
}

std::string executablePath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::vector<InterfaceAddress> interfaceAddresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || !a->ifa_name) continue;
    InterfaceAddress ia;
    ia.name = a->ifa_name;
    ia.up = (a->ifa_flags & IFF_UP) != 0;
    ia.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      ia.ipv4 = true;
      std::memcpy(ia.bytes, &sin->sin_addr, 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      const uint8_t* b = sin6->sin6_addr.s6_addr;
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
  freeifaddrs(list);
  return out;
}

int utcOffsetSeconds(std::int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

bool secureRandom(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

long startProcess(const std::string& program, const std::vector<std::string>& args, std::string* err) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Nothing else of ours (sockets, the log file) goes to the program.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (err) *err = std::strerror(rc);
    return -1;
  }
  // Reap it when it ends so that no zombie is left behind.
  std::thread([pid] {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

void waitForInputEnd() {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

bool openDefaultBrowser(const std::string& url) {
  return startProcess("xdg-open", {url}) > 0;
}

namespace {

// Termination signals reach the program through this pipe. Threads that libraries start before main
// (the web engine's among them) do not block the signals, so the signal may run its handler on any
// thread; the handler only writes one byte, and the waiting thread of onTerminate does the work.
int gTermPipe[2] = {-1, -1};

void onTerminationSignal(int) {
  int saved = errno;
  char c = 1;
  if (gTermPipe[1] >= 0) (void)!::write(gTermPipe[1], &c, 1);
  errno = saved;
}

}  // namespace

void blockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (gTermPipe[0] < 0 && ::pipe2(gTermPipe, O_CLOEXEC) == 0) {
    struct sigaction sa {};
    sa.sa_handler = onTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
  }
  // A client that goes away must not kill the process.
  signal(SIGPIPE, SIG_IGN);
}

void onTerminate(std::function<void()> fn) {
  std::thread([fn = std::move(fn)] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (gTermPipe[0] < 0) {
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) == 0) fn();
      }
    }
    // This thread takes the signals too (also those that arrived before it started), so that one
    // always can, even when every other thread blocks them.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    for (;;) {
      char c;
      ssize_t n = ::read(gTermPipe[0], &c, 1);
      if (n == 1)
        fn();
      else if (n == 0 || errno != EINTR)
        return;
    }
  }).detach();
}

void waitForever() {
  for (;;) ::pause();
}

void exitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace vt::platform
