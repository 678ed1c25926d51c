#include "online/relay.h"

#include <chrono>
#include <climits>
#include <condition_variable>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/http.h"
#include "core/log.h"
#include "live/telemetry.h"
#include "online/account.h"
#include "online/community.h"
#include "online/service.h"
#include "online/vtcrypto.h"
#include "telemetry/image.h"

namespace vt {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string_view kLiveLabel = "vantor-live-relay";  // 17 bytes
const std::string_view kLiveOtherPC = "live data is being sent by another PC of this account";

static_assert(sizeof("vantor-live-relay") - 1 == 17);

// ---- sealed messages ----

std::string liveSeal(std::string_view key, std::string_view kind, const json& value) {
  std::string plain = json::array({kind, value}).dump(-1, ' ', false, json::error_handler_t::replace);
  std::string packed = gz(plain, 1);
  if (packed.empty()) return {};
  std::string sealed = sealAES(key, packed, kLiveLabel);
  if (sealed.empty()) return {};
  return "e:" + sealed;
}

std::optional<liveMsg> liveOpen(std::string_view key, std::string_view text, std::string* err) {
  auto fail = [&](std::string e) -> std::optional<liveMsg> {
    if (err) *err = std::move(e);
    return std::nullopt;
  };
  if (text.size() < 2 || text.substr(0, 2) != "e:") return fail("not sealed");
  auto raw = base64Decode(text.substr(2));
  if (raw && raw->size() < 12) return fail("damaged");
  std::string e;
  auto packed = openAES(key, text.substr(2), &e, kLiveLabel);
  if (!packed) return fail(e);
  auto plain = gunz(*packed, &e);
  if (!plain) return fail(e);
  json j = json::parse(*plain, nullptr, false);
  if (!j.is_array() || j.size() != 2 || !j[0].is_string()) return fail("damaged");
  return liveMsg{j[0].get<std::string>(), j[1].dump()};
}

bool validWsToken(std::string_view t) {
  if (t.empty() || t.size() > 512) return false;
  for (unsigned char c : t) {
    if (c <= 32 || c >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// ---- the relay task ----

namespace {

constexpr auto kFirstWait = 5s;      // after a failed attempt, doubling up to 160 s
constexpr auto kBrokenWait = 2s;     // after a session that broke
constexpr auto kOtherFirst = 15s;    // while another PC of the account sends, doubling up to kOtherMax
constexpr auto kOtherMax = 300s;

std::mutex gLiveMu;
liveState gLive;

void setLive(bool connected, int viewers, std::optional<std::string> error, bool otherPC = false) {
  std::lock_guard l(gLiveMu);
  gLive.connected = connected;
  gLive.viewers = viewers;
  gLive.otherPC = otherPC;
  if (error) gLive.error = *error;
}

// Wake-ups of the relay task's waits (kickLive), a queue of capacity one. Never destroyed: the task
// waits on it for the life of the process.
struct liveKick {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;
};
liveKick& kicks() {
  static liveKick* k = new liveKick;
  return *k;
}

// Waits `d`, or less: until asked (true) or until `same` says that what the relay should connect to
// changed (false), which is looked at every second.
template <class Same>
bool pause(std::chrono::milliseconds d, Same same) {
  liveKick& k = kicks();
  const auto end = std::chrono::steady_clock::now() + d;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    {
      std::unique_lock l(k.mu);
      if (k.cv.wait_for(l, std::min<std::chrono::steady_clock::duration>(end - now, 1s), [&k] { return k.pending; })) {
        k.pending = false;
        return true;
      }
    }
    if (!same()) return false;
  }
}

// Why a session ended.
enum class sessionEnd { broken, replaced, moved, unwanted };

struct relayWant {
  std::vector<std::string> vars;
  bool all = false;
};

// What the sender and the reader of one connection share.
struct relaySession {
  std::mutex mu;
  std::condition_variable cv;
  int viewers = 0;
  bool resend = true;
  relayWant want;
  bool ended = false;
};

struct wanted {
  std::string token, key, base;
  bool ok = false;
};

wanted liveWanted() {
  wanted w;
  vtAccount a = accountSnapshot();
  if (!a.signedIn()) return w;
  if (communitySnapshot().noLive) return w;
  auto key = hexDecode(a.dataKey);
  if (!key || key->size() != 32) return w;
  w.base = commBase();
  if (w.base.empty()) return w;
  w.token = a.token;
  w.key = *key;
  w.ok = true;
  return w;
}

void readerTask(wsConn& ws, relaySession& rs, const std::string& key) {
  std::string err;
  for (;;) {
    auto m = ws.read(&err);
    if (!m) break;
    if (!m->empty() && (*m)[0] == '{') {
      json j = json::parse(*m, nullptr, false);
      if (j.is_object() && j.value("ctl", "") == "viewers" && j.contains("n") && j["n"].is_number_integer()) {
        int n = j["n"].get<int>();
        std::lock_guard l(rs.mu);
        if (n > rs.viewers) rs.resend = true;
        rs.viewers = n;
        setLive(true, n, std::nullopt);
      }
      continue;
    }
    auto msg = liveOpen(key, *m, nullptr);
    if (!msg) continue;
    json p = json::parse(msg->payload, nullptr, false);
    if (msg->kind == "want" && p.is_object()) {
      relayWant w;
      w.all = p.value("all", false) == true;
      if (auto it = p.find("vars"); it != p.end() && it->is_array()) {
        for (const auto& v : *it) {
          if (v.is_string() && w.vars.size() < 4096) w.vars.push_back(v.get<std::string>());
        }
      }
      std::lock_guard l(rs.mu);
      rs.want = std::move(w);
      rs.resend = true;
    } else if (msg->kind == "drinks" && p.is_object()) {
      setDrinks(p.value("on", false) == true, p.value("guest", ""), p.value("guestAuto", false) == true);
    }
  }
  std::lock_guard l(rs.mu);
  rs.ended = true;
  rs.cv.notify_all();
}

// Sends one sealed message; false when the write failed.
bool sendSealed(wsConn& ws, const std::string& key, std::string_view kind, const json& value) {
  std::string m = liveSeal(key, kind, value);
  if (m.empty()) return true;  // a message that cannot be sealed is skipped
  return ws.writeFrame(1, m).empty();
}

sessionEnd runSession(wsConn& ws, const wanted& w) {
  const std::string& key = w.key;
  sessionEnd end = sessionEnd::broken;
  relaySession rs;
  std::thread reader([&] { readerTask(ws, rs, key); });
  auto nextPing = std::chrono::steady_clock::now() + 30s;
  long long lastNotice = noticesSince(LLONG_MAX).second;
  std::optional<statusMsg> lastStatus;
  std::string lastDrinks;
  uint64_t lastLayout = UINT64_MAX, lastSession = UINT64_MAX;
  int32_t lastTick = INT32_MIN;
  std::vector<int> selected;
  std::vector<VarHeader> headers;
  for (;;) {
    {
      std::unique_lock l(rs.mu);
      rs.cv.wait_for(l, 100ms, [&] { return rs.ended; });
      if (rs.ended) break;
    }
    if (std::chrono::steady_clock::now() >= nextPing) {
      if (!ws.writeFrame(1, "ping").empty()) break;
      nextPing = std::chrono::steady_clock::now() + 30s;
    }
    // Signed out, live switched off, or another address or account: this connection is done.
    if (wanted now = liveWanted(); !now.ok) {
      end = sessionEnd::unwanted;
      break;
    } else if (now.base != w.base || now.token != w.token || now.key != w.key) {
      end = sessionEnd::moved;
      break;
    }
    relayWant want;
    bool resend;
    {
      std::lock_guard l(rs.mu);
      if (rs.viewers <= 0) continue;
      want = rs.want;
      resend = rs.resend;
      rs.resend = false;
    }
    if (resend) {
      lastStatus.reset();
      lastDrinks.clear();
      lastLayout = lastSession = UINT64_MAX;
      lastTick = INT32_MIN;
    }
    statusMsg st = currentStatus();
    if (!lastStatus || !(*lastStatus == st)) {
      if (!sendSealed(ws, key, "status", st)) break;
      lastStatus = st;
    }
    std::string drinks = drinksState().dump();
    if (drinks != lastDrinks) {
      if (!sendSealed(ws, key, "drinks", json::parse(drinks))) break;
      lastDrinks = drinks;
    }
    auto [notices, seq] = noticesSince(lastNotice);
    for (const auto& n : notices) sendSealed(ws, key, "notice", n);
    lastNotice = seq;

    // Telemetry is read under the read lock and sent after it is released.
    std::optional<json> schema, fields, session, values;
    {
      auto& t = telemetry();
      std::shared_lock l(t.mu);
      if (t.layoutVersion != lastLayout || resend) {
        selected.clear();
        headers.clear();
        if (t.vars && t.varIndex) {
          if (want.all) {
            for (size_t i = 0; i < t.vars->size(); ++i) selected.push_back(static_cast<int>(i));
          } else {
            for (const auto& name : want.vars) {
              if (auto it = t.varIndex->find(name); it != t.varIndex->end()) selected.push_back(it->second);
            }
          }
          for (int i : selected) headers.push_back((*t.vars)[static_cast<size_t>(i)]);
        }
        json names = json::array();
        for (const auto& h : headers) names.push_back(h.name);
        schema = json(headers);
        fields = std::move(names);
        lastLayout = t.layoutVersion;
      }
      if (t.sessionVersion != lastSession) {
        session = t.sessionText;
        lastSession = t.sessionVersion;
      }
      if (t.connected && t.latestTick != lastTick && t.valueLen > 0 && !selected.empty() && t.vars) {
        values = json{{"k", t.latestTick}, {"v", decodeValues(*t.vars, t.value.data(), t.valueLen, selected)}};
        lastTick = t.latestTick;
      }
    }
    if (schema && (!sendSealed(ws, key, "schema", *schema) || !sendSealed(ws, key, "fields", *fields))) break;
    if (session && !sendSealed(ws, key, "session", *session)) break;
    if (values && !sendSealed(ws, key, "t", *values)) break;
  }
  ws.close();
  reader.join();
  if (ws.closeCode() == kLiveReplacedCode) end = sessionEnd::replaced;
  return end;
}

}  // namespace

liveState liveStatus() {
  std::lock_guard l(gLiveMu);
  return gLive;
}

json liveStatusJSON() {
  liveState s = liveStatus();
  return json{{"connected", s.connected}, {"viewers", s.viewers}, {"error", s.error}, {"otherPC", s.otherPC}};
}

void kickLive() {
  liveKick& k = kicks();
  {
    std::lock_guard l(k.mu);
    k.pending = true;
  }
  k.cv.notify_one();
}

void liveRelay() {
  std::chrono::seconds wait = kFirstWait;  // before the next attempt after a failed one
  std::chrono::seconds other{0};           // while another PC of the account sends (0: this one may take over)
  std::string target;                      // the address and token of the last attempt
  auto sameTarget = [&target] {
    wanted x = liveWanted();
    return x.ok && x.base + "\n" + x.token == target;
  };
  for (;;) {
    wanted w = liveWanted();
    if (!w.ok) {
      // Switched off, signed out or no address: next time this PC connects as the newest again.
      target.clear();
      other = std::chrono::seconds(0);
      if (liveStatus().otherPC) setLive(false, 0, std::string());
      pause(5s, [] { return !liveWanted().ok; });
      continue;
    }
    if (w.base + "\n" + w.token != target) {
      // Another address or account: connect there at once, as the newest PC.
      target = w.base + "\n" + w.token;
      wait = kFirstWait;
      other = std::chrono::seconds(0);
    }
    std::string err;
    std::string base = w.base;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // A PC that was replaced connects only once the other PC is gone, so the two do not take turns.
    const bool polite = other.count() > 0;
    int status = 0;
    auto ws = wsDial(base + "/live?role=pc" + (polite ? "&replace=0" : ""), w.token, &err, "", &status);
    if (!ws) {
      if (polite && status == 409) {
        setLive(false, 0, std::string(kLiveOtherPC), true);
        if (pause(other, sameTarget)) {
          other = std::chrono::seconds(0);  // asked: take the relay over
        } else if (other < kOtherMax) {
          other = std::min(other * 2, std::chrono::seconds(kOtherMax));
        }
        continue;
      }
      setLive(false, 0, err, polite);
      if (pause(wait, sameTarget)) {
        wait = kFirstWait;
        other = std::chrono::seconds(0);
      } else if (wait < 120s) {
        wait *= 2;
      }
      continue;
    }
    wait = kFirstWait;
    other = std::chrono::seconds(0);
    {
      // A request to connect made before this connection is answered by it.
      std::lock_guard l(kicks().mu);
      kicks().pending = false;
    }
    setLive(true, 0, std::string());
    sessionEnd end = runSession(*ws, w);
    ws.reset();
    if (end == sessionEnd::replaced) {
      // Another PC of the account connected: this one stops and waits, and asks again only politely.
      logf("Live relay: %s", std::string(kLiveOtherPC).c_str());
      setLive(false, 0, std::string(kLiveOtherPC), true);
      other = kOtherFirst;
      if (pause(other, sameTarget)) other = std::chrono::seconds(0);
      continue;
    }
    setLive(false, 0, std::nullopt);
    if (end == sessionEnd::broken) pause(kBrokenWait, sameTarget);
  }
}

}  // namespace vt
