#pragma once
// The running processes, by the file name of their program.
#include <string>
#include <vector>

namespace vt::platform {

// The file names of the running processes' programs (for example "acs.exe"), as the system names them,
// one entry per process. Processes that cannot be read are left out.
std::vector<std::string> processNames();

}  // namespace vt::platform
