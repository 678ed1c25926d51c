/*
 * Signs in to iRacing, renews its tokens and serves its data API through a cache. login() trades
 * the credentials for tokens, kept in gCfg and in the profile's account file. dataGet() answers
 * from gCache, or gets a token from token(), follows the reply's link, joins the chunks and stores
 * the result; the route handlers wrap these calls. Functions ending in Locked need gMu held by the
 * caller, and gMu is not recursive. Where gRefreshMu and gMu are both needed, gRefreshMu is taken
 * first. A saved sign-in counts once loadConfig() has run.
 */
#include "online/iracing.h"

#include <openssl/evp.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>

#include "core/config.h"
#include "core/dates.h"
#include "core/http.h"
#include "core/jsonio.h"
#include "core/log.h"
#include "core/profiles.h"
#include "core/secrets.h"

namespace vt::iracing {

namespace fs = std::filesystem;

namespace {

struct cacheEntry {
  std::string body;
  // When the body was stored, by now(). The lifetime is worked out from the endpoint at each
  // lookup, not kept here.
  wallClock::time_point at;
};

std::mutex gMu;  // the iRacing account lock: the record and the cache; never held across a request
std::mutex gRefreshMu;  // one token refresh at a time; held across the refresh request
accountConfig gCfg;
std::map<std::string, cacheEntry> gCache;
// The sum of the body sizes in gCache, without keys. Each insert and erase has to adjust it, or
// evictLocked works with a wrong total.
size_t gCacheBytes = 0;

// Guards the two functions below. now() takes it while callers hold gMu, so code holding gHookMu
// must not lock gMu.
std::mutex gHookMu;
std::function<wallClock::time_point()> gClock;
std::function<void(const std::string&, const std::string&, const std::string&)> gDataHook;

constexpr long kTimeoutMs = 25000;
constexpr int kRedirects = 5;

wallClock::time_point now() {
  std::function<wallClock::time_point()> fn;
  {
    std::lock_guard lock(gHookMu);
    // The function is copied and called after the lock is released, so a clock that calls setClock
    // does not deadlock.
    fn = gClock;
  }
  return fn ? fn() : wallClock::now();
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// A text shorter than the prefix does not match: "car" does not start with "car/get".
bool startsWith(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

// The address of the data API with exactly one "/" before the endpoint.
std::string dataURL(const std::string& endpoint, const std::string& query) {
  std::string base = services().iracingData;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = base + "/" + endpoint;
  if (!query.empty()) url += "?" + query;
  return url;
}

// The reply text to show in an error: short plain text only, never a web page nor a piece of a JSON
// reply (which may hold a token).
std::string replyText(const std::string& body) {
  std::string t = trim(body);
  if (t.empty() || t.size() > 200 || t.find('<') != std::string::npos || t.front() == '{' || t.front() == '[') {
    return {};
  }
  return t;
}

std::string retryNote(const ClientResponse& r) {
  std::string ra = trim(r.header("Retry-After"));
  // A Retry-After of "30" gives "try again in 30 s"; without the header no time is promised.
  if (ra.empty()) return "too many requests, try again later";
  return "too many requests, try again in " + ra + " s";
}

// ---- the record ----

void saveConfigLocked() {
  std::string path = accountPath();
  // An emptied record means signed out, so the file is removed rather than written blank.
  // dropTokensLocked keeps the client id, and in that case the file is rewritten.
  if (gCfg.ClientID.empty() && gCfg.RefreshToken.empty() && gCfg.AccessToken.empty()) {
    std::error_code ec;
    fs::remove(path, ec);
    return;
  }
  std::string err = writeSecret(path, json(gCfg).dump(2) + "\n");
  if (!err.empty()) logf("Could not save the iRacing account: %s", err.c_str());
}

// Client id, masked secret and username stay, so the account status can still name the account
// after its sign-in has expired.
void dropTokensLocked() {
  gCfg.AccessToken.clear();
  gCfg.RefreshToken.clear();
  gCfg.AccessExpiry.clear();
  gCfg.RefreshExpiry.clear();
  saveConfigLocked();
}

bool accessUsableLocked(wallClock::time_point t) {
  if (gCfg.AccessToken.empty()) return false;
  wallClock::time_point exp;
  // An expiry that is missing or cannot be read counts as over, which leads to a renewal rather
  // than to sending a token of unknown age.
  return parseTime(gCfg.AccessExpiry, exp) && t < exp;
}

// ---- the token endpoint ----

struct tokenResp {
  std::string access_token;
  long long expires_in = 0;
  std::string refresh_token;
  long long refresh_token_expires_in = 0;
  std::string error;
  std::string error_description;
};

struct tokenOutcome {
  // Meaningful when error is empty.
  tokenResp resp;
  std::string error;
  bool rejected = false;  // iRacing answered and refused the grant (its answer is final)
};

// Posts one grant to the token endpoint, for both login() and token(). It touches no shared
// record, so callers run it without gMu and apply the outcome afterwards.
tokenOutcome requestToken(const std::vector<std::pair<std::string, std::string>>& form) {
  tokenOutcome out;
  ClientRequest req;
  req.method = "POST";
  req.url = services().iracingAuth;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  req.body = formEncode(form);
  req.timeoutMs = kTimeoutMs;
  req.maxBody = kMaxTokenReply;
  req.acceptGzip = true;
  req.minTLS12 = true;
  ClientResponse r = httpDo(req);
  if (!r.ok()) {
    out.error = "could not reach iRacing: " + r.error;
    return out;
  }
  json j = json::parse(r.body, nullptr, false);
  // A body that is not a JSON object leaves the reply's fields empty, and the code below then
  // explains the failure from the status and the text.
  if (j.is_object()) {
    jget(j, "access_token", out.resp.access_token);
    jget(j, "expires_in", out.resp.expires_in);
    jget(j, "refresh_token", out.resp.refresh_token);
    jget(j, "refresh_token_expires_in", out.resp.refresh_token_expires_in);
    jget(j, "error", out.resp.error);
    jget(j, "error_description", out.resp.error_description);
  }
  // Both are needed: a 200 without an access token is an error too.
  if (r.status == 200 && !out.resp.access_token.empty()) return out;
  // The most telling reason wins: the description, the error code, the retry note for a 429, short
  // plain text, and last a fixed sentence.
  std::string why = out.resp.error_description;
  if (why.empty()) why = out.resp.error;
  if (why.empty() && r.status == 429) why = retryNote(r);
  if (why.empty()) why = replyText(r.body);
  if (why.empty()) why = r.status == 200 ? "no access token in the reply" : "the reply was not understood";
  out.error = strf("iRacing rejected the login (%d): %s", r.status, why.c_str());
  // Only an OAuth refusal is final; busy or broken services, redirects and proxies are not.
  out.rejected = r.status == 400 || r.status == 401;
  return out;
}

void applyTokenLocked(const tokenResp& t) {
  wallClock::time_point n = now();
  gCfg.AccessToken = t.access_token;
  // Ends 30 seconds early, so a token is not sent just as it runs out: expires_in 600 is stored as
  // 570 seconds from now. A reply without expires_in counts as 0 and gives a time already past.
  gCfg.AccessExpiry = timeText(n + std::chrono::seconds(t.expires_in) - std::chrono::seconds(30));
  // A reply without a refresh token leaves the one in use in place.
  if (!t.refresh_token.empty()) gCfg.RefreshToken = t.refresh_token;
  if (t.refresh_token_expires_in > 0) {
    gCfg.RefreshExpiry = timeText(n + std::chrono::seconds(t.refresh_token_expires_in));
  }
  saveConfigLocked();
}

// ---- the cache ----

void evictLocked(wallClock::time_point t, size_t room) {
  // First drops the entries past their lifetime, then the oldest ones until a body of `room` bytes
  // fits. The caller inserts afterwards and adds the bytes.
  for (auto it = gCache.begin(); it != gCache.end();) {
    // Keys have the form endpoint, "?", query. "results/get?id=1" is cut to "results/get", which
    // decides the lifetime.
    std::string endpoint = it->first.substr(0, it->first.find('?'));
    if (t - it->second.at >= cacheTTL(endpoint)) {
      gCacheBytes -= it->second.body.size();
      it = gCache.erase(it);
    } else {
      ++it;
    }
  }
  // The 1 stands for the entry about to be added. The search for the oldest walks the whole map,
  // which the entry limit keeps short.
  while (!gCache.empty() && (gCache.size() + 1 > kCacheEntries || gCacheBytes + room > kCacheBytes)) {
    auto oldest = gCache.begin();
    for (auto it = gCache.begin(); it != gCache.end(); ++it) {
      if (it->second.at < oldest->second.at) oldest = it;
    }
    gCacheBytes -= oldest->second.body.size();
    gCache.erase(oldest);
  }
}

void storeLocked(const std::string& key, const std::string& body) {
  // The old entry goes first: emplace would not replace it, and its bytes would be counted twice.
  // It also goes when the new body turns out too large to keep, so the older reply is not served
  // in its place.
  if (auto it = gCache.find(key); it != gCache.end()) {
    gCacheBytes -= it->second.body.size();
    gCache.erase(it);
  }
  if (body.size() > kCacheBytes / 4) return;  // one reply never takes most of the cache
  wallClock::time_point t = now();
  evictLocked(t, body.size());
  gCache.emplace(key, cacheEntry{body, t});
  gCacheBytes += body.size();
}

// ---- chunked results ----

ClientResponse download(const std::string& url, size_t maxBody) {
  // No Authorization header is set: the links and chunk addresses come out of replies, and the
  // access token is not sent to them.
  ClientRequest req;
  req.url = url;
  req.timeoutMs = kTimeoutMs;
  req.maxBody = maxBody;
  req.maxRedirects = kRedirects;
  req.acceptGzip = true;
  return httpDo(req);
}

// One chunk of a chunked result: its rows, or nullopt with `why` set. A chunk that fails is asked for once
// more before the result is given up.
std::optional<json> fetchChunk(const std::string& url, size_t maxBody, std::string& why, size_t& bytes) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    ClientResponse r = download(url, maxBody);
    if (!r.ok()) {
      why = r.error;
      // Asking again with the same limit would end the same way, so this failure is final at once.
      if (r.error == "reply too large") return std::nullopt;
      continue;
    }
    if (r.status != 200) {
      why = strf("HTTP %d", r.status);
      continue;
    }
    json part = json::parse(r.body, nullptr, false);
    // Also catches a body that does not parse, since a discarded value is not an array.
    if (!part.is_array()) {
      why = "not a list of rows";
      continue;
    }
    // Set on success alone; the caller subtracts it from what the remaining chunks may use.
    bytes = r.body.size();
    return part;
  }
  return std::nullopt;
}

// Joins the chunks into `doc["chunks"]`. Returns an error text when a chunk could not be had: a result is
// whole or it is an error, never a result with rows missing. Bodies without chunk information stay as
// they are.
std::string mergeChunksInto(json& doc) {
  if (!doc.is_object()) return {};
  const json* info = nullptr;
  // The chunk information stands either at the top of the document or inside "data"; the top is
  // looked at first.
  if (auto it = doc.find("chunk_info"); it != doc.end() && it->is_object()) {
    info = &*it;
  } else if (auto d = doc.find("data"); d != doc.end() && d->is_object()) {
    if (auto c = d->find("chunk_info"); c != d->end() && c->is_object()) info = &*c;
  }
  if (!info) return {};
  std::string base;
  jget(*info, "base_download_url", base);
  json all = json::array();
  size_t total = 0;
  // Without a list of names the loop is skipped and "chunks" becomes an empty list.
  if (auto names = info->find("chunk_file_names"); names != info->end() && names->is_array()) {
    const size_t count = names->size();
    for (size_t i = 0; i < count; ++i) {
      const json& n = (*names)[i];
      if (!n.is_string() || n.get<std::string>().empty()) {
        // i counts from 0 and the message from 1: the first of three bad names reads "part 1 of
        // 3".
        return strf("iRacing's result names part %zu of %zu wrongly", i + 1, count);
      }
      // The size limit holds for all chunks together. Each download may use what the earlier ones
      // left, and this check keeps the next one from starting with a limit of zero.
      if (total >= kMaxDocument) return "iRacing's result is too large";
      std::string why;
      size_t bytes = 0;
      std::optional<json> part = fetchChunk(base + n.get<std::string>(), kMaxDocument - total, why, bytes);
      if (!part) {
        if (why == "reply too large") return "iRacing's result is too large";
        return strf("could not download part %zu of %zu of iRacing's result (%s)", i + 1, count, why.c_str());
      }
      total += bytes;
      // Rows are appended in the order of the file names, so the joined list keeps iRacing's
      // order.
      for (auto& e : *part) all.push_back(std::move(e));
    }
  }
  // Written at the top level even when the information was inside "data". An error returns before
  // this line and leaves doc as it was.
  doc["chunks"] = std::move(all);
  return {};
}

}  // namespace

// Found by the JSON library when saveConfigLocked writes json(gCfg). These keys are the file's
// format and must match those in fromJSON, or a saved sign-in is lost on the next load.
void to_json(json& j, const accountConfig& a) {
  j = json{{"clientId", a.ClientID},         {"maskedSecret", a.MaskedSecret}, {"username", a.Username},
           {"accessToken", a.AccessToken},   {"refreshToken", a.RefreshToken}, {"accessExpiry", a.AccessExpiry},
           {"refreshExpiry", a.RefreshExpiry}};
}

// Called by name from loadConfig; the library's own conversion looks for from_json and does not
// use this one.
void fromJSON(const json& j, accountConfig& a) {
  jget(j, "clientId", a.ClientID);
  jget(j, "maskedSecret", a.MaskedSecret);
  jget(j, "username", a.Username);
  jget(j, "accessToken", a.AccessToken);
  jget(j, "refreshToken", a.RefreshToken);
  jget(j, "accessExpiry", a.AccessExpiry);
  jget(j, "refreshExpiry", a.RefreshExpiry);
}

std::string accountPath() { return (fs::path(activeDir()) / "account.json").string(); }

void loadConfig() {
  std::string path = accountPath();
  std::lock_guard lock(gMu);
  gCfg = accountConfig{};
  // The cached replies were fetched for the account held before, so they go with it.
  gCache.clear();
  gCacheBytes = 0;
  auto text = readSecret(path);
  if (!text) return;
  json j = json::parse(*text, nullptr, false);
  // A text that is not a record leaves the account empty, which means signed out, and no exception
  // reaches the caller.
  if (!j.is_object()) {
    keepAsideBeforeWrite(path, "not an iRacing account record");
    return;
  }
  fromJSON(j, gCfg);
}

// The SHA-256 of the secret followed by its id, trimmed and in lower case, as base64. " Ann " and
// "ann" therefore give the same result. login() uses it for the client secret with the client id
// and for the password with the username.
std::string mask(const std::string& secret, const std::string& id) {
  std::string data = secret + toLower(trim(id));
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  // 32 bytes encode to 44 characters, and EVP_EncodeBlock adds a closing zero, so 45 of the 64
  // bytes are used. The returned count leaves the zero out.
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, md, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

std::string login(const std::string& clientIdIn, const std::string& clientSecret, const std::string& usernameIn,
                  const std::string& password) {
  std::string clientId = trim(clientIdIn), username = trim(usernameIn);
  // The secret and the password are not trimmed, as blanks may belong to them.
  if (clientId.empty() || clientSecret.empty() || username.empty() || password.empty()) {
    return "all four fields are required";
  }
  std::string masked = mask(clientSecret, clientId);
  std::vector<std::pair<std::string, std::string>> form = {
      {"grant_type", "password_limited"}, {"client_id", clientId},     {"client_secret", masked},
      {"username", username},             {"password", mask(password, username)}, {"scope", "iracing.auth"}};
  tokenOutcome t = requestToken(form);
  // When the error text mentions the scope, the login is tried once more without it. Other errors
  // are returned as they are.
  if (!t.error.empty() && toLower(t.error).find("scope") != std::string::npos) {
    form.pop_back();
    t = requestToken(form);
  }
  if (!t.error.empty()) return t.error;
  // The record is replaced after iRacing has accepted the login, so a failed one leaves the
  // earlier account signed in. The masked secret is kept because each renewal sends it again.
  std::lock_guard lock(gMu);
  gCfg = accountConfig{};
  gCfg.ClientID = clientId;
  gCfg.MaskedSecret = masked;
  gCfg.Username = username;
  gCache.clear();
  gCacheBytes = 0;
  applyTokenLocked(t.resp);
  return {};
}

// Returns a usable access token, renewing it if needed. When two calls find it expired, the first
// renews it while the second waits on gRefreshMu, and the second check then hands it the new token
// without another request.
tokenResult token() {
  {
    std::lock_guard lock(gMu);
    if (accessUsableLocked(now())) return {gCfg.AccessToken, "", 200};
    if (gCfg.RefreshToken.empty()) return {"", "not signed in", 401};
  }
  // Callers that find the token expired wait here for the one refresh; the account lock stays free, so
  // cached replies and the account status answer at once while iRacing is slow.
  std::lock_guard refreshing(gRefreshMu);
  accountConfig cfg;
  {
    std::lock_guard lock(gMu);
    if (accessUsableLocked(now())) return {gCfg.AccessToken, "", 200};  // renewed while this call waited
    if (gCfg.RefreshToken.empty()) return {"", "not signed in", 401};
    // A copy, because the request below runs without gMu while gCfg may change.
    cfg = gCfg;
  }
  const char* expired = "your iRacing sign-in expired, sign in again";
  wallClock::time_point refreshEnd;
  // A refresh token known to be over is not sent at all. If its end is missing or cannot be read,
  // iRacing decides.
  bool refreshOver = !cfg.RefreshExpiry.empty() && parseTime(cfg.RefreshExpiry, refreshEnd) && now() >= refreshEnd;
  tokenOutcome o;
  if (!refreshOver) {
    o = requestToken({{"grant_type", "refresh_token"},
                      {"client_id", cfg.ClientID},
                      {"client_secret", cfg.MaskedSecret},
                      {"refresh_token", cfg.RefreshToken}});
  }
  std::lock_guard lock(gMu);
  // A sign-out, a new sign-in or a profile switch during the request: its answer belongs to a record
  // that is gone.
  if (gCfg.RefreshToken != cfg.RefreshToken || gCfg.ClientID != cfg.ClientID) {
    // A new sign-in made in the meantime may already have a good token, which serves this caller
    // as well.
    if (accessUsableLocked(now())) return {gCfg.AccessToken, "", 200};
    return {"", "not signed in", 401};
  }
  if (!refreshOver) {
    if (o.error.empty()) {
      applyTokenLocked(o.resp);
      return {gCfg.AccessToken, "", 200};
    }
    if (!o.rejected) {
      // Offline, or iRacing busy: the tokens stay, and the next call tries again.
      return {"", "could not renew the iRacing sign-in, try again shortly (" + o.error + ")", 503};
    }
  }
  // Reached when the refresh token is past its end or iRacing refused it. Trying it again would
  // not help, so the user has to sign in.
  dropTokensLocked();
  return {"", expired, 401};
}

json accountStatus() {
  std::lock_guard lock(gMu);
  // An expired access token still counts as signed in while a refresh token is there. No request
  // is made to find out.
  bool in = !gCfg.RefreshToken.empty() || accessUsableLocked(now());
  return json{{"loggedIn", in}, {"username", gCfg.Username}, {"clientId", gCfg.ClientID}};
}

ClientResponse fetchJSON(const std::string& url, const std::string& bearer, size_t maxBody) {
  ClientRequest req;
  req.url = url;
  req.headers = {{"Accept", "application/json"}};
  // An empty bearer sends no Authorization header.
  if (!bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + bearer);
  req.timeoutMs = kTimeoutMs;
  req.maxBody = maxBody;
  req.maxRedirects = kRedirects;
  req.acceptGzip = true;
  return httpDo(req);
}

// Matches by the start of the endpoint, which must not begin with a slash: "track/get" lives six
// hours, "series/seasons" thirty minutes and "member/info" sixty seconds.
std::chrono::seconds cacheTTL(const std::string& endpoint) {
  using namespace std::chrono;
  static const char* const longer[] = {"track/get",     "car/get",    "carclass/get", "lookup/",    "constants/",
                                       "series/get",    "series/assets", "track/assets", "car/assets"};
  for (const char* p : longer) {
    if (startsWith(endpoint, p)) return hours(6);
  }
  if (startsWith(endpoint, "series/seasons") || startsWith(endpoint, "series/season_list")) return minutes(30);
  return seconds(60);
}

std::string mergeChunks(const std::string& body, std::string* err) {
  if (err) err->clear();
  json doc = json::parse(body, nullptr, false);
  // Text that is not JSON is handed back as it came and is not an error.
  if (doc.is_discarded()) return body;
  std::string why = mergeChunksInto(doc);
  if (!why.empty()) {
    if (err) *err = why;
    return {};
  }
  // The replace handler puts a replacement character where a string holds invalid UTF-8; the
  // default would throw. -1 writes without line breaks.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// Drops the access token when it is still the one iRacing refused (not saved: the refresh token renews it).
void forgetAccess(const std::string& refused) {
  std::lock_guard lock(gMu);
  // The comparison matters when calls overlap: another one may have renewed the token since, and
  // that new token must stay.
  if (gCfg.AccessToken == refused) gCfg.AccessToken.clear();
}

}  // namespace

// A reply passes up to three stages: the API's own answer, the document its link points to, and
// the chunks listed there. Only a result complete after all of them is stored. A set error means
// the call failed here; an HTTP status from iRacing comes back in status with an empty error.
dataResult dataGet(const std::string& endpointIn, const std::string& query) {
  std::string endpoint = endpointIn;
  // Lets "/track/get" and "track/get" share one entry, and cacheTTL's prefixes need the form
  // without the slash.
  if (!endpoint.empty() && endpoint.front() == '/') endpoint.erase(0, 1);
  // The question mark is there even for an empty query, as in "member/info?", and evictLocked cuts
  // the key at it.
  const std::string key = endpoint + "?" + query;
  {
    std::lock_guard lock(gMu);
    auto it = gCache.find(key);
    // An entry past its lifetime is passed over, not erased; a successful fetch replaces it and a
    // later eviction clears it.
    if (it != gCache.end() && now() - it->second.at < cacheTTL(endpoint)) return {it->second.body, 200, "", ""};
  }
  tokenResult tok = token();
  if (!tok.error.empty()) return {"", tok.status, tok.error, ""};

  const std::string url = dataURL(endpoint, query);
  ClientResponse r = fetchJSON(url, tok.token, kMaxAPIReply);
  if (r.ok() && r.status == 401) {
    // The access token was refused before its time (revoked, or replaced by a sign-in elsewhere): it is
    // dropped, renewed through the refresh token, and the call made once more.
    forgetAccess(tok.token);
    tok = token();
    if (!tok.error.empty()) return {"", tok.status, tok.error, ""};
    r = fetchJSON(url, tok.token, kMaxAPIReply);
    // A second refusal, of a token just handed out, ends the call, so it cannot go round in a
    // loop.
    if (r.ok() && r.status == 401) {
      forgetAccess(tok.token);
      return {"", 401, "iRacing did not accept the sign-in, sign in again", ""};
    }
  }
  if (!r.ok()) {
    if (r.error == "reply too large") return {"", 502, "iRacing's reply is too large", ""};
    return {"", 502, "could not reach iRacing: " + r.error, ""};
  }
  // Passed on with iRacing's body and status and not cached, so the next call asks again.
  if (r.status != 200) return {r.body, r.status, "", r.header("Retry-After")};

  json doc = json::parse(r.body, nullptr, false);
  if (doc.is_discarded()) return {"", 502, "iRacing sent something other than data", ""};
  // Some replies hold the data itself, others a link to it. Without a link the document goes on as
  // it is.
  if (doc.is_object()) {
    auto link = doc.find("link");
    if (link != doc.end() && link->is_string() && !link->get<std::string>().empty()) {
      ClientResponse d = download(link->get<std::string>(), kMaxDocument);
      if (!d.ok() || d.status != 200) {
        return {d.body, 502, strf("could not download data from iRacing (%d)", d.status), ""};
      }
      doc = json::parse(d.body, nullptr, false);
      if (doc.is_discarded()) return {"", 502, "could not read the data downloaded from iRacing", ""};
    }
  }
  // A missing chunk fails the whole call before the store below, so an incomplete result does not
  // enter the cache.
  if (std::string why = mergeChunksInto(doc); !why.empty()) return {"", 502, why, ""};
  std::string body = doc.dump(-1, ' ', false, json::error_handler_t::replace);
  {
    // The lock is taken just for the store; the downloads above ran without it.
    std::lock_guard lock(gMu);
    storeLocked(key, body);
  }
  return {std::move(body), 200, "", ""};
}

// Goes through dataGet, so the name comes from the cache for up to a minute. err may be null.
std::optional<std::string> iracingName(std::string* err) {
  dataResult d = dataGet("member/info", "");
  if (!d.error.empty() || d.status >= 300 || d.status == 0) {
    if (err) *err = "connect your iRacing account first to use your iRacing name";
    return std::nullopt;
  }
  json j = json::parse(d.body, nullptr, false);
  if (j.is_object()) {
    auto it = j.find("display_name");
    if (it != j.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  if (err) *err = "could not read your iRacing name";
  return std::nullopt;
}

namespace {

// Members of a JSON body matched without regard to case.
std::string foldMember(const json& j, const char* name) {
  if (!j.is_object()) return {};
  for (auto it = j.begin(); it != j.end(); ++it) {
    // A member that matches by name but is not a string is skipped, and the search goes on.
    if (equalsFold(it.key(), name) && it->is_string()) return it->get<std::string>();
  }
  return {};
}

void handleLogin(const HttpRequest& req, HttpResponse& res) {
  if (req.method != "POST") return httpError(res, 405, "POST only");
  if (req.body.size() > 65536) return jsonError(res, 400, "bad request");
  json j = json::parse(req.body, nullptr, false);
  // A body that is not an object yields four empty strings, which login() answers with its message
  // about required fields.
  std::string err = login(foldMember(j, "clientId"), foldMember(j, "clientSecret"), foldMember(j, "username"),
                          foldMember(j, "password"));
  if (!err.empty()) return jsonError(res, 400, err);
  json st = accountStatus();
  logf("Signed in to iRacing as %s", st.value("username", "").c_str());
  writeJSON(res, st);
}

void handleLogout(const HttpRequest& req, HttpResponse& res) {
  if (req.method != "POST") return httpError(res, 405, "POST only");
  {
    // The block ends before accountStatus() below, which locks gMu itself and would otherwise
    // deadlock.
    std::lock_guard lock(gMu);
    gCfg = accountConfig{};
    gCache.clear();
    gCacheBytes = 0;
    // The record is empty by now, so this removes the account file. A renewal still under way
    // finds its refresh token gone from the record and discards its answer.
    saveConfigLocked();
  }
  writeJSON(res, accountStatus());
}

// Allows listed characters instead of refusing some. "results/get" passes; "results/get?x" does
// not, as a query travels separately, and a decoded blank or percent sign fails as well.
bool safeEndpoint(const std::string& e) {
  if (e.empty() || e.find("..") != std::string::npos) return false;
  for (char c : e) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '_' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

void handleData(const HttpRequest& req, HttpResponse& res) {
  static const std::string prefix = "/api/iracing/";
  std::string endpoint = req.path.size() > prefix.size() ? req.path.substr(prefix.size()) : std::string();
  if (!safeEndpoint(endpoint)) return httpError(res, 400, "missing endpoint");
  dataResult d = dataGet(endpoint, req.rawQuery);
  res.setHeader("Cache-Control", "no-store");
  if (!d.error.empty()) return jsonError(res, d.status, d.error);
  if (d.status >= 300) {
    if (!d.retryAfter.empty()) res.setHeader("Retry-After", d.retryAfter);
    json j = json::parse(d.body, nullptr, false);
    // A 3xx has no meaning for the page on this address, so statuses from 300 to 399 turn into 502
    // while 404 stays 404.
    int status = d.status >= 400 ? d.status : 502;
    if (j.is_object()) {
      // iRacing's own error document, as it came.
      res.status = status;
      res.setHeader("Content-Type", "application/json");
      res.body = std::move(d.body);
      return;
    }
    if (d.status == 429) {
      return jsonError(res, 429, d.retryAfter.empty() ? "iRacing asks to slow down, try again in a minute"
                                                      : "iRacing asks to slow down, try again in " + d.retryAfter + " s");
    }
    return jsonError(res, status, strf("iRacing answered HTTP %d", d.status));
  }
  res.status = d.status;
  res.setHeader("Content-Type", "application/json");
  // The hook also runs for replies out of the cache. It is copied under its lock and called
  // outside it, so it may itself call onDataReply.
  if (req.method == "GET" && d.status < 300) {
    std::function<void(const std::string&, const std::string&, const std::string&)> hook;
    {
      std::lock_guard lock(gHookMu);
      hook = gDataHook;
    }
    if (hook) hook(endpoint, req.rawQuery, d.body);
  }
  // Moved after the hook, which still needs the body.
  res.body = std::move(d.body);
}

}  // namespace

void registerIracingRoutes(Router& r) {
  r.handle("/api/account", [](const HttpRequest&, HttpResponse& res) { writeJSON(res, accountStatus()); });
  r.handle("/api/account/login", handleLogin);
  r.handle("/api/account/logout", handleLogout);
  r.handle("/api/iracing/", handleData);
}

// Replaces the hook set before; an empty function turns it off. The hook runs inside the request,
// before the handler returns, so a slow one delays the page.
void onDataReply(std::function<void(const std::string&, const std::string&, const std::string&)> fn) {
  std::lock_guard lock(gHookMu);
  gDataHook = std::move(fn);
}

// Keeps whole seconds. The text has to stay readable for parseTime, which reads the stored expiry
// times.
std::string timeText(wallClock::time_point t) { return dates::utcSeconds(wallClock::to_time_t(t)); }

bool parseTime(const std::string& text, wallClock::time_point& out) {
  const auto t = dates::parseRFC3339(text);
  // out is left untouched, so callers must look at the result before they use it.
  if (!t) return false;
  out = wallClock::from_time_t(static_cast<std::time_t>(t->seconds));
  return true;
}

// An empty function brings back the system clock. Token expiry and cache ages both follow this
// clock.
void setClock(std::function<wallClock::time_point()> fn) {
  std::lock_guard lock(gHookMu);
  gClock = std::move(fn);
}

// Counts expired entries too, until a later store evicts them.
size_t cacheSize() {
  std::lock_guard lock(gMu);
  return gCache.size();
}

}  // namespace vt::iracing
