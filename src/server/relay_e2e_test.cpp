// The relay hub of real servers over loopback, as a PC and viewers speak to it: on SQLite one process, on
// PostgreSQL two processes sharing the database with the PC on one and the viewer on the other. Sealed
// messages pass both ways per account and only within it, the PC learns the viewer count, and the viewer
// learns whether the PC is there, whichever process the PC is on. A newer PC of the account replaces the
// older one, which is told why; a PC that asks to connect only while no other is there is refused.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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

using vt::test::eventually;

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
  ASSERT_TRUE(eventually([&] { return pc.has(R"({"ctl":"viewers","n":1})"); }, 5s)) << testing::PrintToString(pc.got());

  // Sealed text passes both ways, within the account only; the message is much larger than a notification.
  const std::string big = "e:" + std::string(19998, 'Q') + "==";
  pc.send("e:AAAA");
  pc.send(big);
  viewer.send("e:BBBB");
  ASSERT_TRUE(eventually([&] { return viewer.has("e:AAAA") && viewer.has(big); }, 5s));
  ASSERT_TRUE(eventually([&] { return pc.has("e:BBBB"); }, 5s));
  // The viewer's process handed those messages on before the stranger's keep-alive is answered there: on
  // its connection anything sent its way would come before the answer.
  stranger.send("ping");
  ASSERT_TRUE(eventually([&] { return stranger.has("pong"); }, 5s));
  for (const auto& m : stranger.got()) {
    if (m != "pong") {
      EXPECT_EQ(m.rfind("{", 0), 0u) << m.substr(0, 30);
    }
  }

  // A keep-alive is answered; an unsealed message ends the offender's connection only.
  viewer.send("ping");
  ASSERT_TRUE(eventually([&] { return viewer.has("pong"); }, 5s));
  client rude(viewSide.port, "view", a.token);
  ASSERT_TRUE(eventually([&] { return pc.has(R"({"ctl":"viewers","n":2})"); }, 5s));
  rude.send("{\"hello\": 1}");
  ASSERT_TRUE(eventually([&] { return rude.ended(); }, 5s));
  pc.send("e:CCCC");
  ASSERT_TRUE(eventually([&] { return viewer.has("e:CCCC"); }, 5s));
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
  ASSERT_TRUE(eventually([&] { return viewer.has(kPCOn); }, 5s));
  ASSERT_TRUE(eventually([&] { return first->has(R"({"ctl":"viewers","n":1})"); }, 5s));
  client second(newer.port, "pc", a.token);
  ASSERT_TRUE(eventually([&] { return first->ended(); }, 5s));
  EXPECT_EQ(first->closeCode(), 4001);
  EXPECT_EQ(first->closeReason(), "replaced by a newer connection");
  EXPECT_FALSE(second.ended());
  ASSERT_TRUE(eventually([&] { return second.has(R"({"ctl":"viewers","n":1})"); }, 5s));
  viewer.send("e:BBBB");
  ASSERT_TRUE(eventually([&] { return second.has("e:BBBB"); }, 5s)) << "the viewer reaches the newer PC";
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
// The tests of several server processes on one database: PostgreSQL only (SQLite is one process).
class PgRelayHubE2E : public RelayHubE2E {};

TEST_P(PgRelayHubE2E, ViewersOfEveryProcessKnowWhetherThePCIsConnected) {
  server one(db()), two(db());
  account a = registerAccount(one, "relay-presence@example.com");

  client early(two.port, "view", a.token);
  ASSERT_TRUE(eventually([&] { return early.has(kPCOff); }, 5s));
  auto pc = std::make_unique<client>(one.port, "pc", a.token);
  ASSERT_TRUE(eventually([&] { return early.has(kPCOn); }, 5s)) << "the process of the viewer learns of the PC";
  client later(two.port, "view", a.token);
  ASSERT_TRUE(eventually([&] { return !later.first().empty(); }, 5s));
  EXPECT_EQ(later.first(), kPCOn) << "a viewer connecting while the PC is on another process";

  // A process started after the PC connected learns of it too.
  server three(db());
  client probe(three.port, "view", a.token);
  ASSERT_TRUE(eventually([&] { return probe.has(kPCOn); }, 5s)) << testing::PrintToString(probe.got());
  client third(three.port, "view", a.token);
  ASSERT_TRUE(eventually([&] { return !third.first().empty(); }, 5s));
  EXPECT_EQ(third.first(), kPCOn);
  ASSERT_TRUE(eventually([&] { return pc->has(R"({"ctl":"viewers","n":4})"); }, 5s)) << testing::PrintToString(pc->got());

  // The PC goes: every viewer learns it.
  pc.reset();
  for (client* v : {&early, &later, &probe, &third}) {
    EXPECT_TRUE(eventually([&] { return v->has(kPCOff) && v->got().back() == kPCOff; }, 5s)) << testing::PrintToString(v->got());
  }
  client afterwards(three.port, "view", a.token);
  ASSERT_TRUE(eventually([&] { return !afterwards.first().empty(); }, 5s));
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
  ASSERT_TRUE(eventually([&] { return !viewer.first().empty(); }, 5s));
  for (int i = 0; i < 200 && !viewer.ended(); ++i) viewer.send("ping");
  EXPECT_TRUE(eventually([&] { return viewer.ended(); }, 5s));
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

// A test of one process's memory: SQLite, one process, is enough to weigh.
class OneRelayHubE2E : public RelayHubE2E {};

// Viewers that read nothing cost the server one copy of each message, not one per viewer, and only the
// newest few of them: 30 such viewers and 20 messages of 1 MiB stay within 64 MiB above what the server
// held before, a slow viewer gets the newest message and is asked to take the PC's state afresh, and the
// memory goes back once the viewers are gone.
TEST_P(OneRelayHubE2E, ViewersThatDoNotReadHoldTheNewestMessagesOnce) {
  server s(db(), {"-viewers-per-account", "31"});
  account a = registerAccount(s, "relay-slow@example.com");
  client pc(s.port, "pc", a.token);
  client watcher(s.port, "view", a.token);  // reads all: tells when the server has handed everything on
  std::vector<std::unique_ptr<client>> stalled;
  for (int i = 0; i < 30; ++i) stalled.push_back(std::make_unique<client>(s.port, "view", a.token, false));
  ASSERT_TRUE(eventually([&] { return pc.has(R"({"ctl":"viewers","n":31})"); }, 10s)) << testing::PrintToString(pc.got());
  const long base = statusKiB(s.proc.pid, "VmRSS");
  resetPeak(s.proc.pid);

  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (int i = 0; i < 20; ++i) pc.send(sealedOf(1 << 20, letters[i]));
  const std::string last = "e:TUFSSw==";
  pc.send(last);
  ASSERT_TRUE(eventually([&] { return watcher.has(last); }, 60s));
  const long peak = statusKiB(s.proc.pid, "VmHWM");
  EXPECT_LT(peak - base, 64 * 1024) << "KiB above " << base << " KiB; now " << statusKiB(s.proc.pid, "VmRSS");
  EXPECT_EQ(watcher.got().back(), last);

  // A slow viewer, reading at last, finds the newest message last, and (once) the request to ask the PC
  // afresh; of the rest, in order, only what had left before and the newest few.
  client& slow = *stalled.front();
  slow.startReading();
  ASSERT_TRUE(eventually([&] { return slow.has(last); }, 20s)) << slow.got().size();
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
  ASSERT_TRUE(eventually([&] { return pc.got().back() == R"({"ctl":"viewers","n":1})"; }, 10s));
  EXPECT_TRUE(eventually([&] { return statusKiB(s.proc.pid, "VmRSS") < base + 16 * 1024; }, 10s))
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
  ASSERT_TRUE(eventually([&] { return pc.has(R"({"ctl":"viewers","n":4})"); }, 10s)) << testing::PrintToString(pc.got());

  client extra(one.port, "view", a.token);
  ASSERT_TRUE(eventually([&] { return extra.ended(); }, 5s));
  EXPECT_EQ(extra.closeCode(), 4002);
  EXPECT_EQ(extra.closeReason(), "this account has 4 viewers watching already");
  for (auto& v : viewers) EXPECT_FALSE(v->ended());

  viewers.pop_back();
  ASSERT_TRUE(eventually([&] { return pc.got().back() == R"({"ctl":"viewers","n":3})"; }, 10s));
  client again(one.port, "view", a.token);
  ASSERT_TRUE(eventually([&] { return pc.got().back() == R"({"ctl":"viewers","n":4})"; }, 10s));
  EXPECT_FALSE(again.ended());
}

// Runs one statement on the test's PostgreSQL database: the first value of its answer, "" when it has none,
// or the error.
std::string pgRun(const database& d, const std::string& sql) {
  PGconn* c = PQconnectdb(d.where().c_str());
  PGresult* r = PQexec(c, sql.c_str());
  std::string out;
  const ExecStatusType st = PQresultStatus(r);
  if (st == PGRES_TUPLES_OK && PQntuples(r) > 0 && PQnfields(r) > 0) {
    out = PQgetvalue(r, 0, 0);
  } else if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
    out = std::string("error: ") + PQresultErrorMessage(r) + PQerrorMessage(c);
  }
  PQclear(r);
  PQfinish(c);
  return out;
}

size_t countOf(const std::vector<std::string>& got, const std::string& text) {
  return static_cast<size_t>(std::count(got.begin(), got.end(), text));
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// What a process has written to its standard output so far, read without waiting.
std::string outputSoFar(test::Child& p) {
  for (pollfd f{p.out, POLLIN, 0}; ::poll(&f, 1, 0) > 0;) {
    char buf[4096];
    ssize_t n = ::read(p.out, buf, sizeof buf);
    if (n <= 0) break;
    p.buffered.append(buf, static_cast<size_t>(n));
  }
  return p.buffered;
}

// A message of the PC that does not get onto the bus between the processes (its notification, or the row
// of a large one, refused by the database) is a drop for the viewers of the other processes: they are told
// once per run of losses that the PC is sending, so that they ask it afresh, before what follows; the
// viewers of the PC's own process got it. The server logs runs of losses, not each loss.
TEST_P(PgRelayHubE2E, MessagesTheBusLosesAreDropsForTheOtherProcesses) {
  // The test's database refuses what begins with "e:LOST": a pg_notify of its own, found before
  // PostgreSQL's by every new connection to this database, and (below) a trigger on the spill table.
  ASSERT_EQ(pgRun(db(), R"(CREATE FUNCTION public.pg_notify(channel text, payload text) RETURNS void
    LANGUAGE plpgsql AS $$ BEGIN
      IF strpos(payload, 'e:LOST') > 0 THEN RAISE EXCEPTION 'notification refused by the test'; END IF;
      PERFORM pg_catalog.pg_notify(channel, payload);
    END $$)"), "");
  ASSERT_EQ(pgRun(db(), "DO $$ BEGIN EXECUTE format('ALTER DATABASE %I SET search_path = public, pg_catalog', "
                        "current_database()); END $$"),
            "");
  server one(db()), two(db());
  ASSERT_TRUE(eventually([&] { return pgRun(db(), "SELECT to_regclass('relay_spill') IS NOT NULL") == "t"; }));
  ASSERT_EQ(pgRun(db(), R"(CREATE FUNCTION refuse_lost() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN
      IF left(NEW.data, 6) = 'e:LOST' THEN RAISE EXCEPTION 'spill refused by the test'; END IF;
      RETURN NEW;
    END $$)"), "");
  ASSERT_EQ(pgRun(db(), "CREATE TRIGGER refuse_lost BEFORE INSERT ON relay_spill FOR EACH ROW EXECUTE FUNCTION "
                        "refuse_lost()"),
            "");

  account a = registerAccount(one, "relay-lost@example.com");
  client pc(one.port, "pc", a.token);
  client here(one.port, "view", a.token), there(two.port, "view", a.token);
  ASSERT_TRUE(eventually([&] { return pc.has(R"({"ctl":"viewers","n":2})"); })) << testing::PrintToString(pc.got());
  ASSERT_TRUE(eventually([&] { return there.has(kPCOn); }));

  struct loss {
    const char* what;
    std::string message;
    int times;  // a run of this many
  };
  const loss losses[] = {
      {"notification refused", "e:LOSTNOTE", 5},
      {"spill row refused", "e:LOST" + std::string(8000, 'Q'), 7},
  };
  for (size_t i = 0; i < std::size(losses); ++i) {
    const loss& l = losses[i];
    SCOPED_TRACE(l.what);
    // The viewer there reads again (as it does once it has asked afresh), so a new drop is told again.
    there.send("ping");
    ASSERT_TRUE(eventually([&] { return countOf(there.got(), "pong") == i + 1; }));
    const size_t told = countOf(there.got(), kPCOn);
    for (int k = 0; k < l.times; ++k) pc.send(l.message);
    const std::string next = "e:NEX" + std::to_string(i);
    pc.send(next);
    ASSERT_TRUE(eventually([&] { return there.has(next); })) << there.got().size() << " messages there";
    auto got = there.got();
    EXPECT_EQ(countOf(got, kPCOn), told + 1) << "told once, before the next message";
    EXPECT_EQ(countOf(got, l.message), 0u);
    EXPECT_TRUE(eventually([&] { return countOf(here.got(), l.message) == static_cast<size_t>(l.times); }));
  }
  // The first run was logged as it started and as it ended (with how many were lost), not per message;
  // the second, within a minute of that, only counted. Once the PC's process has handed on one more
  // message, it has written whatever it had to say of the second run.
  pc.send("e:DONE");
  ASSERT_TRUE(eventually([&] { return there.has("e:DONE"); }));
  const std::string log = outputSoFar(one.proc);
  EXPECT_EQ(occurrences(log, "relay bus: messages not sent"), 1u) << log;
  EXPECT_EQ(occurrences(log, "relay bus: sending again"), 1u) << log;
  EXPECT_NE(log.find(R"("lost":5)"), std::string::npos) << log;
}

// The spill table keeps at most its budget of bytes (here 1 MiB), the oldest rows going first, however
// young they are. A process that finds a message's row gone tells its viewers to ask the PC afresh, and
// hands on the newer messages.
TEST_P(PgRelayHubE2E, TheSpillTableKeepsItsBudgetAndAGoneRowIsADrop) {
  server one(db(), {"-relay-spill-mib", "1"}), two(db());
  account a = registerAccount(one, "relay-spill@example.com");
  client pc(one.port, "pc", a.token);
  client here(one.port, "view", a.token), there(two.port, "view", a.token);
  ASSERT_TRUE(eventually([&] { return pc.has(R"({"ctl":"viewers","n":2})"); })) << testing::PrintToString(pc.got());
  ASSERT_TRUE(eventually([&] { return there.has(kPCOn); }));

  // The viewers' process reads nothing of the bus until the PC has sent everything: stopped meanwhile.
  ASSERT_EQ(::kill(two.proc.pid, SIGSTOP), 0);
  struct resume {
    int pid;
    ~resume() { ::kill(pid, SIGCONT); }
  } resumeTwo{two.proc.pid};
  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn";  // 40 messages of 64 KiB
  for (char c : letters) pc.send(sealedOf(64 * 1024, c));
  const std::string last = "e:TUFSSw==";
  pc.send(last);
  // The PC's process handles its messages in order: the last one here, the others are on the bus.
  ASSERT_TRUE(eventually([&] { return here.has(last); }, 60s));
  const long kept = std::stol(pgRun(db(), "SELECT COALESCE(SUM(octet_length(data)), 0) FROM relay_spill"));
  EXPECT_LT(kept, 1536 * 1024) << "bytes kept of the 2.5 MiB spilled";
  EXPECT_EQ(pgRun(db(), "SELECT left(data, 3) FROM relay_spill ORDER BY id DESC LIMIT 1"), "e:n") << "the newest kept";

  ASSERT_EQ(::kill(two.proc.pid, SIGCONT), 0);
  ASSERT_TRUE(eventually([&] { return there.has(last); }, 60s));
  auto got = there.got();
  EXPECT_EQ(countOf(got, kPCOn), 2u) << "on connecting, and once for the messages it missed";
  EXPECT_EQ(countOf(got, sealedOf(64 * 1024, 'A')), 0u) << "the oldest row was gone";
  EXPECT_EQ(countOf(got, sealedOf(64 * 1024, 'n')), 1u) << "the newest was handed on";
  EXPECT_FALSE(there.ended());
}

INSTANTIATE_TEST_SUITE_P(Db, RelayHubE2E, ::testing::Values("sqlite", "postgres"), backendName);
INSTANTIATE_TEST_SUITE_P(Db, PgRelayHubE2E, ::testing::Values("postgres"), backendName);
INSTANTIATE_TEST_SUITE_P(Db, OneRelayHubE2E, ::testing::Values("sqlite"), backendName);

}  // namespace
}  // namespace vt::srv::e2e
