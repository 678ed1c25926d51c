// The program's own modules on Windows: DLLs beside vantor.exe, loaded by their full path only.
#include "platform/modules.h"

#include <windows.h>

#include <filesystem>

#include "platform/platform.h"
#include "platform/text_windows.h"

namespace vt::platform {

// A Windows installation keeps everything in the program's own folder.
std::string installedModuleFolder(const std::string&) { return {}; }

void* loadProgramModule(const char* file, const char* entry, std::string& error) {
  std::filesystem::path dir = std::filesystem::path(win::wide(executablePath())).parent_path();
  std::filesystem::path path = dir / win::wide(file);
  // The module's own folder for the DLLs it needs, never the current folder or the search path.
  HMODULE m = LoadLibraryExW(path.c_str(), nullptr,
                             LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!m) {
    error = std::string("the module ") + file + " cannot be loaded: " + win::lastErrorText();
    return nullptr;
  }
  FARPROC p = GetProcAddress(m, entry);
  if (!p) {
    error = std::string("the module ") + file + " is not one of this program's";
    return nullptr;
  }
  return reinterpret_cast<void*>(p);
}

}  // namespace vt::platform
