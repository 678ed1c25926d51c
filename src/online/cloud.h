#pragma once
// Lap upload: every finished lap goes into an outbox on disk ("cloud-outbox.json" of the active profile)
// and a background task uploads it to a lap store: the user's own (an address and a write key, kept in
// "cloud.json" through secret storage) or, when that is not set up, the product server's lap store under
// the signed-in account. The outbox is the only copy of a lap that has not been sent yet, so it is saved
// before the lap recorder moves on and an item leaves it only once the store has accepted it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "live/queries.h"
#include "telemetry/lapdata.h"

namespace vt {

class Router;

// The own lap store's settings.
struct cloudConfig {
  std::string url;  // normalised by cleanCloudURL; empty when not set up
  std::string key;  // write key, sent as bearer token
  bool enabled = false;
};

// One upload unit: laps of one session, at most 20.
struct cloudItem {
  cloudSession session;
  std::vector<cloudLap> laps;
  uint64_t seq = 0;  // in memory only: which item this is, so that an upload removes exactly what it sent
};

inline constexpr size_t kItemLaps = 20;
inline constexpr size_t kOutboxItems = 500;

void to_json(nlohmann::json& j, const cloudItem& it);

// An error with the HTTP status that caused it; its text is the message alone.
struct httpErr {
  int code = 0;
  std::string msg;
};

// The outcome of one request to a lap store.
struct cloudReply {
  bool ok = false;
  std::string body;              // on success
  std::string error;             // on failure: the text shown to the user
  std::optional<httpErr> http;   // set when the failure was an HTTP status other than 200
  // On an HTTP refusal whose JSON reply names the upload it refuses: the member `session` of the reply.
  std::optional<std::string> refused;
};

// Whether a refused upload may leave the outbox: only a reply of the lap store itself saying that this
// item can never be accepted, status 400 or 422 naming the item's session. A wrong address, a proxy in
// front of the store, a body limit or a method the address does not take answer otherwise (404, 405,
// 413, other 4xx, or a reply that names nothing) and the laps wait.
bool refusedForGood(const cloudReply& r, const std::string& sessionId);

// Where an upload goes: address and bearer token.
struct cloudTarget {
  std::string url;
  std::string key;
};

// One request to a lap store: URL + path, a JSON body when given, bearer key, 20 s for the whole exchange,
// replies read up to 1 MiB. Only status 200 succeeds.
cloudReply cloudCall(const cloudTarget& cfg, std::string_view method, std::string_view path,
                     const std::optional<std::string>& body);

// The address as stored: blanks and trailing "/" removed, "https://" put before an address without a
// scheme, then scheme, host (with port) and path. Plain http only for the hosts localhost and 127.0.0.1.
// An empty input gives the empty address. nullopt with `err` set when the address is refused.
std::optional<std::string> cleanCloudURL(std::string_view text, std::string* err);

// The account lap store: the service base address and the account token, available when signed in with
// lap upload on and a base address set up.
struct accountTarget {
  std::string url;
  std::string token;
  bool available = false;
};
accountTarget accountCloud();

// Puts a finished lap into the outbox (when a target is set up) and wakes the uploader.
void queueLap(const cloudSession& session, const cloudLap& lap);
// Wakes the uploader without waiting and ends a back-off after refused uploads (the settings or the
// account changed, so the next try may succeed).
void kickCloud();
// The uploader task: uploads on every wake-up and every 60 s, never returns.
[[noreturn]] void cloudUploader();
// One upload of the first item. True when the item left the outbox (sent, or refused for good), so the
// next one may go at once; false when there was nothing to do, the uploader is backing off after a
// refused upload, or the item stays.
bool cloudUploadStep();

// Loads the settings and the outbox of the active profile (or of `dir`) and clears the last error.
void loadCloud();
void loadCloudFrom(const std::string& dir);

// The guest driving in the party mode of the community store (empty when none); guests' laps are never
// queued. Set by the community store.
void setFridayDriverSource(std::function<std::string()> fn);

// For the routes, the tests and the page.
struct cloudState {
  cloudConfig config;
  std::vector<cloudItem> outbox;
  std::string lastError;
  std::optional<int64_t> lastUpload;  // Unix milliseconds
  int64_t sent = 0;
};
cloudState cloudSnapshot();
nlohmann::json cloudStatus();

// /api/cloud.
void registerCloudRoutes(Router& r);

}  // namespace vt
