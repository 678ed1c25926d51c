#include "platform/wake.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/shm.h"

namespace vt::platform {

namespace {

int fdOf(std::intptr_t handle) { return static_cast<int>(handle); }

void drain(int fd) {
  char buf[256];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

std::string wakeFifoPath(std::string_view windowsName) {
  // objectName gives "/Name"; the FIFO lives beside the published mappings.
  return "/dev/shm/vantor-wake-" + objectName(windowsName).substr(1);
}

wakeHandle::wakeHandle(wakeHandle&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {
  other.path_.clear();
}

wakeHandle& wakeHandle::operator=(wakeHandle&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

bool wakeHandle::open(std::string_view windowsName) {
  close();
  std::string path = wakeFifoPath(windowsName);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode)) return false;  // not ours to replace
  if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) return false;
  // Read and write: the FIFO then always has a writer, so poll waits for bytes instead of reporting the
  // end of a stream whenever the bridge is away, and the bridge's open never blocks.
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    ::close(fd);
    return false;
  }
  handle_ = fd;
  path_ = std::move(path);
  // Bytes left from before say nothing about the next update.
  drain(fd);
  return true;
}

bool wakeHandle::wait(int ms) {
  if (handle_ < 0) return false;
  pollfd p{fdOf(handle_), POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, ms < 0 ? 0 : ms);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  drain(fdOf(handle_));
  return true;
}

void wakeHandle::close() {
  if (handle_ >= 0) {
    ::close(fdOf(handle_));
    ::unlink(path_.c_str());
  }
  handle_ = -1;
  path_.clear();
}

}  // namespace vt::platform
