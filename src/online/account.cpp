#include "online/account.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/datadir.h"
#include "core/jsonio.h"
#include "core/log.h"
#include "core/secrets.h"

namespace vt {

using json = nlohmann::json;

namespace {
std::mutex gAccountMu;
std::once_flag gLoaded;
vtAccount gAccount;
}  // namespace

void to_json(json& j, const vtAccount& a) {
  j = json::object();
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  auto flag = [&](const char* k, bool v) {
    if (v) j[k] = true;
  };
  text("email", a.email);
  text("id", a.id);
  text("token", a.token);
  text("dataKey", a.dataKey);
  text("display", a.display);
  text("nameKind", a.nameKind);
  j["autoSync"] = a.autoSync;
  j["version"] = a.version;
  j["lastHash"] = a.lastHash;
  j["lastSync"] = a.lastSync;
  text("syncErr", a.syncErr);
  flag("conflict", a.conflict);
  flag("noLaps", a.noLaps);
  flag("admin", a.admin);
  flag("verified", a.verified);
  flag("mail", a.mail);
  flag("twoFactor", a.twoFactor);
}

void fromJSON(const json& j, vtAccount& a) {
  jget(j, "email", a.email);
  jget(j, "id", a.id);
  jget(j, "token", a.token);
  jget(j, "dataKey", a.dataKey);
  jget(j, "display", a.display);
  jget(j, "nameKind", a.nameKind);
  jget(j, "autoSync", a.autoSync);
  long long v = a.version;
  jget(j, "version", v);
  a.version = v;
  jget(j, "lastHash", a.lastHash);
  jget(j, "lastSync", a.lastSync);
  jget(j, "syncErr", a.syncErr);
  jget(j, "conflict", a.conflict);
  jget(j, "noLaps", a.noLaps);
  jget(j, "admin", a.admin);
  jget(j, "verified", a.verified);
  jget(j, "mail", a.mail);
  jget(j, "twoFactor", a.twoFactor);
}

std::string accountPath() { return (std::filesystem::path(dataDir()) / "account.json").string(); }

void loadVT() {
  std::call_once(gLoaded, [] {
    auto text = readSecret(accountPath());
    if (!text) return;
    std::optional<json> j = parseJSONObject(*text, SIZE_MAX);
    if (!j) {
      keepAsideBeforeWrite(accountPath(), "not an account record");
      return;
    }
    std::lock_guard lock(gAccountMu);
    fromJSON(*j, gAccount);
  });
}

std::mutex& accountMu() { return gAccountMu; }
vtAccount& accountLocked() { return gAccount; }

std::string saveAccountLocked() {
  std::string err = writeSecret(accountPath(), json(gAccount).dump());
  if (!err.empty()) logf("Could not save the account: %s", err.c_str());
  return err;
}

bool endRefusedSession(const std::string& token) {
  if (token.empty()) return false;
  loadVT();
  std::lock_guard lock(gAccountMu);
  if (gAccount.token != token) return false;  // signed out or in again meanwhile
  vtAccount out;
  out.email = gAccount.email;
  out.syncErr = "sign in again";
  gAccount = std::move(out);
  saveAccountLocked();
  logLine("Vantor account: the server ended this PC's session; sign in again");
  return true;
}

vtAccount accountSnapshot() {
  loadVT();
  std::lock_guard lock(gAccountMu);
  return gAccount;
}

bool accountIsAdmin() {
  loadVT();
  std::lock_guard lock(gAccountMu);
  return gAccount.signedIn() && gAccount.admin;
}

}  // namespace vt
