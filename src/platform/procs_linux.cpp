#include "platform/procs.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <iterator>
#include <unordered_map>

namespace vt::platform {

namespace {

// The last part of a path written with either kind of slash (Windows programs run through a
// compatibility layer carry their Windows path in the first argument).
std::string baseName(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string readSmall(const std::string& path, size_t limit = 4096) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::string s;
  s.resize(limit);
  f.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<size_t>(f.gcount()));
  return s;
}

// Whether a /proc entry is a process (its name all digits).
bool isPid(const char* n) {
  if (!*n) return false;
  for (const char* c = n; *c; ++c) {
    if (!std::isdigit(static_cast<unsigned char>(*c))) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> processNames() {
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (!isPid(n)) continue;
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

bool parseProcessStat(std::string_view text, processStat& out) {
  // "pid (name) state ppid ...": the name may hold blanks and parentheses, so it ends at the last ')'.
  size_t open = text.find(" (");
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  processStat s;
  if (std::from_chars(text.data(), text.data() + open, s.pid).ec != std::errc()) return false;
  s.name = std::string(text.substr(open + 2, close - open - 2));
  // After the name, counting from 3: state (3), ppid (4), ... utime (14), stime (15), ... starttime (22),
  // vsize (23), rss (24).
  std::string_view rest = text.substr(std::min(text.size(), close + 2));
  unsigned long long fields[25] = {};
  int field = 3;
  for (; field <= 24 && !rest.empty(); ++field) {
    size_t sp = rest.find(' ');
    std::string_view word = rest.substr(0, sp);
    if (field == 3) {
      if (word.size() != 1) return false;
      s.state = word[0];
    } else if (field == 4) {
      // The parent of the first process is 0; negative numbers do not occur in the fields read here.
      if (std::from_chars(word.data(), word.data() + word.size(), s.parent).ec != std::errc()) return false;
    } else if (std::from_chars(word.data(), word.data() + word.size(), fields[field]).ec != std::errc()) {
      // Fields the system writes as signed numbers (priority, nice) may be negative: not read here.
      if (field == 14 || field == 15 || field == 22 || field == 24) return false;
    }
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
  }
  if (field <= 24) return false;
  s.cpuTicks = fields[14] + fields[15];
  s.startTicks = fields[22];
  s.residentPages = static_cast<long long>(fields[24]);
  out = std::move(s);
  return true;
}

bool parseMemoryRollup(std::string_view text, processMemory& out) {
  processMemory m;
  bool havePss = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // "Key:   1234 kB"
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    size_t digit = value.find_first_not_of(' ');
    if (digit == std::string_view::npos) continue;
    value.remove_prefix(digit);
    long long kb = 0;
    if (std::from_chars(value.data(), value.data() + value.size(), kb).ec != std::errc()) continue;
    if (key == "Pss") {
      m.proportionalBytes = kb * 1024;
      havePss = true;
    } else if (key == "Rss") {
      m.residentBytes = kb * 1024;
    } else if (key == "Private_Clean" || key == "Private_Dirty") {
      m.privateBytes += kb * 1024;
    }
  }
  if (!havePss) return false;
  out = m;
  return true;
}

double clockTicksPerSecond() {
  static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return tick;
}

treeSample sampleOwnTree() {
  treeSample out;
  const long self = static_cast<long>(::getpid());
  // Every process's status line, read in one pass so that the processor times belong to one moment;
  // the tree is then walked from this process down through the parents named.
  std::vector<processStat> all;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      if (!isPid(e->d_name)) continue;
      processStat s;
      if (parseProcessStat(readSmall(std::string("/proc/") + e->d_name + "/stat"), s) && s.state != 'Z') {
        all.push_back(std::move(s));
      }
    }
    ::closedir(d);
  }
  out.at = std::chrono::steady_clock::now();
  // Seconds since boot, the clock the start times count on.
  double uptime = 0;
  {
    std::string up = readSmall("/proc/uptime", 64);
    std::from_chars(up.data(), up.data() + up.size(), uptime);
  }
  std::unordered_multimap<long, size_t> children;
  size_t selfAt = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    children.emplace(all[i].parent, i);
    if (all[i].pid == self) selfAt = i;
  }
  if (selfAt == all.size()) return out;
  std::vector<size_t> order = {selfAt};
  for (size_t k = 0; k < order.size(); ++k) {
    auto [from, to] = children.equal_range(all[order[k]].pid);
    for (auto it = from; it != to; ++it) order.push_back(it->second);
  }
  static const long long page = ::sysconf(_SC_PAGESIZE);
  for (size_t i : order) {
    processStat& s = all[i];
    const std::string dir = "/proc/" + std::to_string(s.pid);
    treeProcess p;
    p.pid = s.pid;
    p.parent = s.parent;
    p.name = std::move(s.name);
    p.startTicks = s.startTicks;
    p.cpuSeconds = static_cast<double>(s.cpuTicks) / clockTicksPerSecond();
    p.ageSeconds = std::max(0.0, uptime - static_cast<double>(s.startTicks) / clockTicksPerSecond());
    std::string cmd = readSmall(dir + "/cmdline", 16384);
    for (size_t at = 0; at < cmd.size();) {
      size_t end = cmd.find('\0', at);
      if (end == std::string::npos) end = cmd.size();
      p.args.push_back(cmd.substr(at, end - at));
      at = end + 1;
    }
    processMemory m;
    if (parseMemoryRollup(readSmall(dir + "/smaps_rollup"), m)) {
      p.memoryBytes = m.proportionalBytes;
    } else {
      // Older systems have no rollup, and another user's process may refuse it.
      p.memoryBytes = s.residentPages * page;
      p.proportional = false;
    }
    out.processes.push_back(std::move(p));
  }
  return out;
}

}  // namespace vt::platform
