#pragma once
// Wake-ups from programs that cannot signal our named events. A simulation under Wine or Proton is
// republished by a small Windows program (bridge/) that cannot post a POSIX semaphore, but it can write
// to a FIFO through Wine's Z: drive. The reading side makes the FIFO "/dev/shm/vantor-wake-<Name>" for the
// Windows object name it follows (for example "Local\IRSDKDataValidEvent" or "acpmf_physics") and waits on
// it; the writer adds one byte per update.
#include <cstdint>
#include <string>
#include <string_view>

namespace vt::platform {

// The FIFO's path for a Windows object name ("Local\IRSDKDataValidEvent" → "/dev/shm/vantor-wake-
// IRSDKDataValidEvent").
std::string wakeFifoPath(std::string_view windowsName);

// The reading end of one such FIFO. It owns the FIFO: closing, moving from or destroying it closes the
// FIFO and removes it. It can be moved, not copied.
class wakeHandle {
 public:
  wakeHandle() = default;
  ~wakeHandle() { close(); }
  wakeHandle(wakeHandle&& other) noexcept;
  wakeHandle& operator=(wakeHandle&& other) noexcept;
  wakeHandle(const wakeHandle&) = delete;
  wakeHandle& operator=(const wakeHandle&) = delete;

  // Makes (or takes over) the FIFO and opens it for reading without blocking, closing what was open
  // before. False when that fails; the caller then waits some other way.
  bool open(std::string_view windowsName);
  // Closes and removes the FIFO; harmless when none is open.
  void close();
  bool isOpen() const { return handle_ >= 0; }
  // Waits at most `ms` milliseconds for a byte and then empties the FIFO; true when one came. Without a
  // FIFO it returns false at once.
  bool wait(int ms);

 private:
  std::intptr_t handle_ = -1;  // the system's handle of the open FIFO (a file descriptor here)
  std::string path_;
};

}  // namespace vt::platform
