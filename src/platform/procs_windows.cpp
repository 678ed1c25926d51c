// The running processes on Windows: one Toolhelp snapshot for the program names and for this process's
// tree (parents as the snapshot names them), processor times and memory from each process's own
// counters.
#include "platform/procs.h"

#include <windows.h>
#include <psapi.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <unordered_map>

#include "platform/text_windows.h"

namespace vt::platform {

namespace {

struct snapEntry {
  long pid = 0;
  long parent = 0;
  std::string name;
};

std::vector<snapEntry> snapshot() {
  std::vector<snapEntry> out;
  win::handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap.get(), &e); ok; ok = Process32NextW(snap.get(), &e))
    out.push_back({static_cast<long>(e.th32ProcessID), static_cast<long>(e.th32ParentProcessID), win::utf8(e.szExeFile)});
  return out;
}

unsigned long long ticksOf(const FILETIME& ft) {
  return (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

}  // namespace

std::vector<std::string> processNames() {
  std::vector<std::string> out;
  for (auto& e : snapshot()) out.push_back(std::move(e.name));
  return out;
}

// Windows has neither of these status texts: its processes are read through the snapshot and their
// counters (sampleOwnTree).
bool parseProcessStat(std::string_view, processStat&) { return false; }
bool parseMemoryRollup(std::string_view, processMemory&) { return false; }

// The system's times count in 100-nanosecond units.
double clockTicksPerSecond() { return 1e7; }

treeSample sampleOwnTree() {
  treeSample out;
  const long self = static_cast<long>(GetCurrentProcessId());
  std::vector<snapEntry> all = snapshot();
  out.at = std::chrono::steady_clock::now();
  FILETIME nowFt;
  GetSystemTimeAsFileTime(&nowFt);
  const unsigned long long now = ticksOf(nowFt);

  struct counters {
    bool ok = false;
    unsigned long long created = 0, cpu = 0;
    long long memory = 0;
  };
  auto read = [](long pid) {
    counters c;
    win::handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (!h) return c;
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(h.get(), &created, &exited, &kernel, &user)) return c;
    c.ok = true;
    c.created = ticksOf(created);
    c.cpu = ticksOf(kernel) + ticksOf(user);
    PROCESS_MEMORY_COUNTERS_EX m{};
    if (GetProcessMemoryInfo(h.get(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&m), sizeof m))
      c.memory = static_cast<long long>(m.WorkingSetSize);
    return c;
  };

  std::unordered_multimap<long, size_t> children;
  size_t selfAt = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].pid != all[i].parent) children.emplace(all[i].parent, i);
    if (all[i].pid == self) selfAt = i;
  }
  if (selfAt == all.size()) return out;
  std::vector<std::pair<size_t, counters>> order = {{selfAt, read(self)}};
  for (size_t k = 0; k < order.size(); ++k) {
    const auto parentCreated = order[k].second.created;
    auto [from, to] = children.equal_range(all[order[k].first].pid);
    for (auto it = from; it != to; ++it) {
      counters c = read(all[it->second].pid);
      // A parent id may name a process that ended and whose number was given again: a child is never
      // older than its parent.
      if (!c.ok || c.created < parentCreated) continue;
      order.emplace_back(it->second, c);
    }
  }
  for (auto& [i, c] : order) {
    snapEntry& s = all[i];
    treeProcess p;
    p.pid = s.pid;
    p.parent = s.parent;
    p.name = std::move(s.name);
    p.startTicks = c.created;
    p.cpuSeconds = static_cast<double>(c.cpu) / 1e7;
    p.ageSeconds = c.created && now > c.created ? static_cast<double>(now - c.created) / 1e7 : 0;
    // Windows counts no proportional size: the working set counts shared pages in full.
    p.memoryBytes = c.memory;
    p.proportional = false;
    if (s.pid == self) {
      int argc = 0;
      if (LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc)) {
        for (int a = 0; a < argc; ++a) p.args.push_back(win::utf8(argv[a]));
        LocalFree(argv);
      }
    }
    out.processes.push_back(std::move(p));
  }
  return out;
}

}  // namespace vt::platform
