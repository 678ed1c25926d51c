// The relay hub of real servers over loopback, as a PC and viewers speak to it: on SQLite one process, on
// PostgreSQL two processes sharing the database with the PC on one and the viewer on the other. Sealed
// messages pass both ways per account and only within it, the PC learns the viewer count, and the viewer
// learns whether the PC is there, whichever process the PC is on. A newer PC of the account replaces the
// older one, which is told why; a PC that asks to connect only while no other is there is refused.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "server/server_e2e.h"

namespace vt::srv::e2e {
namespace {

using namespace std::chrono_literals;

// A relay client on its own thread, keeping what it receives: a plain socket speaking RFC 6455 (the
// upgrade, masked frames out, frames in), so that its reader and writer may run at once.
class client {
 public:
  // Without `reading`, the client reads nothing after the upgrade until `startReading` (a viewer that does
  // not keep up), and its socket takes little in, so that the server soon holds what it sends.
  client(int port, const std::string& role, const std::string& token, bool reading = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (!reading) {
      int small = 16 * 1024;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    std::string req = "GET /live?role=" + role + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                      "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                      (role.rfind("pc", 0) == 0 ? "Authorization: Bearer " + token : "Sec-WebSocket-Protocol: vantor, " + token) + "\r\n\r\n";
    writeAll(req);
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head += c;
    if (head.rfind("HTTP/1.1 101", 0) != 0) {
      ::close(fd_);
      throw std::runtime_error("refused: " + head.substr(0, head.find('\r')));
    }
    if (reading) startReading();
  }
  void startReading() {
    reader_ = std::thread([this] {
      std::string msg;
      for (;;) {
        unsigned char h[2];
        if (!readAll(h, 2)) break;
        uint64_t n = h[1] & 0x7f;
        if (n >= 126) {
          unsigned char ext[8];
          size_t k = n == 126 ? 2 : 8;
          if (!readAll(ext, k)) break;
          n = 0;
          for (size_t i = 0; i < k; ++i) n = (n << 8) | ext[i];
        }
        std::string payload(n, '\0');
        if (n && !readAll(reinterpret_cast<unsigned char*>(payload.data()), n)) break;
        int op = h[0] & 0x0f;
        if (op == 8) {
          if (payload.size() >= 2) {
            std::lock_guard l(mu_);
            closeCode_ = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
            closeReason_ = payload.substr(2);
          }
          break;
        }
        if (op == 9 || op == 10) continue;
        msg += payload;
        if (h[0] & 0x80) {
          std::lock_guard l(mu_);
          got_.push_back(std::move(msg));
          msg.clear();
        }
      }
      ended_ = true;
    });
  }
  ~client() {
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }
  void send(const std::string& text) {
    std::string f;
    f += static_cast<char>(0x81);
    if (text.size() < 126) {
      f += static_cast<char>(0x80 | text.size());
    } else if (text.size() <= 65535) {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(text.size() >> 8);
      f += static_cast<char>(text.size() & 0xff);
    } else {
      f += static_cast<char>(0x80 | 127);
      for (int i = 7; i >= 0; --i) f += static_cast<char>((uint64_t(text.size()) >> (8 * i)) & 0xff);
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(mask, 4);
    for (size_t i = 0; i < text.size(); ++i) f += static_cast<char>(text[i] ^ mask[i % 4]);
    writeAll(f);
  }
  bool has(const std::string& text) {
    std::lock_guard l(mu_);
    return std::find(got_.begin(), got_.end(), text) != got_.end();
  }
  std::vector<std::string> got() {
    std::lock_guard l(mu_);
    return got_;
  }
  bool ended() const { return ended_; }
  // The status code and reason of the server's close frame (0 and "" when none came).
  int closeCode() {
    std::lock_guard l(mu_);
    return closeCode_;
  }
  std::string closeReason() {
    std::lock_guard l(mu_);
    return closeReason_;
  }
  std::string first() {
    std::lock_guard l(mu_);
    return got_.empty() ? std::string() : got_.front();
  }

 private:
  void writeAll(const std::string& s) {
    for (size_t done = 0; done < s.size();) {
      ssize_t n = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  bool readAll(unsigned char* p, size_t n) {
    for (size_t done = 0; done < n;) {
      ssize_t r = ::recv(fd_, p + done, n - done, 0);
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> got_;
  std::atomic<bool> ended_{false};
  int closeCode_ = 0;
  std::string closeReason_;
};

template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

using RelayHubE2E = onBackends;

TEST_P(RelayHubE2E, SealedMessagesReachTheSameAccountAcrossProcesses) {
  server one(db());
  // PostgreSQL: a second process on the same database takes the viewers.
  std::optional<server> two;
  if (db().kind() == "postgres") two.emplace(db());
  const server& viewSide = two ? *two : one;
  account a = registerAccount(one, "relay-a@example.com"), b = registerAccount(one, "relay-b@example.com");

  client pc(one.port, "pc", a.token);
  client viewer(viewSide.port, "view", a.token);
  client stranger(viewSide.port, "view", b.token);
  ASSERT_TRUE(waitFor([&] { return pc.has(R"({"ctl":"viewers","n":1})"); }, 5s)) << testing::PrintToString(pc.got());

  // Sealed text passes both ways, within the account only; the message is much larger than a notification.
  const std::string big = "e:" + std::string(19998, 'Q') + "==";
  pc.send("e:AAAA");
  pc.send(big);
  viewer.send("e:BBBB");
  ASSERT_TRUE(waitFor([&] { return viewer.has("e:AAAA") && viewer.has(big); }, 5s));
  ASSERT_TRUE(waitFor([&] { return pc.has("e:BBBB"); }, 5s));
  std::this_thread::sleep_for(300ms);
  for (const auto& m : stranger.got()) EXPECT_EQ(m.rfind("{", 0), 0u) << m.substr(0, 30);

  // A keep-alive is answered; an unsealed message ends the offender's connection only.
  viewer.send("ping");
  ASSERT_TRUE(waitFor([&] { return viewer.has("pong"); }, 5s));
  client rude(viewSide.port, "view", a.token);
  ASSERT_TRUE(waitFor([&] { return pc.has(R"({"ctl":"viewers","n":2})"); }, 5s));
  rude.send("{\"hello\": 1}");
  ASSERT_TRUE(waitFor([&] { return rude.ended(); }, 5s));
  pc.send("e:CCCC");
  ASSERT_TRUE(waitFor([&] { return viewer.has("e:CCCC"); }, 5s));
  EXPECT_FALSE(viewer.ended());
}

const std::string kPCOn = R"({"ctl":"pc","on":true})", kPCOff = R"({"ctl":"pc","on":false})";

TEST_P(RelayHubE2E, ANewerPCReplacesTheOlderWhichIsToldWhy) {
  server one(db());
  std::optional<server> two;
  if (db().kind() == "postgres") two.emplace(db());
  // PostgreSQL: the newer PC is on the other process, and still replaces the older one.
  const server& newer = two ? *two : one;
  account a = registerAccount(one, "relay-pcs@example.com");

  client viewer(one.port, "view", a.token);
  auto first = std::make_unique<client>(one.port, "pc", a.token);
  ASSERT_TRUE(waitFor([&] { return viewer.has(kPCOn); }, 5s));
  ASSERT_TRUE(waitFor([&] { return first->has(R"({"ctl":"viewers","n":1})"); }, 5s));
  client second(newer.port, "pc", a.token);
  ASSERT_TRUE(waitFor([&] { return first->ended(); }, 5s));
  EXPECT_EQ(first->closeCode(), 4001);
  EXPECT_EQ(first->closeReason(), "replaced by a newer connection");
  EXPECT_FALSE(second.ended());
  ASSERT_TRUE(waitFor([&] { return second.has(R"({"ctl":"viewers","n":1})"); }, 5s));
  viewer.send("e:BBBB");
  ASSERT_TRUE(waitFor([&] { return second.has("e:BBBB"); }, 5s)) << "the viewer reaches the newer PC";
  // Told at first that no PC is there, the viewer then learns that one sends, and that a new one does
  // (which needs to be told what the viewer wants); never that none is there.
  auto got = viewer.got();
  EXPECT_EQ(got.front(), kPCOff);
  EXPECT_EQ(std::count(got.begin(), got.end(), kPCOff), 1) << testing::PrintToString(got);
  EXPECT_EQ(std::count(got.begin(), got.end(), kPCOn), 2) << testing::PrintToString(got);

  // The replaced PC asking to connect only while no other PC is there is refused on either process.
  for (int port : {one.port, newer.port}) {
    try {
      client polite(port, "pc&replace=0", a.token);
      ADD_FAILURE() << "connected beside another PC";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "refused: HTTP/1.1 409 Conflict");
    }
  }
  EXPECT_FALSE(second.ended());
}

// The viewers of every process know whether the account's PC is connected to any of them: when they
// connect, when it comes and goes, and on a process started after it connected.
TEST_P(RelayHubE2E, ViewersOfEveryProcessKnowWhetherThePCIsConnected) {
  if (db().kind() != "postgres") GTEST_SKIP() << "one process on SQLite";
  server one(db()), two(db());
  account a = registerAccount(one, "relay-presence@example.com");

  client early(two.port, "view", a.token);
  ASSERT_TRUE(waitFor([&] { return early.has(kPCOff); }, 5s));
  auto pc = std::make_unique<client>(one.port, "pc", a.token);
  ASSERT_TRUE(waitFor([&] { return early.has(kPCOn); }, 5s)) << "the process of the viewer learns of the PC";
  client later(two.port, "view", a.token);
  ASSERT_TRUE(waitFor([&] { return !later.first().empty(); }, 5s));
  EXPECT_EQ(later.first(), kPCOn) << "a viewer connecting while the PC is on another process";

  // A process started after the PC connected learns of it too.
  server three(db());
  client probe(three.port, "view", a.token);
  ASSERT_TRUE(waitFor([&] { return probe.has(kPCOn); }, 5s)) << testing::PrintToString(probe.got());
  client third(three.port, "view", a.token);
  ASSERT_TRUE(waitFor([&] { return !third.first().empty(); }, 5s));
  EXPECT_EQ(third.first(), kPCOn);
  ASSERT_TRUE(waitFor([&] { return pc->has(R"({"ctl":"viewers","n":4})"); }, 5s)) << testing::PrintToString(pc->got());

  // The PC goes: every viewer learns it.
  pc.reset();
  for (client* v : {&early, &later, &probe, &third}) {
    EXPECT_TRUE(waitFor([&] { return v->has(kPCOff) && v->got().back() == kPCOff; }, 5s)) << testing::PrintToString(v->got());
  }
  client afterwards(three.port, "view", a.token);
  ASSERT_TRUE(waitFor([&] { return !afterwards.first().empty(); }, 5s));
  EXPECT_EQ(afterwards.first(), kPCOff);
}

TEST_P(RelayHubE2E, RefusesWrongTokensAndRoles) {
  server s(db());
  account a = registerAccount(s, "relay-c@example.com");
  EXPECT_THROW(client(s.port, "pc", "0000"), std::runtime_error);
  EXPECT_THROW(client(s.port, "view", "bad,token"), std::runtime_error);
  EXPECT_THROW(client(s.port, "other", a.token), std::runtime_error);
  // Plain HTTP to the relay address is told to upgrade.
  EXPECT_EQ(s.call("GET", "/live?role=pc", nullptr, a.token).status, 426);
}

// A viewer's "ping" counts against its message rate as any other message: a flood of them ends it.
TEST_P(RelayHubE2E, AViewerFloodingPingsIsDropped) {
  server s(db());
  account a = registerAccount(s, "relay-ping@example.com");
  client viewer(s.port, "view", a.token);
  ASSERT_TRUE(waitFor([&] { return !viewer.first().empty(); }, 5s));
  for (int i = 0; i < 200 && !viewer.ended(); ++i) viewer.send("ping");
  EXPECT_TRUE(waitFor([&] { return viewer.ended(); }, 5s));
  auto got = viewer.got();
  EXPECT_LT(std::count(got.begin(), got.end(), "pong"), 200);
}

// A field of /proc/<pid>/status in KiB ("VmRSS", or "VmHWM": the peak since the last resetPeak).
long statusKiB(int pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}
void resetPeak(int pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// A sealed-looking message of "e:" and `bytes` Base64 letters, all `c`, told apart by that letter.
std::string sealedOf(size_t bytes, char c) { return "e:" + std::string(bytes, c); }

// Viewers that read nothing cost the server one copy of each message, not one per viewer, and only the
// newest few of them: 30 such viewers and 20 messages of 1 MiB stay within 64 MiB above what the server
// held before, a slow viewer gets the newest message and is asked to take the PC's state afresh, and the
// memory goes back once the viewers are gone.
TEST_P(RelayHubE2E, ViewersThatDoNotReadHoldTheNewestMessagesOnce) {
  if (db().kind() != "sqlite") GTEST_SKIP() << "one process is enough to weigh";
  server s(db(), {"-viewers-per-account", "31"});
  account a = registerAccount(s, "relay-slow@example.com");
  client pc(s.port, "pc", a.token);
  client watcher(s.port, "view", a.token);  // reads all: tells when the server has handed everything on
  std::vector<std::unique_ptr<client>> stalled;
  for (int i = 0; i < 30; ++i) stalled.push_back(std::make_unique<client>(s.port, "view", a.token, false));
  ASSERT_TRUE(waitFor([&] { return pc.has(R"({"ctl":"viewers","n":31})"); }, 10s)) << testing::PrintToString(pc.got());
  const long base = statusKiB(s.proc.pid, "VmRSS");
  resetPeak(s.proc.pid);

  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (int i = 0; i < 20; ++i) pc.send(sealedOf(1 << 20, letters[i]));
  const std::string last = "e:TUFSSw==";
  pc.send(last);
  ASSERT_TRUE(waitFor([&] { return watcher.has(last); }, 60s));
  const long peak = statusKiB(s.proc.pid, "VmHWM");
  EXPECT_LT(peak - base, 64 * 1024) << "KiB above " << base << " KiB; now " << statusKiB(s.proc.pid, "VmRSS");
  EXPECT_EQ(watcher.got().back(), last);

  // A slow viewer, reading at last, finds the newest message last, and (once) the request to ask the PC
  // afresh; of the rest, in order, only what had left before and the newest few.
  client& slow = *stalled.front();
  slow.startReading();
  ASSERT_TRUE(waitFor([&] { return slow.has(last); }, 20s)) << slow.got().size();
  auto got = slow.got();
  EXPECT_EQ(got.back(), last);
  EXPECT_EQ(std::count(got.begin(), got.end(), kPCOn), 2) << "on connecting, and after the first drop";
  std::vector<std::string> sealed;
  for (const auto& m : got) {
    if (m.rfind("e:", 0) == 0) sealed.push_back(m);
  }
  EXPECT_LT(sealed.size(), 21u) << "the oldest were dropped";
  for (size_t i = 1; i + 1 < sealed.size(); ++i) EXPECT_LT(sealed[i - 1][2], sealed[i][2]) << "in order";
  EXPECT_FALSE(slow.ended());

  // Gone, they leave the memory to the system again.
  stalled.clear();
  ASSERT_TRUE(waitFor([&] { return pc.got().back() == R"({"ctl":"viewers","n":1})"; }, 10s));
  EXPECT_TRUE(waitFor([&] { return statusKiB(s.proc.pid, "VmRSS") < base + 16 * 1024; }, 10s))
      << statusKiB(s.proc.pid, "VmRSS") << " KiB, " << base << " KiB before";
}

// An account has at most its viewer limit of viewers (over every process); one more is closed with the
// reason, and a place that comes free can be taken.
TEST_P(RelayHubE2E, AnAccountHasAtMostItsViewerLimit) {
  server one(db(), {"-viewers-per-account", "4"});
  std::optional<server> two;
  if (db().kind() == "postgres") two.emplace(db(), std::vector<std::string>{"-viewers-per-account", "4"});
  const server& other = two ? *two : one;
  account a = registerAccount(one, "relay-many@example.com");
  client pc(one.port, "pc", a.token);
  std::vector<std::unique_ptr<client>> viewers;
  for (int i = 0; i < 4; ++i) viewers.push_back(std::make_unique<client>(i % 2 ? other.port : one.port, "view", a.token));
  ASSERT_TRUE(waitFor([&] { return pc.has(R"({"ctl":"viewers","n":4})"); }, 10s)) << testing::PrintToString(pc.got());

  client extra(one.port, "view", a.token);
  ASSERT_TRUE(waitFor([&] { return extra.ended(); }, 5s));
  EXPECT_EQ(extra.closeCode(), 4002);
  EXPECT_EQ(extra.closeReason(), "this account has 4 viewers watching already");
  for (auto& v : viewers) EXPECT_FALSE(v->ended());

  viewers.pop_back();
  ASSERT_TRUE(waitFor([&] { return pc.got().back() == R"({"ctl":"viewers","n":3})"; }, 10s));
  client again(one.port, "view", a.token);
  ASSERT_TRUE(waitFor([&] { return pc.got().back() == R"({"ctl":"viewers","n":4})"; }, 10s));
  EXPECT_FALSE(again.ended());
}

INSTANTIATE_TEST_SUITE_P(Db, RelayHubE2E, ::testing::Values("sqlite", "postgres"), backendName);

}  // namespace
}  // namespace vt::srv::e2e
