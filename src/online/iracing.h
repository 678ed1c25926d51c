#pragma once
// The iRacing account of the active profile and the relay to iRacing's data API: sign-in with the
// "password limited" OAuth grant, token refresh, and data calls with iRacing's indirection through
// download links and chunked results, kept for a while in a bounded in-memory cache.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/http_client.h"
#include "core/router.h"

namespace vt::iracing {

using json = nlohmann::json;
using wallClock = std::chrono::system_clock;

// "account.json" of the active profile, kept through secret storage. The password is never stored,
// the client secret only in iRacing's masked form.
struct accountConfig {
  std::string ClientID;
  std::string MaskedSecret;
  std::string Username;
  std::string AccessToken;
  std::string RefreshToken;
  std::string AccessExpiry;   // RFC 3339; the access token is not used after it
  std::string RefreshExpiry;  // RFC 3339, when iRacing said so
};

void to_json(json& j, const accountConfig& a);
void fromJSON(const json& j, accountConfig& a);

// Reply limits: token replies, the data API's own replies, and linked documents with their chunks.
inline constexpr size_t kMaxTokenReply = 64 * 1024;
inline constexpr size_t kMaxAPIReply = 16u << 20;
inline constexpr size_t kMaxDocument = 64u << 20;
// The data cache holds at most this many entries and bytes; expired and then the oldest entries go first.
inline constexpr size_t kCacheEntries = 256;
inline constexpr size_t kCacheBytes = 64u << 20;

// "account.json" in the active profile's folder.
std::string accountPath();

// Empties the record and the cache, then reads the active profile's file (missing or unreadable: empty).
void loadConfig();

// iRacing's masking of a secret: standard Base64 of SHA-256 over the secret followed by the trimmed,
// lower-case identifier.
std::string mask(const std::string& secret, const std::string& id);

// Signs in; returns an error text, empty on success.
std::string login(const std::string& clientId, const std::string& clientSecret, const std::string& username,
                  const std::string& password);

struct tokenResult {
  std::string token;
  std::string error;
  int status = 0;  // the status a route answers the error with (401 signed out, 502/503 unreachable)
};
// A usable access token, refreshed when it has expired (one refresh at a time; the account lock is not
// held during the refresh request).
tokenResult token();

// {loggedIn, username, clientId}.
json accountStatus();

// One GET; bearer only when a token is given; the reply read up to `maxBody` bytes.
ClientResponse fetchJSON(const std::string& url, const std::string& bearer, size_t maxBody);

struct dataResult {
  std::string body;
  int status = 0;
  std::string error;       // set: answer {"error"} with `status`
  std::string retryAfter;  // iRacing's Retry-After, passed on with a 429
};
// A data API call through the cache.
dataResult dataGet(const std::string& endpoint, const std::string& query);

// The member's iRacing display name (member/info's display_name), or nullopt with `err` set: "connect your
// iRacing account first to use your iRacing name" when the call fails, "could not read your iRacing name"
// when the reply has no name.
std::optional<std::string> iracingName(std::string* err);

// How long a reply of `endpoint` stays in the cache.
std::chrono::seconds cacheTTL(const std::string& endpoint);

// Joins the chunks of a chunked result into the member `chunks`; other bodies come back unchanged. A chunk
// that cannot be had after a second try makes the whole result an error: "" comes back with `err` set.
std::string mergeChunks(const std::string& body, std::string* err = nullptr);

// /api/account, /api/account/login, /api/account/logout and /api/iracing/.
void registerIracingRoutes(Router& r);

// Called with every successful GET through /api/iracing/ (endpoint, query, body): the season companion
// keeps what it needs from them.
void onDataReply(std::function<void(const std::string&, const std::string&, const std::string&)> fn);

// RFC 3339 text of a time (UTC) and its reading; false when the text is no such time.
std::string timeText(wallClock::time_point t);
bool parseTime(const std::string& text, wallClock::time_point& out);

// Tests: the clock, and the number of cached replies.
void setClock(std::function<wallClock::time_point()> fn);
size_t cacheSize();

}  // namespace vt::iracing
