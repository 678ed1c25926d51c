#include "platform/shm.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace vt::platform {

std::string objectName(std::string_view windowsName) {
  for (std::string_view prefix : {"Local\\", "Global\\"}) {
    if (windowsName.substr(0, prefix.size()) == prefix) {
      windowsName.remove_prefix(prefix.size());
      break;
    }
  }
  std::string out = "/";
  for (char c : windowsName) out += c == '/' || c == '\\' ? '_' : c;
  return out;
}

shmResult openSharedView(std::string_view name, sharedView& out) {
  std::string n = objectName(name);
  int fd = ::shm_open(n.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return shmResult::missing;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
    // Mapping past the end of the object would fault on the first read.
    ::close(fd);
    return shmResult::unmappable;
  }
  size_t size = static_cast<size_t>(st.st_size);
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    ::close(fd);
    return shmResult::unmappable;
  }
  out.fd = fd;
  out.data = static_cast<const uint8_t*>(p);
  out.size = size;
  return shmResult::ok;
}

void closeSharedView(sharedView& v) {
  if (v.data) ::munmap(const_cast<uint8_t*>(v.data), v.size);
  if (v.fd >= 0) ::close(v.fd);
  v = sharedView{};
}

bool openNamedEvent(std::string_view name, namedEvent& out) {
  std::string n = objectName(name);
  sem_t* s = ::sem_open(n.c_str(), 0);
  if (s == SEM_FAILED) return false;
  // Signals that piled up while nobody waited say nothing about the next update.
  while (::sem_trywait(s) == 0) {
  }
  out.handle = s;
  return true;
}

bool waitNamedEvent(namedEvent& e, int ms) {
  if (!e.handle) return false;
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  long long ns = ts.tv_nsec + static_cast<long long>(ms < 0 ? 0 : ms) * 1000000LL;
  ts.tv_sec += static_cast<time_t>(ns / 1000000000LL);
  ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
  for (;;) {
    if (::sem_clockwait(static_cast<sem_t*>(e.handle), CLOCK_MONOTONIC, &ts) == 0) return true;
    if (errno != EINTR) return false;
  }
}

void closeNamedEvent(namedEvent& e) {
  if (e.handle) ::sem_close(static_cast<sem_t*>(e.handle));
  e.handle = nullptr;
}

}  // namespace vt::platform
