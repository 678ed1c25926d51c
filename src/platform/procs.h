#pragma once
// The running processes: by the file name of their program, and what this process and its children use.
#include <string>
#include <vector>

namespace vt::platform {

// The file names of the running processes' programs (for example "acs.exe"), as the system names them,
// one entry per process. Processes that cannot be read are left out.
std::vector<std::string> processNames();

// What this process and its child processes (the overlay windows) use of the machine.
struct processUsage {
  double cpuSeconds = 0;          // processor time used so far, user and system
  long long residentBytes = 0;    // memory resident now
  int processes = 0;              // the processes counted
};
processUsage ownUsage();

}  // namespace vt::platform
