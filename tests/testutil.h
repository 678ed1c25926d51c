#pragma once
// Helpers for tests that run the real executable: a child process with its own home folders, its
// standard input and output on pipes, and small HTTP requests.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.h"

namespace vt::test {

// Waits until `pred` holds, checking every 50 ms; false after `wait`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

// A fresh temporary folder, removed when the object goes away.
struct TempHome {
  TempHome();
  ~TempHome();
  std::string path;
  std::string config() const { return path + "/config"; }
  std::string state() const { return path + "/state"; }
};

// A port that was free a moment ago.
int freePort();

struct Child {
  int pid = -1;
  int in = -1;   // write end of the child's standard input
  int out = -1;  // read end of the child's standard output
  std::string buffered;

  Child() = default;
  Child(Child&& o) noexcept { *this = std::move(o); }
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts `exe args...` with HOME, XDG_CONFIG_HOME and XDG_STATE_HOME inside `home` and `extraEnv`
  // ("NAME=value") added, each replacing an inherited variable of the same name.
  static Child start(const std::string& exe, const std::vector<std::string>& args, const TempHome& home,
                     const std::vector<std::string>& extraEnv = {});
  // Reads standard output until `text` has appeared (or the time runs out); returns all read so far.
  std::string readUntil(const std::string& text, int timeoutMs = 15000);
  // Waits for the process to end; returns its exit status, or -1 on time-out (the process is left).
  int wait(int timeoutMs = 10000);
  void closeStdin();
  void kill(int sig = 9);
  ~Child();
};

// The path of the program under test.
std::string exePath();

ClientResponse get(const std::string& url, const Headers& headers = {});
ClientResponse post(const std::string& url, const std::string& body = "", const Headers& headers = {});

// Sends raw bytes to 127.0.0.1:port and returns whatever comes back before the server closes or the time
// runs out.
std::string rawExchange(int port, const std::string& bytes, int timeoutMs = 3000);

// The local cookie from an engine-mode start's "VANTOR_TOKEN=" line, as a Cookie header ({} when absent).
Headers localCookie(const std::string& engineOutput);
// The port an engine-mode start names on its "VANTOR_URL=" line: the one it took, which is the port asked
// or, when that was taken meanwhile, one of the nine above; 0 when absent.
int reportedPort(const std::string& engineOutput);

// The project's folder of shared fixtures ("" when absent).
std::string fixturesDir();

}  // namespace vt::test
