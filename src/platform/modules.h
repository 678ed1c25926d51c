#pragma once
// The program's own modules: parts built as shared modules beside the executable and loaded only when
// first needed, so that the libraries they bring are mapped only by processes that use them.
#include <string>

namespace vt::platform {

// Loads the module `file` from the executable's folder and returns its entry point `entry`, or null
// with `error` saying what is wrong (the module is missing, is no module, or lacks the entry point).
// The module stays loaded for the life of the process.
void* loadProgramModule(const char* file, const char* entry, std::string& error);

}  // namespace vt::platform
