// The live relay end to end: a real vantor-server, the program on the demo race signed in to an account,
// and viewers speaking the relay's WebSocket protocol over loopback. The viewer gets moving values of the
// variables it asked for, its want message changes what is sent, a viewer of another account receives
// nothing of it, everything the server passes on is sealed, and offenders (unsealed or oversized
// messages, floods of want messages, wrong tokens) are dropped while the others go on. Two PCs of one
// account do not take turns: the newer sends, the older stops and says why until it is asked to send
// again. A new service address moves the relay there.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_service.h"
#include "online/relay.h"
#include "online/vtcrypto.h"
#include "testutil.h"

namespace vt::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

json parsed(const ClientResponse& r) { return json::parse(r.body, nullptr, false); }

struct vantorServer {
  // `extra`: more arguments, such as "-cert" and "-key".
  explicit vantorServer(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-data", home.path + "/db", "-listen", "127.0.0.1:0", "-quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    proc = Child::start(VANTOR_SERVER_EXE, args, home);
    std::string out = proc.readUntil("\"msg\":\"listening\"", 20000);
    size_t p = out.find("\"port\":");
    if (p == std::string::npos) throw std::runtime_error("vantor-server did not start: " + out);
    port = std::stoi(out.substr(p + 7));
    base = "http://127.0.0.1:" + std::to_string(port);
  }
  ~vantorServer() {
    proc.kill(SIGTERM);
    if (proc.wait(20000) < 0) proc.kill(SIGKILL);
  }
  TempHome home;
  Child proc;
  std::string base;
  int port = 0;
};

struct pc {
  explicit pc(const std::string& server) {
    fs::path profile = fs::path(home.config()) / "Vantor" / "profiles" / "p1";
    fs::create_directories(profile);
    std::ofstream(profile / "community.json") << json{{"url", server}}.dump();
    proc = Child::start(exePath(), {"-engine", "-demo", "-port", "0"}, home,
                        {"DBUS_SESSION_BUS_ADDRESS="});
    std::string out = proc.readUntil("------------------------------------------------------------\n\n", 20000);
    size_t at = out.find("VANTOR_URL=http://localhost:");
    if (at == std::string::npos) throw std::runtime_error("the program did not start: " + out);
    base = "http://127.0.0.1:" + std::to_string(std::stoi(out.substr(at + 28)));
    own = localCookie(out);
  }
  ~pc() {
    proc.kill(SIGTERM);
    if (proc.wait(10000) < 0) proc.kill(SIGKILL);
  }
  json api(const std::string& path, const json& body = nullptr) const {
    Headers h = own;
    h.emplace_back("Content-Type", "application/json");
    return parsed(body.is_null() ? get(base + path, h) : post(base + path, body.dump(), h));
  }
  TempHome home;
  Child proc;
  std::string base;
  Headers own;
};

// An account as a viewer holds it: the session token and the data key.
struct viewerAccount {
  std::string token, key;
};

viewerAccount signIn(const std::string& server, const std::string& email, const std::string& password) {
  derivedKeys k = deriveKeys(email, password);
  json r = parsed(post(server + "/account/login", json{{"email", email}, {"auth", k.auth}, {"device", "viewer"}}.dump(),
                       {{"Content-Type", "application/json"}}));
  viewerAccount out;
  out.token = r.value("token", "");
  std::string err;
  auto key = openAES(k.wrap, r.value("wrappedKey", ""), &err);
  if (key) out.key = *key;
  return out;
}

// A viewer: its connection and everything it has received, read on its own thread.
struct viewer {
  viewer(const std::string& server, const viewerAccount& a) : key(a.key) {
    std::string err;
    ws = wsDial(server + "/live?role=view", a.token, &err, "vantor");
    if (!ws) throw std::runtime_error("viewer could not connect: " + err);
    reader = std::thread([this] {
      for (;;) {
        auto m = ws->read(&endErr);
        if (!m) break;
        std::lock_guard l(mu);
        raw.push_back(*m);
      }
      ended = true;
    });
  }
  ~viewer() {
    ws->close();
    reader.join();
  }
  bool want(const json& body) { return ws->writeFrame(1, liveSeal(key, "want", body)).empty(); }

  // The opened messages of `kind` received so far.
  std::vector<json> opened(const std::string& kind) {
    std::lock_guard l(mu);
    std::vector<json> out;
    for (const auto& m : raw) {
      auto msg = liveOpen(key, m, nullptr);
      if (msg && msg->kind == kind) out.push_back(json::parse(msg->payload));
    }
    return out;
  }
  std::vector<std::string> all() {
    std::lock_guard l(mu);
    return raw;
  }
  // How many plain control messages equal to `text` came so far.
  size_t count(const std::string& text) {
    std::lock_guard l(mu);
    return static_cast<size_t>(std::count(raw.begin(), raw.end(), text));
  }
  void clear() {
    std::lock_guard l(mu);
    raw.clear();
  }

  std::string key;
  std::unique_ptr<wsConn> ws;
  std::thread reader;
  std::mutex mu;
  std::vector<std::string> raw;
  std::atomic<bool> ended{false};
  std::string endErr;
};

TEST(RelayEndToEnd, ViewersSeeTheirOwnPCOnlyAndOffendersAreDropped) {
  vantorServer server;
  pc a(server.base);
  const std::string email = "relay@example.com", password = "a long relay password";
  json st = a.api("/api/sync", {{"action", "register"}, {"email", email}, {"password", password}, {"nick", "Relay"}});
  ASSERT_EQ(st.value("signedIn", false), true) << st.dump();
  // Another account, signed in only as a viewer.
  derivedKeys ok = deriveKeys("other@example.com", "another password 123");
  post(server.base + "/account/register",
       json{{"email", "other@example.com"}, {"auth", ok.auth}, {"wrappedKey", sealAES(ok.wrap, randomBytes(32))},
            {"display", "Other"}, {"nameKind", "nick"}, {"device", "t"}, {"lang", "en"}}
           .dump(),
       {{"Content-Type", "application/json"}});

  viewerAccount me = signIn(server.base, email, password), other = signIn(server.base, "other@example.com", "another password 123");
  ASSERT_EQ(me.key.size(), 32u);
  ASSERT_FALSE(other.token.empty());

  // The PC connects by itself once signed in.
  ASSERT_TRUE(eventually([&] { return a.api("/api/community")["live"].value("connected", false); }, 20s))
      << a.api("/api/community").dump();

  viewer v(server.base, me);
  viewer stranger(server.base, other);
  ASSERT_TRUE(eventually([&] { return a.api("/api/community")["live"].value("viewers", 0) == 1; }, 5s));
  // Status and session come at once; no variable is sent before a want message.
  ASSERT_TRUE(eventually([&] { return !v.opened("status").empty() && !v.opened("session").empty(); }, 5s));
  EXPECT_EQ(v.opened("status")[0]["demo"], true);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(v.opened("t").empty());
  for (const auto& f : v.opened("fields")) EXPECT_TRUE(f.empty());

  // A want message of one unknown and two known variables: those two, in the order asked, moving.
  ASSERT_TRUE(v.want({{"vars", {"Speed", "NoSuchVariable", "RPM"}}, {"all", false}}));
  ASSERT_TRUE(eventually([&] { return v.opened("t").size() >= 5; }, 5s));
  EXPECT_EQ(v.opened("fields").back(), json({"Speed", "RPM"}));
  auto ticks = v.opened("t");
  EXPECT_EQ(ticks.back()["v"].size(), 2u);
  EXPECT_GT(ticks.back()["k"].get<long long>(), ticks.front()["k"].get<long long>());
  bool moved = false;
  for (const auto& t : ticks) moved = moved || t["v"] != ticks.front()["v"];
  EXPECT_TRUE(moved) << "values through the relay move";

  // Another want changes what is sent.
  ASSERT_TRUE(v.want({{"vars", {"Gear"}}}));
  ASSERT_TRUE(eventually([&] { return v.opened("fields").back() == json({"Gear"}) && v.opened("t").back()["v"].size() == 1; }, 5s));

  // What the server passed on is sealed: no variable name in its bytes (as the JSON text would carry
  // it; the bare letters can occur in Base64), and the stranger got nothing.
  for (const auto& m : v.all()) {
    EXPECT_TRUE(m.rfind("e:", 0) == 0 || m.rfind("{", 0) == 0) << m.substr(0, 40);
    EXPECT_EQ(m.find("\"Speed\""), std::string::npos);
    EXPECT_EQ(m.find("\"RPM\""), std::string::npos);
  }
  for (const auto& m : stranger.all()) EXPECT_EQ(m.rfind("{", 0), 0u) << "only control messages: " << m.substr(0, 40);
  EXPECT_TRUE(stranger.opened("t").empty());

  // Offenders are dropped; the first viewer keeps receiving.
  viewer plain(server.base, me);
  plain.ws->writeFrame(1, "hello, not sealed");
  viewer huge(server.base, me);
  huge.ws->writeFrame(1, "e:" + std::string(70000, 'A'));
  viewer flood(server.base, me);
  for (int i = 0; i < 60; ++i) flood.want({{"vars", {"Speed"}}});
  ASSERT_TRUE(eventually([&] { return plain.ended && huge.ended && flood.ended; }, 5s));
  std::string err;
  EXPECT_TRUE(wsDial(server.base + "/live?role=view", "0123456789abcdef", &err, "vantor") == nullptr);
  EXPECT_EQ(err, "sign in again");
  EXPECT_TRUE(wsDial(server.base + "/live?role=pc", "not a valid\r\ntoken", &err) == nullptr);
  EXPECT_EQ(err, "the account token is not valid; sign in again");
  v.clear();
  ASSERT_TRUE(eventually([&] { return v.opened("t").size() >= 3; }, 5s)) << "the good viewer goes on";
  EXPECT_FALSE(v.ended);
}

json liveOf(const pc& p) { return p.api("/api/community").value("live", json::object()); }

TEST(RelayEndToEnd, TheNewerPCOfAnAccountSendsAndTheOlderStopsUntilAsked) {
  vantorServer server;
  pc a(server.base), b(server.base);
  const std::string email = "two-pcs@example.com", password = "a long relay password";
  json st = a.api("/api/sync", {{"action", "register"}, {"email", email}, {"password", password}, {"nick", "Two"}});
  ASSERT_EQ(st.value("signedIn", false), true) << st.dump();
  ASSERT_TRUE(eventually([&] { return liveOf(a).value("connected", false); }, 20s)) << liveOf(a).dump();
  viewerAccount me = signIn(server.base, email, password);
  viewer v(server.base, me);
  const std::string pcOn = R"({"ctl":"pc","on":true})";
  ASSERT_TRUE(eventually([&] { return v.count(pcOn) == 1; }, 5s));

  // The second PC signs in later: it sends, and the first stops and says why.
  st = b.api("/api/sync", {{"action", "login"}, {"email", email}, {"password", password}});
  ASSERT_EQ(st.value("signedIn", false), true) << st.dump();
  ASSERT_TRUE(eventually([&] { return liveOf(b).value("connected", false) && liveOf(a).value("otherPC", false); }, 20s))
      << liveOf(a).dump() << liveOf(b).dump();
  json la = liveOf(a);
  EXPECT_FALSE(la.value("connected", true));
  EXPECT_EQ(la.value("error", ""), "live data is being sent by another PC of this account");
  ASSERT_TRUE(eventually([&] { return v.count(pcOn) == 2; }, 5s));

  // While the second PC streams, the first does not come back and knock it off.
  ASSERT_TRUE(v.want({{"vars", {"Speed"}}}));
  ASSERT_TRUE(eventually([&] { return v.opened("t").size() >= 60; }, 20s));
  EXPECT_EQ(v.count(pcOn), 2u) << "no PC connected since";
  EXPECT_EQ(v.count(R"({"ctl":"pc","on":false})"), 0u);
  EXPECT_TRUE(liveOf(b).value("connected", false));
  EXPECT_TRUE(liveOf(a).value("otherPC", false));

  // Asked to, the first PC sends again, and the second is the one that stops.
  a.api("/api/community", {{"action", "liveTakeOver"}});
  ASSERT_TRUE(eventually([&] { return liveOf(a).value("connected", false) && liveOf(b).value("otherPC", false); }, 20s))
      << liveOf(a).dump() << liveOf(b).dump();
  EXPECT_EQ(liveOf(a).value("error", "x"), "");
  EXPECT_TRUE(eventually([&] { return v.count(pcOn) == 3; }, 5s));
}

TEST(RelayEndToEnd, TheRelayMovesToANewServiceAddress) {
  vantorServer server;
  pc a(server.base);
  const std::string email = "moving@example.com", password = "a long relay password";
  json st = a.api("/api/sync", {{"action", "register"}, {"email", email}, {"password", password}, {"nick", "Mover"}});
  ASSERT_EQ(st.value("signedIn", false), true) << st.dump();
  ASSERT_TRUE(eventually([&] { return liveOf(a).value("connected", false); }, 20s)) << liveOf(a).dump();
  viewer v(server.base, signIn(server.base, email, password));
  ASSERT_TRUE(eventually([&] { return v.count(R"({"ctl":"pc","on":true})") == 1; }, 5s));

  // Another server takes the community address; it cannot take the relay yet.
  fakeService next([](const fakeRequest&) { return fakeReply::json(503, R"({"error":"the relay is not open yet"})"); });
  st = a.api("/api/community", {{"action", "save"}, {"url", "http://localhost:" + std::to_string(next.port())}, {"liveWeb", true}});
  ASSERT_EQ(st.value("server", ""), "http://localhost:" + std::to_string(next.port())) << st.dump();

  // The PC leaves the old server and asks the new one.
  ASSERT_TRUE(eventually([&] { return v.count(R"({"ctl":"pc","on":false})") == 1; }, 10s));
  ASSERT_TRUE(eventually([&] { return next.count("/live") >= 1; }, 10s));
  bool asked = false;
  for (const auto& r : next.requests()) {
    if (r.path != "/live" || r.query != "role=pc") continue;
    asked = asked || r.header("Upgrade") == "websocket";
    // The upgrade is an outside request like any other: it says which program asks.
    EXPECT_EQ(r.header("User-Agent").rfind("Vantor/", 0), 0u) << r.header("User-Agent");
  }
  EXPECT_TRUE(asked);
  ASSERT_TRUE(eventually([&] { return liveOf(a).value("error", "") == "the relay is not open yet"; }, 10s)) << liveOf(a).dump();
  EXPECT_FALSE(liveOf(a).value("connected", true));
}

TEST(RelayMessages, SealOpenAndTokens) {
  std::string key = randomBytes(32);
  std::string sealed = liveSeal(key, "status", json{{"connected", true}});
  auto open = liveOpen(key, sealed, nullptr);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->kind, "status");
  EXPECT_EQ(json::parse(open->payload)["connected"], true);
  std::string err;
  EXPECT_FALSE(liveOpen(key, "{\"ctl\":1}", &err));
  EXPECT_EQ(err, "not sealed");
  EXPECT_FALSE(liveOpen(key, "e:AAAA", &err));
  EXPECT_EQ(err, "damaged");
  EXPECT_FALSE(liveOpen(randomBytes(32), sealed, &err)) << "another account's key does not open it";
  // A message sealed with the account scheme's label is not a relay message.
  EXPECT_FALSE(liveOpen(key, "e:" + sealAES(key, gz("[\"t\",1]", 1)), &err));

  EXPECT_FALSE(validWsToken("a b"));
  EXPECT_FALSE(validWsToken("a,b"));
  EXPECT_TRUE(validWsToken("0123abcdef"));
}

// A JSON POST over HTTPS trusting only `caFile`.
json tlsPost(const std::string& url, const json& body, const std::string& caFile) {
  CURL* c = curl_easy_init();
  std::string out, text = body.dump();
  curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, text.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
  });
  curl_easy_perform(c);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  return json::parse(out, nullptr, false);
}

// The next message that is not a plain control message, or "" when the connection ended.
std::string nextSealed(wsConn& ws) {
  std::string err;
  while (auto m = ws.read(&err)) {
    if (m->rfind("e:", 0) == 0) return *m;
  }
  return "";
}

// Over wss the certificate must chain to the trusted certificates and be for the host dialled; then
// messages of every length form pass both ways, a refused upgrade says why, and a replaced PC reads the
// server's close code.
TEST(RelayEndToEnd, TheRelayOverTLSChecksTheCertificate) {
  TempHome certs;
  const std::string cert = certs.path + "/cert.pem", key = certs.path + "/key.pem";
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost "
                    "-addext subjectAltName=DNS:localhost -keyout " + key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  vantorServer server({"-cert", cert, "-key", key});
  const std::string port = std::to_string(server.port), good = "https://localhost:" + port;

  const std::string email = "tls-relay@example.com", password = "a long relay password";
  derivedKeys k = deriveKeys(email, password);
  json reg = tlsPost(good + "/account/register",
                     {{"email", email}, {"auth", k.auth}, {"wrappedKey", sealAES(k.wrap, randomBytes(32))},
                      {"display", "TLS"}, {"nameKind", "nick"}, {"device", "t"}, {"lang", "en"}},
                     cert);
  const std::string token = reg.is_object() ? reg.value("token", "") : "";
  ASSERT_FALSE(token.empty()) << reg.dump();

  // The trusted certificates are the system's (OpenSSL's default locations) unless SSL_CERT_FILE names
  // others.
  const char* had = std::getenv("SSL_CERT_FILE");
  const std::string before = had ? had : "";
  struct dialCase {
    const char* what;
    bool trusted;
    std::string base;
  } refused[] = {
      {"a certificate no trusted authority signed", false, good},
      {"a trusted certificate for another name", true, "https://127.0.0.1:" + port},
  };
  for (const auto& c : refused) {
    if (c.trusted) {
      ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
    std::string err;
    EXPECT_TRUE(wsDial(c.base + "/live?role=pc", token, &err) == nullptr) << c.what;
    EXPECT_EQ(err.rfind("could not reach the Vantor server: ", 0), 0u) << c.what << ": " << err;
    EXPECT_NE(err.find("certificate verify failed"), std::string::npos) << c.what << ": " << err;
  }

  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  std::string err;
  int status = 0;
  EXPECT_TRUE(wsDial(good + "/live?role=view", "0123456789abcdef", &err, "vantor", &status) == nullptr);
  EXPECT_EQ(err, "sign in again");
  EXPECT_EQ(status, 401);

  auto pcConn = wsDial(good + "/live?role=pc", token, &err);
  ASSERT_TRUE(pcConn) << err;
  auto view = wsDial(good + "/live?role=view", token, &err, "vantor");
  ASSERT_TRUE(view) << err;
  // Each length form: 7 bits, 16 bits (to its largest sealed size) and 64 bits.
  for (size_t n : {122u, 126u, 65534u}) {
    std::string m = "e:" + std::string(n - 2, 'A');
    ASSERT_EQ(view->writeFrame(1, m), "") << n;
    EXPECT_EQ(nextSealed(*pcConn), m) << "viewer to PC, " << n << " bytes";
  }
  for (size_t n : {65538u, 300002u}) {
    std::string m = "e:" + std::string(n - 2, 'B');
    ASSERT_EQ(pcConn->writeFrame(1, m), "") << n;
    EXPECT_EQ(nextSealed(*view), m) << "PC to viewer, " << n << " bytes";
  }

  // A newer PC of the account takes over: the older reads the close code that says so.
  auto newer = wsDial(good + "/live?role=pc", token, &err);
  ASSERT_TRUE(newer) << err;
  while (pcConn->read(&err)) {
  }
  EXPECT_EQ(pcConn->closeCode(), kLiveReplacedCode) << err;
  view->close();
  newer->close();
  if (had) {
    ::setenv("SSL_CERT_FILE", before.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

}  // namespace
}  // namespace vt::test
