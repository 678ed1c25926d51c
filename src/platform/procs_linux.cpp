#include "platform/procs.h"

#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <fstream>
#include <iterator>

namespace vt::platform {

namespace {

// The last part of a path written with either kind of slash (Windows programs run through a
// compatibility layer carry their Windows path in the first argument).
std::string baseName(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string readSmall(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::string s;
  s.resize(4096);
  f.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<size_t>(f.gcount()));
  return s;
}

}  // namespace

std::vector<std::string> processNames() {
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    bool pid = *n != 0;
    for (const char* c = n; *c; ++c) {
      if (!std::isdigit(static_cast<unsigned char>(*c))) pid = false;
    }
    if (!pid) continue;
    std::string dir = std::string("/proc/") + n;
    // The first argument names the program in full; the short command name is cut at 15 characters.
    std::string cmd = readSmall(dir + "/cmdline");
    std::string name = baseName(cmd.substr(0, cmd.find('\0')));
    if (name.empty()) {
      name = readSmall(dir + "/comm");
      while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
    }
    if (!name.empty()) out.push_back(std::move(name));
  }
  ::closedir(d);
  return out;
}

namespace {

// Processor seconds, resident bytes and parent of one process from its stat line; false when unreadable.
bool statOf(const std::string& dir, double& cpu, long long& resident, long& parent) {
  std::string stat = readSmall(dir + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  // After the command name: state (3), ppid (4), ... utime (14), stime (15), ... rss (24).
  std::string_view rest(stat);
  rest.remove_prefix(close + 2);
  long long fields[25] = {};
  int field = 3;
  while (!rest.empty() && field <= 24) {
    size_t sp = rest.find(' ');
    std::string_view word = rest.substr(0, sp);
    if (field > 3) std::from_chars(word.data(), word.data() + word.size(), fields[field]);
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
    ++field;
  }
  if (field < 24) return false;
  static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  static const long long page = ::sysconf(_SC_PAGESIZE);
  parent = static_cast<long>(fields[4]);
  cpu = static_cast<double>(fields[14] + fields[15]) / tick;
  resident = fields[24] * page;
  return true;
}

}  // namespace

processUsage ownUsage() {
  processUsage u;
  const long self = static_cast<long>(::getpid());
  double cpu = 0;
  long long resident = 0;
  long parent = 0;
  if (statOf("/proc/self", cpu, resident, parent)) {
    u.cpuSeconds += cpu;
    u.residentBytes += resident;
    ++u.processes;
  }
  DIR* d = ::opendir("/proc");
  if (!d) return u;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    bool pid = *n != 0;
    for (const char* c = n; *c; ++c) {
      if (!std::isdigit(static_cast<unsigned char>(*c))) pid = false;
    }
    if (!pid) continue;
    if (statOf(std::string("/proc/") + n, cpu, resident, parent) && parent == self) {
      u.cpuSeconds += cpu;
      u.residentBytes += resident;
      ++u.processes;
    }
  }
  ::closedir(d);
  return u;
}

}  // namespace vt::platform
