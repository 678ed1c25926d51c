// The product account end to end: two copies of the program, each with its own home, and one real
// vantor-server on loopback. Registration, sign-in on a second PC, conflicts, pulls and pushes, a password
// change, the second factor, what the server's database keeps, and lap upload through the outbox across a
// stopped server and a killed program.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/jsonio.h"
#include "testutil.h"

namespace vt::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

json parsed(const ClientResponse& r) { return json::parse(r.body, nullptr, false); }

// One vantor-server process on loopback with its SQLite folder.
struct vantorServer {
  explicit vantorServer(const std::string& data, int port = 0) {
    proc = Child::start(VANTOR_SERVER_EXE, {"-data", data, "-listen", "127.0.0.1:" + std::to_string(port), "-quiet"},
                        home);
    std::string out = proc.readUntil("\"msg\":\"listening\"", 20000);
    size_t p = out.find("\"port\":");
    if (p == std::string::npos) throw std::runtime_error("vantor-server did not start: " + out);
    this->port = std::stoi(out.substr(p + 7));
    base = "http://127.0.0.1:" + std::to_string(this->port);
  }
  ~vantorServer() { stop(); }
  void stop() {
    if (proc.pid <= 0) return;
    proc.kill(SIGTERM);
    if (proc.wait(20000) < 0) {
      proc.kill(SIGKILL);
      proc.wait(5000);
    }
  }
  json call(const std::string& method, const std::string& path, const std::string& token) const {
    ClientRequest req;
    req.method = method;
    req.url = base + path;
    req.headers = {{"Authorization", "Bearer " + token}};
    return parsed(httpDo(req));
  }
  TempHome home;
  Child proc;
  int port = 0;
  std::string base;
};

// One copy of the program in engine mode, with the server's address in its community settings.
struct pc {
  pc(const std::string& server, std::vector<std::string> extra = {}) : server(server), extra(std::move(extra)) {
    fs::path profile = fs::path(home.config()) / "Vantor" / "profiles" / "p1";
    fs::create_directories(profile);
    std::ofstream(profile / "community.json") << json{{"url", server}}.dump();
    start();
  }
  ~pc() { stop(); }

  void start() {
    std::vector<std::string> args = {"-engine", "-port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    proc = Child::start(exePath(), args, home, {"DBUS_SESSION_BUS_ADDRESS="});
    // The engine lines, then the banner, which ends with a rule and an empty line.
    std::string out = proc.readUntil("------------------------------------------------------------\n\n", 20000);
    size_t at = out.find("VANTOR_URL=http://localhost:");
    if (at == std::string::npos) throw std::runtime_error("the program did not start: " + out);
    base = "http://127.0.0.1:" + std::to_string(std::stoi(out.substr(at + 28)));
    own = localCookie(out);
  }
  void stop() {
    if (proc.pid <= 0) return;
    proc.kill(SIGTERM);
    if (proc.wait(10000) < 0) {
      proc.kill(SIGKILL);
      proc.wait(5000);
    }
  }

  ClientResponse api(const std::string& path, const json& body = nullptr) const {
    Headers h = own;
    h.emplace_back("Content-Type", "application/json");
    return body.is_null() ? get(base + path, h) : post(base + path, body.dump(), h);
  }
  // An account action that must succeed; returns its reply.
  json act(const json& body) const {
    ClientResponse r = api("/api/sync", body);
    EXPECT_EQ(r.status, 200) << body.value("action", "") << ": " << r.body;
    return parsed(r);
  }
  std::string actError(const json& body) const {
    ClientResponse r = api("/api/sync", body);
    EXPECT_EQ(r.status, 400) << r.body;
    return parsed(r).value("error", "");
  }
  json status() const { return parsed(api("/api/sync")); }
  // Changes one setting the way the page does.
  void setMark(const std::string& mark) const {
    ClientResponse r = api("/api/config", json{{"ui", {{"syncMark", mark}}}, {"alpha", 200}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  std::string mark() const {
    json c = parsed(api("/api/config"));
    return c["config"]["ui"].value("syncMark", "");
  }
  fs::path profile() const { return fs::path(home.config()) / "Vantor" / "profiles" / "p1"; }

  std::string server;
  std::vector<std::string> extra;
  TempHome home;
  Child proc;
  std::string base;
  Headers own;
};

// RFC 6238 code of a Base32 secret for the 30 s step `step`.
std::string totp(const std::string& secret, long long step) {
  std::string key;
  unsigned buf = 0;
  int bits = 0;
  for (char c : secret) {
    int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= '2' && c <= '7' ? c - '2' + 26 : -1;
    if (v < 0) continue;
    buf = (buf << 5) | static_cast<unsigned>(v);
    bits += 5;
    if (bits >= 8) {
      key += static_cast<char>((buf >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  unsigned char msg[8];
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(step & 0xff);
    step >>= 8;
  }
  unsigned char mac[20];
  unsigned len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, 8, mac, &len);
  int off = mac[19] & 15;
  unsigned code = ((mac[off] & 0x7fu) << 24) | (mac[off + 1] << 16) | (mac[off + 2] << 8) | mac[off + 3];
  char out[8];
  std::snprintf(out, sizeof out, "%06u", code % 1000000);
  return out;
}

long long totpStep() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() / 30;
}

std::string fileBytes(const fs::path& p) { return readFile(p.string()).value_or(""); }

TEST(AccountEndToEnd, TwoPCsSyncThroughARealServer) {
  TempHome serverData;
  vantorServer server(serverData.path + "/db");
  pc a(server.base), b(server.base);
  const std::string password = "correct horse battery", email = "driver@example.com";

  // Register on the first PC: it is signed in and its bundle reaches the account at once.
  a.setMark("mark-from-pc-a-7731");
  json st = a.act({{"action", "register"}, {"email", " Driver@Example.com"}, {"password", password}, {"nick", "Quick Driver"}, {"lang", "en"}});
  EXPECT_EQ(st["signedIn"], true);
  EXPECT_EQ(st["admin"], true) << "the first account of a server administers it";
  ASSERT_TRUE(eventually([&] { return a.status().value("version", 0) >= 1; }, 15s)) << a.status().dump();

  // Sign in on the second PC, which holds data of its own: a conflict, and nothing is overwritten.
  b.setMark("mark-from-pc-b-4410");
  st = b.act({{"action", "login"}, {"email", email}, {"password", password}});
  EXPECT_EQ(st["signedIn"], true);
  EXPECT_EQ(st["conflict"], true);
  EXPECT_EQ(b.mark(), "mark-from-pc-b-4410");
  EXPECT_EQ(b.actError({{"action", "sync"}}), "conflict: this PC and your account both changed");

  // A pull resolves it: the files arrive and the profile's stores reload.
  st = b.act({{"action", "pull"}});
  EXPECT_EQ(st["conflict"], false);
  EXPECT_EQ(b.mark(), "mark-from-pc-a-7731");

  // A setting changed on one PC arrives on the other with "sync".
  a.setMark("mark-second-round-9921");
  a.act({{"action", "sync"}});
  st = b.act({{"action", "sync"}});
  EXPECT_EQ(b.mark(), "mark-second-round-9921");
  EXPECT_EQ(st["version"], a.status()["version"]);
  EXPECT_EQ(b.act({{"action", "sync"}})["error"], "") << "nothing left to do";

  // A password change on one PC: the other signs in again with the new password and reads the data.
  EXPECT_EQ(a.actError({{"action", "password"}, {"password", "not the password"}, {"newPassword", "a brand new password"}}),
            "wrong password");
  a.act({{"action", "password"}, {"password", password}, {"newPassword", "a brand new password"}});
  a.setMark("mark-after-password-5150");
  a.act({{"action", "sync"}});
  b.act({{"action", "logout"}});
  EXPECT_EQ(b.actError({{"action", "login"}, {"email", email}, {"password", password}}), "wrong email or password");
  b.act({{"action", "login"}, {"email", email}, {"password", "a brand new password"}});
  b.act({{"action", "pull"}});
  EXPECT_EQ(b.mark(), "mark-after-password-5150");

  // Second factor: set up and switched on on the first PC; the second signs in with a code, then with a
  // recovery code.
  json setup = a.act({{"action", "2fa-setup"}, {"password", "a brand new password"}});
  ASSERT_TRUE(setup["secret"].is_string()) << setup.dump();
  EXPECT_EQ(setup["qr"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);
  const std::string secret = setup["secret"];
  const long long step = totpStep();
  json on = a.act({{"action", "2fa-enable"}, {"code", totp(secret, step)}});
  ASSERT_TRUE(on["codes"].is_array() && !on["codes"].empty()) << on.dump();
  EXPECT_EQ(a.status()["twoFactor"], true);

  b.act({{"action", "logout"}});
  json first = b.act({{"action", "login"}, {"email", email}, {"password", "a brand new password"}});
  EXPECT_EQ(first, json({{"twoFactor", true}}));
  EXPECT_EQ(b.status()["signedIn"], false);
  EXPECT_FALSE(b.actError({{"action", "login2fa"}, {"code", totp(secret, step)}}).empty()) << "a used code is refused";
  st = b.act({{"action", "login2fa"}, {"code", totp(secret, step + 1)}});
  EXPECT_EQ(st["signedIn"], true);
  EXPECT_EQ(st["twoFactor"], true);

  b.act({{"action", "logout"}});
  b.act({{"action", "login"}, {"email", email}, {"password", "a brand new password"}});
  const std::string recovery = on["codes"][0];
  st = b.act({{"action", "login2fa"}, {"code", recovery}});
  EXPECT_EQ(st["signedIn"], true);
  b.act({{"action", "refresh"}});
  EXPECT_EQ(b.status()["recoveryLeft"], on["codes"].size() - 1);
  b.act({{"action", "logout"}});
  b.act({{"action", "login"}, {"email", email}, {"password", "a brand new password"}});
  EXPECT_FALSE(b.actError({{"action", "login2fa"}, {"code", recovery}}).empty()) << "a recovery code works once";

  // The server's database holds the synced files only sealed, and never the password.
  server.stop();
  std::string db = fileBytes(serverData.path + "/db/vantor.db") + fileBytes(serverData.path + "/db/vantor.db-wal");
  ASSERT_GT(db.size(), 1000u);
  for (const char* plain : {"mark-from-pc-a-7731", "mark-second-round-9921", "mark-after-password-5150", "syncMark",
                            "correct horse battery", "a brand new password"}) {
    EXPECT_EQ(db.find(plain), std::string::npos) << plain;
  }
  // The program keeps its account record protected too.
  std::string record = fileBytes(fs::path(a.home.config()) / "Vantor" / "account.json");
  EXPECT_EQ(record.rfind("GNSEC1\n", 0), 0u);
  EXPECT_EQ(record.find(email), std::string::npos);
}

TEST(AccountEndToEnd, ASessionTheServerEndedSignsThePCOut) {
  TempHome serverData;
  vantorServer server(serverData.path + "/db");
  pc a(server.base), b(server.base);
  const std::string password = "correct horse battery", email = "driver@example.com";
  a.act({{"action", "register"}, {"email", email}, {"password", password}, {"nick", "Quick Driver"}, {"lang", "en"}});
  EXPECT_EQ(b.act({{"action", "login"}, {"email", email}, {"password", password}})["signedIn"], true);

  // The first PC ends the second PC's session (its list of signed-in devices).
  json sessions = a.act({{"action", "sessions"}})["sessions"];
  ASSERT_EQ(sessions.size(), 2u) << sessions.dump();
  std::string other;
  for (const json& s : sessions) {
    if (!s.value("current", false)) other = s.value("id", "");
  }
  ASSERT_FALSE(other.empty()) << sessions.dump();
  a.act({{"action", "revoke"}, {"id", other}});

  // The second PC's next look at the account (/account/me) is refused: it shows itself signed out and
  // asks to sign in again.
  b.act({{"action", "refresh"}});
  json st = b.status();
  EXPECT_EQ(st["signedIn"], false) << st.dump();
  EXPECT_EQ(st["error"], "sign in again");
  EXPECT_EQ(st["email"], email) << "the address stays for the next sign-in";
  std::string record = fileBytes(fs::path(b.home.config()) / "Vantor" / "account.json");
  EXPECT_FALSE(record.empty());

  // It signs in again, and the first PC was never touched.
  st = b.act({{"action", "login"}, {"email", email}, {"password", password}});
  EXPECT_EQ(st["signedIn"], true);
  EXPECT_EQ(st["error"], "");
  EXPECT_EQ(a.status()["signedIn"], true);
}

// The laps of the session `sid` on the server: lap numbers by lap id.
std::map<std::string, int> serverLaps(const vantorServer& s, const std::string& token) {
  std::map<std::string, int> out;
  json r = s.call("GET", "/api/sessions?limit=500", token);
  for (const auto& ses : r.value("sessions", json::array())) {
    for (const auto& l : ses.value("laps", json::array())) out[l.value("id", "")] = l.value("n", 0);
  }
  return out;
}

TEST(AccountEndToEnd, DemoLapsSurviveAStoppedServerAndAKilledProgram) {
  TempHome serverData;
  const std::string data = serverData.path + "/db";
  auto server = std::make_unique<vantorServer>(data);
  const int port = server->port;
  // Thirty times real speed: a lap every 3.3 s. The outbox and the server take laps whatever their traces
  // hold, so the rate only sets how soon there are laps to lose.
  pc a(server->base, {"-demo", "-cloud-demo", "-demo-rate", "30"});
  a.act({{"action", "register"}, {"email", "laps@example.com"}, {"password", "long enough password"}, {"nick", "Lapper"}});
  json embed = parsed(a.api("/api/sync?embed=1"));
  const std::string token = embed.value("token", "");
  ASSERT_FALSE(token.empty()) << embed.dump();
  EXPECT_EQ(embed["server"], server->base);

  // Laps reach the account's lap store.
  ASSERT_TRUE(eventually([&] { return serverLaps(*server, token).size() >= 2; }, 90s))
      << parsed(a.api("/api/cloud")).dump();

  // With the server stopped they wait in the outbox.
  server->stop();
  ASSERT_TRUE(eventually([&] { return parsed(a.api("/api/cloud")).value("waiting", 0) >= 2; }, 90s))
      << parsed(a.api("/api/cloud")).dump();
  json outbox = readJSON((a.profile() / "cloud-outbox.json").string()).value_or(json());
  std::set<std::string> waiting;
  for (const auto& it : outbox) {
    for (const auto& l : it["laps"]) waiting.insert(l["id"].get<std::string>());
  }
  ASSERT_GE(waiting.size(), 2u);

  // Killed without warning: the outbox on disk is all there is, and it is enough.
  a.proc.kill(SIGKILL);
  a.proc.wait(5000);
  server = std::make_unique<vantorServer>(data, port);
  a.start();
  ASSERT_TRUE(eventually(
      [&] {
        auto laps = serverLaps(*server, token);
        for (const auto& id : waiting) {
          if (!laps.count(id)) return false;
        }
        return true;
      },
      120s))
      << parsed(a.api("/api/cloud")).dump();

  // No lap of the first session is missing between the first and the last the server holds, and each is
  // there once.
  auto laps = serverLaps(*server, token);
  std::map<std::string, std::set<int>> bySession;
  for (const auto& [id, n] : laps) bySession[id.substr(0, id.rfind('-'))].insert(n);
  for (const auto& [sid, ns] : bySession) {
    EXPECT_EQ(static_cast<int>(ns.size()), *ns.rbegin() - *ns.begin() + 1) << sid << " has a gap";
  }
  json st = server->call("GET", "/api/sessions?limit=500", token);
  size_t listed = 0;
  for (const auto& ses : st["sessions"]) listed += ses["laps"].size();
  EXPECT_EQ(listed, laps.size()) << "a lap stored twice";
  a.stop();
}

}  // namespace
}  // namespace vt::test
