// The real program with its outside services played by loopback servers that speak their wire formats:
// iRacing, Garage 61, the news feed, the community server's setup sharing, and the share tunnel through a
// stand-in tunnel program.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/jsonio.h"
#include "core/options.h"
#include "fake_garage61.h"
#include "fake_iracing.h"
#include "fake_service.h"
#include "testutil.h"

namespace vt::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Every request a stand-in service received named the program ("Vantor/<version>").
void expectUserAgent(fakeService& svc, const char* who) {
  // Call it after the traffic to be judged, since it checks only what the service has recorded so
  // far. The emptiness check comes first because the loop would otherwise pass for a service that
  // was not called at all.
  const std::vector<fakeRequest> seen = svc.requests();
  EXPECT_FALSE(seen.empty()) << who;
  for (const fakeRequest& r : seen) {
    EXPECT_EQ(r.header("User-Agent"), std::string("Vantor/") + kVersion) << who << " " << r.method << " " << r.path;
  }
}

// A file that cannot be opened reads as an empty string, so a test that something is absent from
// the text proves nothing unless the file is known to exist.
std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The program in engine mode with the service addresses written into its data directory first.
struct running {
  // Only a reference: the TempHome must outlive this object, which is why the tests declare it
  // first.
  TempHome& home;
  int port = 0;  // any free port at first; a restart asks for the one taken before
  Child child;
  // Cookie headers taken from the program's output. They are read again on each start and go along
  // with every get and post made here.
  Headers own;
  std::string base;

  // Writes the addresses before the launch, so the program finds them on its first start. A later
  // start() leaves the file alone, and whatever the program saved there in the meantime survives a
  // restart.
  running(TempHome& h, const json& addrs, std::vector<std::string> env = {}) : home(h) {
    fs::create_directories(home.config() + "/Vantor");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the program is started.
    std::ofstream(home.config() + "/Vantor/services.json") << addrs.dump(2);
    start(std::move(env));
  }
  // The extra variables are not remembered: calling start() again without arguments passes on only
  // the no_proxy entry added here.
  void start(std::vector<std::string> env = {}) {
    // Keeps requests to the loopback services from being sent to a proxy that the surrounding
    // environment may configure.
    env.push_back("no_proxy=127.0.0.1,localhost");
    child = Child::start(exePath(), {"-engine", "-port", std::to_string(port)}, home, env);
    // Both the cookie and the port are picked out of the buffered output, so the start-up text has
    // to be read to its end before the next two lines.
    child.readUntil("------------------------------------------------------------\n\n");
    own = localCookie(child.buffered);
    port = reportedPort(child.buffered);
    base = "http://127.0.0.1:" + std::to_string(port);
  }
  // Exit code 0 after SIGTERM is part of what each test checks. The port field keeps its value, so
  // a following start() asks for the same one.
  void stop() {
    child.kill(SIGTERM);
    EXPECT_EQ(child.wait(10000), 0);
  }
  ClientResponse get(const std::string& path, Headers extra = {}) {
    for (auto& h : own) extra.push_back(h);
    return test::get(base + path, extra);
  }
  // Works on a copy of the cookie headers, so the content type is not added to them again with
  // every call.
  ClientResponse post(const std::string& path, const std::string& body = "") {
    Headers h = own;
    h.emplace_back("Content-Type", "application/json");
    return test::post(base + path, body, h);
  }
  // Ignores the status, and a body that is not JSON gives a discarded value rather than a parse
  // exception. Where the status matters, the tests use get() and check it themselves.
  json getJSON(const std::string& path) { return json::parse(get(path).body, nullptr, false); }
};

TEST(OutsideEndToEnd, IracingSignInDataAndRestart) {
  // The service is declared before the program that calls it, so it is destroyed last and is there
  // for as long as the program runs.
  fakeIracing ir;
  TempHome home;
  running app(home, json{{"iracingAuth", ir.tokenURL()}, {"iracingData", ir.dataURL()}});

  EXPECT_EQ(app.getJSON("/api/info")["account"]["loggedIn"], false);
  // Only the password differs from the login that follows, so the refusal can be put down to it
  // alone.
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
  // Polled, because the reply to the client is not taken as proof that the file has been written.
  // The check also gives the next one its meaning: a missing file would read as empty and lack
  // "formula_car" too.
  EXPECT_TRUE(eventually([&] { return fs::exists(companion); }));
  EXPECT_EQ(readText(companion).find("formula_car"), std::string::npos) << "companion.json is sealed";
  ClientResponse chunks = app.get("/api/iracing/results/search_series?season_year=2026");
  // Four counts the entries of the joined result, not the downloads: the chunk test below has an
  // error that speaks of 3 parts.
  EXPECT_EQ(json::parse(chunks.body)["chunks"].size(), 4u);
  expectUserAgent(ir.service(), "iRacing");

  // The tokens survive a restart (kept through secret storage in the profile's folder).
  app.stop();
  // No login is posted after this, so the signed-in state below can only come from what the
  // program stored.
  app.start();
  EXPECT_EQ(app.getJSON("/api/account")["loggedIn"], true);
  ir.service().clear();
  EXPECT_EQ(app.get("/api/iracing/member/info").status, 200);

  // iRacing unreachable while the access token has to be renewed: the driver stays signed in.
  ir.expireAccess = true;
  ir.refresh = fakeIracing::refreshMode::down;
  ClientResponse down = app.get("/api/iracing/stats/member_recent_races");
  EXPECT_EQ(down.status, 503) << "a refused token is renewed first: " << down.body;
  // Asked a second time because the first failure could have dropped the tokens. Another 503, with
  // loggedIn still true, shows that an outage is not treated as a rejected sign-in.
  down = app.get("/api/iracing/stats/member_recent_races");
  EXPECT_EQ(down.status, 503) << down.body;
  EXPECT_EQ(app.getJSON("/api/account")["loggedIn"], true);
  // With both switches back to normal the next call must succeed without a new login.
  ir.expireAccess = false;
  ir.refresh = fakeIracing::refreshMode::ok;
  EXPECT_EQ(app.get("/api/iracing/stats/member_recent_races").status, 200);

  EXPECT_EQ(app.post("/api/account/logout").status, 200);
  EXPECT_EQ(app.getJSON("/api/info")["account"]["loggedIn"], false);
  app.stop();
}

TEST(OutsideEndToEnd, IracingRenewsARefusedTokenAndNeverWaitsOnARefreshForCachedData) {
  fakeIracing ir;
  TempHome home;
  running app(home, json{{"iracingAuth", ir.tokenURL()}, {"iracingData", ir.dataURL()}});
  ASSERT_EQ(app.post("/api/account/login", json{{"clientId", ir.clientId}, {"clientSecret", ir.clientSecret},
                                                 {"username", ir.username}, {"password", ir.password}}.dump())
                .status,
            200);
  // Fills the cache that the last part of this test reads from. Without this call the later
  // request would need iRacing while the token is revoked and its renewal hangs.
  ASSERT_EQ(app.get("/api/iracing/constants/categories").status, 200);  // kept six hours

  // iRacing revokes the access token before its time: the program renews it and asks again.
  ir.revokeAccess();
  // The client asks once and gets 200, so refusal, renewal and repeat all happen inside this one
  // call.
  ClientResponse member = app.get("/api/iracing/member/info");
  ASSERT_EQ(member.status, 200) << member.body;
  EXPECT_EQ(json::parse(member.body)["display_name"], "Alex Driver");
  // Exactly one renewal so far; the wait for a count of 2 further down builds on this.
  EXPECT_EQ(ir.refreshCalls, 1);
  EXPECT_EQ(app.getJSON("/api/account")["loggedIn"], true);

  // Revoked again, and now the renewal hangs: the call waits for it, but cached data, the account
  // status and the rest of the program answer meanwhile.
  ir.revokeAccess();
  ir.refresh = fakeIracing::refreshMode::hang;
  // The async policy is needed: a deferred call would run only at renewing.get(), and the wait for
  // the second renewal would never be met.
  auto renewing = std::async(std::launch::async, [&] { return app.get("/api/iracing/stats/member_recent_races"); });
  // Holds the test until the renewal has reached the service, so that the two requests below
  // really are made while it hangs.
  ASSERT_TRUE(eventually([&] { return ir.refreshCalls == 2; }));
  ClientResponse cached = app.get("/api/iracing/constants/categories");
  ClientResponse status = app.get("/api/account");
  // Both replies are already in hand at this point, which shows that neither needed the renewal to
  // finish.
  ir.releaseRefresh();
  EXPECT_EQ(cached.status, 200) << cached.body;
  EXPECT_EQ(json::parse(cached.body, nullptr, false)[1]["label"], "Road");
  EXPECT_EQ(json::parse(status.body, nullptr, false)["loggedIn"], true) << status.status << " " << status.body;
  // Waits for the background request to end, which must happen before the program is stopped. Its
  // 200 shows that the held call carried on with the renewed token.
  ClientResponse races = renewing.get();
  EXPECT_EQ(races.status, 200) << races.body;
  expectUserAgent(ir.service(), "iRacing");
  app.stop();
}

TEST(OutsideEndToEnd, IracingChunkedResultIsWholeOrAnError) {
  fakeIracing ir;
  TempHome home;
  running app(home, json{{"iracingAuth", ir.tokenURL()}, {"iracingData", ir.dataURL()}});
  ASSERT_EQ(app.post("/api/account/login", json{{"clientId", ir.clientId}, {"clientSecret", ir.clientSecret},
                                                 {"username", ir.username}, {"password", ir.password}}.dump())
                .status,
            200);
  const std::string search = "/api/iracing/results/search_series?season_year=2026&season_quarter=4";

  // The download store fails the second chunk once: it is fetched again and the result is whole.
  ir.chunkFailures = 1;
  // One failure is used up by the first try, and the repeat of that chunk gets through, so the
  // client sees only the 200.
  ClientResponse whole = app.get(search);
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(json::parse(whole.body)["chunks"].size(), 4u);

  // It fails twice: no result with rows missing, but an error naming the part; nothing is kept, so the
  // next call asks iRacing again.
  ir.chunkFailures = 2;
  // Quarter 3 instead of 4, so the whole result just fetched cannot answer this search from the
  // cache.
  const std::string other = "/api/iracing/results/search_series?season_year=2026&season_quarter=3";
  // Two failures cover the first try and its repeat, after which the program gives up. Both are
  // then spent, so the same search succeeds below without the counter being reset.
  ClientResponse broken = app.get(other);
  EXPECT_EQ(broken.status, 502) << broken.body;
  EXPECT_EQ(json::parse(broken.body, nullptr, false)["error"],
            "could not download part 2 of 3 of iRacing's result (HTTP 503)");
  // Taken after the failed call, so that the comparison below counts only the requests made by the
  // repeated search.
  const size_t asked = ir.service().count("/data/results/search_series");
  ClientResponse again = app.get(other);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(json::parse(again.body)["chunks"].size(), 4u);
  EXPECT_EQ(ir.service().count("/data/results/search_series"), asked + 1) << "the failed result was not cached";
  app.stop();
}

TEST(OutsideEndToEnd, Garage61TokenAndJSONOnlyRelay) {
  fakeGarage61 g61;
  TempHome home;
  running app(home, json{{"garage61", g61.apiURL()}});
  // Asked before a token is stored: the relay answers 401.
  EXPECT_EQ(app.get("/api/g61/laps").status, 401);
  // The token is posted with a space on each side, and the laps call that follows must still be
  // accepted with it.
  ASSERT_EQ(app.post("/api/g61/token", json{{"token", " " + g61.token + " "}}.dump()).status, 200);
  ClientResponse laps = app.get("/api/g61/laps?limit=5");
  EXPECT_EQ(laps.status, 200);
  EXPECT_EQ(json::parse(laps.body)["total"], 2);
  ClientResponse page = app.get("/api/g61/page");
  // A reply that is not JSON becomes a 502 with a JSON body. The page's markup must not come
  // through, because a browser would treat it as content of the program's own address.
  EXPECT_EQ(page.status, 502);
  EXPECT_EQ(page.header("Content-Type"), "application/json");
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
  expectUserAgent(g61.service(), "Garage 61");
  app.stop();
}

TEST(OutsideEndToEnd, NewsFeedIsServedAsPlainText) {
  // A feed file that cannot be read becomes an empty string and shows up below as a failed status
  // or item count.
  std::string feed = readFile(std::string(VANTOR_SOURCE_DIR) + "/tests/data/news_feed.xml").value_or("");
  fakeService site([&](const fakeRequest&) {
    fakeReply r = fakeReply::make(200, {{"Content-Type", "application/rss+xml; charset=UTF-8"}}, feed);
    // Sends the feed compressed, so the test also covers unpacking it before it is parsed.
    r.gzip = true;
    return r;
  });
  TempHome home;
  running app(home, json{{"news", site.base() + "/feed/"}});
  ClientResponse r = app.get("/api/news");
  ASSERT_EQ(r.status, 200) << r.body;
  json j = json::parse(r.body);
  ASSERT_EQ(j["items"].size(), 4u);
  // Searches the whole reply, not single fields, and leaves out the closing bracket so that a
  // script tag with attributes is found as well.
  EXPECT_EQ(r.body.find("<script"), std::string::npos);
  EXPECT_EQ(r.body.find("lollol"), std::string::npos) << "no entity was expanded";
  expectUserAgent(site, "news");
  app.stop();
}

TEST(OutsideEndToEnd, NewsDatesInEveryRFC822Form) {
  // Feeds in the wild write RFC 822 dates without the day of the week or the seconds, with two-digit
  // years and with named or numeric zones; each of these items was published at the same moment.
  const char* dates[] = {"Fri, 04 Sep 2026 12:00:00 +0000", "04 Sep 2026 12:00:00 GMT", "Fri, 04 Sep 2026 08:00 EDT",
                         "4 Sep 26 14:00 +0200", "Fri, 4 Sep 2026 05:00:00 PDT"};
  std::string feed = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\"><channel><title>News</title>";
  int n = 0;
  for (const char* d : dates) {
    // Gives each item its own title and link, n1 to n5, so that none of them can pass for a repeat
    // of another.
    const std::string id = std::to_string(++n);
    feed += "<item><title>Item " + id + "</title><link>https://www.iracing.com/n" + id + "/</link><pubDate>" + d +
            "</pubDate><description>text</description></item>";
  }
  feed += "</channel></rss>";
  fakeService site([&](const fakeRequest&) {
    return fakeReply::make(200, {{"Content-Type", "application/rss+xml; charset=UTF-8"}}, feed);
  });
  TempHome home;
  running app(home, json{{"news", site.base() + "/feed/"}});
  ClientResponse r = app.get("/api/news");
  ASSERT_EQ(r.status, 200) << r.body;
  json items = json::parse(r.body)["items"];
  // The count is checked first, because the loop below would not notice an item that had been left
  // out.
  ASSERT_EQ(items.size(), std::size(dates)) << r.body;
  // Milliseconds since 1970 for 4 September 2026, 12:00 UTC. The zones lead to the same moment:
  // 08:00 EDT plus 4 hours, 14:00 +0200 minus 2 hours and 05:00 PDT plus 7 hours are all 12:00.
  for (const json& item : items) EXPECT_EQ(item["date"], 1788523200000LL) << item.dump();
  app.stop();
}

TEST(OutsideEndToEnd, ASharedSetupCarriesTheCarsName) {
  // The community server's setup endpoints as the program meets them: registration, then the shared setup.
  std::mutex mu;
  // Filled in by the service's handler while the test waits for its reply, and read by the test
  // afterwards; mu guards both sides.
  json shared;
  fakeService server([&](const fakeRequest& r) {
    if (r.method == "POST" && r.path == "/community/register") {
      return fakeReply::json(200, R"({"id":"u1","token":"community-token-1"})");
    }
    if (r.method == "POST" && r.path == "/community/setups") {
      // Ties the two endpoints together: sharing works only with the token handed out at
      // registration, so a program that skipped that step or lost the token would fail the test.
      if (r.header("Authorization") != "Bearer community-token-1") return fakeReply::json(401, R"({"error":"sign in again"})");
      std::lock_guard lock(mu);
      shared = json::parse(r.body, nullptr, false);
      return fakeReply::json(200, R"({"id":"s1"})");
    }
    return fakeReply::json(404, R"({"error":"not found"})");
  });
  TempHome home;
  // Everything placed in this profile folder and in the setups folder is there before the program
  // starts.
  const fs::path profile = fs::path(home.config()) / "Vantor" / "profiles" / "p1";
  fs::create_directories(profile);
  std::ofstream(profile / "community.json") << json{{"url", server.base()}}.dump();
  // The car was driven before: the car profiles remember its screen name under its folder name.
  std::ofstream(profile / "carprofiles.json")
      << json{{"profiles", json::object()}, {"seen", {{"mx5 mx52016", "Global Mazda MX-5 Cup"}}}}.dump();
  // The folder name "mx5 mx52016" is the link between the pieces: it is the key under "seen", the
  // first part of the setup's key in the request, and the carPath expected at the end.
  const fs::path car = fs::path(home.path) / "Documents" / "iRacing" / "setups" / "mx5 mx52016";
  fs::create_directories(car);
  std::ofstream(car / "Quali Spa.sto", std::ios::binary) << "CarSetup" << std::string(100, 'z');

  running app(home, json::object());
  ClientResponse r = app.post("/api/community/setups",
                              json{{"action", "share"}, {"key", "mx5 mx52016/Quali Spa.sto"}, {"track", "Spa"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  std::lock_guard lock(mu);
  // One key, "mx5 mx52016/Quali Spa.sto", gives all three fields: the folder is sent as carPath,
  // the remembered screen name as car, and the file name without its extension as name.
  EXPECT_EQ(shared["carPath"], "mx5 mx52016");
  EXPECT_EQ(shared["car"], "Global Mazda MX-5 Cup");
  EXPECT_EQ(shared["name"], "Quali Spa");
  app.stop();
}

TEST(OutsideEndToEnd, ShareTunnelStartsStopsAndEndsWithTheProgram) {
  TempHome home;
  std::string bin = home.path + "/bin";
  fs::create_directories(bin);
  // The script is copied under the name cloudflared, so that a search of PATH for that program
  // finds it.
  fs::copy_file(std::string(VANTOR_SOURCE_DIR) + "/tests/tunnel/fake-cloudflared.sh", bin + "/cloudflared");
  std::string pids = home.path + "/pids.txt";
  // The test's folder goes in front, so the script wins over an installed cloudflared, while the
  // rest of PATH stays available for the commands it may need.
  const char* path = std::getenv("PATH");
  // The same domain goes to the program as a setting and to the script as a variable, and the
  // expected link is built on it.
  running app(home, json{{"tunnelDomain", "tunnel.test"}},
              {"PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin"), "FAKE_TUNNEL_DOMAIN=tunnel.test",
               "FAKE_TUNNEL_PIDS=" + pids});

  EXPECT_EQ(app.post("/api/share", R"({"action":"start"})").status, 200);
  // The start request is answered without waiting for the link, which stays empty until the tunnel
  // has reported its address, so the test polls for it.
  ASSERT_TRUE(eventually([&] { return !app.getJSON("/api/share")["link"].get<std::string>().empty(); }))
      << app.getJSON("/api/share").dump() << "\n" << readText(home.state() + "/Vantor/vantor.log");
  std::string link = app.getJSON("/api/share")["link"];
  ASSERT_EQ(link.rfind("https://quiet-fox-river-12.tunnel.test/?k=", 0), 0u) << link;
  // Skips the three characters of "?k=" to keep just the key.
  std::string key = link.substr(link.find("?k=") + 3);

  // What the tunnel forwards: the public host and Cloudflare's client address header.
  Headers tunnel = {{"Host", "quiet-fox-river-12.tunnel.test"}, {"Cf-Connecting-Ip", "203.0.113.7"}};
  // Goes round app.get on purpose: the request carries no cookie of the program's own, so the key
  // in the address is the only thing that can let it in.
  auto viaTunnel = [&](const std::string& target) {
    return test::get("http://127.0.0.1:" + std::to_string(app.port) + target, tunnel);
  };
  EXPECT_EQ(viaTunnel("/?k=" + key).status, 200);
  // The key is still valid here, as the 200 above shows. It opens the page but not these parts of
  // the API, so someone with the link cannot control sharing or reach the driver's accounts and
  // settings.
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
  // The second tunnel must be up before the program is stopped; otherwise there would be nothing
  // running for the program to end.
  ASSERT_TRUE(eventually([&] { return !app.getJSON("/api/share")["link"].get<std::string>().empty(); }));
  app.stop();
  std::ifstream f(pids);
  std::vector<int> started;
  for (int p; f >> p;) started.push_back(p);
  // One process for each of the two starts. The loop covers both, so the tunnel ended by the stop
  // action is checked along with the one that ended with the program.
  ASSERT_EQ(started.size(), 2u);
  for (int p : started) {
    // Signal 0 is not delivered; it only tests whether the process exists. A process that has
    // ended but is not yet reaped still counts as existing, hence the polling for up to 5 seconds.
    EXPECT_TRUE(eventually([&] { return ::kill(p, 0) != 0; }, 5s)) << "tunnel " << p << " still runs";
  }
}

TEST(OutsideEndToEnd, ServiceAddressesAreSettingsOfThisPC) {
  TempHome home;
  // An empty object sets no address, so the values read below are the program's defaults.
  running app(home, json::object());
  json a = app.getJSON("/api/services");
  EXPECT_EQ(a["iracingAuth"], "https://oauth.iracing.com/oauth2/token");
  EXPECT_EQ(a["tunnelDomain"], "trycloudflare.com");
  ClientResponse bad = app.post("/api/services", R"({"news":"file:///etc/passwd"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json::parse(bad.body)["error"], "news must be an http or https address");
  // The mixed-case domain is deliberate: it has to come back in lower case below.
  ASSERT_EQ(app.post("/api/services", R"({"news":"https://feeds.example.org/sim.xml","tunnelDomain":"Tunnel.Example.ORG"})").status, 200);
  app.stop();
  // The restart shows that the settings were saved and not just held in memory, since start()
  // itself does not write the services file.
  app.start();
  a = app.getJSON("/api/services");
  EXPECT_EQ(a["news"], "https://feeds.example.org/sim.xml");
  EXPECT_EQ(a["tunnelDomain"], "tunnel.example.org");
  app.stop();
}

}  // namespace
}  // namespace vt::test
