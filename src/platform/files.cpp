// The writers' fault hook, the same on every system (files_linux.cpp, files_windows.cpp ask it).
#include "platform/files.h"

#include <memory>
#include <mutex>

namespace vt::platform {

namespace {
std::mutex gFaultMu;
std::shared_ptr<const writeFault> gFault;
}  // namespace

void setWriteFault(writeFault hook) {
  std::shared_ptr<const writeFault> next = hook ? std::make_shared<const writeFault>(std::move(hook)) : nullptr;
  std::lock_guard lock(gFaultMu);
  gFault = std::move(next);
}

bool writeFaultWanted(const std::string& path, writeStep step) {
  std::shared_ptr<const writeFault> hook;
  {
    std::lock_guard lock(gFaultMu);
    hook = gFault;
  }
  return hook && (*hook)(path, step);
}

}  // namespace vt::platform
