#pragma once
// Helpers for tests that run the real executable: a child process with its own home folders, its
// standard input and output on pipes, and small HTTP requests.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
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

// A fresh temporary folder, removed when the object goes away. For a child process (Child::start) it is
// the home; a test that runs the program's code in this process points its own environment into it with
// setEnv or useHere, and every variable changed that way gets its old value back when the object goes.
struct TempHome {
  TempHome();
  ~TempHome();
  std::string path;
  std::string config() const { return path + "/config"; }
  std::string state() const { return path + "/state"; }

  // Sets this process's variable `name` to `value`, or removes it when `value` is nullopt, until the
  // object goes away.
  void setEnv(const std::string& name, const std::optional<std::string>& value);
  // HOME, XDG_CONFIG_HOME and XDG_STATE_HOME of this process inside the folder, as Child::start gives them
  // to a child.
  void useHere();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;  // first values, in order
};

// The permission bits of `path` (for example 0600), 0 when it cannot be read.
unsigned modeOf(const std::string& path);

// A port that was free a moment ago.

// A port no one listened on a moment ago, for the few tests that must name a port before anything
// runs (a copy that restarts itself on the port it was given, an address meant to be dead); a program
// under test is otherwise started with "-port 0" and its port read with reportedPort.
int freePort();

// A stand-in joystick: the device file "js<number>" made in `folder` (the folder VANTOR_INPUT_DIR names,
// created when missing), through which the test sends what a wheel's buttons send. Removed when it goes.
struct FakeJoystick {
  FakeJoystick(const std::string& folder, int number = 0);
  ~FakeJoystick();
  FakeJoystick(const FakeJoystick&) = delete;
  FakeJoystick& operator=(const FakeJoystick&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Sends one button event (buttons counted from 0); false when it could not be written.
  bool button(int number, bool pressed);

 private:
  std::string path_;
  int fd_ = -1;
};

// A loopback TCP listener that leaves connections waiting in its backlog and never accepts or answers
// them (a service that hangs), closed when the object goes.
struct SilentListener {
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port = 0;  // 0 when it could not listen

 private:
  int fd_ = -1;
};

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
// The port a start names on its "VANTOR_URL=" line (engine mode) or in its banner's "On this PC"
// address: the one it took (tests start it with "-port 0", any free port); 0 when absent.
int reportedPort(const std::string& output);

// The project's folder of shared fixtures ("" when absent).
std::string fixturesDir();

}  // namespace vt::test
