#include "online/relay.h"

#include <curl/curl.h>
#include <openssl/sha.h>
#include <poll.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/http.h"
#include "core/http_client.h"
#include "core/log.h"
#include "core/telemetry.h"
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

// ---- the WebSocket client ----

struct wsConn::impl {
  CURL* h = nullptr;
  curl_socket_t sock = CURL_SOCKET_BAD;
  std::mutex mu;  // every call on the handle (libcurl handles are not for two threads at once)
  std::string rbuf;
  size_t rpos = 0;
  std::atomic<bool> closed{false};
  std::atomic<int> closeCode{0};  // of the server's close frame
  std::mutex closeMu;
  std::string closeReason;

  ~impl() {
    if (h) curl_easy_cleanup(h);
  }

  // Waits for the socket (POLLIN or POLLOUT) for at most `ms`.
  bool waitFor(short ev, int ms) {
    pollfd p{sock, ev, 0};
    return ::poll(&p, 1, ms) > 0;
  }

  std::string sendAll(std::string_view data) {
    std::lock_guard l(mu);
    size_t done = 0;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (done < data.size()) {
      size_t n = 0;
      CURLcode rc = curl_easy_send(h, data.data() + done, data.size() - done, &n);
      if (rc == CURLE_AGAIN) {
        if (std::chrono::steady_clock::now() > deadline) return "write timed out";
        waitFor(POLLOUT, 1000);
        continue;
      }
      if (rc != CURLE_OK) return curl_easy_strerror(rc);
      done += n;
    }
    return {};
  }

  // Makes `need` unread bytes available; false at the end of the stream or on an error.
  bool fill(size_t need, std::string* err, int timeoutMs = -1) {
    if (rpos > 0 && rpos >= rbuf.size() / 2) {
      rbuf.erase(0, rpos);
      rpos = 0;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    char tmp[16384];
    while (rbuf.size() - rpos < need) {
      if (closed.load()) {
        if (err) *err = "closed";
        return false;
      }
      size_t n = 0;
      CURLcode rc;
      {
        std::lock_guard l(mu);
        rc = curl_easy_recv(h, tmp, sizeof tmp, &n);
      }
      if (rc == CURLE_AGAIN) {
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() > deadline) {
          if (err) *err = "no answer in time";
          return false;
        }
        waitFor(POLLIN, 200);
        continue;
      }
      if (rc != CURLE_OK) {
        if (err) *err = curl_easy_strerror(rc);
        return false;
      }
      if (n == 0) {
        if (err) *err = "the server closed the connection";
        return false;
      }
      rbuf.append(tmp, n);
    }
    return true;
  }
};

wsConn::~wsConn() = default;

std::string wsFrameHeader(int opcode, uint64_t n) {
  std::string h;
  h += static_cast<char>(0x80 | (opcode & 0x0f));
  if (n < 126) {
    h += static_cast<char>(0x80 | n);
  } else if (n <= 65535) {
    h += static_cast<char>(0x80 | 126);
    h += static_cast<char>((n >> 8) & 0xff);
    h += static_cast<char>(n & 0xff);
  } else {
    h += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) h += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  return h;
}

std::string wsConn::writeFrame(int opcode, std::string_view payload) {
  std::string frame = wsFrameHeader(opcode, payload.size());
  std::string mask = randomBytes(4);
  if (mask.size() != 4) return "no random bytes";
  frame += mask;
  size_t at = frame.size();
  frame.append(payload);
  for (size_t i = 0; i < payload.size(); ++i) frame[at + i] = static_cast<char>(frame[at + i] ^ mask[i % 4]);
  return p->sendAll(frame);
}

std::optional<std::string> wsConn::read(std::string* err) {
  std::string msg;
  for (;;) {
    if (!p->fill(2, err)) return std::nullopt;
    auto b0 = static_cast<unsigned char>(p->rbuf[p->rpos]), b1 = static_cast<unsigned char>(p->rbuf[p->rpos + 1]);
    p->rpos += 2;
    uint64_t n = b1 & 0x7f;
    if (n == 126 || n == 127) {
      size_t ext = n == 126 ? 2 : 8;
      if (!p->fill(ext, err)) return std::nullopt;
      n = 0;
      for (size_t i = 0; i < ext; ++i) n = (n << 8) | static_cast<unsigned char>(p->rbuf[p->rpos + i]);
      p->rpos += ext;
    }
    // The whole message, continuation frames included, is held to the cap.
    if (n > kLiveMessageMax || msg.size() + n > kLiveMessageMax) {
      if (err) *err = "message too big";
      return std::nullopt;
    }
    std::string mask;
    if (b1 & 0x80) {
      if (!p->fill(4, err)) return std::nullopt;
      mask = p->rbuf.substr(p->rpos, 4);
      p->rpos += 4;
    }
    if (!p->fill(static_cast<size_t>(n), err)) return std::nullopt;
    std::string payload = p->rbuf.substr(p->rpos, static_cast<size_t>(n));
    p->rpos += static_cast<size_t>(n);
    if (!mask.empty()) {
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    }
    int op = b0 & 0x0f;
    if (op == 8) {
      // The status code and reason, when the server gave them (RFC 6455 5.5.1).
      if (payload.size() >= 2) {
        std::lock_guard l(p->closeMu);
        p->closeReason = payload.substr(2, 123);
        p->closeCode = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
      }
      writeFrame(8, "");
      if (err) *err = "the server closed the connection";
      return std::nullopt;
    }
    if (op == 9) {
      writeFrame(10, payload);
      continue;
    }
    if (op == 10) continue;
    msg += payload;
    if (b0 & 0x80) return msg;
  }
}

int wsConn::closeCode() const { return p->closeCode.load(); }

std::string wsConn::closeReason() const {
  std::lock_guard l(p->closeMu);
  return p->closeReason;
}

void wsConn::close() {
  const char code[2] = {0x03, static_cast<char>(0xe8)};
  writeFrame(8, std::string_view(code, 2));
  p->closed = true;
}

std::unique_ptr<wsConn> wsDial(const std::string& url, const std::string& token, std::string* err,
                               const std::string& protocol, int* httpStatus) {
  auto fail = [&](std::string e) -> std::unique_ptr<wsConn> {
    if (err) *err = std::move(e);
    return nullptr;
  };
  if (!validWsToken(token)) return fail("the account token is not valid; sign in again");
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    curl_url_cleanup(u);
    return fail("bad relay address");
  }
  auto part = [&](CURLUPart what) {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(u, what, &v, what == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) == CURLUE_OK && v) out = v;
    curl_free(v);
    return out;
  };
  std::string scheme = part(CURLUPART_SCHEME), host = part(CURLUPART_HOST), port = part(CURLUPART_PORT),
              path = part(CURLUPART_PATH), query = part(CURLUPART_QUERY);
  curl_url_cleanup(u);
  if (scheme != "http" && scheme != "https") return fail("bad relay address");

  auto conn = std::make_unique<wsConn>();
  conn->p = std::make_unique<wsConn::impl>();
  auto& c = *conn->p;
  c.h = curl_easy_init();
  if (!c.h) return fail("no WebSocket");
  curl_easy_setopt(c.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.h, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kLiveDialMs));
  // Only HTTP/1.1 is offered in the TLS handshake, so that the connection can be upgraded.
  curl_easy_setopt(c.h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  CURLcode rc = curl_easy_perform(c.h);
  if (rc != CURLE_OK) return fail(std::string("could not reach the Vantor server: ") + curl_easy_strerror(rc));
  if (curl_easy_getinfo(c.h, CURLINFO_ACTIVESOCKET, &c.sock) != CURLE_OK || c.sock == CURL_SOCKET_BAD) {
    return fail("no WebSocket");
  }
  std::string key = base64Encode(randomBytes(16));
  bool defPort = (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
  std::string req = "GET " + (path.empty() ? std::string("/") : path) + (query.empty() ? "" : "?" + query) +
                    " HTTP/1.1\r\nHost: " + host + (defPort ? "" : ":" + port) + "\r\nUser-Agent: " + userAgent() +
                    "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                    key + (protocol.empty() ? "\r\nAuthorization: Bearer " + token : "\r\nSec-WebSocket-Protocol: " + protocol + ", " + token) +
                    "\r\n\r\n";
  if (!c.sendAll(req).empty()) return fail("no WebSocket");
  // The answer's header, within the dial time.
  size_t end;
  std::string e;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLiveDialMs);
  while ((end = c.rbuf.find("\r\n\r\n")) == std::string::npos) {
    if (c.rbuf.size() > 16384) return fail("bad WebSocket answer");
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0 || !c.fill(c.rbuf.size() + 1, &e, left)) return fail(e.empty() ? "no answer in time" : e);
  }
  std::string head = c.rbuf.substr(0, end);
  c.rbuf.erase(0, end + 4);
  std::string statusLine = head.substr(0, head.find("\r\n"));
  int status = 0;
  if (size_t sp = statusLine.find(' '); sp != std::string::npos) status = std::atoi(statusLine.c_str() + sp + 1);
  auto header = [&](std::string_view name) {
    size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
      at += 2;
      size_t colon = head.find(':', at);
      size_t eol = head.find("\r\n", at);
      if (colon == std::string::npos || (eol != std::string::npos && colon > eol)) continue;
      if (equalsFold(std::string_view(head).substr(at, colon - at), name)) {
        std::string v = head.substr(colon + 1, (eol == std::string::npos ? head.size() : eol) - colon - 1);
        size_t b = v.find_first_not_of(' '), z = v.find_last_not_of(' ');
        return b == std::string::npos ? std::string() : v.substr(b, z - b + 1);
      }
    }
    return std::string();
  };
  if (status != 101) {
    if (httpStatus) *httpStatus = status;
    c.fill(std::min<size_t>(4096, static_cast<size_t>(std::max(0, std::atoi(header("Content-Length").c_str())))), nullptr, 2000);
    json j = json::parse(c.rbuf.substr(0, 4096), nullptr, false);
    if (j.is_object() && j.contains("error") && j["error"].is_string()) return fail(j["error"].get<std::string>());
    return fail(statusLine);
  }
  std::string magic = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(magic.data()), magic.size(), digest);
  std::string want = base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  if (header("Sec-WebSocket-Accept") != want) return fail("bad WebSocket answer");
  return conn;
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
