// The live relay hub: per account, one PC connection (/live?role=pc, the session token as bearer) and any
// number of viewers (/live?role=view, the token offered as a WebSocket subprotocol beside "vantor"). The
// server passes sealed messages ("e:" and Base64) from the PC to the viewers and back without reading
// them, tells the PC how many viewers watch and the viewers whether the PC is sending, and drops a
// connection that sends anything else, too much, or too often. A newer PC connection of an account
// replaces the older one, which is told why in its close frame. An account has at most its viewer limit of
// viewers (over every process); one more is closed with the reason.
//
// A message from the PC is held once, whatever the number of viewers it goes to. A viewer that does not
// keep up loses the oldest of the PC's messages still waiting for it rather than holding them (the newest
// frame wins, as in the program's own live stream); since the server cannot tell what a sealed message
// holds, the viewer is then told that the PC is sending, which makes it ask the PC for its state afresh.
#include "server/relay.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "server/crypto.h"

namespace vt::srv {

namespace {

constexpr uint64_t kPCMessageMax = 4 * 1024 * 1024;  // the PC's session text and schema fit well below this
constexpr uint64_t kViewerMessageMax = 64 * 1024;    // a viewer sends only small want and DRINKS messages
// A viewer may send this many messages at once, and then one every 200 ms on average; more is a flood.
constexpr double kViewerBurst = 20;
constexpr double kViewerRate = 5;
// The PC's messages kept waiting for a viewer that does not keep up: more than a PC sends at once when a
// viewer joins (status, schema, session text and values), so that a slow viewer still gets all of that.
constexpr uint64_t kViewerBacklog = 1024 * 1024;

bool sealedText(const std::string& m) {
  if (m.size() < 3 || m[0] != 'e' || m[1] != ':') return false;
  size_t n = m.size() - 2;
  if (n % 4 != 0) return false;
  for (size_t i = 2; i < m.size(); ++i) {
    char c = m[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
              (c == '=' && i >= m.size() - 2);
    if (!ok) return false;
  }
  return true;
}

// RFC 6455 subprotocol values are HTTP tokens.
bool tokenChars(const std::string& t) {
  if (t.empty()) return false;
  for (unsigned char c : t) {
    if (c <= 32 || c >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

class Session;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Room {
  Session* pc = nullptr;
  std::set<Session*> viewers;
};

}  // namespace

struct RelayHub {
  Server& server;
  std::mutex mu;
  std::unordered_map<std::string, Room> rooms;
  explicit RelayHub(Server& s) : server(s) {}
  void sendToLocalPC(const std::string& account, const std::string& text);
  void sendToLocalViewers(const std::string& account, const std::string& text);
  // The PC's messages: one buffer for every viewer, dropped for a viewer that does not keep up.
  void sendToLocalViewers(const std::string& account, const WsText& text);
  // Tells the account's PC the viewer count; with `announce`, the other processes learn this one's count.
  void viewersChanged(const std::string& account, bool announce = true);
  void pcChanged(const std::string& account, bool on, int64_t since);
  // A PC of the account is connected here or to another process.
  bool anyPC(const std::string& account);
  RelayBus* bus = nullptr;
};

namespace {

class Session : public WsSession {
 public:
  Session(std::shared_ptr<RelayHub> hub, std::string account, bool pc)
      : hub_(std::move(hub)), account_(std::move(account)), pc_(pc) {}

  void onOpen(const std::shared_ptr<WsPeer>& peer) override {
    peer_ = peer;
    since_ = nowMs();
    Session* old = nullptr;
    bool pcHere = false, refused = false;
    const int64_t limit = hub_->server.opt.viewersPerAccount;
    // The account's viewers on the other processes (as they last announced them).
    const int64_t remote = !pc_ && limit > 0 && hub_->bus ? hub_->bus->viewers(account_, 0) : 0;
    {
      std::lock_guard l(hub_->mu);
      Room& r = hub_->rooms[account_];
      if (pc_) {
        old = r.pc;
        r.pc = this;
        // Two connections in the same millisecond still order: the newer counts as later.
        if (old && old->since_ >= since_) since_ = old->since_ + 1;
      } else if (limit > 0 && static_cast<int64_t>(r.viewers.size()) + remote >= limit) {
        refused = true;
        if (!r.pc && r.viewers.empty()) hub_->rooms.erase(account_);
      } else {
        r.viewers.insert(this);
        pcHere = r.pc != nullptr;
      }
    }
    if (refused) {
      // Not counted, not told anything: closed with the reason.
      peer_->close(kRelayTooManyViewersCode,
                   "this account has " + std::to_string(limit) + " viewers watching already");
      peer_.reset();
      return;
    }
    joined_ = true;
    if (!pc_) {
      pcHere = pcHere || (hub_->bus && hub_->bus->remotePC(account_));
      send(json{{"ctl", "pc"}, {"on", pcHere}}.dump());
    }
    // A newer connection of the account's PC replaces the older one, which learns why.
    if (old) old->close(kRelayReplacedCode, kRelayReplacedReason);
    if (pc_) {
      hub_->pcChanged(account_, true, since_);
    } else {
      hub_->viewersChanged(account_);
    }
    if (pc_) hub_->viewersChanged(account_);
  }

  void onMessage(std::string& text) override {
    if (!pc_) askedAfresh_ = false;  // it reads again
    if (text == "ping") {
      // A viewer's ping counts against its rate as any other message.
      if (!pc_ && !spend()) return close();
      if (!pc_) send("pong");
      return;
    }
    if (!sealedText(text)) {
      // Plain or damaged text: the relay carries only sealed messages.
      close();
      return;
    }
    if (!pc_) {
      if (!spend()) return close();
      hub_->sendToLocalPC(account_, text);
      if (hub_->bus) hub_->bus->publish(account_, RelayBus::toPC, text);
      return;
    }
    // One buffer for every viewer here; the other processes get the text.
    WsText shared = std::make_shared<const std::string>(std::move(text));
    hub_->sendToLocalViewers(account_, shared);
    if (hub_->bus) hub_->bus->publish(account_, RelayBus::toViewers, *shared);
  }

  // Some of the PC's messages were dropped for this viewer: once (until it sends again), it is told that
  // the PC is sending, so that it asks for everything afresh after the newest messages it has.
  void onDropped() override {
    if (pc_ || askedAfresh_ || !hub_->anyPC(account_)) return;
    askAfresh();
  }
  // The same for messages the bus lost on their way here (the caller knows that a PC is there).
  void askAfresh() {
    if (pc_ || askedAfresh_.exchange(true)) return;
    send(json{{"ctl", "pc"}, {"on", true}}.dump());
  }

  void onClose() override {
    if (!joined_) return;
    bool wasPC = false;
    {
      std::lock_guard l(hub_->mu);
      auto it = hub_->rooms.find(account_);
      if (it != hub_->rooms.end()) {
        if (pc_ && it->second.pc == this) {
          it->second.pc = nullptr;
          wasPC = true;
        }
        if (!pc_) it->second.viewers.erase(this);
        if (!it->second.pc && it->second.viewers.empty()) hub_->rooms.erase(it);
      }
      peer_.reset();
    }
    if (wasPC) hub_->pcChanged(account_, false, 0);
    if (!pc_) hub_->viewersChanged(account_);
  }

  // Called with the hub's lock held or not; the peer queues the text.
  void send(const std::string& text) {
    if (auto p = peer_) p->send(text);
  }
  void send(const WsText& text, bool replaceable) {
    if (auto p = peer_) p->send(text, replaceable);
  }
  void close() {
    if (auto p = peer_) p->close();
  }
  void close(uint16_t code, const std::string& reason) {
    if (auto p = peer_) p->close(code, reason);
  }
  int64_t since() const { return since_; }

 private:
  // Takes one message from a viewer's allowance; false when it sends more often than allowed.
  bool spend() {
    auto now = std::chrono::steady_clock::now();
    tokens_ = std::min(kViewerBurst, tokens_ + std::chrono::duration<double>(now - last_).count() * kViewerRate);
    last_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

  std::shared_ptr<RelayHub> hub_;
  std::string account_;
  bool pc_;
  std::shared_ptr<WsPeer> peer_;
  int64_t since_ = 0;  // when the connection opened (Unix ms); for a PC, orders it against the others
  bool joined_ = false;       // counted in its room (not refused for the viewer limit)
  std::atomic<bool> askedAfresh_{false};  // told to ask the PC afresh after dropped messages, and silent since
  double tokens_ = kViewerBurst;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace

void RelayHub::sendToLocalPC(const std::string& account, const std::string& text) {
  std::lock_guard l(mu);
  auto it = rooms.find(account);
  if (it != rooms.end() && it->second.pc) static_cast<Session*>(it->second.pc)->send(text);
}

void RelayHub::sendToLocalViewers(const std::string& account, const std::string& text) {
  std::lock_guard l(mu);
  auto it = rooms.find(account);
  if (it == rooms.end()) return;
  for (Session* v : it->second.viewers) v->send(text);
}

void RelayHub::sendToLocalViewers(const std::string& account, const WsText& text) {
  std::lock_guard l(mu);
  auto it = rooms.find(account);
  if (it == rooms.end()) return;
  for (Session* v : it->second.viewers) v->send(text, true);
}

void RelayHub::viewersChanged(const std::string& account, bool announce) {
  int64_t local = 0;
  {
    std::lock_guard l(mu);
    auto it = rooms.find(account);
    if (it != rooms.end()) local = static_cast<int64_t>(it->second.viewers.size());
  }
  if (bus && announce) bus->publish(account, RelayBus::viewerCount, std::to_string(local));
  int64_t n = bus ? bus->viewers(account, local) : local;
  sendToLocalPC(account, json{{"ctl", "viewers"}, {"n", n}}.dump());
}

void RelayHub::pcChanged(const std::string& account, bool on, int64_t since) {
  if (bus) bus->pcState(account, on, since);
  // A PC that went here may still be sending through another process.
  if (!on && anyPC(account)) return;
  sendToLocalViewers(account, json{{"ctl", "pc"}, {"on", on}}.dump());
}

bool RelayHub::anyPC(const std::string& account) {
  {
    std::lock_guard l(mu);
    auto it = rooms.find(account);
    if (it != rooms.end() && it->second.pc) return true;
  }
  return bus && bus->remotePC(account);
}

bool relayHasLocalPC(RelayHub& hub, const std::string& account) {
  std::lock_guard l(hub.mu);
  auto it = hub.rooms.find(account);
  return it != hub.rooms.end() && it->second.pc;
}

void relayDeliver(RelayHub& hub, const std::string& account, RelayBus::direction dir, const std::string& text) {
  if (dir == RelayBus::toPC) {
    hub.sendToLocalPC(account, text);
  } else if (dir == RelayBus::toViewers) {
    hub.sendToLocalViewers(account, std::make_shared<const std::string>(text));
  } else if (dir == RelayBus::viewerCount) {
    hub.viewersChanged(account, false);
  }
}

void relayRemotePC(RelayHub& hub, const std::string& account, bool on, int64_t since, bool remoteWinsTie,
                   bool changed) {
  if (!on) {
    // The PC went on another process: the viewers here learn it unless a PC is still there somewhere.
    if (changed && !hub.anyPC(account)) hub.sendToLocalViewers(account, json{{"ctl", "pc"}, {"on", false}}.dump());
    return;
  }
  Session* older = nullptr;
  bool local = false, anyViewers = false;
  {
    std::lock_guard l(hub.mu);
    auto it = hub.rooms.find(account);
    if (it != hub.rooms.end()) {
      anyViewers = !it->second.viewers.empty();
      if (Session* pc = it->second.pc) {
        local = true;
        if (pc->since() < since || (pc->since() == since && remoteWinsTie)) older = pc;
      }
    }
  }
  // One PC per account over all processes: the newer one, wherever it is, replaces the older.
  if (older) older->close(kRelayReplacedCode, kRelayReplacedReason);
  // The viewers here learn that a PC sends, or that another PC now does (which needs their wishes).
  if (older || (changed && !local)) hub.sendToLocalViewers(account, json{{"ctl", "pc"}, {"on", true}}.dump());
  // That process learns how many watch here.
  if (anyViewers) hub.viewersChanged(account, true);
}

void relayAnnounce(RelayHub& hub, bool viewers) {
  if (!hub.bus) return;
  std::vector<std::pair<std::string, int64_t>> pcs;
  std::vector<std::string> watched;
  {
    std::lock_guard l(hub.mu);
    for (auto& [account, room] : hub.rooms) {
      if (room.pc) pcs.emplace_back(account, room.pc->since());
      if (!room.viewers.empty()) watched.push_back(account);
    }
  }
  for (const auto& [account, since] : pcs) hub.bus->pcState(account, true, since);
  if (viewers) {
    for (const auto& account : watched) hub.viewersChanged(account, true);
  }
}

void relayDropped(RelayHub& hub, const std::string& account) {
  if (!hub.anyPC(account)) return;
  std::lock_guard l(hub.mu);
  auto it = hub.rooms.find(account);
  if (it == hub.rooms.end()) return;
  for (Session* v : it->second.viewers) v->askAfresh();
}

std::shared_ptr<RelayHub> makeRelayHub(Server& s) { return std::make_shared<RelayHub>(s); }
void setRelayBus(RelayHub& hub, RelayBus* bus) { hub.bus = bus; }

WsHandler relayHandler(Server& s, std::shared_ptr<RelayHub> hub) {
  return [&s, hub](const HttpRequest& req, HttpResponse& res) -> WsAccept {
    WsAccept out;
    const std::string role = req.query("role");
    if (role != "pc" && role != "view") {
      jsonError(res, 400, "role must be pc or view");
      return out;
    }
    std::string token;
    if (role == "pc") {
      token = bearer(req);
    } else {
      // "vantor, <token>": the product word, then the account token.
      std::string offered = req.header("Sec-WebSocket-Protocol");
      size_t comma = offered.find(',');
      std::string first = offered.substr(0, comma);
      std::string rest = comma == std::string::npos ? std::string() : offered.substr(comma + 1);
      auto trim = [](std::string t) {
        size_t b = t.find_first_not_of(' '), e = t.find_last_not_of(' ');
        return b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
      };
      if (trim(first) != "vantor") {
        jsonError(res, 400, "offer the subprotocol vantor");
        return out;
      }
      token = trim(rest);
      if (!tokenChars(token)) {
        jsonError(res, 401, "sign in again");
        return out;
      }
      out.protocol = "vantor";
    }
    caller who;
    try {
      HttpRequest authReq;
      authReq.headers.emplace_back("Authorization", "Bearer " + token);
      who = needSession(s, authReq);
    } catch (const apiError& e) {
      jsonError(res, e.status, e.message);
      out.protocol.clear();
      return out;
    }
    // A PC that was replaced asks again with replace=0: it connects only once no other PC of its
    // account is connected, rather than knocking that one off in turn.
    if (role == "pc" && req.query("replace") == "0" && hub->anyPC(who.account)) {
      jsonError(res, 409, kRelayOtherPC);
      return out;
    }
    out.maxMessage = role == "pc" ? kPCMessageMax : kViewerMessageMax;
    if (role == "view") out.backlog = kViewerBacklog;
    out.session = std::make_shared<Session>(hub, who.account, role == "pc");
    return out;
  };
}

}  // namespace vt::srv
