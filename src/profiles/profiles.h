#pragma once
// Profile operations on top of the profile list: switch, create, rename, delete, export and import, and
// the web application's profile-bound browser storage ("local.json" in the profile folder).
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/profiles.h"

namespace vt {

class Router;

// Makes `id` the active profile: the overlay windows close, every per-profile store reloads and the
// screens receive the new settings. Returns "unknown profile" or "".
std::string switchProfile(const std::string& id);

// A new profile (not made active) named `uniqueNameLocked(cleanName(name))`, with the files of profile
// `copyFrom` copied when it names one. Error "too many profiles" beyond 20.
std::pair<profileMeta, std::string> createProfile(const std::string& name, const std::string& copyFrom);

// Renames profile `id` (an unknown id changes nothing); raises the settings version in every case.
void renameProfile(const std::string& id, const std::string& name);

// Removes profile `id` and its folder, switching first when it is the active one. Returns
// "keep at least one profile" for the last or an unknown profile, or "".
std::string deleteProfile(const std::string& id);

// The profile-bound browser storage of a profile: key → JSON value; empty when missing or not an object.
nlohmann::json readLocal(const std::string& id);
// Whether a key is one of the web application's own storage keys ("gn." and up to 48 more characters).
bool localKey(const std::string& key);

// The export file of profile `id`; false when the id is unknown.
bool exportProfile(const std::string& id, nlohmann::json& out, std::string& fileName);
// Creates a profile from an export file: its meta, or an error ("this is not a Vantor profile file", ...).
std::pair<profileMeta, std::string> importProfile(const std::string& body);

// The folder names of profile identifiers that may be removed with their folder.
bool profileIdPattern(const std::string& id);

// Tests: where new identifiers take their four random bytes from (null: the secure random source).
void setProfileIdSource(std::function<uint32_t()> source);

// /api/profiles, /api/profile/local, /api/profile/export and /api/profile/import.
void registerProfileRoutes(Router& r);

}  // namespace vt
