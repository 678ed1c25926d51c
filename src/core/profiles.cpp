#include "core/profiles.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "core/datadir.h"
#include "core/dates.h"
#include "core/http.h"
#include "core/jsonio.h"
#include "core/log.h"
#include "core/secrets.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace vt {

namespace fs = std::filesystem;

namespace {
std::mutex gProfileMu;
profileIndex gProfiles;

std::string profilesPath() { return (fs::path(dataDir()) / "profiles.json").string(); }

// Held exclusively by a switch from the change of the active identifier to the end of the reload, and
// shared by `whileProfileIs` work.
std::shared_mutex gSwitchMu;
uint64_t gGeneration = 0;  // guarded by gSwitchMu

std::mutex gHooksMu;
std::vector<std::function<void()>> gBefore, gAfter;
std::function<void()> gReload;
}  // namespace

void to_json(nlohmann::json& j, const profileMeta& p) {
  j = nlohmann::json{{"id", p.id}, {"name", p.name}, {"created", p.created}};
}

void to_json(nlohmann::json& j, const profileIndex& p) {
  j = nlohmann::json{{"active", p.active}, {"list", p.list}};
}

void fromJSON(const nlohmann::json& j, profileIndex& p) {
  jget(j, "active", p.active);
  if (j.is_object()) {
    auto it = j.find("list");
    if (it != j.end() && it->is_array()) {
      p.list.clear();
      for (auto& e : *it) {
        if (!e.is_object()) continue;
        profileMeta m;
        jget(e, "id", m.id);
        jget(e, "name", m.name);
        jget(e, "created", m.created);
        p.list.push_back(std::move(m));
      }
    }
  }
}

std::mutex& profileMu() { return gProfileMu; }
profileIndex& profilesLocked() { return gProfiles; }

std::string nowRFC3339() {
  return dates::utcSeconds(std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
}

std::string cleanName(const std::string& text) {
  std::string s;
  for (unsigned char c : text) {
    if (c >= 32) s += static_cast<char>(c);
  }
  auto isSpace = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && isSpace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isSpace(static_cast<unsigned char>(s[e - 1]))) --e;
  s = s.substr(b, e - b);
  // At most 40 characters (code points, not bytes).
  size_t count = 0, i = 0;
  while (i < s.size()) {
    if (count == 40) {
      s.resize(i);
      break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i += len;
    ++count;
  }
  if (i > s.size()) s.resize(s.size());
  return s;
}

std::string uniqueNameLocked(const std::string& name) {
  std::set<std::string> taken;
  for (auto& p : gProfiles.list) taken.insert(toLower(p.name));
  std::string base = name.empty() ? "Driver" : name;
  if (!taken.count(toLower(base))) return base;
  for (int n = 2;; ++n) {
    std::string cand = base + " " + std::to_string(n);
    if (!taken.count(toLower(cand))) return cand;
  }
}

std::string osUserName() {
  std::string u = platform::userName();
  if (size_t p = u.find_last_of("\\/"); p != std::string::npos) u = u.substr(p + 1);
  size_t b = u.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = u.find_last_not_of(" \t\r\n");
  return u.substr(b, e - b + 1);
}

void saveProfilesLocked() {
  std::string err = saveJSON(profilesPath(), gProfiles, 2, 0600, 0700);
  if (!err.empty()) logf("Could not save profiles: %s", err.c_str());
}

// True when the secret file at `path` holds the product account (it has its sign-in members and none
// of the iRacing account's).
static bool isProductAccount(const std::string& path) {
  auto text = readSecret(path);
  if (!text) return false;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return false;
  for (const char* k : {"ClientID", "RefreshToken", "AccessToken"})
    if (j.contains(k)) return false;
  for (const char* k : {"token", "dataKey", "email", "server"})
    if (j.contains(k)) return true;
  return false;
}

void initProfiles() {
  migrateDataDir();
  std::lock_guard lock(gProfileMu);
  profileIndex idx;
  if (auto j = readJSON(profilesPath()); j && j->is_object()) fromJSON(*j, idx);
  if (!idx.list.empty()) {
    gProfiles = idx;
    bool known = std::any_of(gProfiles.list.begin(), gProfiles.list.end(),
                             [&](const profileMeta& p) { return p.id == gProfiles.active; });
    if (!known) gProfiles.active = gProfiles.list.front().id;
    std::string user = osUserName();
    if (!user.empty()) {
      bool renamed = false;
      for (size_t i = 0; i < gProfiles.list.size(); ++i) {
        if (equalsFold(gProfiles.list[i].name, user)) {
          gProfiles.list[i].name = uniqueNameLocked("Profile " + std::to_string(i + 1));
          renamed = true;
        }
      }
      if (renamed) saveProfilesLocked();
    }
    return;
  }
  gProfiles = profileIndex{};
  gProfiles.list.push_back(profileMeta{"p1", "Profile 1", nowRFC3339()});
  gProfiles.active = "p1";
  std::string dir = profileDir("p1");
  std::error_code ec;
  fs::create_directories(dir, ec);
  platform::makePrivate(dir);
  platform::makePrivate(dataDir());
  platform::makePrivate((fs::path(dataDir()) / "profiles").string());
  for (const char* name : {"settings.json", "account.json", "garage61.json"}) {
    fs::path from = fs::path(dataDir()) / name;
    if (!fs::exists(from, ec)) continue;
    // "account.json" in the data directory is also where the product account lives; only an iRacing
    // account left there by an older version belongs to the profile.
    if (std::string_view(name) == "account.json" && isProductAccount(from.string())) continue;
    fs::rename(from, fs::path(dir) / name, ec);
    if (ec) logf("Could not move %s into your profile: %s", name, ec.message().c_str());
  }
  saveProfilesLocked();
}

std::string activeID() {
  std::lock_guard lock(gProfileMu);
  return gProfiles.active;
}

std::string activeName() {
  std::lock_guard lock(gProfileMu);
  for (auto& p : gProfiles.list) {
    if (p.id == gProfiles.active) return p.name;
  }
  return {};
}

std::string activeDir() { return profileDir(activeID()); }

}  // namespace vt

namespace vt {

void onProfileSwitch(std::function<void()> fn) {
  std::lock_guard lock(gHooksMu);
  gBefore.push_back(std::move(fn));
}

void setProfileReload(std::function<void()> fn) {
  std::lock_guard lock(gHooksMu);
  gReload = std::move(fn);
}

void onProfileLoaded(std::function<void()> fn) {
  std::lock_guard lock(gHooksMu);
  gAfter.push_back(std::move(fn));
}

activeChange setActiveProfile(const std::string& id) {
  std::unique_lock sw(gSwitchMu);
  {
    std::lock_guard lock(gProfileMu);
    bool known = std::any_of(gProfiles.list.begin(), gProfiles.list.end(), [&](const profileMeta& p) { return p.id == id; });
    if (!known) return activeChange::unknown;
    bool same = gProfiles.active == id;
    gProfiles.active = id;
    saveProfilesLocked();
    if (same) return activeChange::same;
    ++gGeneration;
  }
  std::vector<std::function<void()>> before, after;
  std::function<void()> reload;
  {
    std::lock_guard lock(gHooksMu);
    before = gBefore;
    after = gAfter;
    reload = gReload;
  }
  for (auto& f : before) f();
  if (reload) reload();
  for (auto& f : after) f();
  return activeChange::switched;
}

void reloadActiveProfile() {
  std::vector<std::function<void()>> after;
  std::function<void()> reload;
  {
    std::lock_guard lock(gHooksMu);
    after = gAfter;
    reload = gReload;
  }
  if (reload) reload();
  for (auto& f : after) f();
}

uint64_t profileGeneration() {
  std::shared_lock lock(gSwitchMu);
  return gGeneration;
}

bool whileProfileIs(uint64_t generation, const std::function<void()>& fn) {
  std::shared_lock lock(gSwitchMu);
  if (gGeneration != generation) return false;
  fn();
  return true;
}

}  // namespace vt
