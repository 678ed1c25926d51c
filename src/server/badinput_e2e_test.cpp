// Bad input to every endpoint of a real server: malformed JSON, wrong types, oversized bodies, missing,
// unknown and foreign tokens. Each gets a 4xx reply with {"error": …} and leaves the database as it was.
// The listener itself against hostile callers: framing that could hide a request in another, missing or
// doubled hosts, large bodies announced by strangers or held unfinished, and many connections from one
// address; the server's memory is read from /proc.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <thread>

#include "server/server_e2e.h"

namespace vt::srv::e2e {
namespace {

using vt::test::eventually;

using namespace std::chrono_literals;

using BadInputE2E = onBackends;

// Everything a refused request could have changed.
std::string snapshot(const database& d) {
  auto db = d.open();
  Lease c = db->acquire();
  std::string out;
  for (const char* t : {"accounts", "sessions", "sync_blobs", "laps", "lap_sessions", "lap_keys", "recovery_codes",
                        "pending_logins", "mail_tokens"}) {
    out += std::string(t) + "=" + c->query(std::string("SELECT COUNT(*) FROM ") + t).text(0, 0) + "\n";
  }
  Rows a = c->query("SELECT id, email, auth_hash, wrapped_key, display, name_kind, anon, admin, verified, totp_on, "
                    "totp_secret, totp_setup FROM accounts ORDER BY id");
  for (auto& row : a.rows) {
    for (auto& v : row) out += v.value_or("NULL") + "|";
    out += "\n";
  }
  Rows s = c->query("SELECT account, version, blob FROM sync_blobs ORDER BY account");
  for (auto& row : s.rows) out += row[0].value_or("") + row[1].value_or("") + row[2].value_or("") + "\n";
  Rows l = c->query("SELECT id, valid, inc FROM laps ORDER BY id");
  for (auto& row : l.rows) out += row[0].value_or("") + row[1].value_or("") + row[2].value_or("") + "\n";
  Rows k = c->query("SELECT id FROM sessions ORDER BY id");
  for (auto& row : k.rows) out += row[0].value_or("") + "\n";
  return out;
}

// A value of another JSON type than `v`.
json wrongType(const json& v) {
  if (v.is_string()) return 7;
  if (v.is_boolean()) return "yes";
  if (v.is_number()) return "1";
  return "x";
}

struct endpoint {
  std::string method, path;
  bool token;
  json good;  // a well-formed body (sent only with a missing or wrong token)
  uint64_t limit = 64 * 1024;
};

TEST_P(BadInputE2E, EveryEndpointRefusesBadInputAndChangesNothing) {
  server s(db());
  account a = registerAccount(s, "bad@example.com");
  account other = registerAccount(s, "bad-other@example.com");
  ASSERT_EQ(s.call("PUT", "/account/sync", {{"blob", base64("kept")}, {"base", 0}}, a.token).status, 200);
  json sess{{"id", "ir-1-0"}, {"started", 1}, {"track", "Spa"}, {"car", "MX-5"}};
  json lap{{"id", "ir-1-0-1"}, {"n", 1}, {"time", 100.5}, {"valid", true}};
  ASSERT_EQ(s.call("POST", "/api/upload", {{"session", sess}, {"laps", json::array({lap})}}, a.token).status, 200);
  std::string otherSession = s.call("GET", "/account/sessions", nullptr, other.token).body["sessions"][0]["id"];
  std::string before = snapshot(db());

  const std::string auth = credential("whatever"), w = wrappedKey();
  std::vector<endpoint> eps{
      {"POST", "/account/register", false,
       {{"email", "new@example.com"}, {"auth", auth}, {"wrappedKey", w}, {"display", "N"}, {"nameKind", "nick"},
        {"device", "pc"}, {"lang", "en"}}},
      {"POST", "/account/login", false, {{"email", a.email}, {"auth", a.auth}, {"device", "pc"}}},
      {"POST", "/account/login/2fa", false, {{"pending", std::string(64, 'a')}, {"code", "123456"}}},
      {"POST", "/account/logout", true, json::object()},
      {"POST", "/account/delete", true, {{"auth", a.auth}}},
      {"POST", "/account/password", true, {{"auth", a.auth}, {"newAuth", auth}, {"wrappedKey", w}}},
      {"POST", "/account/me", true, {{"display", "New name"}, {"nameKind", "nick"}, {"anon", true}}},
      {"POST", "/account/sessions/revoke", true, {{"id", otherSession}}},
      {"POST", "/account/verify/resend", true, {{"email", a.email}, {"lang", "en"}}},
      {"POST", "/account/mail/test", true, {{"email", a.email}, {"lang", "en"}}},
      {"POST", "/account/2fa/setup", true, {{"auth", a.auth}}},
      {"POST", "/account/2fa/enable", true, {{"code", "123456"}}},
      {"POST", "/account/2fa/disable", true, {{"auth", a.auth}, {"code", "123456"}}},
      {"POST", "/account/keys", true, {{"role", "writer"}, {"label", "x"}}},
      {"POST", "/account/keys/revoke", true, {{"id", "abc"}}},
      {"PUT", "/account/sync", true, {{"blob", base64("replaced")}, {"base", 1}, {"force", true}}, 8388608 + 65536},
      {"POST", "/api/upload", true, {{"session", sess}, {"laps", json::array({lap})}}, 16 * 1024 * 1024},
      {"POST", "/api/laps/ir-1-0-1/valid", true, {{"valid", false}}},
      {"POST", "/api/sessions/ir-1-0/validate", true, {{"valid", false}}},
      {"POST", "/api/sessions/ir-1-0/incidents", true, {{"laps", json::array({json{{"n", 1}, {"inc", 4}}})}}},
  };
  auto expectRefused = [&](const reply& r, int status, const std::string& what) {
    EXPECT_EQ(r.status, status) << what << ": " << r.raw;
    EXPECT_TRUE(r.body.is_object() && r.body["error"].is_string() && !r.error().empty()) << what << ": " << r.raw;
  };
  for (const auto& ep : eps) {
    std::string tok = ep.token ? a.token : "";
    std::string name = ep.method + " " + ep.path;
    expectRefused(s.raw(ep.method, ep.path, "{\"email\": ", tok), 400, name + " malformed");
    expectRefused(s.raw(ep.method, ep.path, "[1, 2]", tok), 400, name + " array");
    expectRefused(s.raw(ep.method, ep.path, "\"text\"", tok), 400, name + " text");
    for (auto& [k, v] : ep.good.items()) {
      json body = ep.good;
      body[k] = wrongType(v);
      expectRefused(s.call(ep.method, ep.path, body, tok), 400, name + " with " + k + " of a wrong type");
    }
    expectRefused(s.raw(ep.method, ep.path, std::string(ep.limit + 1, ' '), tok), 413, name + " oversized");
    if (ep.token) {
      expectRefused(s.call(ep.method, ep.path, ep.good), 401, name + " without a token");
      expectRefused(s.call(ep.method, ep.path, ep.good, std::string(64, '0')), 401, name + " unknown token");
    }
  }
  // Wrong types inside the records of an upload, and identifiers the store does not take.
  std::vector<json> badItems{
      {{"session", sess}, {"laps", json::array({json{{"id", "ir-1-0-2"}, {"n", 2}, {"time", "fast"}}})}},
      {{"session", sess}, {"laps", json::array({json{{"id", "ir-1-0-2"}, {"n", 2.5}, {"time", 1.0}}})}},
      {{"session", sess}, {"laps", json::array({json{{"id", "a/b"}, {"n", 2}, {"time", 1.0}}})}},
      {{"session", sess}, {"laps", json::array({json{{"id", "ir-1-0-2"}, {"n", 2}, {"time", 1.0}, {"trace", 3}}})}},
      {{"session", {{"id", ""}}}, {"laps", json::array()}},
      {{"session", sess}, {"laps", json::array({1})}},
      {{"session", sess}, {"laps", json(std::vector<json>(51, lap))}},
  };
  for (const auto& it : badItems) expectRefused(s.call("POST", "/api/upload", it, a.token), 400, it.dump().substr(0, 120));
  // Other endpoints' rules.
  expectRefused(s.call("PUT", "/account/sync", {{"blob", "not base64!"}, {"base", 1}}, a.token), 400, "blob");
  expectRefused(s.call("PUT", "/account/sync", {{"blob", base64("x")}, {"base", -1}}, a.token), 400, "base");
  expectRefused(s.call("PUT", "/account/sync", {{"blob", base64("x")}}, a.token), 400, "no base");
  expectRefused(s.call("POST", "/account/register",
                       {{"email", "no-at-sign"}, {"auth", auth}, {"wrappedKey", w}, {"display", "N"}}),
                400, "email");
  expectRefused(s.call("POST", "/account/register",
                       {{"email", "x@example.com"}, {"auth", "ABC"}, {"wrappedKey", w}, {"display", "N"}}),
                400, "auth");
  expectRefused(s.call("POST", "/account/register",
                       {{"email", "x@example.com"}, {"auth", auth}, {"wrappedKey", base64("short")}, {"display", "N"}}),
                400, "wrappedKey");
  expectRefused(s.call("POST", "/account/register",
                       {{"email", "x@example.com"}, {"auth", auth}, {"wrappedKey", w}, {"display", " \x02 "}}),
                400, "display");
  expectRefused(s.call("POST", "/account/me", {{"display", "x"}, {"nameKind", "other"}}, a.token), 400, "nameKind");
  expectRefused(s.call("GET", "/account/login"), 405, "GET login");
  expectRefused(s.call("DELETE", "/account/sync", nullptr, a.token), 405, "DELETE sync");
  expectRefused(s.call("GET", "/nothing/here"), 404, "unknown path");
  expectRefused(s.call("POST", "/api/sessions/ir-1-0/unknown", json::object(), a.token), 404, "unknown action");
  expectRefused(s.call("GET", "/api/sessions?limit=many", nullptr, a.token), 400, "limit");
  // Read endpoints without a valid token.
  for (std::string p : {"/account/me", "/account/sessions", "/account/sync", "/account/sync/meta", "/account/keys",
                        "/api/me", "/api/sessions", "/api/sessions/ir-1-0", "/api/laps/ir-1-0-1", "/api/bests"}) {
    expectRefused(s.call("GET", p), 401, p + " without a token");
    expectRefused(s.call("GET", p, nullptr, "0123"), 401, p + " unknown token");
  }
  // A raw request that is not HTTP at all.
  std::string garbage = test::rawExchange(s.port, "\x16\x03\x01 hello\r\n\r\n");
  EXPECT_NE(garbage.find("400"), std::string::npos) << garbage;

  EXPECT_EQ(snapshot(db()), before);
  EXPECT_EQ(s.call("GET", "/health").status, 200);
}

// ---- the listener ----

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads what the server sends on `fd` until it closes the connection (`closed`), or for at most 10 s.
std::string readToClose(int fd, bool* closed = nullptr) {
  std::string got;
  if (closed) *closed = false;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return got;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  if (closed) *closed = true;
  return got;
}

int statusOf(const std::string& answer) {
  return answer.rfind("HTTP/1.", 0) == 0 && answer.size() >= 12 ? std::atoi(answer.c_str() + 9) : 0;
}

long rssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Connections that each send `head` and then its body of `size` bytes, all but the last byte, for as long
// as the server takes them; one the server answers first stops sending. `status` is each answer's status,
// 0 for a body the server is still reading.
struct heldBodies {
  std::vector<int> fds, status;
  heldBodies(int port, int n, const std::string& head, size_t size) : fds(n, -1), status(n, 0) {
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i) {
      ts.emplace_back([&, i] {
        int fd = fds[i] = dial(port);
        if (fd < 0) return;
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        const std::string chunk(64 * 1024, ' ');
        for (size_t sent = 0; sent + 1 < size;) {
          pollfd p{fd, POLLIN | POLLOUT, 0};
          if (::poll(&p, 1, 30000) <= 0) return;
          if (p.revents & (POLLIN | POLLHUP | POLLERR)) break;
          ssize_t k = ::send(fd, chunk.data(), std::min(chunk.size(), size - 1 - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (k < 0 && errno != EAGAIN) break;
          if (k > 0) sent += static_cast<size_t>(k);
          if (sent + 1 >= size) return;  // held: the server waits for the last byte
        }
        status[i] = statusOf(readToClose(fd));
      });
    }
    for (auto& t : ts) t.join();
  }
  ~heldBodies() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  int count(int st) const { return static_cast<int>(std::count(status.begin(), status.end(), st)); }
};

TEST(BadInputListener, FramingThatCouldHideARequestIsRefusedAndTheConnectionEnds) {
  database d("sqlite");
  server s(d);
  const std::string hidden = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string login = "POST /account/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    int status;
  } cases[] = {
      {"chunked not the last coding", login + "Transfer-Encoding: chunked, identity\r\n\r\n" + hidden, 400},
      {"chunked twice", login + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden,
       400},
      {"an unknown coding with a length",
       login + "Transfer-Encoding: xchunked\r\nContent-Length: " + std::to_string(hidden.size()) + "\r\n\r\n" + hidden,
       501},
      {"a coding the server does not apply", login + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + hidden, 501},
      {"a coding on HTTP/1.0", "POST /account/login HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden,
       400},
      {"HTTP/1.1 without Host", "GET /health HTTP/1.1\r\n\r\n" + hidden, 400},
      {"two Host lines", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: other.example\r\n\r\n" + hidden, 400},
      {"an absolute target naming another host",
       "GET http://other.example/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + hidden, 400},
  };
  for (const auto& c : cases) {
    int fd = dial(s.port);
    ASSERT_GE(fd, 0);
    ::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
    bool closed = false;
    std::string got = readToClose(fd, &closed);
    ::close(fd);
    EXPECT_EQ(statusOf(got), c.status) << c.what << ": " << got;
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << c.what << ": a second answer in " << got;
    EXPECT_TRUE(closed) << c.what << ": the connection stayed open";
  }
  // Well-formed forms of the same are served.
  for (std::string ok : {"GET /health HTTP/1.0\r\n\r\n",
                         "GET http://127.0.0.1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"}) {
    int fd = dial(s.port);
    ::send(fd, ok.data(), ok.size(), MSG_NOSIGNAL);
    std::string got = readToClose(fd);
    ::close(fd);
    EXPECT_EQ(statusOf(got), 200) << ok << got;
  }
}

TEST(BadInputListener, BodiesAreJudgedOnTheirHeadersAndShareOneBudget) {
  database d("sqlite");
  server s(d);
  account admin = registerAccount(s, "limits-admin@example.com");  // the first account administers the server
  account driver = registerAccount(s, "limits-driver@example.com");
  constexpr size_t kBody = 30u << 20;
  auto season = [](const std::string& token) {
    return "POST /community/season HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
           (token.empty() ? std::string() : "Authorization: Bearer " + token + "\r\n") +
           "Content-Length: " + std::to_string(kBody) + "\r\n\r\n";
  };
  const long atStart = rssKiB(s.proc.pid);
  {
    // Strangers and callers who may not publish are answered on the header lines; their bodies are never read.
    heldBodies strangers(s.port, 20, season(""), kBody);
    const long grown = rssKiB(s.proc.pid) - atStart;
    std::cout << "[ measure  ] 20 unfinished 30 MiB bodies to /community/season without a token: RSS " << atStart / 1024
              << " MiB before, " << (atStart + grown) / 1024 << " MiB with them held\n";
    EXPECT_EQ(strangers.count(401), 20) << testing::PrintToString(strangers.status);
    EXPECT_LT(grown, 32 * 1024) << "KiB grown";
    heldBodies drivers(s.port, 5, season(driver.token), kBody);
    EXPECT_EQ(drivers.count(403), 5) << testing::PrintToString(drivers.status);
  }
  {
    // The bodies of callers who may send them share 128 MiB: the rest are told the server is busy.
    heldBodies admins(s.port, 20, season(admin.token), kBody);
    const long grown = rssKiB(s.proc.pid) - atStart;
    std::cout << "[ measure  ] 20 unfinished 30 MiB bodies to /community/season with a token: RSS " << atStart / 1024
              << " MiB before, " << (atStart + grown) / 1024 << " MiB with them held; " << admins.count(0)
              << " being read, " << admins.count(503) << " refused with 503\n";
    EXPECT_GE(admins.count(0), 1);
    EXPECT_EQ(admins.count(0) + admins.count(503), 20) << testing::PrintToString(admins.status);
    EXPECT_LT(grown, (128 + 32) * 1024) << "KiB grown";
  }
  // Bodies that went away gave their share back.
  EXPECT_TRUE(eventually([&] {
    return s.call("POST", "/community/season", {{"season", json::object()}}, admin.token).status == 200;
  }));
  // A declared size over the route's limit is still 413 for a caller who may publish.
  EXPECT_EQ(s.raw("POST", "/community/season", std::string((32u << 20) + 1, ' '), admin.token).status, 413);
}

TEST(BadInputListener, OneAddressHoldsAtMostItsShareOfConnections) {
  database d("sqlite");
  server s(d, {"-conns-per-address", "4"});
  std::vector<int> open;
  for (int i = 0; i < 4; ++i) open.push_back(dial(s.port));
  int extra = dial(s.port);
  ASSERT_GE(extra, 0);
  bool closed = false;
  std::string got = readToClose(extra, &closed);
  ::close(extra);
  EXPECT_EQ(statusOf(got), 503) << got;
  EXPECT_TRUE(closed);
  // One of them goes: another connection is served.
  ::close(open.back());
  open.pop_back();
  EXPECT_TRUE(eventually([&] { return s.call("GET", "/health").status == 200; }));
  for (int fd : open) ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Db, BadInputE2E, ::testing::Values("sqlite", "postgres"), backendName);

}  // namespace
}  // namespace vt::srv::e2e
