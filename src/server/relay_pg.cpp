// The relay bus over PostgreSQL: every server process of one database LISTENs on one channel and NOTIFYs
// the relay traffic of its connections, so that a viewer on one process reaches the PC on another.
// Messages larger than a notification's payload go through a short-lived table and travel by reference.
// Each process also announces the PCs connected to it (when they come and go, every 30 s, and when another
// process joins), so that every process knows whether an account's PC is connected anywhere; a process
// that ended without saying so drops out after 90 s.
//
// A message that does not get onto the bus (the connection is gone, the notification or the spill row is
// refused) is a message the other processes' viewers miss, as when the relay drops messages for a viewer
// that does not keep up: once the bus takes messages again, the other processes are told that the
// account's viewers missed some, and those viewers are asked to take the PC's state afresh. The same
// holds for a spilled message whose row was cleared before a process read it. A run of failures is logged
// once as it starts and once as it ends, and runs that follow within a minute of a line are only counted.
//
// The spill table holds the large messages of the last 60 s, and at most a budget of bytes over all
// processes (the oldest rows go first), so that a steady stream of large messages cannot fill the disk.
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "server/crypto.h"
#include "server/relay.h"

namespace vt::srv {

namespace {

constexpr const char* kChannel = "vantor_relay";
constexpr size_t kInline = 7000;  // PostgreSQL takes notification payloads below 8000 bytes
constexpr auto kAnnounceEvery = std::chrono::seconds(30);
constexpr int64_t kSpillAgeMs = 60000;  // a spilled message older than this has been read by every process
constexpr auto kPresenceFor = std::chrono::seconds(90);
constexpr auto kLogQuiet = std::chrono::seconds(60);

// Logs runs of failures, never a line per failure: a line as a run starts (unless one was written in the
// last minute) and, for a run so logged, one as it ends with how many failed since the last line.
class failureLog {
 public:
  failureLog(const char* failed, const char* recovered, const char* counted)
      : failed_(failed), recovered_(recovered), counted_(counted) {}
  void failed(const std::string& error) {
    ++count_;
    if (failing_) return;
    failing_ = true;
    const auto now = std::chrono::steady_clock::now();
    if (wrote_ && now - at_ < kLogQuiet) return;
    wrote_ = logged_ = true;
    at_ = now;
    std::string e = error;
    while (!e.empty() && (e.back() == '\n' || e.back() == ' ')) e.pop_back();
    slog(failed_, e.empty() ? json::object() : json{{"error", e}});
  }
  void succeeded() {
    if (!failing_) return;
    failing_ = false;
    if (!logged_) return;
    logged_ = false;
    slog(recovered_, {{counted_, count_}});
    count_ = 0;
  }

 private:
  const char *failed_, *recovered_, *counted_;
  bool failing_ = false, logged_ = false, wrote_ = false;
  uint64_t count_ = 0;
  std::chrono::steady_clock::time_point at_;
};

class PgRelayBus final : public RelayBus {
 public:
  PgRelayBus(std::string conninfo, std::shared_ptr<RelayHub> hub, int64_t spillBudget)
      : conninfo_(std::move(conninfo)),
        hub_(std::move(hub)),
        self_(randomHex(8)),
        spillBudget_(std::max<int64_t>(spillBudget, 1)) {
    thread_ = std::thread([this] { listen(); });
  }
  ~PgRelayBus() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard l(sendMu_);
    if (send_) PQfinish(send_);
  }

  void publish(const std::string& account, direction d, const std::string& text) override {
    std::lock_guard l(sendMu_);
    std::string err;
    if (!ready(err)) return lost(account, d, err);
    // The viewers elsewhere learn of what they missed before they get anything newer.
    tellDropsLocked();
    std::string body;
    if (text.size() > kInline) {
      const char* p[1] = {text.c_str()};
      PGresult* r = PQexecParams(send_,
                                 "INSERT INTO relay_spill (data, created) VALUES ($1, "
                                 "CAST(EXTRACT(EPOCH FROM now()) * 1000 AS BIGINT)) RETURNING id",
                                 1, nullptr, p, nullptr, nullptr, 0);
      const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
      if (ok) body = "@" + std::string(PQgetvalue(r, 0, 0));
      if (!ok) err = PQresultErrorMessage(r);
      PQclear(r);
      if (!ok) return lost(account, d, err);
      spillTrimLocked(static_cast<int64_t>(text.size()));
    } else {
      body = "=" + text;
    }
    if (!notifyLocked(account, d, body, err)) return lost(account, d, err);
    sendLog_.succeeded();
  }

  int64_t viewers(const std::string& account, int64_t local) override {
    std::lock_guard l(countMu_);
    int64_t n = local;
    auto it = remote_.find(account);
    if (it != remote_.end()) {
      for (auto& [proc, c] : it->second) n += c;
    }
    return n;
  }

  void pcState(const std::string& account, bool on, int64_t since) override {
    publish(account, pcOn, on ? "1 " + std::to_string(since) : std::string("0"));
  }

  bool remotePC(const std::string& account) override {
    std::lock_guard l(countMu_);
    return remotePCLocked(account, std::chrono::steady_clock::now());
  }

 private:
  // The sending connection, made (again) when needed; the caller holds sendMu_.
  bool ready(std::string& err) {
    if (send_ && PQstatus(send_) == CONNECTION_OK) return true;
    if (send_) PQfinish(send_);
    send_ = PQconnectdb(conninfo_.c_str());
    if (PQstatus(send_) != CONNECTION_OK) {
      err = PQerrorMessage(send_);
      PQfinish(send_);
      send_ = nullptr;
      return false;
    }
    PQsetNoticeProcessor(send_, [](void*, const char*) {}, nullptr);
    PQclear(PQexec(send_, "CREATE TABLE IF NOT EXISTS relay_spill (id BIGSERIAL PRIMARY KEY, data TEXT NOT NULL, "
                          "created BIGINT NOT NULL)"));
    return true;
  }

  // Sends one notification; the caller holds sendMu_.
  bool notifyLocked(const std::string& account, direction d, const std::string& body, std::string& err) {
    std::string payload = self_ + "\t" + std::to_string(static_cast<int>(d)) + "\t" + account + "\t" + body;
    const char* p[1] = {payload.c_str()};
    PGresult* r = PQexecParams(send_, "SELECT pg_notify('vantor_relay', $1)", 1, nullptr, p, nullptr, nullptr, 0);
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok) err = PQresultErrorMessage(r);
    PQclear(r);
    return ok;
  }

  // A message of the account did not get onto the bus; the caller holds sendMu_. The PC's messages are
  // owed to the viewers of the other processes as a drop; a viewer's message to a PC elsewhere leaves the
  // viewers here to ask again.
  void lost(const std::string& account, direction d, const std::string& err) {
    if (d == toViewers) {
      dropsOwed_.insert(account);
      dropsPending_ = true;
    } else if (d == toPC && !relayHasLocalPC(*hub_, account)) {
      relayDropped(*hub_, account);
    }
    sendLog_.failed(err);
  }

  // Tells the other processes of the accounts whose viewers missed messages; the caller holds sendMu_
  // and a working connection. What is not told yet is tried again with the next message, or soon.
  void tellDropsLocked() {
    if (dropsOwed_.empty()) return;
    std::string err;
    for (auto it = dropsOwed_.begin(); it != dropsOwed_.end();) {
      if (!notifyLocked(*it, dropped, "=", err)) return;
      it = dropsOwed_.erase(it);
    }
    dropsPending_ = false;
  }

  // From the listening thread: the drops still owed when no message followed them.
  void tellDrops() {
    std::lock_guard l(sendMu_);
    std::string err;
    if (ready(err)) tellDropsLocked();
  }

  // Clears the spill table of what is older than a minute and, oldest first, of what is over the budget
  // (over all processes), once this process has spilled a sixteenth of the budget since it last did, or
  // 200 messages; the caller holds sendMu_.
  void spillTrimLocked(int64_t bytes) {
    spilledBytes_ += bytes;
    if (++spilled_ % 200 != 0 && spilledBytes_ < spillBudget_ / 16) return;
    spilledBytes_ = 0;
    const std::string budget = std::to_string(spillBudget_), age = std::to_string(kSpillAgeMs);
    const char* p[2] = {age.c_str(), budget.c_str()};
    PQclear(PQexecParams(send_,
                         "DELETE FROM relay_spill WHERE created < CAST(EXTRACT(EPOCH FROM now()) * 1000 AS BIGINT) - "
                         "CAST($1 AS BIGINT) OR id <= (SELECT id FROM (SELECT id, SUM(octet_length(data)) OVER "
                         "(ORDER BY id DESC) AS kept FROM relay_spill) t WHERE kept > CAST($2 AS BIGINT) "
                         "ORDER BY id DESC LIMIT 1)",
                         2, nullptr, p, nullptr, nullptr, 0));
  }

  bool remotePCLocked(const std::string& account, std::chrono::steady_clock::time_point now) const {
    auto it = pcs_.find(account);
    if (it == pcs_.end()) return false;
    for (const auto& [proc, seen] : it->second) {
      if (now - seen < kPresenceFor) return true;
    }
    return false;
  }

  void listen() {
    PGconn* c = nullptr;
    auto nextAnnounce = std::chrono::steady_clock::now() + kAnnounceEvery;
    while (!stop_) {
      if (c && std::chrono::steady_clock::now() >= nextAnnounce) {
        nextAnnounce = std::chrono::steady_clock::now() + kAnnounceEvery;
        relayAnnounce(*hub_, false);
      }
      if (!c || PQstatus(c) != CONNECTION_OK) {
        if (c) PQfinish(c);
        c = PQconnectdb(conninfo_.c_str());
        if (PQstatus(c) != CONNECTION_OK) {
          slog("relay bus: could not connect", {{"error", PQerrorMessage(c)}});
          PQfinish(c);
          c = nullptr;
          for (int i = 0; i < 20 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        PQclear(PQexec(c, (std::string("LISTEN ") + kChannel).c_str()));
        // Whatever was announced while this process was not listening is asked for again.
        publish("", hello, "");
      }
      if (dropsPending_) tellDrops();
      pollfd p{PQsocket(c), POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      if (!PQconsumeInput(c)) continue;  // the connection is checked again above
      while (PGnotify* n = PQnotifies(c)) {
        std::string extra = n->extra;
        PQfreemem(n);
        handle(extra, c);
      }
    }
    if (c) PQfinish(c);
  }

  void handle(const std::string& m, PGconn* c) {
    size_t a = m.find('\t'), b = m.find('\t', a + 1), e = m.find('\t', b + 1);
    if (a == std::string::npos || b == std::string::npos || e == std::string::npos) return;
    std::string proc = m.substr(0, a);
    if (proc == self_) return;
    int dir = std::atoi(m.substr(a + 1, b - a - 1).c_str());
    std::string account = m.substr(b + 1, e - b - 1);
    std::string body = m.substr(e + 1);
    std::string text;
    if (!body.empty() && body[0] == '@') {
      const char* p[1] = {body.c_str() + 1};
      PGresult* r = PQexecParams(c, "SELECT data FROM relay_spill WHERE id = CAST($1 AS BIGINT)", 1, nullptr, p, nullptr,
                                 nullptr, 0);
      if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) text = PQgetvalue(r, 0, 0);
      PQclear(r);
      if (text.empty()) {
        // Cleared before this process read it (the table keeps a budget of bytes): the viewers here
        // missed a message of the PC.
        spillLog_.failed("");
        if (dir == toViewers) relayDropped(*hub_, account);
        return;
      }
      spillLog_.succeeded();
    } else if (!body.empty() && body[0] == '=') {
      text = body.substr(1);
    } else {
      return;
    }
    if (dir == hello) {
      relayAnnounce(*hub_, true);
      return;
    }
    if (dir == dropped) {
      relayDropped(*hub_, account);
      return;
    }
    if (dir == pcOn) {
      const bool on = !text.empty() && text[0] == '1';
      const int64_t since = on ? std::atoll(text.c_str() + 1) : 0;
      bool changed;
      {
        std::lock_guard l(countMu_);
        auto now = std::chrono::steady_clock::now();
        const bool before = remotePCLocked(account, now);
        if (on) {
          pcs_[account][proc] = now;
        } else if (auto it = pcs_.find(account); it != pcs_.end()) {
          it->second.erase(proc);
          if (it->second.empty()) pcs_.erase(it);
        }
        changed = before != remotePCLocked(account, now);
      }
      relayRemotePC(*hub_, account, on, since, proc > self_, changed);
      return;
    }
    if (dir == viewerCount) {
      std::lock_guard l(countMu_);
      int64_t n = std::atoll(text.c_str());
      if (n > 0) {
        remote_[account][proc] = n;
      } else if (auto it = remote_.find(account); it != remote_.end()) {
        it->second.erase(proc);
        if (it->second.empty()) remote_.erase(it);
      }
    }
    relayDeliver(*hub_, account, static_cast<direction>(dir), text);
  }

  std::string conninfo_;
  std::shared_ptr<RelayHub> hub_;
  std::string self_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex sendMu_;
  PGconn* send_ = nullptr;
  const int64_t spillBudget_;  // bytes of spilled messages the table keeps at most
  uint64_t spilled_ = 0;
  int64_t spilledBytes_ = 0;  // spilled since the table was last cleared
  failureLog sendLog_{"relay bus: messages not sent to the other processes", "relay bus: sending again", "lost"};
  std::set<std::string> dropsOwed_;  // accounts whose viewers elsewhere missed messages, not told yet
  std::atomic<bool> dropsPending_{false};
  // The listening thread's spilled messages that were gone.
  failureLog spillLog_{"relay bus: spilled messages cleared before they were read", "relay bus: spilled messages read again",
                       "gone"};
  std::mutex countMu_;
  std::map<std::string, std::map<std::string, int64_t>> remote_;  // account → process → viewers there
  // account → process → when it last said that the account's PC is connected there
  std::map<std::string, std::map<std::string, std::chrono::steady_clock::time_point>> pcs_;
};

}  // namespace

std::unique_ptr<RelayBus> makePgRelayBus(const std::string& conninfo, std::shared_ptr<RelayHub> hub,
                                         int64_t spillBudget) {
  return std::make_unique<PgRelayBus>(conninfo, std::move(hub), spillBudget);
}

}  // namespace vt::srv
