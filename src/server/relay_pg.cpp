// The relay bus over PostgreSQL: every server process of one database LISTENs on one channel and NOTIFYs
// the relay traffic of its connections, so that a viewer on one process reaches the PC on another.
// Messages larger than a notification's payload go through a short-lived table and travel by reference.
// Each process also announces the PCs connected to it (when they come and go, every 30 s, and when another
// process joins), so that every process knows whether an account's PC is connected anywhere; a process
// that ended without saying so drops out after 90 s.
#include <libpq-fe.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "server/crypto.h"
#include "server/relay.h"

namespace vt::srv {

namespace {

constexpr const char* kChannel = "vantor_relay";
constexpr size_t kInline = 7000;  // PostgreSQL takes notification payloads below 8000 bytes
constexpr auto kAnnounceEvery = std::chrono::seconds(30);
constexpr auto kPresenceFor = std::chrono::seconds(90);

class PgRelayBus final : public RelayBus {
 public:
  PgRelayBus(std::string conninfo, std::shared_ptr<RelayHub> hub)
      : conninfo_(std::move(conninfo)), hub_(std::move(hub)), self_(randomHex(8)) {
    thread_ = std::thread([this] { listen(); });
  }
  ~PgRelayBus() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard l(sendMu_);
    if (send_) PQfinish(send_);
  }

  void publish(const std::string& account, direction d, const std::string& text) override {
    std::string body = text;
    std::lock_guard l(sendMu_);
    if (!ready()) return;
    if (body.size() > kInline) {
      const char* p[2] = {body.c_str(), nullptr};
      PGresult* r = PQexecParams(send_,
                                 "INSERT INTO relay_spill (data, created) VALUES ($1, "
                                 "CAST(EXTRACT(EPOCH FROM now()) * 1000 AS BIGINT)) RETURNING id",
                                 1, nullptr, p, nullptr, nullptr, 0);
      bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
      body = ok ? "@" + std::string(PQgetvalue(r, 0, 0)) : std::string();
      PQclear(r);
      if (!ok) return;
      if (++spilled_ % 200 == 0) {
        PQclear(PQexec(send_, "DELETE FROM relay_spill WHERE created < CAST(EXTRACT(EPOCH FROM now()) * 1000 AS BIGINT) - 60000"));
      }
    } else {
      body = "=" + body;
    }
    std::string payload = self_ + "\t" + std::to_string(static_cast<int>(d)) + "\t" + account + "\t" + body;
    const char* p[1] = {payload.c_str()};
    PQclear(PQexecParams(send_, "SELECT pg_notify('vantor_relay', $1)", 1, nullptr, p, nullptr, nullptr, 0));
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
  bool ready() {
    if (send_ && PQstatus(send_) == CONNECTION_OK) return true;
    if (send_) PQfinish(send_);
    send_ = PQconnectdb(conninfo_.c_str());
    if (PQstatus(send_) != CONNECTION_OK) {
      PQfinish(send_);
      send_ = nullptr;
      return false;
    }
    PQsetNoticeProcessor(send_, [](void*, const char*) {}, nullptr);
    PQclear(PQexec(send_, "CREATE TABLE IF NOT EXISTS relay_spill (id BIGSERIAL PRIMARY KEY, data TEXT NOT NULL, "
                          "created BIGINT NOT NULL)"));
    return true;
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
      if (text.empty()) return;
    } else if (!body.empty() && body[0] == '=') {
      text = body.substr(1);
    } else {
      return;
    }
    if (dir == hello) {
      relayAnnounce(*hub_, true);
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
  uint64_t spilled_ = 0;
  std::mutex countMu_;
  std::map<std::string, std::map<std::string, int64_t>> remote_;  // account → process → viewers there
  // account → process → when it last said that the account's PC is connected there
  std::map<std::string, std::map<std::string, std::chrono::steady_clock::time_point>> pcs_;
};

}  // namespace

std::unique_ptr<RelayBus> makePgRelayBus(const std::string& conninfo, std::shared_ptr<RelayHub> hub) {
  return std::make_unique<PgRelayBus>(conninfo, std::move(hub));
}

}  // namespace vt::srv
