#pragma once
// The program's own modules: parts built as shared modules beside the executable and loaded only when
// first needed, so that the libraries they bring are mapped only by processes that use them.
#include <string>

namespace vt::platform {

// The folder an installed program keeps its modules in: for a program in a folder named "bin"
// (/usr/bin/vantor), "lib/vantor" beside that folder (/usr/lib/vantor); "" for any other program, whose
// modules lie beside it. `exe` is the program's path.
std::string installedModuleFolder(const std::string& exe);

// Loads the module `file` from the executable's folder, or else from its installed module folder, and
// returns its entry point `entry`, or null with `error` saying what is wrong (the module is missing, is no
// module, or lacks the entry point). No search path is ever used. The module stays loaded for the life
// of the process.
void* loadProgramModule(const char* file, const char* entry, std::string& error);

}  // namespace vt::platform
