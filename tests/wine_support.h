#pragma once
// Running Windows programs of ours under Wine for the bridge's tests and benchmark: Debian's wine64 with a
// temporary prefix of its own, the bridge, and the stand-in simulation (bridge/fakesim.cpp), both built by
// the project's build with MinGW-w64.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"

namespace vt::wine {

inline const char* kWine = "/usr/lib/wine/wine64";

inline std::string bridgeExe() { return std::string(VANTOR_BINARY_DIR) + "/vantor-bridge.exe"; }
inline std::string fakeSimExe() { return std::string(VANTOR_BINARY_DIR) + "/fakesim.exe"; }

// Why the Wine tests cannot run here, or "" when they can.
inline std::string missing() {
  if (::access(kWine, X_OK) != 0) return "Wine is not installed (scripts/deps.sh installs wine64)";
  if (::access(bridgeExe().c_str(), R_OK) != 0 || ::access(fakeSimExe().c_str(), R_OK) != 0) {
    return "the bridge was not built: MinGW-w64 is missing (scripts/deps.sh installs g++-mingw-w64-x86-64-posix)";
  }
  return "";
}

// A Linux path as Wine's Z: drive names it.
inline std::string zPath(const std::string& p) {
  std::string out = "Z:";
  for (char c : p) out += c == '/' ? '\\' : c;
  return out;
}

// One Wine prefix for a run: made once (the first start of a new prefix takes a while), removed at the end.
class prefix {
 public:
  prefix() : dir_(home_.path + "/wine") {
    test::Child boot = test::Child::start(kWine, {"wineboot", "-i"}, home_, env());
    ok_ = boot.wait(180000) == 0;
  }
  ~prefix() {
    // The prefix's server ends by itself a few seconds after its last program; end it now.
    test::Child stop = test::Child::start("/usr/lib/wine/wineserver", {"-k"}, home_, env());
    stop.wait(10000);
  }
  bool ok() const { return ok_; }
  std::vector<std::string> env() const { return {"WINEPREFIX=" + dir_, "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml="}; }
  const test::TempHome& home() const { return home_; }
  const std::string& dir() const { return dir_; }

  // Starts a Windows program in this prefix.
  test::Child start(const std::string& exe, const std::vector<std::string>& args = {}) const {
    std::vector<std::string> all{exe};
    all.insert(all.end(), args.begin(), args.end());
    return test::Child::start(kWine, all, home_, env());
  }

 private:
  test::TempHome home_;
  std::string dir_;
  bool ok_ = false;
};

// The stand-in simulation: one command per line, one answer line each.
class fakeGame {
 public:
  // `as` runs a copy of the program under another file name (the process list then shows that name).
  fakeGame(const prefix& p, const std::string& as = "") {
    std::string exe = fakeSimExe();
    if (!as.empty()) {
      exe = p.home().path + "/" + as;
      std::filesystem::copy_file(fakeSimExe(), exe, std::filesystem::copy_options::overwrite_existing);
    }
    c_ = p.start(exe);
    ready_ = c_.readUntil("ready\n", 60000).find("ready\n") != std::string::npos;
    if (!ready_) std::fprintf(stderr, "fake game did not start: pid %d, said \"%s\"\n", c_.pid, c_.buffered.c_str());
  }
  ~fakeGame() { close(); }
  bool ready() const { return ready_; }
  // Ends the game as a player would quit it (its process exits, which lets go of all it had open); true
  // once it has ended.
  bool close() {
    if (c_.pid <= 0) return true;
    cmd("quit");
    if (c_.wait(10000) >= 0) return true;
    c_.kill();
    return false;
  }
  // Sends a command and returns the answer line ("ok ..." or "error ...").
  std::string cmd(const std::string& line) {
    c_.buffered.clear();
    std::string l = line + "\n";
    if (::write(c_.in, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "error write";
    if (line == "quit") return "";
    std::string out = c_.readUntil("\n", 10000);
    return out.substr(0, out.find('\n'));
  }
  // Sends a command without waiting for its answer (for timing what follows it).
  void send(const std::string& line) {
    c_.buffered.clear();
    std::string l = line + "\n";
    (void)!::write(c_.in, l.data(), l.size());
  }
  std::string answer() {
    std::string out = c_.readUntil("\n", 10000);
    return out.substr(0, out.find('\n'));
  }
  int pid() const { return c_.pid; }

 private:
  test::Child c_;
  bool ready_ = false;
};

// The bridge, stopped with Ctrl+C (which removes what it published).
class bridge {
 public:
  explicit bridge(const prefix& p, const std::vector<std::string>& args = {}) : c_(p.start(bridgeExe(), args)) {}
  ~bridge() { stop(); }
  int stop() {
    if (c_.pid <= 0) return 0;
    c_.kill(SIGINT);
    int rc = c_.wait(10000);
    if (rc < 0) c_.kill();
    return rc;
  }
  int pid() const { return c_.pid; }
  // How many times the bridge has said `text` in what was read of its output so far.
  int count(const std::string& text) const {
    int seen = 0;
    for (size_t at = c_.buffered.find(text); at != std::string::npos; at = c_.buffered.find(text, at + text.size())) ++seen;
    return seen;
  }
  // What the bridge has said so far.
  std::string output() {
    said("\x01", 1, 0);
    return c_.buffered;
  }
  // Waits until the bridge has said `text` at least `times` times since it started; false when `ms` run
  // out first.
  bool said(const std::string& text, int times, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (count(text) >= times) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      pollfd p{c_.out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) {
        if (left <= 0) return false;
        continue;
      }
      char buf[4096];
      const ssize_t n = ::read(c_.out, buf, sizeof buf);
      if (n <= 0) return false;
      c_.buffered.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  test::Child c_;
};

// Waits for a file to exist (or not).
inline bool waitForPath(const std::string& path, bool exists, int ms) {
  for (int waited = 0; waited <= ms; waited += 20) {
    if (std::filesystem::exists(path) == exists) return true;
    ::usleep(20000);
  }
  return false;
}

}  // namespace vt::wine
