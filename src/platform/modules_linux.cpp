// The program's modules through dlopen, from the executable's folder or the installed program's module
// folder only (never a search path), and the session module's loader (the window module's is in
// webwindow_loader.cpp).
#include "platform/modules.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "platform/platform.h"
#include "platform/session_module.h"

namespace vt::platform {

std::string installedModuleFolder(const std::string& exe) {
  std::filesystem::path dir = std::filesystem::path(exe).parent_path();
  if (dir.filename() != "bin" || !dir.has_parent_path()) return {};
  return (dir.parent_path() / "lib" / "vantor").string();
}

void* loadProgramModule(const char* file, const char* entry, std::string& error) {
  std::string exe = executablePath();
  std::filesystem::path dir = exe.empty() ? std::filesystem::path(".") : std::filesystem::path(exe).parent_path();
  std::string path = (dir / file).string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A packaged program keeps its modules in its own fixed folder beside "bin".
    std::string installed = exe.empty() ? std::string() : installedModuleFolder(exe);
    std::string other = installed.empty() ? std::string() : (std::filesystem::path(installed) / file).string();
    if (other.empty() || ::stat(other.c_str(), &st) != 0) {
      error = "the module " + path + " is missing (reinstall the program)";
      return nullptr;
    }
    path = other;
  }
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = ::dlerror();
    error = "the module " + path + " could not be loaded: " + (why ? why : "unknown error");
    return nullptr;
  }
  void* fn = ::dlsym(h, entry);
  if (!fn) {
    error = "the module " + path + " has no entry point " + entry + " (reinstall the program)";
    ::dlclose(h);
    return nullptr;
  }
  return fn;
}

}  // namespace vt::platform

// ---- the session module ----

namespace vt::platform {

const SessionModule* sessionModule(std::string* error) {
  static std::once_flag once;
  static const SessionModule* module = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    auto entry = reinterpret_cast<SessionModuleEntry>(loadProgramModule(kSessionModuleFile, kSessionModuleEntry, failure));
    if (!entry) return;
    const SessionModule* m = entry();
    if (m && m->version == kSessionModuleVersion && m->moduleSize == sizeof(SessionModule) &&
        m->noteSize == sizeof(DesktopNote))
      module = m;
    else
      failure = std::string("the module ") + kSessionModuleFile + " belongs to another build of the program (reinstall the program)";
  });
  if (!module && error) *error = failure;
  return module;
}

}  // namespace vt::platform
