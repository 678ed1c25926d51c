/*
 * Builds the local account record at sign-in and keeps the active profile's files in step with the
 * copy in the account. syncNow compares the server's version and the bundle's hash with the values
 * in the record, then does nothing, pushes, pulls or marks a conflict. A push turns the files into
 * JSON, compresses and seals them; a pull undoes this, writes the files and reloads the profile.
 * The record is read under accountMu, which is released during requests, and results are written
 * back through updateIfSame. Where both locks are needed, gSyncMu comes before accountMu; the
 * reverse order could deadlock.
 */
#include "online/sync.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/dates.h"
#include "core/jsonio.h"
#include "core/log.h"
#include "core/profiles.h"
#include "core/secrets.h"
#include "online/account.h"
#include "online/service.h"
#include "online/vtcrypto.h"
#include "platform/files.h"

namespace vt {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

using namespace std::chrono_literals;

// 8 * 1024 * 1024 bytes, compared with the sealed blob and not with the size of the files. A blob
// of exactly this size still passes.
constexpr size_t kMaxBlob = 8388608;
constexpr auto kSyncEvery = 300s;
constexpr auto kRefreshEvery = 21600s;

// Not recursive: syncNow and vtFinishLogin hold it while they call syncPush, so syncPush and
// syncPull must not lock it themselves.
std::mutex gSyncMu;
// Kept outside the saved record, so it is 0 after each start until vtRefreshMe gets an answer.
// Atomic because it is read and written without accountMu.
std::atomic<int> gRecoveryLeft{0};

json parseObject(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  // Unreadable text becomes an empty object, so callers look up members directly and simply find
  // none.
  return j.is_object() ? j : json::object();
}

// Applies `fn` to the record and saves it, but only while the same session is still signed in (a sync
// that ran while the user signed out, or into another account, must not write into the new record).
template <class Fn>
void updateIfSame(const std::string& token, Fn fn) {
  // One lock spans the check, the change and the save, so a sign-out cannot slip in between. `fn`
  // runs under it and must not call anything that takes accountMu, such as vtCall.
  std::lock_guard lock(accountMu());
  vtAccount& a = accountLocked();
  if (a.token != token) return;
  fn(a);
  saveAccountLocked();
}

std::string currentToken() {
  loadVT();
  std::lock_guard lock(accountMu());
  return accountLocked().token;
}

// The reply's version; false when the reply has none.
bool replyVersion(const json& j, long long& out) {
  const json* v = foldMember(j, "version");
  // `out` is left as it was on failure, and a version sent as text counts as none.
  if (!v || !v->is_number()) return false;
  out = v->is_number_float() ? static_cast<long long>(v->get<double>()) : v->get<long long>();
  return true;
}

}  // namespace

const std::vector<std::string>& syncFileNames() {
  // The list works in both directions: syncBundle sends only these names and syncPull writes only
  // these, whatever else a blob contains.
  static const std::vector<std::string> names = {
      "apps.json",  "carprofiles.json", "companion.json", "haptics.json", "local.json",
      "notes.json", "races.json",       "settings.json",  "setups.json",  "trackbook.json",
  };
  return names;
}

std::optional<std::string> dataKey(std::string* err) {
  loadVT();
  std::string hex;
  {
    std::lock_guard lock(accountMu());
    hex = accountLocked().dataKey;
  }
  std::optional<std::string> key;
  // 32 bytes are 64 hexadecimal digits. The empty key of a signed-out record fails here too, so
  // push and pull stop before any request.
  if (hex.size() == 64) key = hexDecode(hex);
  if (!key) {
    if (err) *err = "sign in again on this PC";
    return std::nullopt;
  }
  return key;
}

// The key is settled before the record is touched, so a wrapped key that does not open leaves the
// earlier record as it was.
std::string vtSignedIn(std::string_view email, std::string_view wrap, const std::optional<std::string>& given,
                       const json& reply) {
  std::string key;
  if (given) {
    key = *given;
  } else {
    std::string err;
    auto opened = openAES(wrap, foldText(reply, "wrappedKey"), &err);
    if (!opened || opened->size() != 32) return "could not open your data key";
    key = std::move(*opened);
  }
  loadVT();
  std::lock_guard lock(accountMu());
  // A new record rather than an edited one: the version and hash of an earlier account must not
  // carry over, or syncNow would compare this account with the wrong state.
  vtAccount a;
  a.autoSync = true;
  a.email = normEmail(email);
  a.id = foldText(reply, "id");
  a.token = foldText(reply, "token");
  a.dataKey = hexLower(key);
  a.display = foldText(reply, "display");
  a.nameKind = foldText(reply, "nameKind");
  a.admin = foldBool(reply, "admin");
  a.verified = foldBool(reply, "verified");
  a.twoFactor = foldBool(reply, "twoFactor");
  // What counts is that the reply has this member as a boolean; false turns the flag on as well.
  if (const json* m = foldMember(reply, "mailed"); m && m->is_boolean()) a.mail = true;
  accountLocked() = std::move(a);
  saveAccountLocked();
  return {};
}

std::string vtFinishLogin(std::string_view replyBytes, std::string_view email, std::string_view wrap) {
  json reply = json::parse(replyBytes, nullptr, false);
  if (!reply.is_object()) return "the server sent a reply that could not be read";
  if (foldText(reply, "token").empty()) return "the server sent no session token";
  std::string err = vtSignedIn(email, wrap, std::nullopt, reply);
  if (!err.empty()) return err;
  // Read back from the record just stored, to tie the updates below to this session.
  const std::string token = currentToken();

  // What the account already holds decides the first step. Without an answer nothing is pushed: a push
  // on a guess could overwrite the account's data with this PC's.
  commReply meta = vtCall("GET", "/sync/meta", std::nullopt);
  long long version = 0;
  if (!meta.ok || !replyVersion(parseObject(meta.body), version)) {
    std::string why = meta.ok ? "the server sent a reply that could not be read" : meta.error;
    // The sign-in itself has succeeded, so the reason goes into the record, where vtStatus shows
    // it as "error", and the caller gets no error.
    updateIfSame(token, [&](vtAccount& a) { a.syncErr = why; });
    return {};
  }
  std::lock_guard lock(gSyncMu);
  // Version 0 stands for an account without data. With any other, both sides may hold something
  // worth keeping, so nothing is copied until a choice is made.
  if (version != 0) {
    updateIfSame(token, [](vtAccount& a) { a.conflict = true; });
  } else {
    syncPush(true);
  }
  return {};
}

std::string vtEmail() {
  loadVT();
  std::lock_guard lock(accountMu());
  return accountLocked().email;
}

json vtStatus() {
  loadVT();
  // Asked before accountMu is taken, because commBase runs an installed source, and one that reads
  // the account would deadlock under the lock.
  const bool ready = !commBase().empty();
  std::lock_guard lock(accountMu());
  const vtAccount& a = accountLocked();
  json j{{"ready", ready},
         {"signedIn", a.signedIn()},
         {"id", a.id},
         {"email", a.email},
         {"display", a.display},
         {"nameKind", a.nameKind},
         {"autoSync", a.autoSync},
         {"lapsToAccount", !a.noLaps},
         {"admin", a.admin},
         {"verified", a.verified},
         {"mail", a.mail},
         {"twoFactor", a.twoFactor},
         {"recoveryLeft", gRecoveryLeft.load()},
         {"version", a.version},
         {"conflict", a.conflict},
         {"error", a.syncErr}};
  // Before the first sync there is no time to parse, and the member is left out instead of being
  // sent as zero.
  if (auto ms = dates::parseRFC3339Millis(a.lastSync)) j["lastSync"] = *ms;
  return j;
}

namespace {
std::optional<std::string> readSecretIfPresent(const std::string& path) {
  std::error_code ec;
  // The error_code form keeps exists() from throwing; a failed check is treated like a missing
  // file.
  if (!fs::exists(path, ec)) return std::nullopt;
  return readSecret(path);
}
}  // namespace

syncBundleT syncBundle() {
  const fs::path dir = activeDir();
  json files = json::object();
  for (const auto& name : syncFileNames()) {
    // The companion store is kept protected on this PC (private member data); the bundle carries its JSON.
    auto bytes = name == "companion.json" ? readSecretIfPresent((dir / name).string()) : readFile((dir / name).string());
    // Base64 because dump() throws on text that is not valid UTF-8. A missing file gets no member
    // at all, so a pull elsewhere leaves that PC's own file alone.
    if (bytes) files[name] = base64Encode(*bytes);
  }
  syncBundleT b;
  // The object keeps its keys sorted, so equal files give equal text and an equal hash. The hash
  // is taken before compression and sealing, so it depends on the file contents alone.
  b.bytes = files.dump();
  b.hash = hexLower(sha256(b.bytes));
  return b;
}

std::mutex& syncMu() { return gSyncMu; }

std::string syncPush(bool force) {
  std::string err;
  auto key = dataKey(&err);
  if (!key) return err;
  long long base = 0;
  std::string token;
  {
    // Version and token are read under one lock so that they belong to the same session.
    std::lock_guard lock(accountMu());
    base = accountLocked().version;
    token = accountLocked().token;
  }
  syncBundleT bundle = syncBundle();
  std::string packed = gz(bundle.bytes);
  if (packed.empty() && !bundle.bytes.empty()) return "could not pack your data";
  std::string blob = sealAES(*key, packed);
  if (blob.empty()) return "could not seal your data";
  if (blob.size() > kMaxBlob) return "your data is too large to sync (over 8 MB): delete old races first";
  // `base` names the version this PC last synced with. If it says 5 while the account is at 6, the
  // server can refuse the push instead of losing the newer data.
  json body{{"blob", std::move(blob)}, {"base", base}};
  if (force) body["force"] = true;
  commReply r = vtCall("PUT", "/sync", body.dump());
  if (!r.ok) {
    // The conflict is recognised by this word in the error text, not by the status. The mark then
    // stops the watcher from trying again.
    if (r.error.find("conflict") != std::string::npos) {
      updateIfSame(token, [](vtAccount& a) { a.conflict = true; });
    }
    return r.error;
  }
  long long version = 0;
  if (!replyVersion(parseObject(r.body), version)) return "the server sent a reply that could not be read";
  updateIfSame(token, [&](vtAccount& a) {
    a.version = version;
    // The hash of what was sent, not of the files as they are now: an edit made during the upload
    // still shows as a change in the next syncNow.
    a.lastHash = bundle.hash;
    a.lastSync = nowRFC3339();
    a.conflict = false;
    a.syncErr.clear();
  });
  return {};
}

std::string syncPull() {
  std::string err;
  auto key = dataKey(&err);
  if (!key) return err;
  const std::string token = currentToken();
  commReply r = vtCall("GET", "/sync", std::nullopt);
  if (!r.ok) return r.error;
  json reply = parseObject(r.body);
  long long version = 0;
  replyVersion(reply, version);
  const std::string blob = foldText(reply, "blob");
  if (blob.empty()) return "nothing saved in your account yet";
  auto packed = openAES(*key, blob, &err);
  if (!packed) return "could not decrypt your data (was the password changed on another PC? sign in again)";
  auto bytes = gunz(*packed, &err);
  if (!bytes) return err;
  json files = json::parse(*bytes, nullptr, false);
  if (!files.is_object()) return "the synced data could not be read";

  // Everything up to here only decodes, so a wrong key or a damaged blob returns with the local
  // files untouched.
  const fs::path dir = activeDir();
  platform::makeFolders(dir.string(), 0700);
  platform::makePrivate(dir.string());
  for (const auto& name : syncFileNames()) {
    auto it = files.find(name);
    if (it == files.end() || !it->is_string()) continue;
    auto content = base64Decode(it->get<std::string>());
    if (!content || !json::accept(*content)) continue;  // never write a file that is not valid JSON
    std::string werr = writeFileAtomic((dir / name).string(), *content, 0600, 0700);
    if (!werr.empty()) logf("Could not write %s from your account: %s", name.c_str(), werr.c_str());
  }
  reloadActiveProfile();
  // Hashed again from disk, since files the blob lacks stay and may make the local bundle differ
  // from the received one. With the blob's own hash, the next syncNow would see a change and push.
  const std::string hash = syncBundle().hash;
  updateIfSame(token, [&](vtAccount& a) {
    a.version = version;
    a.lastHash = hash;
    a.lastSync = nowRFC3339();
    a.conflict = false;
    a.syncErr.clear();
  });
  return {};
}

std::string syncNow() {
  std::lock_guard lock(gSyncMu);
  commReply meta = vtCall("GET", "/sync/meta", std::nullopt);
  if (!meta.ok) return meta.error;
  long long server = 0;
  if (!replyVersion(parseObject(meta.body), server)) return "the server sent a reply that could not be read";
  long long version = 0;
  std::string lastHash, token;
  {
    std::lock_guard alock(accountMu());
    version = accountLocked().version;
    lastHash = accountLocked().lastHash;
    token = accountLocked().token;
  }
  // Example with recorded version 5: server 5 and equal hash, nothing to do; server 5 and new
  // hash, push; server 6 and equal hash, pull; server 6 and new hash, conflict.
  const bool changed = syncBundle().hash != lastHash;
  // Only equality counts, so a server version below the recorded one is a change in the account
  // too.
  const bool same = server == version;
  if (same && !changed) return {};
  if (!same && !changed) return syncPull();
  if (same && changed) return syncPush(false);
  updateIfSame(token, [](vtAccount& a) { a.conflict = true; });
  return "conflict: this PC and your account both changed";
}

void vtRefreshMe() {
  const std::string token = currentToken();
  if (token.empty()) return;
  commReply r = vtCall("GET", "/me", std::nullopt);
  if (!r.ok) return;
  json j = json::parse(r.body, nullptr, false);
  if (!j.is_object()) return;
  const std::string id = foldText(j, "id");
  if (id.empty()) return;
  std::lock_guard lock(accountMu());
  vtAccount& a = accountLocked();
  // The reply may arrive after a sign-out or a change of account, so both the token and the id
  // must still match.
  if (a.token == token && id == a.id) {
    bool admin = foldBool(j, "admin"), verified = foldBool(j, "verified"), mail = foldBool(j, "mail"),
         twoFactor = foldBool(j, "twoFactor");
    // The record is saved only when a flag differs, which spares a write on most refreshes.
    if (admin != a.admin || verified != a.verified || mail != a.mail || twoFactor != a.twoFactor) {
      a.admin = admin;
      a.verified = verified;
      a.mail = mail;
      a.twoFactor = twoFactor;
      saveAccountLocked();
    }
  }
  gRecoveryLeft = static_cast<int>(foldInt(j, "recoveryLeft"));
}

int recoveryLeft() { return gRecoveryLeft.load(); }

void syncWatcherRound() {
  std::string token;
  bool run = false;
  {
    std::lock_guard lock(accountMu());
    const vtAccount& a = accountLocked();
    token = a.token;
    // A marked conflict ends the round before any request; a successful pull or push clears the
    // mark.
    run = a.signedIn() && a.autoSync && !a.conflict;
  }
  if (!run) return;
  std::string err = syncNow();
  // Also runs with an empty text, so a good round wipes the message of an earlier failed one.
  updateIfSame(token, [&](vtAccount& a) { a.syncErr = err; });
  if (!err.empty()) logf("Sync: %s", err.c_str());
}

void syncWatcher() {
  loadVT();
  for (;;) {
    // Sleeps first, so the first automatic sync comes 300 s after the start, while
    // accountRefresher asks at once.
    std::this_thread::sleep_for(kSyncEvery);
    syncWatcherRound();
  }
}

void accountRefresher() {
  for (;;) {
    vtRefreshMe();
    std::this_thread::sleep_for(kRefreshEvery);
  }
}

}  // namespace vt
