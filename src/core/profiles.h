#pragma once
// The profile list: which local profiles exist and which one is active.
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vt {

struct profileMeta {
  std::string id;
  std::string name;
  std::string created;  // RFC 3339
};

struct profileIndex {
  std::string active;
  std::vector<profileMeta> list;
};

void to_json(nlohmann::json& j, const profileMeta& p);
void to_json(nlohmann::json& j, const profileIndex& p);
void fromJSON(const nlohmann::json& j, profileIndex& p);

// The profile lock and the in-memory list it guards.
std::mutex& profileMu();
profileIndex& profilesLocked();

// Start-up: migrates the old data directory, reads "profiles.json" or creates the first profile.
void initProfiles();
// Saves the list; the caller holds the profile lock. Logs "Could not save profiles:" on failure.
void saveProfilesLocked();

std::string activeID();
std::string activeName();
std::string activeDir();

// Name rules.
std::string cleanName(const std::string& text);
std::string uniqueNameLocked(const std::string& name);
std::string osUserName();

// The current time as RFC 3339 text (UTC, seconds).
std::string nowRFC3339();

}  // namespace vt
