#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

namespace vt {

namespace {

std::mutex gLogMu;
std::FILE* gLogFile = nullptr;  // null: console (stderr)

std::string vformat(const char* fmt, va_list ap) {
  char small[512];
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  if (n < 0) {
    va_end(ap2);
    return {};
  }
  if (static_cast<size_t>(n) < sizeof small) {
    va_end(ap2);
    return std::string(small, static_cast<size_t>(n));
  }
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap2);
  va_end(ap2);
  return out;
}

}  // namespace

std::string strf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return s;
}

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::lock_guard<std::mutex> lock(gLogMu);
  if (gLogFile) {
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::fputs(stamp, gLogFile);
    std::fwrite(message.data(), 1, message.size(), gLogFile);
    std::fputc('\n', gLogFile);
    std::fflush(gLogFile);
  } else {
    std::strftime(stamp, sizeof stamp, "%H:%M:%S ", &tm);
    std::fputs(stamp, stderr);
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
  }
}

void logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  logLine(s);
}

bool openLogFile(const std::string& dir, const std::string& name) {
  namespace fs = std::filesystem;
  if (dir.empty()) return false;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return false;
  ::chmod(dir.c_str(), 0700);
  std::string path = dir + "/" + name;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > 5242880) {
    fs::rename(path, path + ".old", ec);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::FILE* f = ::fdopen(fd, "a");
  if (!f) {
    ::close(fd);
    return false;
  }
  std::lock_guard<std::mutex> lock(gLogMu);
  if (gLogFile) std::fclose(gLogFile);
  gLogFile = f;
  return true;
}

void flushLog() {
  std::lock_guard<std::mutex> lock(gLogMu);
  if (gLogFile) std::fflush(gLogFile);
  std::fflush(stderr);
}

}  // namespace vt
