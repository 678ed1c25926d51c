#include "online/cloud.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "core/http.h"
#include "core/http_client.h"
#include "core/jsonio.h"
#include "core/log.h"
#include "core/profiles.h"
#include "core/router.h"
#include "online/account.h"
#include "core/secrets.h"
#include "online/service.h"
#include "online/vtcrypto.h"

namespace vt {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

using namespace std::chrono_literals;

constexpr long kTimeoutMs = 20000;
constexpr size_t kMaxReply = size_t(1) << 20;
constexpr size_t kMaxBody = 8192;
constexpr auto kTick = 60s;
// After a refused upload that keeps its item the uploader waits before it tries again: from one tick,
// doubling up to half an hour, so a wrong address is not asked again for every lap.
constexpr std::chrono::seconds kFirstBackoff = 60s;
constexpr std::chrono::seconds kMaxBackoff = 30min;

std::mutex gMu;  // the cloud lock
std::string gDir;
cloudConfig gConfig;
std::vector<cloudItem> gOutbox;
std::string gLastError;
std::optional<int64_t> gLastUpload;
int64_t gSent = 0;
uint64_t gNextSeq = 1;
std::chrono::seconds gBackoff{0};                // 0: not backing off
std::chrono::steady_clock::time_point gRetryAt;  // no upload before this while backing off
std::string gRefusedTarget;                      // address and key that refused; another one is tried at once

std::mutex gFridayMu;
std::function<std::string()> gFriday;

// The wake-up queue of capacity one. Never destroyed: the uploader waits on it for the life of the
// process, and destroying a condition variable with a waiter would hold up the process's exit.
struct wakeQueue {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;
};
wakeQueue& wake() {
  static wakeQueue* q = new wakeQueue;
  return *q;
}

std::string configPathLocked() { return (fs::path(gDir) / "cloud.json").string(); }
std::string outboxPathLocked() { return (fs::path(gDir) / "cloud-outbox.json").string(); }

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

void saveConfigLocked() {
  if (gDir.empty()) return;
  json j{{"url", gConfig.url}, {"key", gConfig.key}, {"enabled", gConfig.enabled}};
  std::string err = writeSecret(configPathLocked(), j.dump());
  if (!err.empty()) logf("Could not save the cloud settings: %s", err.c_str());
}

// Save errors of the outbox are not reported (the list stays in memory and the next change saves again).
void saveOutboxLocked() {
  if (gDir.empty()) return;
  std::error_code ec;
  if (gOutbox.empty()) {
    fs::remove(outboxPathLocked(), ec);
    return;
  }
  json arr = json::array();
  for (const auto& it : gOutbox) arr.push_back(it);
  saveJSON(outboxPathLocked(), arr, -1, 0600, 0700);
}

size_t waitingLocked() {
  size_t n = 0;
  for (const auto& it : gOutbox) n += it.laps.size();
  return n;
}

void wakeUploader() {
  wakeQueue& q = wake();
  {
    std::lock_guard lock(q.mu);
    q.pending = true;  // a wake-up already pending absorbs this one
  }
  q.cv.notify_one();
}

void endBackoffLocked() {
  gBackoff = std::chrono::seconds(0);
  gRetryAt = {};
  gRefusedTarget.clear();
}

std::string targetKey(const cloudTarget& t) { return t.url + "\n" + t.key; }

std::string lapsText(size_t n) { return n == 1 ? "1 lap has" : std::to_string(n) + " laps have"; }

std::string fridayDriver() {
  std::function<std::string()> fn;
  {
    std::lock_guard lock(gFridayMu);
    fn = gFriday;
  }
  return fn ? fn() : std::string();
}

json statusLocked() {
  return json{{"url", gConfig.url},
              {"hasKey", !gConfig.key.empty()},
              {"enabled", gConfig.enabled},
              {"waiting", waitingLocked()},
              {"sent", gSent},
              {"error", gLastError},
              {"last", gLastUpload ? json(*gLastUpload) : json(nullptr)}};
}

// Removes what one upload sent: the first `count` laps of the item `seq`, or the whole item when nothing
// was added to it meanwhile. An item that is gone (a profile switch, "forget", the outbox's limit) is left
// alone.
void removeSentLocked(uint64_t seq, size_t count) {
  for (auto it = gOutbox.begin(); it != gOutbox.end(); ++it) {
    if (it->seq != seq) continue;
    if (it->laps.size() <= count) {
      gOutbox.erase(it);
    } else {
      it->laps.erase(it->laps.begin(), it->laps.begin() + static_cast<std::ptrdiff_t>(count));
    }
    return;
  }
}

bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '%' || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' ||
         c == '*' || c == '+' || c == ',' || c == ';' || c == '=';
}

void handleCloud(const HttpRequest& req, HttpResponse& res) {
  if (req.method != "POST") {
    std::lock_guard lock(gMu);
    return writeJSON(res, statusLocked());
  }
  if (req.body.size() > kMaxBody) return jsonError(res, 400, "the request is too large");
  json j = json::parse(req.body, nullptr, false);
  if (!j.is_object()) return jsonError(res, 400, "bad request");
  const std::string action = foldText(j, "action");
  if (action == "newkey") {
    std::string key = randomBytes(24);
    if (key.size() != 24) return jsonError(res, 400, "could not make a key");
    return writeJSON(res, json{{"key", hexLower(key)}});
  }
  if (action == "save") {
    std::string err;
    auto url = cleanCloudURL(foldText(j, "url"), &err);
    if (!url) return jsonError(res, 400, err);
    std::string key = trim(foldText(j, "key"));
    {
      std::lock_guard lock(gMu);
      gConfig.url = *url;
      gConfig.enabled = foldBool(j, "enabled");
      if (!key.empty()) gConfig.key = key;
      saveConfigLocked();
    }
    kickCloud();
  } else if (action == "test") {
    cloudConfig cfg;
    {
      std::lock_guard lock(gMu);
      cfg = gConfig;
    }
    if (cfg.url.empty() || cfg.key.empty()) return jsonError(res, 400, "save the address and the key first");
    cloudReply r = cloudCall({cfg.url, cfg.key}, "GET", "/api/me", std::nullopt);
    if (!r.ok) return jsonError(res, 400, r.error);
    json me = json::parse(r.body, nullptr, false);
    if (me.is_object() && foldText(me, "role") == "viewer") {
      return jsonError(res, 400, "this key can only read; use your own key (VANTOR_KEY or a team key)");
    }
  } else if (action == "forget") {
    // Laps that were never sent are the only copies. While the signed-in account can take them they stay
    // and go there; otherwise they are thrown away only when the request says so ("discard"), and the
    // refusal says how many would be lost.
    const bool account = accountCloud().available;
    const bool discard = foldBool(j, "discard");
    {
      std::lock_guard lock(gMu);
      const size_t unsent = waitingLocked();
      if (unsent > 0 && !account && !discard) {
        res.status = 409;
        return writeJSON(res, json{{"error", lapsText(unsent) + " not been sent yet and would be lost"},
                                   {"unsent", unsent}});
      }
      gConfig = cloudConfig{};
      if (!account) {
        gOutbox.clear();
        saveOutboxLocked();
      }
      if (!gDir.empty()) {
        std::error_code ec;
        fs::remove(configPathLocked(), ec);
      }
    }
    kickCloud();
  } else {
    return jsonError(res, 400, "unknown action");
  }
  std::lock_guard lock(gMu);
  writeJSON(res, statusLocked());
}

}  // namespace

void to_json(json& j, const cloudItem& it) {
  j = json{{"session", it.session}, {"laps", it.laps}};
}

cloudReply cloudCall(const cloudTarget& cfg, std::string_view method, std::string_view path,
                     const std::optional<std::string>& body) {
  cloudReply out;
  ClientRequest req;
  req.method = std::string(method);
  req.url = cfg.url + std::string(path);
  req.headers = {{"Authorization", "Bearer " + cfg.key}, {"Content-Type", "application/json"}};
  if (body) req.body = *body;
  req.timeoutMs = kTimeoutMs;
  req.maxBody = kMaxReply;
  ClientResponse r = httpDo(req);
  if (!r.ok()) {
    out.error = "could not reach your Vantor Cloud";
    return out;
  }
  if (r.status == 200) {
    out.ok = true;
    out.body = std::move(r.body);
    return out;
  }
  std::string msg;
  json j = json::parse(r.body, nullptr, false);
  if (j.is_object()) {
    if (auto it = j.find("error"); it != j.end() && it->is_string()) msg = it->get<std::string>();
  }
  if (msg.empty()) msg = strf("HTTP %d", r.status);
  if (j.is_object()) {
    if (auto it = j.find("session"); it != j.end() && it->is_string()) out.refused = it->get<std::string>();
  }
  out.error = msg;
  out.http = httpErr{r.status, msg};
  return out;
}

std::optional<std::string> cleanCloudURL(std::string_view text, std::string* err) {
  auto refuse = [&]() -> std::optional<std::string> {
    if (err) *err = "the address must start with https://";
    return std::nullopt;
  };
  std::string s = trim(text);
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.empty()) return std::string();
  if (s.find("://") == std::string::npos) s = "https://" + s;
  for (char c : s) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return refuse();
  }
  size_t sep = s.find("://");
  std::string scheme = toLower(s.substr(0, sep));
  if (scheme.empty()) return refuse();
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool ok = (c >= 'a' && c <= 'z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return refuse();
  }
  std::string rest = s.substr(sep + 3);
  size_t endAuth = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, endAuth);
  std::string path;
  if (endAuth != std::string::npos && rest[endAuth] == '/') {
    path = rest.substr(endAuth);
    path = path.substr(0, path.find_first_of("?#"));
  }
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string host, port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return refuse();
    host = authority.substr(0, close + 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return refuse();
      port = after.substr(1);
    }
  } else {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
    for (char c : host) {
      if (!isHostChar(c)) return refuse();
    }
  }
  for (char c : port) {
    if (c < '0' || c > '9') return refuse();
  }
  if (host.empty()) return refuse();
  std::string lowerHost = toLower(host);
  if (scheme != "https" && lowerHost != "localhost" && lowerHost != "127.0.0.1") return refuse();
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string out = scheme + "://" + host;
  if (!port.empty()) out += ":" + port;
  return out + path;
}

bool refusedForGood(const cloudReply& r, const std::string& sessionId) {
  if (r.ok || !r.http || (r.http->code != 400 && r.http->code != 422)) return false;
  return r.refused && *r.refused == sessionId;
}

accountTarget accountCloud() {
  loadVT();
  accountTarget t;
  bool noLaps = false;
  {
    std::lock_guard lock(accountMu());
    t.token = accountLocked().token;
    noLaps = accountLocked().noLaps;
  }
  if (t.token.empty() || noLaps) return t;
  t.url = commBase();
  t.available = !t.url.empty();
  return t;
}

void setFridayDriverSource(std::function<std::string()> fn) {
  std::lock_guard lock(gFridayMu);
  gFriday = std::move(fn);
}

void queueLap(const cloudSession& session, const cloudLap& lap) {
  if (!fridayDriver().empty()) return;  // guests' laps never enter the outbox
  const bool account = accountCloud().available;
  {
    std::lock_guard lock(gMu);
    // Only the flag is tested: a missing address or key keeps the laps waiting until it is set up.
    if (!gConfig.enabled && !account) return;
    if (!gOutbox.empty() && gOutbox.back().session.id == session.id && gOutbox.back().laps.size() < kItemLaps) {
      gOutbox.back().laps.push_back(lap);
    } else {
      cloudItem it;
      it.session = session;
      it.laps.push_back(lap);
      it.seq = gNextSeq++;
      gOutbox.push_back(std::move(it));
    }
    if (gOutbox.size() > kOutboxItems) {
      gOutbox.erase(gOutbox.begin(), gOutbox.begin() + static_cast<std::ptrdiff_t>(gOutbox.size() - kOutboxItems));
    }
    saveOutboxLocked();
  }
  wakeUploader();  // a new lap does not end a back-off: the store that refused would refuse it as well
}

void kickCloud() {
  {
    std::lock_guard lock(gMu);
    endBackoffLocked();
  }
  wakeUploader();
}

bool cloudUploadStep() {
  const accountTarget account = accountCloud();
  cloudTarget target;
  cloudItem item;
  {
    std::lock_guard lock(gMu);
    if (gConfig.enabled && !gConfig.url.empty() && !gConfig.key.empty()) {
      target = {gConfig.url, gConfig.key};
    } else if (account.available) {
      target = {account.url, account.token};
    } else {
      return false;
    }
    if (gOutbox.empty()) return false;
    if (gBackoff.count() > 0 && std::chrono::steady_clock::now() < gRetryAt && targetKey(target) == gRefusedTarget) {
      return false;
    }
    item = gOutbox.front();
  }
  const std::string body = json(item).dump(-1, ' ', false, json::error_handler_t::replace);
  cloudReply r = cloudCall(target, "POST", "/api/upload", body);

  std::lock_guard lock(gMu);
  if (r.ok) {
    endBackoffLocked();
    gLastError.clear();
    gLastUpload = nowMs();
    gSent += static_cast<int64_t>(item.laps.size());
    removeSentLocked(item.seq, item.laps.size());
    saveOutboxLocked();
    return true;
  }
  if (refusedForGood(r, item.session.id)) {
    gLastError = r.error;
    logf("cloud: dropped session %s: %s", item.session.id.c_str(), r.error.c_str());
    removeSentLocked(item.seq, item.laps.size());
    saveOutboxLocked();
    return true;
  }
  if (r.http && r.http->code >= 400 && r.http->code <= 499) {
    // The store (or whatever answers at its address) refused without refusing this item: the laps wait,
    // and the uploader leaves it alone for a while.
    if (gLastError != r.error) {
      logf("cloud: upload refused (HTTP %d), the laps wait: %s", r.http->code, r.error.c_str());
    }
    const bool again = gBackoff.count() > 0 && targetKey(target) == gRefusedTarget;
    gBackoff = again ? std::min(gBackoff * 2, kMaxBackoff) : kFirstBackoff;
    gRetryAt = std::chrono::steady_clock::now() + gBackoff;
    gRefusedTarget = targetKey(target);
  }
  gLastError = r.error;
  return false;
}

void cloudUploader() {
  for (;;) {
    {
      wakeQueue& q = wake();
      std::unique_lock lock(q.mu);
      q.cv.wait_for(lock, kTick, [&q] { return q.pending; });
      q.pending = false;
    }
    while (cloudUploadStep()) {
    }
  }
}

void loadCloud() { loadCloudFrom(activeDir()); }

void loadCloudFrom(const std::string& dir) {
  cloudConfig cfg;
  std::vector<cloudItem> outbox;
  if (!dir.empty()) {
    if (auto text = readSecret((fs::path(dir) / "cloud.json").string())) {
      json j = json::parse(*text, nullptr, false);
      if (j.is_object()) {
        jget(j, "url", cfg.url);
        jget(j, "key", cfg.key);
        jget(j, "enabled", cfg.enabled);
      }
    }
    const std::string path = (fs::path(dir) / "cloud-outbox.json").string();
    if (auto text = readFile(path)) {
      json arr = json::parse(*text, nullptr, false);
      if (arr.is_array()) {
        for (const auto& e : arr) {
          if (!e.is_object()) continue;
          cloudItem it;
          if (auto s = e.find("session"); s != e.end() && s->is_object()) it.session = s->get<cloudSession>();
          if (auto l = e.find("laps"); l != e.end() && l->is_array()) {
            for (const auto& lap : *l) {
              if (lap.is_object()) it.laps.push_back(lap.get<cloudLap>());
            }
          }
          if (!it.laps.empty()) outbox.push_back(std::move(it));
        }
      } else {
        // Laps that were never sent must not be overwritten by the next save: keep the file aside.
        std::error_code ec;
        fs::rename(path, path + ".unreadable", ec);
        logf("Could not read the lap outbox; kept it as %s.unreadable", path.c_str());
      }
    }
  }
  std::lock_guard lock(gMu);
  for (auto& it : outbox) it.seq = gNextSeq++;
  gDir = dir;
  gConfig = std::move(cfg);
  gOutbox = std::move(outbox);
  gLastError.clear();
  endBackoffLocked();
}

cloudState cloudSnapshot() {
  std::lock_guard lock(gMu);
  return cloudState{gConfig, gOutbox, gLastError, gLastUpload, gSent};
}

json cloudStatus() {
  std::lock_guard lock(gMu);
  return statusLocked();
}

void registerCloudRoutes(Router& r) { r.handle("/api/cloud", handleCloud); }

}  // namespace vt
