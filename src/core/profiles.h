#pragma once
// The profile list: which local profiles exist and which one is active.
#include <cstdint>
#include <functional>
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

// ---- switching the active profile ----

// What a switch does besides changing the active identifier, filled by the start-up wiring: the functions
// given to `onProfileSwitch` run first (the overlay windows close), then the reload of every per-profile
// store (`setProfileReload`), then the functions given to `onProfileLoaded`.
void onProfileSwitch(std::function<void()> fn);
void setProfileReload(std::function<void()> fn);
void onProfileLoaded(std::function<void()> fn);
// Reloads the active profile's stores in place (its files were replaced, for example by a sync pull) and
// then runs the `onProfileLoaded` functions.
void reloadActiveProfile();

enum class activeChange { unknown, same, switched };
// Makes `id` the active profile and saves the list. When it was another profile, raises the profile
// generation and runs the switch functions above; no `whileProfileIs` work runs meanwhile.
activeChange setActiveProfile(const std::string& id);

// Raised by one at every switch of the active profile. Work that begins under one profile and writes
// into the active profile's stores later (a lap that ends after a switch) takes the generation when it
// begins and writes through `whileProfileIs`, so it never lands in another profile.
uint64_t profileGeneration();
// Runs `fn` when the profile generation still equals `generation`, holding switches off while it runs;
// returns whether it ran.
bool whileProfileIs(uint64_t generation, const std::function<void()>& fn);

}  // namespace vt
