#pragma once
// The product account: the one account record of the process ("account.json" in the data directory,
// kept through secret storage). Sign-in, the key scheme and sync build on this store.
#include <cstdint>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vt {

struct vtAccount {
  std::string email;
  std::string id;
  std::string token;    // the session token; signed in exactly when not empty
  std::string dataKey;  // 64 lowercase hexadecimal digits
  std::string display;
  std::string nameKind;  // "nick" or "iracing"
  bool autoSync = true;
  int64_t version = 0;
  std::string lastHash;
  std::string lastSync;  // RFC 3339
  std::string syncErr;
  bool conflict = false;
  bool noLaps = false;
  bool admin = false;
  bool verified = false;
  bool mail = false;
  bool twoFactor = false;

  bool signedIn() const { return !token.empty(); }
};

// The file form: compact JSON, members that are empty or false left out where the file format says so.
void to_json(nlohmann::json& j, const vtAccount& a);
void fromJSON(const nlohmann::json& j, vtAccount& a);

// "account.json" in the data directory.
std::string accountPath();

// Loads the record from its file the first time it is called in the process; later calls do nothing.
void loadVT();

// The account lock and the record it guards (call loadVT first).
std::mutex& accountMu();
vtAccount& accountLocked();
// Writes the record through secret storage; the caller holds the account lock. Returns an error text.
std::string saveAccountLocked();

// The server no longer knows the session `token` (it answered 401 to a call made with it): when that is
// still the record's session, this PC is signed out, keeping only the e-mail address, and the status
// says "sign in again". Returns whether the record changed.
bool endRefusedSession(const std::string& token);

// A copy of the record, taken under the lock.
vtAccount accountSnapshot();
// A signed-in account with the administrator flag.
bool accountIsAdmin();

}  // namespace vt
