#include "platform/wake.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vt::platform {

std::string wakeFifoPath(std::string_view windowsName) {
  // objectName gives "/Name"; the FIFO lives beside the published mappings.
  return "/dev/shm/vantor-wake-" + objectName(windowsName).substr(1);
}

bool openWakeFifo(std::string_view windowsName, wakeFifo& out) {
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
  out.fd = fd;
  out.path = std::move(path);
  // Bytes left from before say nothing about the next update.
  char buf[256];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  return true;
}

bool waitWakeFifo(wakeFifo& w, int ms) {
  if (w.fd < 0) return false;
  pollfd p{w.fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, ms < 0 ? 0 : ms);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  char buf[256];
  while (::read(w.fd, buf, sizeof buf) > 0) {
  }
  return true;
}

void closeWakeFifo(wakeFifo& w) {
  if (w.fd >= 0) {
    ::close(w.fd);
    ::unlink(w.path.c_str());
  }
  w = wakeFifo{};
}

bool sharedViewStale(std::string_view windowsName, const sharedView& v) {
  if (v.fd < 0) return true;
  struct stat mine {};
  if (::fstat(v.fd, &mine) != 0 || static_cast<size_t>(mine.st_size) < v.size) return true;
  std::string n = objectName(windowsName);
  int fd = ::shm_open(n.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return true;
  struct stat now {};
  bool same = ::fstat(fd, &now) == 0 && now.st_dev == mine.st_dev && now.st_ino == mine.st_ino;
  ::close(fd);
  return !same;
}

}  // namespace vt::platform
