/*
 * Sends requests through the guard and compares the replies with tables of expected outcomes. The
 * fixture clears the process-wide pairing, ticket and share state before each of its tests, and
 * its run method passes a request to the guard with a handler that records whether it was reached.
 * The tables go through check, which calls run for each row. The host name rules depend on none of
 * that state, so they are tested by calling them directly.
 */
#include "access/guard.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "access/pairing.h"
#include "access/share.h"
#include "access/test_support.h"
#include "access/tickets.h"
#include "platform/keystore.h"
#include "platform/platform.h"

namespace vt {
namespace {

using vt::testing::request;

// The peer address decides which pairing rules apply: a loopback peer may get in with the local
// cookie or a ticket, a LAN peer may not.
const std::string kLoop = "127.0.0.1:50123";
const std::string kLAN = "192.168.1.20:50123";
// An empty share key admits nobody, so tests that need a running share set this one first.
const std::string kKey = "0123456789abcdef01234567";
// A request carrying this header counts as coming through the tunnel even when its peer address is
// loopback, so these tests send it from kLoop.
const std::string kTunnel = "Cf-Connecting-Ip";

class Guard : public ::testing::Test {
 public:
  // The state cleared here outlives a single test: a ticket, a wrong PIN or a share key from an
  // earlier test would otherwise change the outcome of this one. After resetPairing the next
  // pairing check reads the store from its file again.
  void SetUp() override {
    platform::forgetProtectionKeys();
    resetPairing();
    resetTickets();
    setShareKey("");
  }
  // The key is cleared again so that later tests in the same process, including ones outside this
  // fixture, do not start with a running share.
  void TearDown() override { setShareKey(""); }

  // Runs the guard; `served` tells whether the request reached the route table.
  HttpResponse run(const HttpRequest& req, bool& served) {
    HttpResponse res;
    // Callers reuse one flag for several requests, so a true left by the previous run has to be
    // cleared before the guard decides.
    served = false;
    // The guard calls this handler just when it admits the request; on a refusal the flag stays
    // false and the body is the guard's own.
    guard(req, res, [&](const HttpRequest&, HttpResponse& r) {
      served = true;
      r.body = "served";
    });
    // The guard sets these three headers before its first check, so they are expected on refusals
    // as well as on served replies. Checking them here covers each request the fixture sends.
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(res.header("X-Frame-Options"), "SAMEORIGIN");
    return res;
  }

  // As a member it is constructed before SetUp and destroyed after TearDown, so it is in place
  // whenever the fixture touches the pairing store.
  vt::testing::configHome home_;
};

// What the guard must answer: served by the route table, or a status with a body or redirect.
struct Rule {
  // Added to the failure messages, since the rows of a table share the same source lines.
  const char* what;
  std::string remote, method, target;
  // Rows without a Host header rely on request() to fill one in; the same-origin row expects it to
  // be localhost:8484.
  Headers headers;
  int status;           // 0: served
  std::string body;     // expected start of the body when refused
  // Empty means that the Location header is not compared.
  std::string location;
};

// The rows run in order against one fixture without a reset in between, so a row that changed
// pairing, tickets or the share would affect those after it. The runner comes as a member pointer
// because this is a free function.
void check(Guard& g, const std::vector<Rule>& rules, HttpResponse (Guard::*run)(const HttpRequest&, bool&)) {
  for (auto& r : rules) {
    bool served = false;
    HttpResponse res = (g.*run)(request(r.remote, r.method, r.target, r.headers), served);
    // For a served row the status, body and location of the rule are not looked at.
    if (r.status == 0) {
      EXPECT_TRUE(served) << r.what << ": " << res.status << " " << res.body;
      continue;
    }
    EXPECT_FALSE(served) << r.what;
    EXPECT_EQ(res.status, r.status) << r.what;
    // Only the beginning is compared, so a row can give "<!doctype html>" for the whole expired
    // page, and an empty expected body matches whatever was sent.
    EXPECT_EQ(res.body.substr(0, r.body.size()), r.body) << r.what;
    if (!r.location.empty()) {
      EXPECT_EQ(res.header("Location"), r.location) << r.what;
    }
  }
}

// Suffixes count at the end of the name alone: "trycloudflare.com.evil.com" ends in a foreign
// domain and "pc.locals" does not end in ".local". A bare "::1" has more than one colon, so no
// port is split off and it is read as an address.
TEST(HostAllowed, Table) {
  std::string me = toLower(platform::hostName());
  struct Case {
    std::string host;
    bool ok;
  } cases[] = {
      {"", true},
      {"192.168.1.5:8484", true},
      {"127.0.0.2", true},
      {"[::1]:8484", true},
      {"[::1]", true},
      {"::1", true},
      {"[fe80::1]:80", true},
      {"localhost", true},
      {"LOCALHOST:8484", true},
      {"gamingpc", true},
      {"GamingPC:8484", true},
      {"pc.local", true},
      {"pc.lan:8484", true},
      {"pc.home", true},
      {"pc.internal", true},
      {"router.home.arpa", true},
      {"app.localhost", true},
      {"abc-def.trycloudflare.com", true},
      {"ABC.TRYCLOUDFLARE.COM:443", true},
      {"evil.example.com", false},
      {"evil.com:8484", false},
      {"trycloudflare.com.evil.com", false},
      {"localhost.evil.com", false},
      {"pc.locals", false},
  };
  for (auto& c : cases) EXPECT_EQ(hostAllowed(c.host), c.ok) << c.host;
  // The name of the machine running the test is not known beforehand. These checks are skipped
  // when it is empty or already has a dot, because they build on a plain one-label name.
  if (!me.empty() && me.find('.') == std::string::npos) {
    EXPECT_TRUE(hostAllowed(me));
    EXPECT_FALSE(hostAllowed(me + ".attacker.example")) << "a name anyone can make resolve to this PC";
    EXPECT_FALSE(hostAllowed("x" + me + ".example.com"));
    // Without a DNS domain the computer has no full name to admit, so this part runs just on
    // machines that have one.
    std::string domain = platform::thisComputer().dnsDomain;
    if (!domain.empty()) {
      EXPECT_TRUE(hostAllowed(me + "." + domain + ":8484"));
    }
  }
}

// Computer name and domain are given here, so the outcome does not depend on the machine.
// "gamingpc.fritz.box:8484" loses its port and equals "gamingpc" + "." + "fritz.box"; with more
// labels after that it no longer matches, since the whole name is compared.
TEST(HostAllowed, ComputerNameOnlyWithItsOwnDomain) {
  struct Case {
    std::string host, domain;
    bool ok;
  } cases[] = {
      {"gamingpc.fritz.box:8484", "fritz.box", true},
      {"GamingPC.Fritz.Box", "FRITZ.box", true},
      {"gamingpc.fritz.box.attacker.example", "fritz.box", false},
      {"gamingpc.attacker.example", "fritz.box", false},
      {"gamingpc.attacker.example", "", false},
      {"gamingpc.", "", false},
      {"gamingpc.lan", "", true},  // the local suffixes stay open as before
      {"gamingpc.local:8484", "example.org", true},
      {"gamingpc", "", true},
      {std::string("19.2.1.5\0.attacker.example", 26), "", false},  // not an address past the NUL
      {"other.fritz.box", "fritz.box", false},
  };
  // The row with the NUL gives its length, 8 + 1 + 17 = 26, so that the string keeps what follows
  // the NUL instead of ending there.
  for (auto& c : cases) EXPECT_EQ(hostAllowedAs(c.host, "GamingPC", c.domain), c.ok) << c.host << " / " << c.domain;
}

TEST_F(Guard, HostAndOriginChecks) {
  // With the local cookie these requests pass the pairing check, so a refusal comes from the host
  // or origin check. The origin must equal the Host value exactly, port and letter case included:
  // localhost:8485 and LOCALHOST:8484 both differ from localhost:8484.
  std::string lt = "gn_lt=" + localCookieValue();
  check(*this,
        {
            {"unknown host from this PC", kLoop, "GET", "/", {{"Host", "evil.example.com"}}, 403,
             "blocked: unknown host name", ""},
            {"unknown host from the LAN", kLAN, "GET", "/pair", {{"Host", "evil.example.com:8484"}}, 403,
             "blocked: unknown host name", ""},
            {"Origin null passes", kLoop, "POST", "/api/quit", {{"Cookie", lt}, {"Origin", "null"}}, 0, "", ""},
            {"same origin passes", kLoop, "POST", "/api/quit", {{"Cookie", lt}, {"Origin", "http://localhost:8484"}},
             0, "", ""},
            {"empty Origin passes", kLoop, "POST", "/api/quit", {{"Cookie", lt}, {"Origin", ""}}, 0, "", ""},
            {"origin differing in case", kLoop, "POST", "/api/quit",
             {{"Cookie", lt}, {"Origin", "http://LOCALHOST:8484"}}, 403, "blocked: request from another website",
             ""},
            {"other site", kLoop, "POST", "/api/quit", {{"Cookie", lt}, {"Origin", "https://evil.example.com"}}, 403,
             "blocked: request from another website", ""},
            {"other port", kLoop, "DELETE", "/api/x", {{"Cookie", lt}, {"Origin", "http://localhost:8485"}}, 403,
             "blocked: request from another website", ""},
            {"unparsable origin", kLoop, "POST", "/api/quit", {{"Cookie", lt}, {"Origin", "localhost:8484"}}, 403,
             "blocked: request from another website", ""},
            {"origin with a broken port", kLoop, "PUT", "/api/x", {{"Cookie", lt}, {"Origin", "http://localhost:84x"}},
             403, "blocked: request from another website", ""},
            {"GET is not checked", kLoop, "GET", "/api/now", {{"Cookie", lt}, {"Origin", "https://evil.example.com"}},
             0, "", ""},
            {"HEAD is not checked", kLoop, "HEAD", "/", {{"Cookie", lt}, {"Origin", "https://evil.example.com"}}, 0,
             "", ""},
        },
        &Guard::run);
}

TEST_F(Guard, PairingRules) {
  // The local cookie is looked at for loopback peers alone, so the same value that opens the
  // window on this PC still leaves a LAN device unpaired.
  std::string lt = "gn_lt=" + localCookieValue();
  // Paths under /api/ get this JSON with status 401, while other paths are redirected to the
  // pairing page. The wanted target is escaped there, so the ? and & of "/live?w=radar&x=1" do not
  // mix with the query of /pair itself.
  const std::string pairJSON = R"({"error":"pair this device with the PIN shown on the PC"})";
  check(*this,
        {
            {"phone asks for the root page", kLAN, "GET", "/", {}, 302, "", "/pair?next=%2F"},
            {"phone asks for a page with a query", kLAN, "GET", "/live?w=radar&x=1", {}, 302, "",
             "/pair?next=%2Flive%3Fw%3Dradar%26x%3D1"},
            {"phone asks for an API", kLAN, "GET", "/api/now", {}, 401, pairJSON, ""},
            {"phone posts to an API", kLAN, "POST", "/api/lang?l=es", {}, 401, pairJSON, ""},
            {"phone may open the pairing page", kLAN, "GET", "/pair?next=%2F", {}, 0, "", ""},
            {"phone may pair", kLAN, "POST", "/api/pair", {}, 0, "", ""},
            {"phone may ask who answers", kLAN, "GET", "/api/info", {}, 0, "", ""},
            {"phone may fetch the icon", kLAN, "GET", "/favicon.ico", {}, 0, "", ""},
            {"phone may not fetch the generated icons", kLAN, "GET", "/icon-192.png", {}, 302, "",
             "/pair?next=%2Ficon-192.png"},
            {"another program on this PC", kLoop, "GET", "/api/now", {}, 401, pairJSON, ""},
            {"browser on this PC without the cookie", kLoop, "GET", "/", {}, 302, "", "/pair?next=%2F"},
            {"second start shows the window", kLoop, "POST", "/api/show", {}, 0, "", ""},
            {"manifest on this PC", kLoop, "GET", "/manifest.webmanifest", {}, 0, "", ""},
            {"icons on this PC", kLoop, "GET", "/icon-512.png", {}, 0, "", ""},
            {"own window by cookie", kLoop, "GET", "/api/now", {{"Cookie", lt}}, 0, "", ""},
            {"IPv6 loopback by cookie", "[::1]:50000", "GET", "/", {{"Cookie", lt}}, 0, "", ""},
            {"a LAN device with the local cookie still pairs", kLAN, "GET", "/api/now", {{"Cookie", lt}}, 401,
             pairJSON, ""},
            {"wrong local cookie", kLoop, "GET", "/api/now", {{"Cookie", "gn_lt=" + std::string(64, '0')}}, 401,
             pairJSON, ""},
        },
        &Guard::run);
}

// The ticket is spent by the first request. The second one carries no cookie, because run does not
// pass cookies on between requests, so it falls through to the device check and is redirected.
TEST_F(Guard, TicketOpensTheWindowAndSetsTheCookie) {
  std::string t = localTicket();
  bool served = false;
  HttpResponse res = run(request(kLoop, "GET", "/?lt=" + t), served);
  EXPECT_TRUE(served);
  EXPECT_EQ(res.header("Set-Cookie"), "gn_lt=" + localCookieValue() + "; Path=/; HttpOnly; SameSite=Strict");
  res = run(request(kLoop, "GET", "/?lt=" + t), served);
  EXPECT_FALSE(served) << "a ticket works once";
  EXPECT_EQ(res.status, 302);
}

TEST_F(Guard, PairingSwitchedOffServesTheNetwork) {
  // The routes are called directly, without the guard, so the POST needs no cookie and depends
  // just on the check inside the route.
  Router r;
  registerPairingRoutes(r);
  HttpResponse res;
  r.serve(request(kLoop, "POST", "/api/devices", {}), res);  // makes sure the store exists
  HttpRequest off = request(kLoop, "POST", "/api/devices");
  // Sets the off flag in the store; "on" has to be a JSON boolean to have this effect.
  off.body = R"({"action":"pin","on":false})";
  HttpResponse offRes;
  r.serve(off, offRes);
  // Stops the test here, since the requests below say nothing about pairing if it was not switched
  // off.
  ASSERT_EQ(offRes.status, 200);
  bool served = false;
  run(request(kLAN, "GET", "/api/now"), served);
  EXPECT_TRUE(served);
  run(request(kLoop, "GET", "/api/now"), served);
  EXPECT_TRUE(served);
}

TEST_F(Guard, EngineerView) {
  // Needed for the rows with the key to be admitted. The denied paths are prefixes, so
  // /api/profiles is caught by "/api/profile". Reading /api/config is open to GET alone, which is
  // why HEAD of it is refused.
  setShareKey(kKey);
  std::string kc = "gn_k=" + kKey;
  // Any request without the right key gets this page, even from a LAN address: a tunnel visitor
  // skips the pairing check, so no redirect to /pair can occur. A POST with the key is refused by
  // its method before its path is looked at.
  const std::string expired = "<!doctype html>";
  check(*this,
        {
            {"no key", kLoop, "GET", "/", {{kTunnel, "203.0.113.9"}}, 403, expired, ""},
            {"wrong key", kLoop, "GET", "/?k=ffff", {{kTunnel, "203.0.113.9"}}, 403, expired, ""},
            {"key by cookie", kLoop, "GET", "/api/now", {{kTunnel, "203.0.113.9"}, {"Cookie", kc}}, 0, "", ""},
            {"by tunnel host name", kLoop, "GET", "/api/session",
             {{"Host", "abc-def.trycloudflare.com"}, {"Cookie", kc}}, 0, "", ""},
            {"tunnel host name without key", kLoop, "GET", "/", {{"Host", "abc-def.trycloudflare.com"}}, 403,
             expired, ""},
            {"live stream", kLoop, "GET", "/api/stream", {{kTunnel, "1.2.3.4"}, {"Cookie", kc}}, 0, "", ""},
            {"info", kLoop, "GET", "/api/info", {{kTunnel, "1.2.3.4"}, {"Cookie", kc}}, 0, "", ""},
            {"read the settings", kLoop, "GET", "/api/config", {{kTunnel, "1.2.3.4"}, {"Cookie", kc}}, 0, "", ""},
            {"read a track map", kLoop, "GET", "/api/map?track=1", {{kTunnel, "1.2.3.4"}, {"Cookie", kc}}, 0, "",
             ""},
            {"HEAD of the settings", kLoop, "HEAD", "/api/config", {{kTunnel, "1.2.3.4"}, {"Cookie", kc}}, 403,
             "not available in the engineer view", ""},
            {"profiles", kLoop, "GET", "/api/profiles", {{kTunnel, "1.2.3.4"}, {"Cookie", kc}}, 403,
             "not available in the engineer view", ""},
            {"voice packs", kLoop, "GET", "/api/voicepacks", {{kTunnel, "1.2.3.4"}, {"Cookie", kc}}, 403,
             "not available in the engineer view", ""},
            {"devices", kLoop, "GET", "/api/devices", {{kTunnel, "1.2.3.4"}, {"Cookie", kc}}, 403,
             "not available in the engineer view", ""},
            {"iRacing account", kLoop, "GET", "/api/iracing/member", {{kTunnel, "1.2.3.4"}, {"Cookie", kc}}, 403,
             "not available in the engineer view", ""},
            {"share", kLoop, "GET", "/api/share", {{kTunnel, "1.2.3.4"}, {"Cookie", kc}}, 403,
             "not available in the engineer view", ""},
            {"POST anywhere", kLoop, "POST", "/api/now", {{kTunnel, "1.2.3.4"}, {"Cookie", kc}}, 403,
             "read-only engineer view", ""},
            {"POST of the settings", kLoop, "POST", "/api/config", {{kTunnel, "1.2.3.4"}, {"Cookie", kc}}, 403,
             "read-only engineer view", ""},
            {"a tunnel visitor is never sent to pairing", kLAN, "GET", "/", {{kTunnel, "1.2.3.4"}}, 403, expired,
             ""},
        },
        &Guard::run);
}

TEST_F(Guard, EngineerKeyInTheQuerySetsTheCookieAndDiesWithTheShare) {
  setShareKey(kKey);
  bool served = false;
  HttpResponse res = run(request(kLoop, "GET", "/?k=" + kKey, {{kTunnel, "1.2.3.4"}}), served);
  EXPECT_TRUE(served);
  EXPECT_EQ(res.header("Set-Cookie"), "gn_k=" + kKey + "; Path=/; HttpOnly; Secure; SameSite=Lax");
  std::string cookie = "gn_k=" + kKey;
  // Here the key comes by cookie alone. The cookie is set just when the key was in the query, so
  // no Set-Cookie header is expected.
  res = run(request(kLoop, "GET", "/api/now", {{kTunnel, "1.2.3.4"}, {"Cookie", cookie}}), served);
  EXPECT_TRUE(served);
  EXPECT_TRUE(res.header("Set-Cookie").empty());

  setShareKey("fedcba9876543210fedcba98");  // the share was stopped and started again
  // The cookie still holds the old key, which no longer equals the current one, so changing the
  // key cuts off visitors of the earlier share.
  res = run(request(kLoop, "GET", "/api/now", {{kTunnel, "1.2.3.4"}, {"Cookie", cookie}}), served);
  EXPECT_FALSE(served);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(res.body.find("This link has expired. Ask the driver for a new one.<br>"
                          "Este enlace ha caducado. Pide uno nuevo al piloto."),
            std::string::npos);
}

TEST_F(Guard, WithoutAShareEveryTunnelRequestSeesTheExpiredPage) {
  bool served = false;
  // With no share the key is empty, and so are the query value in "/?k=" and the cookie sent here.
  // A plain comparison would find them equal; the guard also demands a non-empty key.
  for (std::string target : {"/", "/?k=", "/api/now?k=x"}) {
    HttpResponse res = run(request(kLoop, "GET", target, {{kTunnel, "1.2.3.4"}, {"Cookie", "gn_k="}}), served);
    EXPECT_FALSE(served) << target;
    EXPECT_EQ(res.status, 403);
    EXPECT_TRUE(res.header("Set-Cookie").empty());
  }
}

}  // namespace
}  // namespace vt
