#pragma once
// The operating-system layer: everything the program needs from the OS goes through here.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vt::platform {

// The operating system's name as reported to the web application ("linux", "windows").
std::string osName();

// The per-user roaming configuration folder (AppData on Windows, $XDG_CONFIG_HOME or ~/.config here).
// Empty when it cannot be named.
std::string configDir();

// The per-user local state folder (LOCALAPPDATA on Windows, $XDG_STATE_HOME or ~/.local/state here).
// Empty when it cannot be named.
std::string stateDir();

// The user's documents folder (may not exist).
std::string documentsDir();

// The computer's host name; empty when unknown.
std::string hostName();

// The computer's name (the first label of its host name) and its DNS domain (the rest of its fully
// qualified name; empty when it has none or the resolver does not know it).
struct computerNames {
  std::string name;
  std::string dnsDomain;
};
// Asks the resolver once per host name (the first call may wait for it) and keeps the answer.
computerNames thisComputer();

// The name of the user running the program; empty when unknown.
std::string userName();

// The path of the running executable.
std::string executablePath();

// One address of one network interface.
struct InterfaceAddress {
  std::string name;     // interface name as the OS gives it
  bool up = false;
  bool loopback = false;
  bool ipv4 = false;    // true for IPv4 (and IPv4-mapped IPv6, already unmapped)
  uint8_t bytes[16] = {};  // the address (4 bytes used for IPv4)
};

// Every address of every interface, in the order the OS lists them. Failures give fewer entries.
std::vector<InterfaceAddress> interfaceAddresses();

// The local time zone's offset east of UTC, in seconds, at the Unix second `unixSeconds` (0 when the
// zone cannot be read).
int utcOffsetSeconds(std::int64_t unixSeconds);

// Fills `buf` with `n` bytes from the OS's secure random source. Returns false on failure.
bool secureRandom(void* buf, std::size_t n);

// Starts a program without a shell and without a console, detached from ours. `args` excludes the
// program itself. Returns the process id, or -1 with `err` set.
long startProcess(const std::string& program, const std::vector<std::string>& args, std::string* err = nullptr);

// Opens an address in the user's default browser (xdg-open here). Returns false when it could not be started.
bool openDefaultBrowser(const std::string& url);

// Blocks the termination signals in the calling thread so that threads made later inherit the mask;
// call first thing in main. `onTerminate` then runs `fn` on its own thread when one arrives.
void blockTerminationSignals();
void onTerminate(std::function<void()> fn);

// Blocks until this process's standard input ends (the program that started us closed it) or fails,
// dropping whatever is read meanwhile.
void waitForInputEnd();

// Ends the process at once with `status`, without running destructors of other threads' objects.
[[noreturn]] void exitNow(int status);

// Blocks the calling thread for good: the process then ends from another thread (exitNow, a termination
// handler). For a main thread that has handed all its work to others.
[[noreturn]] void waitForever();

}  // namespace vt::platform
