#include "core/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "core/dates.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace vt {

namespace {

std::mutex gLogMu;
// Not open: the console (stderr). Never destroyed, so that threads still logging at exit find it.
platform::appendFile& logFile() {
  static platform::appendFile* f = new platform::appendFile;
  return *f;
}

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
  const std::int64_t now = std::time(nullptr);
  const int offset = platform::utcOffsetSeconds(now);
  std::lock_guard<std::mutex> lock(gLogMu);
  if (logFile().isOpen()) {
    // One append per line, so that lines of the program and its helper processes never interleave.
    std::string line = dates::logStamp(now, offset, true);
    line.reserve(line.size() + message.size() + 2);
    line.append(" ").append(message).push_back('\n');
    logFile().append(line);
  } else {
    const std::string stamp = dates::logStamp(now, offset, false);
    std::fputs(stamp.c_str(), stderr);
    std::fputc(' ', stderr);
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
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  std::string path = dir + "/" + name;
  if (auto size = fs::file_size(path, ec); !ec && size > 5242880) fs::rename(path, path + ".old", ec);
  std::lock_guard<std::mutex> lock(gLogMu);
  return logFile().open(path, 0600).empty();
}

void flushLog() {
  // Lines in the file are written as they come; only the console buffers.
  std::lock_guard<std::mutex> lock(gLogMu);
  std::fflush(stderr);
}

}  // namespace vt
