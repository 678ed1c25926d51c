// The iRacing account against a loopback iRacing that speaks its OAuth and data API formats.
#include "online/iracing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "access/test_support.h"
#include "core/config.h"
#include "core/jsonio.h"
#include "core/profiles.h"
#include "core/router.h"
#include "fake_iracing.h"
#include "core/secrets.h"
#include "platform/keystore.h"

namespace vt {
namespace {

using vt::test::eventually;

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::fakeIracing;
using test::fakeReply;
using test::fakeRequest;
using test::fakeService;

// Drives the whole account path, from password sign-in through token storage and refresh to data
// calls and the web routes, against a fake iRacing on loopback. The code under test keeps its
// account, cache, clock and service addresses in process-wide state, so the fixture resets that
// state before each test rather than creating an object. Tests then steer three things: the
// addresses (point), the time (advance) and the fake's behaviour (the switches on ir_). Results
// are checked both in what the calls return and in the stored account file. A data call needs
// signIn first, and a query not used before when the cache must not answer it.
class Iracing : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the profile has to exist before loadConfig reads the account file from
    // its folder, and loadConfig also empties the cache, so that no reply from an earlier test is
    // served.
    platform::forgetProtectionKeys();
    initProfiles();
    point(ir_.tokenURL(), ir_.dataURL());
    iracing::setClock(nullptr);
    iracing::loadConfig();
  }
  void TearDown() override {
    // The clock belongs to the process, not to the fixture; a shifted one left in place would make
    // tokens and cached replies look expired in whatever runs next.
    iracing::setClock(nullptr);
  }
  // Redirects sign-in and data calls separately, so that a test can break one and leave the other
  // on the working fake. A failed ASSERT here ends only this helper; the calling test goes on.
  void point(const std::string& token, const std::string& data) {
    ASSERT_EQ(updateServices(json{{"iracingAuth", token}, {"iracingData", data}}), "");
  }
  // Returns login's error text, so success is the empty string.
  std::string signIn() {
    return iracing::login(ir_.clientId, ir_.clientSecret, ir_.username, ir_.password);
  }
  // Gives null when there is no readable file and a discarded value when the text is not JSON,
  // never an exception. Check is_object() before relying on fields.
  json stored() {
    auto t = readSecret(iracing::accountPath());
    return t ? json::parse(*t, nullptr, false) : json();
  }
  // A clock `s` seconds from now.
  void advance(int s) {
    // The time is worked out once and captured, so the clock then stands still. Calls do not add
    // up: advance(569) followed by advance(571) ends 571 seconds from the real time, not 1140.
    auto at = std::chrono::system_clock::now() + std::chrono::seconds(s);
    iracing::setClock([at] { return at; });
  }

  // Declared first, so that the private directory exists before dir_ copies its path and before
  // SetUp writes into it, and is removed only after the other members are gone.
  testing::configHome home_;  // XDG_CONFIG_HOME inside it, no session bus; undone when it goes
  const std::string dir_ = home_.path;
  fakeIracing ir_;
};

TEST_F(Iracing, MaskIsIracingsPublishedExample) {
  EXPECT_EQ(iracing::mask("MyPassWord", "CLunky@iRacing.Com"), "xGCqdRS47JZGMlMOfIxZ3c5I5bTc1yGIMLTCqtELv+P=");
  // Spaces around the identifier and its letter case must not change the mask, since only the
  // trimmed, lower-case form is hashed. The secret itself is taken as it is.
  EXPECT_EQ(iracing::mask("MyPassWord", "  clunky@iracing.com "), iracing::mask("MyPassWord", "CLunky@iRacing.Com"));
}

TEST_F(Iracing, SignInStoresTokensButNeverThePassword) {
  // A user name of nothing but spaces counts as missing, and the call ends before any request: the
  // token endpoint has still seen 0 calls.
  EXPECT_EQ(iracing::login(ir_.clientId, ir_.clientSecret, "  ", ir_.password), "all four fields are required");
  EXPECT_EQ(ir_.tokenCalls, 0);

  ASSERT_EQ(signIn(), "");
  json st = iracing::accountStatus();
  EXPECT_TRUE(st["loggedIn"]);
  EXPECT_EQ(st["username"], ir_.username);
  json file = stored();
  ASSERT_TRUE(file.is_object());
  EXPECT_EQ(file["clientId"], ir_.clientId);
  EXPECT_EQ(file["maskedSecret"], test::irMask(ir_.clientSecret, ir_.clientId));
  EXPECT_EQ(file["accessToken"], ir_.currentAccess());
  EXPECT_EQ(file["refreshToken"], ir_.currentRefresh());
  // Reads the bytes on disk without going through readSecret. A missing file would turn into ""
  // and pass the searches below, but stored() has already shown that the file is there.
  std::string raw = readFile(iracing::accountPath()).value_or("");
  EXPECT_EQ(raw.find(ir_.password), std::string::npos);
  EXPECT_EQ(raw.find(ir_.clientSecret), std::string::npos);
  EXPECT_EQ(raw.find("AT-"), std::string::npos) << "the file is protected";

  // Wrong password: iRacing's own description reaches the user.
  EXPECT_EQ(iracing::login(ir_.clientId, ir_.clientSecret, ir_.username, "wrong"),
            "iRacing rejected the login (400): invalid username or password");
}

TEST_F(Iracing, ScopeRefusalRetriesWithoutScope) {
  ir_.refuseScope = true;
  ASSERT_EQ(signIn(), "");
  // One call refused because of its scope and one without it; the user sees only the success.
  EXPECT_EQ(ir_.tokenCalls, 2);
}

TEST_F(Iracing, TokenEndpointFailuresGiveClearErrors) {
  struct fault {
    const char* name;
    fakeReply reply;
    const char* want;
  };
  // The 5000 spaces make the body far longer than the point where the connection is cut, so the
  // client can never take what it got for a whole reply.
  fakeReply dropped = fakeReply::json(200, std::string(5000, ' ') + R"({"access_token":"x"})");
  dropped.dropAfter = 100;
  fakeReply busy = fakeReply::json(429, "");
  busy.headers.emplace_back("Retry-After", "30");
  // The wanted texts are compared as prefixes, because what follows "could not reach iRacing: "
  // comes from the transport and may differ. Replies that did arrive name their HTTP status, even
  // a 200 that carries no usable token.
  const fault faults[] = {
      {"html error page", fakeReply::html(502, "<html><body><h1>502 Bad Gateway</h1></body></html>"),
       "iRacing rejected the login (502): the reply was not understood"},
      {"truncated json", fakeReply::json(200, R"({"access_token":"abc","expi)"),
       "iRacing rejected the login (200): no access token in the reply"},
      {"rate limited", busy, "iRacing rejected the login (429): too many requests, try again in 30 s"},
      {"redirect loop", fakeReply::redirect(302, "/oauth2/token"), "iRacing rejected the login (302): the reply was not understood"},
      {"dropped connection", dropped, "could not reach iRacing: "},
  };
  for (auto& f : faults) {
    // A new server for each fault gives the same reply to every request, so a second attempt by
    // the client meets the same fault. For the redirect this means a loop without end.
    fakeService svc([&](const fakeRequest&) { return f.reply; });
    point(svc.base() + "/oauth2/token", ir_.dataURL());
    std::string err = signIn();
    EXPECT_EQ(err.rfind(f.want, 0), 0u) << f.name << ": " << err;
    EXPECT_FALSE(iracing::accountStatus()["loggedIn"]) << f.name;
  }
}

TEST_F(Iracing, AccessTokenCountsAsExpired30SecondsEarly) {
  ASSERT_EQ(signIn(), "");
  int before = ir_.refreshCalls;
  // The two steps enclose the switch at about 570 seconds: at 569 the stored token is still handed
  // out, at 571 it is renewed first. The remaining second on each side covers the time the test
  // itself takes.
  advance(569);
  ASSERT_TRUE(iracing::token().error.empty());
  EXPECT_EQ(ir_.refreshCalls, before);
  advance(571);
  auto t = iracing::token();
  ASSERT_TRUE(t.error.empty()) << t.error;
  EXPECT_EQ(ir_.refreshCalls, before + 1);
  // The caller gets the renewed token at once, not the one it replaced.
  EXPECT_EQ(t.token, ir_.currentAccess());
  EXPECT_EQ(stored()["refreshToken"], ir_.currentRefresh()) << "the new tokens are saved";
}

TEST_F(Iracing, RefreshWhileIracingIsUnreachableKeepsTheSignIn) {
  ASSERT_EQ(signIn(), "");
  // Well past the expiry of the access token, so the next call to token() has to refresh.
  advance(1000);
  ir_.refresh = fakeIracing::refreshMode::down;
  auto t = iracing::token();
  // An outage is reported as 503 and not as 401, because 401 would tell the user to sign in again.
  // The refresh token has to survive in memory and on disk, or the return to service below could
  // not work without the password.
  EXPECT_EQ(t.status, 503);
  EXPECT_NE(t.error.find("try again"), std::string::npos) << t.error;
  EXPECT_TRUE(iracing::accountStatus()["loggedIn"]);
  EXPECT_FALSE(stored()["refreshToken"].get<std::string>().empty());

  // No connection at all.
  point("http://127.0.0.1:1/oauth2/token", ir_.dataURL());
  // The failed refresh reaches the caller of dataGet with the same status, as no data call can be
  // made without a token.
  EXPECT_EQ(iracing::dataGet("member/info", "").status, 503);
  EXPECT_TRUE(iracing::accountStatus()["loggedIn"]);

  // Back online: the kept refresh token works.
  point(ir_.tokenURL(), ir_.dataURL());
  ir_.refresh = fakeIracing::refreshMode::ok;
  auto d = iracing::dataGet("member/info", "");
  EXPECT_EQ(d.status, 200) << d.error;
}

TEST_F(Iracing, RefreshRefusedByIracingSignsOut) {
  ASSERT_EQ(signIn(), "");
  advance(1000);
  ir_.refresh = fakeIracing::refreshMode::rejected;
  auto t = iracing::token();
  // In contrast to an outage, a refusal by iRacing is final: the tokens are dropped and the status
  // becomes 401.
  EXPECT_EQ(t.status, 401);
  EXPECT_EQ(t.error, "your iRacing sign-in expired, sign in again");
  EXPECT_FALSE(iracing::accountStatus()["loggedIn"]);
  // The file is rewritten with an empty token rather than deleted, which is how the client ID can
  // stay filled in. Logout, by contrast, removes the file.
  EXPECT_EQ(stored()["refreshToken"], "");
  EXPECT_EQ(stored()["clientId"], ir_.clientId) << "the client stays filled in";
}

TEST_F(Iracing, DataFollowsTheLinkAndIsCached) {
  ASSERT_EQ(signIn(), "");
  auto d = iracing::dataGet("/member/info", "");
  ASSERT_EQ(d.status, 200) << d.error;
  json j = json::parse(d.body);
  EXPECT_EQ(j["display_name"], "Alex Driver");
  EXPECT_EQ(j["licenses"]["sports_car"]["irating"], 2143);
  // Counted after the first call, so an unchanged number proves that the second one, written
  // without the slash, was answered from the same cache entry.
  size_t calls = ir_.service().count("/data/member/info");
  EXPECT_EQ(iracing::dataGet("member/info", "").body, d.body);
  EXPECT_EQ(ir_.service().count("/data/member/info"), calls) << "the leading / is ignored and the reply cached";

  // One second past the 60 that member data is kept, yet far too early for the access token to
  // expire, so the extra request is due to the cache alone.
  advance(61);
  iracing::dataGet("member/info", "");
  EXPECT_EQ(ir_.service().count("/data/member/info"), calls + 1) << "60 s for member data";

  // Season lists keep 30 minutes, catalogue endpoints six hours.
  EXPECT_EQ(iracing::cacheTTL("series/seasons"), std::chrono::minutes(30));
  EXPECT_EQ(iracing::cacheTTL("series/get"), std::chrono::hours(6));
  EXPECT_EQ(iracing::cacheTTL("stats/member_recent_races"), std::chrono::seconds(60));
}

TEST_F(Iracing, ChunkedResultsAreWholeOrAnError) {
  ASSERT_EQ(signIn(), "");
  // Collects the row ids in the order of the merged result; comparing with 1, 2, 3, 4 therefore
  // finds missing, doubled and swapped parts alike.
  auto rows = [](const std::string& body) {
    std::vector<int> ids;
    const json doc = json::parse(body);
    for (auto& row : doc["chunks"]) ids.push_back(row["subsession_id"]);
    return ids;
  };
  auto d = iracing::dataGet("results/search_series", "season_year=2026&season_quarter=4");
  ASSERT_EQ(d.status, 200) << d.error;
  EXPECT_EQ(rows(d.body), (std::vector<int>{1, 2, 3, 4}));

  // A chunk that fails once is asked for again: the result is whole.
  ir_.chunkFailures = 1;
  size_t asked = ir_.service().count("/s3/chunks/c1.json");
  // Each case asks for another quarter. With the same query the cached result would come back and
  // no chunk would be requested.
  d = iracing::dataGet("results/search_series", "season_year=2026&season_quarter=3");
  ASSERT_EQ(d.status, 200) << d.error;
  EXPECT_EQ(rows(d.body), (std::vector<int>{1, 2, 3, 4}));
  // Two more requests for the same chunk: the one that failed and the one that succeeded.
  EXPECT_EQ(ir_.service().count("/s3/chunks/c1.json"), asked + 2);

  // A chunk that fails twice makes the whole result an error, and nothing is cached.
  ir_.chunkFailures = 2;
  const size_t cached = iracing::cacheSize();
  d = iracing::dataGet("results/search_series", "season_year=2026&season_quarter=2");
  EXPECT_EQ(d.status, 502);
  EXPECT_EQ(d.error, "could not download part 2 of 3 of iRacing's result (HTTP 503)");
  EXPECT_EQ(d.body, "");
  EXPECT_EQ(iracing::cacheSize(), cached);
  // The same query on purpose. Both failures are used up by now, so a new download succeeds, while
  // a cached error or partial result would show here.
  d = iracing::dataGet("results/search_series", "season_year=2026&season_quarter=2");
  ASSERT_EQ(d.status, 200) << "asked again, not answered from the cache: " << d.error;
  EXPECT_EQ(rows(d.body), (std::vector<int>{1, 2, 3, 4}));

  // A body without chunk information passes unchanged.
  EXPECT_EQ(iracing::mergeChunks(R"({"a":1})"), R"({"a":1})");
  EXPECT_EQ(iracing::mergeChunks("not json"), "not json");
}

TEST_F(Iracing, CompressedChunkedRepliesAreRead) {
  ASSERT_EQ(signIn(), "");
  auto d = iracing::dataGet("constants/categories", "");
  ASSERT_EQ(d.status, 200) << d.error;
  // The body handed back must already be plain JSON; compressed bytes would make json::parse
  // throw.
  EXPECT_EQ(json::parse(d.body)[1]["label"], "Road");
}

TEST_F(Iracing, RevokedAccessTokenIsRenewedAndTheCallMadeAgain) {
  ASSERT_EQ(signIn(), "");
  // By the clock the token is still good, so the client learns only from iRacing's refusal that it
  // must renew. This is a different way into the refresh than the expiry tests take.
  ir_.revokeAccess();
  int before = ir_.refreshCalls;
  auto d = iracing::dataGet("member/info", "");
  ASSERT_EQ(d.status, 200) << d.error;
  EXPECT_EQ(json::parse(d.body)["display_name"], "Alex Driver");
  EXPECT_EQ(ir_.refreshCalls, before + 1);
  EXPECT_EQ(stored()["accessToken"], ir_.currentAccess()) << "the renewed token is kept";

  // A renewed token that is refused too: one renewal, then "sign in again".
  ir_.expireAccess = true;
  before = ir_.refreshCalls;
  // The query differs from the one above, whose reply is cached and would be returned without
  // using any token.
  d = iracing::dataGet("member/info", "fresh=1");
  EXPECT_EQ(d.status, 401);
  EXPECT_EQ(d.error, "iRacing did not accept the sign-in, sign in again");
  EXPECT_EQ(ir_.refreshCalls, before + 1);
  ir_.expireAccess = false;
  EXPECT_EQ(iracing::dataGet("member/info", "fresh=2").status, 200);
}

TEST_F(Iracing, AHangingRefreshLeavesCachedRepliesAndTheStatusFree) {
  ASSERT_EQ(signIn(), "");
  // Has to be fetched before the token expires, as only a reply already in the cache can be given
  // without a token.
  ASSERT_EQ(iracing::dataGet("constants/categories", "").status, 200);  // kept six hours
  advance(1000);  // the access token has expired; the cached reply has not
  ir_.refresh = fakeIracing::refreshMode::hang;
  auto renewing = std::async(std::launch::async, [] { return iracing::dataGet("member/info", ""); });
  // Waits until the refresh request has reached the fake. Without this the second thread could
  // finish before the refresh began, and the test would prove nothing.
  ASSERT_TRUE(eventually([&] { return ir_.refreshCalls > 0; }));

  auto cached = std::async(std::launch::async, [] {
    auto d = iracing::dataGet("constants/categories", "");
    return d.status == 200 && iracing::accountStatus()["loggedIn"] == true;
  });
  // Bounded only so that a wrong program fails instead of hanging the test.
  const bool answered = cached.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Must come before any get(): if the cached call was in fact blocked, it can end only once the
  // refresh is released. The futures of std::async also wait in their destructors, so the check
  // after this is an EXPECT and does not leave early.
  ir_.releaseRefresh();
  EXPECT_TRUE(answered) << "the cached reply waited for the refresh";
  EXPECT_TRUE(cached.get());
  auto d = renewing.get();
  EXPECT_EQ(d.status, 200) << d.error;
  // The waiting data call went on with the token from that one refresh and did not start another.
  EXPECT_EQ(ir_.refreshCalls, 1);
}

TEST_F(Iracing, DataAPIFailuresGiveClearErrors) {
  ASSERT_EQ(signIn(), "");
  // A slow body that keeps coming is read to its end.
  fakeReply slow = fakeReply::json(200, R"({"members":[1,2,3,4,5,6,7,8,9]})");
  // The 31 bytes go out in 8 pieces of at most 4, about a third of a second in all.
  slow.trickleMs = 40;
  slow.piece = 4;
  fakeReply busy = fakeReply::json(429, R"({"error":"Too Many Requests"})");
  busy.headers.emplace_back("Retry-After", "12");
  // Valid JSON that is 2 bytes over the limit, the brackets around kMaxAPIReply spaces, so size is
  // the only reason to refuse it. It is sent chunked, which means the limit has to be noticed
  // while reading.
  fakeReply huge = fakeReply::json(200, "[" + std::string(iracing::kMaxAPIReply, ' ') + "]");
  huge.chunked = true;
  huge.piece = 1 << 20;
  // Two groups: replies that cannot be used become 502 with a text of our own, while iRacing's own
  // error statuses (429, 503) pass through with an empty error. A case belongs to one group or the
  // other by whether iRacing itself reported the failure.
  struct fault {
    const char* name;
    fakeReply reply;
    int status;
    const char* error;
  } faults[] = {
      {"html page with 200", fakeReply::html(200, "<html><body>Maintenance</body></html>"), 502,
       "iRacing sent something other than data"},
      {"truncated json", fakeReply::json(200, R"({"link":"http://x)"), 502, "iRacing sent something other than data"},
      {"redirect loop", fakeReply::redirect(302, "/data/member/info"), 502, "could not reach iRacing: too many redirects"},
      {"too large", huge, 502, "iRacing's reply is too large"},
      {"slow body", slow, 200, ""},
      {"rate limited", busy, 429, ""},
      {"html error page", fakeReply::html(503, "<html><body>down</body></html>"), 503, ""},
  };
  int n = 0;
  for (auto& f : faults) {
    fakeService svc([&](const fakeRequest&) { return f.reply; });
    point(ir_.tokenURL(), svc.base() + "/data/");
    // The counter gives each case its own query, so a reply cached by one case cannot answer the
    // next.
    auto d = iracing::dataGet("member/info", "case=" + std::to_string(++n));
    EXPECT_EQ(d.status, f.status) << f.name;
    EXPECT_EQ(d.error, f.error) << f.name;
    if (std::string(f.name) == "rate limited") {
      EXPECT_EQ(d.retryAfter, "12");
    }
    EXPECT_TRUE(iracing::accountStatus()["loggedIn"]) << f.name << ": the sign-in survives";
  }
}

TEST_F(Iracing, DeadLinkIsAnError) {
  ASSERT_EQ(signIn(), "");
  // Plays only the data API and hands out a link to the regular fake, where the document is
  // refused. The link is given only for the current bearer token, so the error under test arises
  // in the second step, the download.
  fakeService svc([&](const fakeRequest& r) {
    if (r.path == "/data/member/info" && r.header("Authorization") == "Bearer " + ir_.currentAccess()) {
      return fakeReply::json(200, json{{"link", ir_.base() + "/s3/expired.json"}}.dump());
    }
    return fakeReply::json(401, "{}");
  });
  point(ir_.tokenURL(), svc.base() + "/data/");
  auto d = iracing::dataGet("member/info", "");
  // The 403 of the download appears in the text, but the status is 502: the user's sign-in is not
  // at fault.
  EXPECT_EQ(d.status, 502);
  EXPECT_EQ(d.error, "could not download data from iRacing (403)");
}

TEST_F(Iracing, DisplayNameForThePublicName) {
  std::string err;
  EXPECT_FALSE(iracing::iracingName(&err));
  EXPECT_EQ(err, "connect your iRacing account first to use your iRacing name");
  ASSERT_EQ(signIn(), "");
  EXPECT_EQ(iracing::iracingName(&err).value_or(""), "Alex Driver");

  // A member record without a name.
  fakeService svc([&](const fakeRequest& r) {
    if (r.path == "/data/member/info" && r.header("Authorization") == "Bearer " + ir_.currentAccess()) {
      // The field is there but empty, which has to count as having no name.
      return fakeReply::json(200, R"({"cust_id":1,"display_name":""})");
    }
    return fakeReply::json(401, "{}");
  });
  point(ir_.tokenURL(), svc.base() + "/data/");
  // Empties the cache, which still holds the reply with "Alex Driver" from the call above;
  // otherwise the new server would never be asked.
  iracing::loadConfig();
  ASSERT_EQ(signIn(), "");
  EXPECT_FALSE(iracing::iracingName(&err));
  EXPECT_EQ(err, "could not read your iRacing name");
}

TEST_F(Iracing, CacheStaysBounded) {
  ASSERT_EQ(signIn(), "");
  // 296 different queries, 40 more than the cache may hold.
  for (size_t i = 0; i < iracing::kCacheEntries + 40; ++i) {
    ASSERT_EQ(iracing::dataGet("constants/categories", "n=" + std::to_string(i)).status, 200);
  }
  EXPECT_LE(iracing::cacheSize(), iracing::kCacheEntries);
  // The lower bound shows that entries make room one by one; a cache that was emptied when full
  // would pass the upper bound but hold only about 40 here.
  EXPECT_GE(iracing::cacheSize(), iracing::kCacheEntries - 1);
}

TEST_F(Iracing, RoutesAnswerAsTheWebApplicationExpects) {
  Router r;
  iracing::registerIracingRoutes(r);
  auto call = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    HttpRequest q;
    q.method = method;
    q.target = target;
    size_t qm = target.find('?');
    // The target is split at the first "?" before decoding, so an encoded %3F ends up as a
    // question mark inside the path, while the query stays raw.
    q.path = urlDecode(target.substr(0, qm), false);
    if (qm != std::string::npos) q.rawQuery = target.substr(qm + 1);
    q.body = body;
    q.remoteAddr = "127.0.0.1:5000";
    HttpResponse res;
    r.serve(q, res);
    return res;
  };
  EXPECT_EQ(call("GET", "/api/account/login").status, 405);
  HttpResponse bad = call("POST", "/api/account/login", R"({"clientid":"x"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json::parse(bad.body)["error"], "all four fields are required");
  // The field names are written in mixed case on purpose: the route has to find them whatever
  // their case.
  HttpResponse ok = call("POST", "/api/account/login",
                         json{{"ClientId", ir_.clientId}, {"clientSecret", ir_.clientSecret},
                              {"USERNAME", ir_.username}, {"password", ir_.password}}
                             .dump());
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(json::parse(ok.body)["loggedIn"]);

  // Three endpoints refused with 400 before anything is sent on: an empty one, one that climbs out
  // with "..", and one whose decoded name contains a "?" and could smuggle in a query.
  EXPECT_EQ(call("GET", "/api/iracing/").status, 400);
  EXPECT_EQ(call("GET", "/api/iracing/member/../../secret").status, 400);
  EXPECT_EQ(call("GET", "/api/iracing/member%3Finfo").status, 400);
  std::string seen;
  iracing::onDataReply([&](const std::string& ep, const std::string&, const std::string&) { seen = ep; });
  HttpResponse races = call("GET", "/api/iracing/stats/member_recent_races?cust_id=123456");
  EXPECT_EQ(races.status, 200);
  EXPECT_EQ(races.header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(races.body)["races"].size(), 3u);
  // The callback gets the endpoint without the route's prefix and without the query.
  EXPECT_EQ(seen, "stats/member_recent_races");
  // A chunked result with a part missing is an error: nothing reaches the season companion.
  seen.clear();
  // Two failures use up both the first try and the repeat, so the result cannot be completed.
  ir_.chunkFailures = 2;
  HttpResponse partial = call("GET", "/api/iracing/results/search_series?season_year=2026");
  EXPECT_EQ(partial.status, 502);
  EXPECT_EQ(json::parse(partial.body)["error"], "could not download part 2 of 3 of iRacing's result (HTTP 503)");
  EXPECT_EQ(seen, "");
  // The callback refers to the local `seen`, so it has to be taken out before that string goes out
  // of scope.
  iracing::onDataReply(nullptr);

  HttpResponse missing = call("GET", "/api/iracing/no/such/endpoint");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json::parse(missing.body)["error"], "Not Found") << "iRacing's own error document";

  HttpResponse out = call("POST", "/api/account/logout");
  EXPECT_FALSE(json::parse(out.body)["loggedIn"]);
  EXPECT_FALSE(fs::exists(iracing::accountPath()));
  EXPECT_EQ(call("GET", "/api/iracing/member/info").status, 401);
}

}  // namespace
}  // namespace vt
