// Wake-ups on Windows: the games signal their own named events, which the sources wait on (shm.h), so
// there is no bridge to wake us and no FIFO to make. `open` fails, and the caller waits the other way.
#include "platform/wake.h"

#include <utility>

#include "platform/shm.h"

namespace vt::platform {

std::string wakeFifoPath(std::string_view windowsName) { return "\\\\.\\pipe\\vantor-wake-" + objectName(windowsName); }

wakeHandle::wakeHandle(wakeHandle&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

wakeHandle& wakeHandle::operator=(wakeHandle&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

bool wakeHandle::open(std::string_view) {
  close();
  return false;
}

void wakeHandle::close() {
  handle_ = -1;
  path_.clear();
}

bool wakeHandle::wait(int) { return false; }

}  // namespace vt::platform
