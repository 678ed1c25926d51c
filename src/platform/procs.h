#pragma once
// The running processes: by the file name of their program, and what this process and every process it
// started (its children and theirs, to any depth) use of the machine.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace vt::platform {

// The file names of the running processes' programs (for example "acs.exe"), as the system names them,
// one entry per process. Processes that cannot be read are left out.
std::vector<std::string> processNames();

// One process's status line as the system gives it (on Linux /proc/<pid>/stat).
struct processStat {
  long pid = 0;
  long parent = 0;
  char state = 0;                     // 'R', 'S', 'Z' (ended, not yet reaped), ...
  std::string name;                   // the short command name (at most 15 characters on Linux)
  unsigned long long cpuTicks = 0;    // processor time used so far, user and system, in clock ticks
  unsigned long long startTicks = 0;  // when it started, in clock ticks after boot
  long long residentPages = 0;
};
// False when the text is not a whole status line.
bool parseProcessStat(std::string_view text, processStat& out);

// One process's memory summed over its mappings (on Linux /proc/<pid>/smaps_rollup). The proportional
// size counts a page shared by n processes as 1/n in each, so that the sizes of several processes add up
// to what they hold together; the resident size counts a shared page in full in every one of them.
struct processMemory {
  long long proportionalBytes = 0;
  long long residentBytes = 0;
  long long privateBytes = 0;  // pages no other process maps
};
// False when the text carries no proportional size.
bool parseMemoryRollup(std::string_view text, processMemory& out);

// The system's clock ticks per second, the unit of processStat's times.
double clockTicksPerSecond();

// One process of this program's tree at the moment of a sample.
struct treeProcess {
  long pid = 0;
  long parent = 0;
  std::string name;               // the short command name
  std::vector<std::string> args;  // its command line
  unsigned long long startTicks = 0;  // with the pid, tells a process from a later one with its number
  double ageSeconds = 0;          // how long it has been running
  double cpuSeconds = 0;          // processor time used so far, user and system
  long long memoryBytes = 0;      // proportional memory; the resident size where that cannot be read
  bool proportional = true;       // whether memoryBytes is the proportional size
};

// This process and all its descendants, read together, with the moment the processor times were read.
struct treeSample {
  std::chrono::steady_clock::time_point at;
  std::vector<treeProcess> processes;  // this process first, then every descendant after its parent
};
treeSample sampleOwnTree();

}  // namespace vt::platform
