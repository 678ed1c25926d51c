// The real program with its outside services played by loopback servers that speak their wire formats:
// iRacing, Garage 61, the news feed, and the share tunnel through a stand-in tunnel program.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/jsonio.h"
#include "fake_garage61.h"
#include "fake_iracing.h"
#include "fake_service.h"
#include "testutil.h"

namespace vt::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Polls `pred` every 50 ms until it holds or the time is up. The check after the loop catches a
// condition that came true during the last sleep and means `pred` runs at least once even with a
// zero wait. It may run many times, so it must be safe to repeat, and a slow `pred` can stretch
// the total beyond `wait`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds wait = 10s) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// A file that cannot be opened gives an empty string, not an error, so a check that some text is
// absent means little unless the file is known to exist.
std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The program in engine mode with the service addresses written into its data directory first.
struct running {
  // Only borrowed: the test declares its TempHome before this object, and the data directory
  // outlives each stop and start.
  TempHome& home;
  // Picked once, before the constructor body runs, and kept across restarts, so `base` stays the
  // same for the whole test.
  int port = freePort();
  Child child;
  // The cookie headers taken from the program's start output; `get` and `post` add them to each
  // request, and each start reads them afresh.
  Headers own;
  std::string base;

  running(TempHome& h, const json& addrs, std::vector<std::string> env = {}) : home(h) {
    fs::create_directories(home.config() + "/Vantor");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // program starts. Only the constructor writes it; a later `start` finds whatever the program
    // has left there.
    std::ofstream(home.config() + "/Vantor/services.json") << addrs.dump(2);
    start(std::move(env));
  }
  // Also used to restart after `stop`. The environment given to the constructor is not remembered,
  // so a restart that needs it must pass it again.
  void start(std::vector<std::string> env = {}) {
    // Keeps requests to the loopback servers from being sent through a proxy set in the machine's
    // environment.
    env.push_back("no_proxy=127.0.0.1,localhost");
    child = Child::start(exePath(), {"-engine", "-port", std::to_string(port)}, home, env);
    // Must come before the cookie is read: it waits for the rule that closes the start output, by
    // which time `buffered` holds the text `localCookie` searches.
    child.readUntil("------------------------------------------------------------\n\n");
    own = localCookie(child.buffered);
    base = "http://127.0.0.1:" + std::to_string(port);
  }
  void stop() {
    child.kill(SIGTERM);
    EXPECT_EQ(child.wait(10000), 0);
  }
  // `test::get` has to be qualified, since the member's own name hides the free function.
  ClientResponse get(const std::string& path, Headers extra = {}) {
    for (auto& h : own) extra.push_back(h);
    return test::get(base + path, extra);
  }
  ClientResponse post(const std::string& path, const std::string& body = "") {
    Headers h = own;
    h.emplace_back("Content-Type", "application/json");
    return test::post(base + path, body, h);
  }
  // A body that is not JSON gives a discarded value instead of a parse exception, and the HTTP
  // status is not looked at.
  json getJSON(const std::string& path) { return json::parse(get(path).body, nullptr, false); }
};

TEST(OutsideEndToEnd, IracingSignInDataAndRestart) {
  fakeIracing ir;
  TempHome home;
  running app(home, json{{"iracingAuth", ir.tokenURL()}, {"iracingData", ir.dataURL()}});

  EXPECT_EQ(app.getJSON("/api/info")["account"]["loggedIn"], false);
  ClientResponse wrong = app.post("/api/account/login", json{{"clientId", ir.clientId}, {"clientSecret", ir.clientSecret},
                                                             {"username", ir.username}, {"password", "nope"}}.dump());
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(json::parse(wrong.body)["error"], "iRacing rejected the login (400): invalid username or password");

  ClientResponse in = app.post("/api/account/login", json{{"clientId", ir.clientId}, {"clientSecret", ir.clientSecret},
                                                          {"username", ir.username}, {"password", ir.password}}.dump());
  ASSERT_EQ(in.status, 200) << in.body;
  json info = app.getJSON("/api/info");
  EXPECT_EQ(info["account"]["loggedIn"], true);
  EXPECT_EQ(info["account"]["username"], ir.username);

  ClientResponse member = app.get("/api/iracing/member/info");
  ASSERT_EQ(member.status, 200) << member.body;
  EXPECT_EQ(member.header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(member.body)["licenses"]["formula_car"]["irating"], 1710);
  // The reply also went into the season companion store, which the profile keeps sealed.
  const std::string companion = home.config() + "/Vantor/profiles/p1/companion.json";
  EXPECT_TRUE(eventually([&] { return fs::exists(companion); }));
  // The reply checked above contained this key in plain text, so finding it here would mean the
  // store was written readable.
  EXPECT_EQ(readText(companion).find("formula_car"), std::string::npos) << "companion.json is sealed";
  ClientResponse chunks = app.get("/api/iracing/results/search_series?season_year=2026");
  EXPECT_EQ(json::parse(chunks.body)["chunks"].size(), 4u);

  // The tokens survive a restart (kept through secret storage in the profile's folder).
  app.stop();
  // Same home and port but no new login, so the signed-in state can only come from what was saved
  // on disk.
  app.start();
  EXPECT_EQ(app.getJSON("/api/account")["loggedIn"], true);
  ir.service().clear();
  EXPECT_EQ(app.get("/api/iracing/member/info").status, 200);

  // iRacing unreachable while the access token has to be renewed: the driver stays signed in.
  ir.expireAccess = true;
  ir.refresh = fakeIracing::refreshMode::down;
  // The order of these two identical requests matters: the first is expected to give 401, the
  // second 503, and neither may sign the driver out.
  ClientResponse down = app.get("/api/iracing/stats/member_recent_races");
  EXPECT_EQ(down.status, 401);
  down = app.get("/api/iracing/stats/member_recent_races");
  EXPECT_EQ(down.status, 503) << down.body;
  EXPECT_EQ(app.getJSON("/api/account")["loggedIn"], true);
  ir.expireAccess = false;
  ir.refresh = fakeIracing::refreshMode::ok;
  // Works again without another login, so the outage did not cost the stored sign-in.
  EXPECT_EQ(app.get("/api/iracing/stats/member_recent_races").status, 200);

  EXPECT_EQ(app.post("/api/account/logout").status, 200);
  EXPECT_EQ(app.getJSON("/api/info")["account"]["loggedIn"], false);
  app.stop();
}

TEST(OutsideEndToEnd, Garage61TokenAndJSONOnlyRelay) {
  fakeGarage61 g61;
  TempHome home;
  running app(home, json{{"garage61", g61.apiURL()}});
  EXPECT_EQ(app.get("/api/g61/laps").status, 401);
  // The token is sent with a space on each side; the lap request that follows shows it is still
  // usable.
  ASSERT_EQ(app.post("/api/g61/token", json{{"token", " " + g61.token + " "}}.dump()).status, 200);
  ClientResponse laps = app.get("/api/g61/laps?limit=5");
  EXPECT_EQ(laps.status, 200);
  EXPECT_EQ(json::parse(laps.body)["total"], 2);
  ClientResponse page = app.get("/api/g61/page");
  EXPECT_EQ(page.status, 502);
  EXPECT_EQ(page.header("Content-Type"), "application/json");
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
  app.stop();
}

TEST(OutsideEndToEnd, NewsFeedIsServedAsPlainText) {
  std::string feed = readFile(std::string(VANTOR_SOURCE_DIR) + "/tests/data/news_feed.xml").value_or("");
  // The handler holds `feed` by reference, so `feed` must be declared before the server and
  // outlive it.
  fakeService site([&](const fakeRequest&) {
    fakeReply r = fakeReply::make(200, {{"Content-Type", "application/rss+xml; charset=UTF-8"}}, feed);
    r.gzip = true;
    return r;
  });
  TempHome home;
  running app(home, json{{"news", site.base() + "/feed/"}});
  ClientResponse r = app.get("/api/news");
  ASSERT_EQ(r.status, 200) << r.body;
  json j = json::parse(r.body);
  ASSERT_EQ(j["items"].size(), 4u);
  EXPECT_EQ(r.body.find("<script"), std::string::npos);
  EXPECT_EQ(r.body.find("lollol"), std::string::npos) << "no entity was expanded";
  app.stop();
}

TEST(OutsideEndToEnd, ShareTunnelStartsStopsAndEndsWithTheProgram) {
  TempHome home;
  std::string bin = home.path + "/bin";
  fs::create_directories(bin);
  // Copied under the name the program looks for, into a directory placed first in PATH, so it is
  // found ahead of an installed one.
  fs::copy_file(std::string(VANTOR_SOURCE_DIR) + "/tests/tunnel/fake-cloudflared.sh", bin + "/cloudflared");
  std::string pids = home.path + "/pids.txt";
  const char* path = std::getenv("PATH");
  running app(home, json{{"tunnelDomain", "tunnel.test"}},
              {"PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin"), "FAKE_TUNNEL_DOMAIN=tunnel.test",
               "FAKE_TUNNEL_PIDS=" + pids});

  EXPECT_EQ(app.post("/api/share", R"({"action":"start"})").status, 200);
  // Starting answers 200 before the link is known, so the link is polled until it is no longer
  // empty.
  ASSERT_TRUE(eventually([&] { return !app.getJSON("/api/share")["link"].get<std::string>().empty(); }))
      << app.getJSON("/api/share").dump() << "\n" << readText(home.state() + "/Vantor/vantor.log");
  std::string link = app.getJSON("/api/share")["link"];
  ASSERT_EQ(link.rfind("https://quiet-fox-river-12.tunnel.test/?k=", 0), 0u) << link;
  // Skips the three characters of "?k=", so "/?k=abc" would give "abc"; the assertion above
  // guarantees that the marker is there.
  std::string key = link.substr(link.find("?k=") + 3);

  // What the tunnel forwards: the public host and Cloudflare's client address header.
  Headers tunnel = {{"Host", "quiet-fox-river-12.tunnel.test"}, {"Cf-Connecting-Ip", "203.0.113.7"}};
  // Calls `test::get` rather than `app.get`, which would add the local cookie: these requests have
  // only the key and the tunnel's headers.
  auto viaTunnel = [&](const std::string& target) {
    return test::get("http://127.0.0.1:" + std::to_string(app.port) + target, tunnel);
  };
  EXPECT_EQ(viaTunnel("/?k=" + key).status, 200);
  // The key that opens the page does not open these endpoints.
  EXPECT_EQ(viaTunnel("/api/share?k=" + key).status, 403);
  EXPECT_EQ(viaTunnel("/api/news?k=" + key).status, 403);
  EXPECT_EQ(viaTunnel("/api/iracing/member/info?k=" + key).status, 403);
  EXPECT_EQ(viaTunnel("/api/services?k=" + key).status, 403);

  json stopped = json::parse(app.post("/api/share", R"({"action":"stop"})").body);
  EXPECT_EQ(stopped["active"], false);
  EXPECT_EQ(stopped["link"], "");
  EXPECT_EQ(viaTunnel("/?k=" + key).status, 403) << "the old link has expired";

  // A running tunnel ends with the program.
  app.post("/api/share", R"({"action":"start"})");
  ASSERT_TRUE(eventually([&] { return !app.getJSON("/api/share")["link"].get<std::string>().empty(); }));
  app.stop();
  std::ifstream f(pids);
  std::vector<int> started;
  for (int p; f >> p;) started.push_back(p);
  // One process id for each of the two starts in this test.
  ASSERT_EQ(started.size(), 2u);
  for (int p : started) {
    // Signal 0 delivers nothing and only tests whether the process exists. One that has exited but
    // has not been reaped still counts, hence the wait of up to 5 s.
    EXPECT_TRUE(eventually([&] { return ::kill(p, 0) != 0; }, 5s)) << "tunnel " << p << " still runs";
  }
}

TEST(OutsideEndToEnd, ServiceAddressesAreSettingsOfThisPC) {
  TempHome home;
  // With no addresses given, the program reports its built-in ones.
  running app(home, json::object());
  json a = app.getJSON("/api/services");
  EXPECT_EQ(a["iracingAuth"], "https://oauth.iracing.com/oauth2/token");
  EXPECT_EQ(a["tunnelDomain"], "trycloudflare.com");
  ClientResponse bad = app.post("/api/services", R"({"news":"file:///etc/passwd"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json::parse(bad.body)["error"], "news must be an http or https address");
  ASSERT_EQ(app.post("/api/services", R"({"news":"https://feeds.example.org/sim.xml","tunnelDomain":"Tunnel.Example.ORG"})").status, 200);
  app.stop();
  app.start();
  // Read back after a restart, so the values come from disk; the domain has been lowercased,
  // "Tunnel.Example.ORG" becoming "tunnel.example.org".
  a = app.getJSON("/api/services");
  EXPECT_EQ(a["news"], "https://feeds.example.org/sim.xml");
  EXPECT_EQ(a["tunnelDomain"], "tunnel.example.org");
  app.stop();
}

}  // namespace
}  // namespace vt::test
