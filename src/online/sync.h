#pragma once
// Finishing a sign-in and the encrypted sync of the active profile's settings and journals with the
// product account. The bundle is sealed with the account's data key before it leaves the PC; the server
// only ever holds the sealed blob.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vt {

// The files of the active folder that travel in the bundle, in ascending name order.
const std::vector<std::string>& syncFileNames();

// The 32 bytes of the account's data key, or nullopt with "sign in again on this PC".
std::optional<std::string> dataKey(std::string* err);

// Stores a fresh record for a sign-in: the data key is unwrapped from the reply's wrapped key with `wrap`
// unless given. Returns an error text, empty on success.
std::string vtSignedIn(std::string_view email, std::string_view wrap, const std::optional<std::string>& key,
                       const nlohmann::json& reply);
// Decodes the server's sign-in reply, stores the record and takes the first sync step: an account that
// already holds data only marks a conflict; an empty one receives this PC's bundle. Error text or "".
std::string vtFinishLogin(std::string_view replyBytes, std::string_view email, std::string_view wrap);

std::string vtEmail();
// The status object of the page.
nlohmann::json vtStatus();

// The bundle of the active folder and its hash (SHA-256 of the bundle, lowercase hexadecimal).
struct syncBundleT {
  std::string bytes;
  std::string hash;
};
syncBundleT syncBundle();

// The sync lock: one sync operation at a time. syncPush and syncPull expect the caller to hold it.
std::mutex& syncMu();
std::string syncPush(bool force);
std::string syncPull();
// Compares both sides and pushes, pulls, or reports a conflict; takes the sync lock itself.
std::string syncNow();

// Reads the account's flags from the server (administrator, confirmed e-mail, mail, second factor) and
// the recovery codes left.
void vtRefreshMe();
int recoveryLeft();

// The background tasks: sync every 300 s while automatic sync is on and no conflict waits; refresh the
// account's flags every six hours.
[[noreturn]] void syncWatcher();
[[noreturn]] void accountRefresher();
// One round of the sync watcher (what it does after each sleep).
void syncWatcherRound();

}  // namespace vt
