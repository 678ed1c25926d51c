#include "platform/shm.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <utility>

namespace vt::platform {

namespace {

// VANTOR_SHM_PREFIX, read once: put before every object name (tests that run side by side each publish
// under names of their own). Only the characters of a file name are kept.
const std::string& namePrefix() {
  static const std::string prefix = [] {
    std::string p;
    if (const char* v = std::getenv("VANTOR_SHM_PREFIX")) {
      for (const char* c = v; *c; ++c) {
        if (*c != '/' && *c != '\\') p += *c;
      }
    }
    return p;
  }();
  return prefix;
}

}  // namespace

std::string objectName(std::string_view windowsName) {
  for (std::string_view prefix : {"Local\\", "Global\\"}) {
    if (windowsName.substr(0, prefix.size()) == prefix) {
      windowsName.remove_prefix(prefix.size());
      break;
    }
  }
  std::string out = "/" + namePrefix();
  for (char c : windowsName) out += c == '/' || c == '\\' ? '_' : c;
  return out;
}

namespace {

// ---- reads past the end of a shrunken object ----
// A mapped page beyond the current end of its object raises SIGBUS when read. The handler below looks the
// address up among the open views; inside one, it puts a page of zeros in place of the missing page (the
// read then goes on) and marks the view as faulted, so that its source drops it at its next check. A
// fault anywhere else goes to the handler that was there before.

struct guardedRange {
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<bool> faulted{false};
};
constexpr int kGuarded = 32;
guardedRange gRanges[kGuarded];
struct sigaction gPrevious {};
std::once_flag gInstalled;

void onBusError(int sig, siginfo_t* info, void* ctx) {
  uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
  for (auto& r : gRanges) {
    uintptr_t b = r.begin.load(std::memory_order_acquire);
    if (b == 0 || at < b || at >= r.end.load(std::memory_order_acquire)) continue;
    r.faulted.store(true, std::memory_order_release);
    uintptr_t page = at & ~static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE) - 1);
    void* z = ::mmap(reinterpret_cast<void*>(page), static_cast<size_t>(::sysconf(_SC_PAGESIZE)), PROT_READ,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (z != MAP_FAILED) return;
    break;
  }
  // Not ours (or no page could be put in place): whatever handled it before does.
  if (gPrevious.sa_flags & SA_SIGINFO) {
    if (gPrevious.sa_sigaction) return gPrevious.sa_sigaction(sig, info, ctx);
  } else if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN && gPrevious.sa_handler) {
    return gPrevious.sa_handler(sig);
  }
  ::signal(SIGBUS, SIG_DFL);  // the faulting read runs again and ends the program as it would have
}

void installBusHandler() {
  std::call_once(gInstalled, [] {
    struct sigaction sa {};
    sa.sa_sigaction = onBusError;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &gPrevious);
  });
}

guardedRange* guardRange(const uint8_t* data, size_t size) {
  for (auto& r : gRanges) {
    uintptr_t expected = 0;
    if (r.begin.compare_exchange_strong(expected, 1)) {  // taken; not yet a real range
      r.faulted.store(false);
      r.end.store(reinterpret_cast<uintptr_t>(data) + size, std::memory_order_release);
      r.begin.store(reinterpret_cast<uintptr_t>(data), std::memory_order_release);
      return &r;
    }
  }
  return nullptr;  // more views than ranges: they are still read, only without the safety net
}

guardedRange* rangeOf(const uint8_t* data) {
  uintptr_t b = reinterpret_cast<uintptr_t>(data);
  if (b == 0) return nullptr;
  for (auto& r : gRanges) {
    if (r.begin.load(std::memory_order_acquire) == b) return &r;
  }
  return nullptr;
}

int fdOf(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

// ---- sharedView ----

shmResult sharedView::open(std::string_view name) {
  close();
  std::string n = objectName(name);
  int fd = ::shm_open(n.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return shmResult::missing;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
    // Mapping past the end of the object would fault on the first read.
    ::close(fd);
    return shmResult::unmappable;
  }
  installBusHandler();
  size_t size = static_cast<size_t>(st.st_size);
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    ::close(fd);
    return shmResult::unmappable;
  }
  handle_ = fd;
  data_ = static_cast<const uint8_t*>(p);
  size_ = size;
  name_ = std::move(n);
  identity_[0] = static_cast<uint64_t>(st.st_dev);
  identity_[1] = static_cast<uint64_t>(st.st_ino);
  guardRange(data_, size_);
  return shmResult::ok;
}

void sharedView::close() {
  if (guardedRange* r = rangeOf(data_)) {
    r->end.store(0, std::memory_order_release);
    r->begin.store(0, std::memory_order_release);
  }
  if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
  if (handle_ >= 0) ::close(fdOf(handle_));
  handle_ = -1;
  data_ = nullptr;
  size_ = 0;
  name_.clear();
  identity_[0] = identity_[1] = 0;
}

bool sharedView::stillSized() const {
  if (!data_ || handle_ < 0) return false;
  if (guardedRange* r = rangeOf(data_); r && r->faulted.load(std::memory_order_acquire)) return false;
  struct stat st {};
  return ::fstat(fdOf(handle_), &st) == 0 && st.st_size >= 0 && static_cast<size_t>(st.st_size) >= size_;
}

bool sharedView::stillValid() const {
  if (!stillSized()) return false;
  struct stat st {};
  if (::fstat(fdOf(handle_), &st) != 0 || st.st_nlink == 0) return false;  // removed: a new one may be there
  int fd = ::shm_open(name_.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat now {};
  bool same = ::fstat(fd, &now) == 0 && static_cast<uint64_t>(now.st_dev) == identity_[0] &&
              static_cast<uint64_t>(now.st_ino) == identity_[1];
  ::close(fd);
  return same;
}

// ---- namedEvent ----

bool namedEvent::open(std::string_view name) {
  close();
  std::string n = objectName(name);
  sem_t* s = ::sem_open(n.c_str(), 0);
  if (s == SEM_FAILED) return false;
  // Signals that piled up while nobody waited say nothing about the next update.
  while (::sem_trywait(s) == 0) {
  }
  handle_ = s;
  return true;
}

bool namedEvent::wait(int ms) {
  if (!handle_) return false;
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  long long ns = ts.tv_nsec + static_cast<long long>(ms < 0 ? 0 : ms) * 1000000LL;
  ts.tv_sec += static_cast<time_t>(ns / 1000000000LL);
  ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
  for (;;) {
    if (::sem_clockwait(static_cast<sem_t*>(handle_), CLOCK_MONOTONIC, &ts) == 0) return true;
    if (errno != EINTR) return false;
  }
}

void namedEvent::close() {
  if (handle_) ::sem_close(static_cast<sem_t*>(handle_));
  handle_ = nullptr;
}

}  // namespace vt::platform
