#include "access/share.h"

namespace vt {

namespace {
std::mutex gShareMu;
std::string gShareKey;
}  // namespace

std::mutex& shareMu() { return gShareMu; }

std::string shareKey() {
  std::lock_guard lock(gShareMu);
  return gShareKey;
}

void setShareKey(std::string key) {
  std::lock_guard lock(gShareMu);
  gShareKey = std::move(key);
}

}  // namespace vt
