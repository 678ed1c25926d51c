#include "core/datadir.h"

#include <filesystem>

#include "core/log.h"
#include "platform/platform.h"

namespace vt {

namespace fs = std::filesystem;

std::string dataDir() {
  std::string base = platform::configDir();
  if (base.empty()) return "Vantor";
  return (fs::path(base) / "Vantor").string();
}

std::string oldDataDir() {
  return (fs::path(dataDir()).parent_path() / "Gantry").string();
}

void migrateDataDir() {
  std::error_code ec;
  std::string now = dataDir(), old = oldDataDir();
  if (fs::exists(now, ec) || !fs::is_directory(old, ec)) return;
  fs::rename(old, now, ec);
  if (ec) logf("Could not move your Gantry data: %s", ec.message().c_str());
}

std::string profileDir(const std::string& id) {
  return (fs::path(dataDir()) / "profiles" / id).string();
}

std::string localStateDir() {
  std::string base = platform::stateDir();
  if (base.empty()) return {};
  return (fs::path(base) / "Vantor").string();
}

}  // namespace vt
