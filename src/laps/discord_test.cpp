// Discord race posts: the accepted webhook addresses, the post's text, the exchange with a loopback
// server that answers as Discord's webhook service does, and the /api/discord route.
#include "laps/discord.h"

#include <deque>
#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access/test_support.h"
#include "core/http_server.h"
#include "core/options.h"
#include "core/router.h"
#include "laps/book.h"
#include "laps/journal_test.h"
#include "laps/racejournal.h"
#include "core/secrets.h"

namespace vt {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

TEST(DiscordWebhook, AcceptedAddresses) {
  // The accepted hosts are the plain domain, the older one and the ptb and canary subdomains. The
  // id is made of digits, and the token may hold letters of either case, digits, hyphens and
  // underscores.
  for (const char* ok : {"https://discord.com/api/webhooks/123/abc_DEF-9", "https://discordapp.com/api/webhooks/1/x",
                         "https://ptb.discord.com/api/webhooks/42/t", "https://canary.discord.com/api/webhooks/7/T"}) {
    EXPECT_TRUE(discordWebhookOK(ok)) << ok;
  }
  // These addresses break the rule one point at a time: scheme, foreign host, a good host used as
  // a prefix of another, query, id that is not a number, empty token, empty id, extra path part,
  // fragment and unlisted subdomain. The empty text counts as no webhook address.
  for (const char* bad : {"http://discord.com/api/webhooks/123/abc", "https://evil.com/api/webhooks/123/abc",
                          "https://discord.com.evil.com/api/webhooks/1/a", "https://discord.com/api/webhooks/123/abc?x=1",
                          "https://discord.com/api/webhooks/abc/def", "https://discord.com/api/webhooks/123/",
                          "https://discord.com/api/webhooks//abc", "https://discord.com/api/webhooks/1/a/b",
                          "https://discord.com/api/webhooks/1/a#x", "https://x.discord.com/api/webhooks/1/a", ""}) {
    EXPECT_FALSE(discordWebhookOK(bad)) << bad;
  }
}

// A race whose expected texts can be worked out by hand: from 7th to 3rd is +4, and 141.345 s is
// two minutes and 21.345 s. Tests that need a second race copy it and change the id, since the id
// is what tells the reports apart.
raceReport sample() {
  raceReport r;
  r.id = "1-2";
  r.start = 7;
  r.finish = 3;
  r.field = 20;
  r.car = "Global Mazda MX-5 Cup";
  r.track = "Vantor Demo Circuit · Full Course";
  r.best = 141.345;
  r.fieldBest = 140.001;
  r.inc = 4;
  r.sof = 1763;
  r.ir = 2100;
  r.irChange = 38;
  r.laps.push_back(raceLap{1, 141.345, 3, 0, false, false, 0, std::nullopt});
  return r;
}

TEST(DiscordText, RacePosts) {
  EXPECT_EQ(lapText(83.5), "1:23.500");
  EXPECT_EQ(lapText(0), "–");
  // Rounding to milliseconds has to carry into the minutes: 59.9996 s becomes 60.000 s and so
  // "1:00.000". Splitting off the minutes before rounding would give "0:60.000".
  EXPECT_EQ(lapText(59.9996), "1:00.000");
  raceReport r = sample();
  EXPECT_EQ(raceText(r, true, "en"),
            "🏁 **P3** of 20 (started P7, +4)\n🚗 Global Mazda MX-5 Cup · 📍 Vantor Demo Circuit · Full Course\n"
            "⏱ Best 2:21.345 (fastest 2:20.001) · ⚠ 4x · SOF 1763 · iR +38 (est.)");
  // From 1st to 2nd is 1 - 2 = -1, so a loss shows its own minus sign, and so does the negative
  // rating change.
  r.start = 1;
  r.finish = 2;
  r.irChange = -12;
  auto firstLine = [](const std::string& t) { return t.substr(0, t.find('\n')); };
  EXPECT_EQ(firstLine(raceText(r, true, "")), "🏁 **P2** of 20 (started P1, -1)");
  EXPECT_NE(raceText(r, true, "").find(" · iR -12 (est.)"), std::string::npos);
  EXPECT_EQ(raceText(r, false, "").find("iR"), std::string::npos) << "rating switched off";
  // With start and finish equal, the brackets keep the starting place and drop the gain instead of
  // showing "+0".
  r.start = 2;
  EXPECT_EQ(firstLine(raceText(r, true, "")), "🏁 **P2** of 20 (started P2)");
  // A rating of 0 hides the rating part even though it is asked for and irChange still holds -12.
  r.ir = 0;
  EXPECT_EQ(raceText(r, true, "").find("iR"), std::string::npos) << "unrated session";
  // The finish is still 2 here, so the dnf flag has to win over the place, and the start and gain
  // go too. With no best lap a dash stands in, and the field's fastest time is left out although
  // fieldBest is still set.
  r.dnf = true;
  r.best = 0;
  EXPECT_EQ(raceText(r, true, "es"),
            "🏁 **Abandono** de 20\n🚗 Global Mazda MX-5 Cup · 📍 Vantor Demo Circuit · Full Course\n"
            "⏱ Mejor vuelta – · ⚠ 4x · SOF 1763");
}

// A loopback server speaking the webhook's wire format: it records each request and answers with the
// status, headers and body it is given. One per test program (the server lives as long as the process).
struct fakeDiscord {
  struct answer {
    int status;
    Headers headers;
    std::string body;
  };
  HttpServer server;
  std::mutex mu;
  // Requests in order of arrival. The mutex above guards this list and the answers below, because
  // the handler and the test body both use them.
  std::vector<HttpRequest> got;
  int status = 204;
  std::string body;
  Headers headers;
  std::deque<answer> first;  // answered before the standing answer above, one per request

  // Port 0 lets the system pick a free port, which url() reads back from the server. The handler
  // keeps a pointer to this object, so the object must live as long as the server does.
  fakeDiscord() {
    EXPECT_EQ(server.listen(0), "");
    server.start([this](const HttpRequest& req, HttpResponse& res) {
      std::lock_guard lock(mu);
      got.push_back(req);
      // A queued answer serves one request and returns early, so the standing answer cannot
      // overwrite it. One queued 429 followed by the standing 204 therefore plays a limit that has
      // passed by the second attempt.
      if (!first.empty()) {
        res.status = first.front().status;
        res.headers = first.front().headers;
        res.body = first.front().body;
        first.pop_front();
        return;
      }
      res.status = status;
      res.headers = headers;
      res.body = body;
    });
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server.port()) + "/api/webhooks/1/tok"; }

  // The one server, reset to answer 204 with nothing recorded.
  static fakeDiscord& fresh() {
    // Created on first use and not deleted, so the handler's pointer stays valid until the process
    // ends. Tests share this object, which is why what one test left behind is cleared below.
    static fakeDiscord* d = new fakeDiscord;
    std::lock_guard lock(d->mu);
    d->got.clear();
    d->first.clear();
    d->status = 204;
    d->body.clear();
    d->headers.clear();
    return *d;
  }
};

// Changes the webhook and the name and keeps the other settings as they are. The loopback address
// uses plain http, which discordWebhookOK refuses, so it is stored directly through setDiscord and
// not through the route.
void connect(const std::string& webhook, const std::string& name = "") {
  discordConfig c = discordSnapshot();
  c.webhook = webhook;
  c.name = name;
  ASSERT_EQ(setDiscord(c), "");
}

TEST(DiscordSend, AnswersOfTheWebhookService) {
  lapsim::journalHome home;
  fakeDiscord& d = fakeDiscord::fresh();
  connect(d.url(), "Race Bot");
  struct tc {
    int status;
    std::string body;
    Headers headers;
    std::string err;
  };
  // The 429 row is a standing answer, so the second attempt is limited as well and the error
  // reaches the caller. The 400 row expects the field name and its message after the general one,
  // while the 500 and 503 rows have bodies that are not JSON and report just the status.
  const tc cases[] = {
      {204, "", {}, ""},
      {200, R"({"id":"1"})", {{"Content-Type", "application/json"}}, ""},
      {401, R"({"message":"Invalid Webhook Token","code":50027})", {}, "Discord does not accept this webhook (was it deleted?)"},
      {404, R"({"message":"Unknown Webhook","code":10015})", {}, "Discord does not accept this webhook (was it deleted?)"},
      {429, R"({"message":"You are being rate limited.","retry_after":0.05,"global":false})",
       {{"Retry-After", "1"}, {"X-RateLimit-Remaining", "0"}},
       "Discord is limiting posts to this channel; try again in 1 s"},
      {400,
       R"({"code":50035,"errors":{"username":{"_errors":[{"code":"USERNAME_INVALID_CONTAINS","message":"Username cannot contain \"discord\""}]}},"message":"Invalid Form Body"})",
       {{"Content-Type", "application/json"}},
       "Discord refused the post (HTTP 400): Invalid Form Body (username: Username cannot contain \"discord\")"},
      {403, R"({"message":"Missing Permissions","code":50013})", {{"Content-Type", "application/json"}},
       "Discord refused the post (HTTP 403): Missing Permissions"},
      {500, "oops", {}, "Discord answered HTTP 500"},
      {503, std::string(200000, 'x'), {}, "Discord answered HTTP 503"},
  };
  for (const tc& c : cases) {
    {
      std::lock_guard lock(d.mu);
      d.status = c.status;
      d.body = c.body;
      d.headers = c.headers;
    }
    discordConfig before = discordSnapshot();
    // Reset before each row, so that a time above 0 can only come from this row's post and a
    // failed row can be seen to leave it at 0.
    before.lastPost = 0;
    ASSERT_EQ(setDiscord(before), "");
    EXPECT_EQ(discordSend("hello & <everyone> @here"), c.err) << c.status;
    const long long lastPost = discordSnapshot().lastPost;
    if (c.err.empty()) {
      EXPECT_GT(lastPost, 0) << c.status;
      // The time must reach the file as well as memory. The file is read through readSecret
      // because the settings are stored protected.
      const json stored = json::parse(readSecret(discordPath()).value_or("{}"));
      EXPECT_EQ(stored["lastPost"], lastPost) << "saved";
    } else {
      EXPECT_EQ(lastPost, 0) << "a failed post changes nothing";
    }
  }
  // Taken after the last post: the handler needs the same mutex, so holding it during discordSend
  // would keep the server from answering.
  std::lock_guard lock(d.mu);
  // Nine rows give ten requests, the extra one coming from the 429 row.
  ASSERT_EQ(d.got.size(), std::size(cases) + 1) << "a rate-limited post is sent once more";
  const HttpRequest& req = d.got[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/api/webhooks/1/tok");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("User-Agent"), std::string("Vantor/") + kVersion) << "Discord requires one";
  // The body is compared after parsing, so the test fixes the text that arrives and not how its
  // characters are escaped.
  const json body = json::parse(req.body);
  EXPECT_EQ(body["username"], "Race Bot");
  EXPECT_EQ(body["content"], "hello & <everyone> @here");
  EXPECT_EQ(body["allowed_mentions"], json({{"parse", json::array()}})) << "nobody is pinged";
}

TEST(DiscordSend, LongTextsAreCutOnACharacterBoundary) {
  lapsim::journalHome home;
  fakeDiscord& d = fakeDiscord::fresh();
  connect(d.url());
  // 2000 bytes are over the limit of 1900, so the first 1900 are kept and the ellipsis is added
  // after them. As that is three bytes in UTF-8, the content sent is 1903 bytes long.
  EXPECT_EQ(discordSend(std::string(2000, 'a')), "");
  // "é" (two bytes) straddles byte 1900: it is left out whole.
  EXPECT_EQ(discordSend(std::string(1899, 'b') + "\xC3\xA9" + std::string(100, 'c')), "");
  EXPECT_EQ(discordSend(std::string(1900, 'd')), "");
  std::lock_guard lock(d.mu);
  ASSERT_EQ(d.got.size(), 3u);
  EXPECT_EQ(json::parse(d.got[0].body)["content"], std::string(1900, 'a') + "…");
  EXPECT_EQ(json::parse(d.got[0].body)["username"], "Vantor");
  EXPECT_EQ(json::parse(d.got[1].body)["content"], std::string(1899, 'b') + "…");
  EXPECT_EQ(json::parse(d.got[2].body)["content"], std::string(1900, 'd')) << "not longer than the limit: unchanged";
}

TEST(DiscordSend, ARateLimitIsWaitedOutAndThePostSentOnceMore) {
  lapsim::journalHome home;
  fakeDiscord& d = fakeDiscord::fresh();
  connect(d.url());
  const std::string limited = R"({"message":"You are being rate limited.","retry_after":0.05,"global":false})";
  {
    std::lock_guard lock(d.mu);
    // Only the first request meets this answer; the second gets the standing 204, so the call as a
    // whole succeeds.
    d.first.push_back({429, {{"Retry-After", "1"}, {"Content-Type", "application/json"}}, limited});
  }
  EXPECT_EQ(discordSend("after the limit"), "");
  EXPECT_GT(discordSnapshot().lastPost, 0);
  {
    std::lock_guard lock(d.mu);
    ASSERT_EQ(d.got.size(), 2u);
    EXPECT_EQ(d.got[1].body, d.got[0].body) << "the same post, sent again";
  }

  // Only the header names the wait.
  {
    std::lock_guard lock(d.mu);
    d.got.clear();
    // With an empty body there is no retry_after to read, so the wait has to come from the header.
    // Zero seconds is a valid wait and still leads to a second attempt.
    d.first.push_back({429, {{"Retry-After", "0"}}, ""});
  }
  EXPECT_EQ(discordSend("header only"), "");
  {
    std::lock_guard lock(d.mu);
    EXPECT_EQ(d.got.size(), 2u);
    d.got.clear();
  }

  // A wait of more than a minute is not sat out: the post ends at once with the time to try again.
  {
    std::lock_guard lock(d.mu);
    // A second attempt would meet the standing 204 and succeed, so both the error text and the
    // single recorded request show that none was made.
    d.first.push_back({429, {{"Retry-After", "3600"}}, R"({"message":"You are being rate limited.","retry_after":3599.5,"global":true})"});
  }
  EXPECT_EQ(discordSend("too long a wait"), "Discord is limiting posts to this channel; try again in 3600 s");
  std::lock_guard lock(d.mu);
  EXPECT_EQ(d.got.size(), 1u);
}

TEST(DiscordPost, TheAutomaticPostWaitsOutARateLimitAndLogsAFailure) {
  lapsim::journalHome home;
  fakeDiscord& d = fakeDiscord::fresh();
  connect(d.url());
  // The race is saved first so that there is a stored report to mark as posted.
  saveRace(sample());
  {
    std::lock_guard lock(d.mu);
    d.first.push_back({429, {{"Retry-After", "1"}}, R"({"message":"You are being rate limited.","retry_after":0.05})"});
  }
  // The flag is checked straight after this call, so the wait and the second attempt must be over
  // before discordRace returns.
  discordRace(sample());
  EXPECT_TRUE(racesCopy()[0].posted) << "posted after the wait";

  // A poster name Discord refuses: the race stays unposted and the log says why.
  discordConfig c = discordSnapshot();
  c.name = "My Discord Bot";
  ASSERT_EQ(setDiscord(c), "");
  raceReport other = sample();
  other.id = "3-4";
  saveRace(other);
  {
    std::lock_guard lock(d.mu);
    // The refusal comes from this standing answer; the fake server does not look at the poster
    // name.
    d.status = 400;
    d.body = R"({"code":50035,"errors":{"username":{"_errors":[{"code":"USERNAME_INVALID_CONTAINS","message":"Username cannot contain \"discord\""}]}},"message":"Invalid Form Body"})";
  }
  ::testing::internal::CaptureStderr();
  discordRace(other);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Username cannot contain \"discord\""), std::string::npos) << log;
  // Matching by id keeps the check independent of the order of the races, and also shows that the
  // refusal did not clear the flag of the race posted earlier.
  for (const raceReport& r : racesCopy()) EXPECT_EQ(r.posted, r.id == "1-2") << r.id;
}

TEST(DiscordPost, PostedIsStoredWithTheReport) {
  lapsim::journalHome home;
  fakeDiscord& d = fakeDiscord::fresh();
  connect(d.url());
  saveRace(sample());
  // Refused: the report stays unposted.
  d.status = 404;  // the server reads it under its lock; no request is running here
  EXPECT_NE(discordPostRace(sample()), "");
  EXPECT_FALSE(racesCopy()[0].posted);
  d.status = 204;
  EXPECT_EQ(discordPostRace(sample()), "");
  EXPECT_TRUE(racesCopy()[0].posted);
  // The flag is checked in memory, in the file and again after a reload, so it must be both
  // written and read back.
  EXPECT_EQ(json::parse(home.bytes("races.json"))[0]["posted"], true);
  loadRaceJournal();
  EXPECT_TRUE(racesCopy()[0].posted);
  std::lock_guard lock(d.mu);
  ASSERT_FALSE(d.got.empty());
  // rfind with position 0 tests whether the text starts this way. The last request is the accepted
  // one, as the refused one was recorded before it.
  EXPECT_EQ(json::parse(d.got.back().body)["content"].get<std::string>().rfind("🏁 **P3** of 20 (started P7, +4)", 0), 0u);
}

TEST(DiscordPost, AWebhookThatNeverAnswersIsGivenUpWithoutHoldingLocks) {
  lapsim::journalHome home;
  // A listener that takes connections into its backlog and never answers.
  test::SilentListener silent;
  ASSERT_NE(silent.port, 0);
  connect("http://127.0.0.1:" + std::to_string(silent.port) + "/api/webhooks/1/tok");
  saveRace(sample());

  // Set before the post starts, and long enough that the post is still waiting at the 200 ms check
  // below.
  setDiscordTimeout(1500ms);
  auto post = std::async(std::launch::async, [] { return discordPostRace(sample()); });
  // While the post waits, the journal and the Discord settings stay free: a race can be saved and the
  // settings read.
  EXPECT_EQ(post.wait_for(200ms), std::future_status::timeout);
  {
    // A plain lock would hang here instead of failing if the post held the mutex. The block
    // releases it again before the next race is saved.
    std::unique_lock lock(journalMu(), std::try_to_lock);
    EXPECT_TRUE(lock.owns_lock());
  }
  raceReport other = sample();
  other.id = "9-9";
  saveRace(other);
  EXPECT_FALSE(discordSnapshot().webhook.empty());
  const std::string err = post.get();
  // The timeout is shared by the whole program, so the usual 15 s are restored for later tests,
  // after the post has ended.
  setDiscordTimeout(15000ms);
  EXPECT_EQ(err.rfind("could not reach Discord: ", 0), 0u) << err;
  for (const raceReport& r : racesCopy()) EXPECT_FALSE(r.posted);
}

TEST(DiscordRoute, SettingsAndActions) {
  lapsim::journalHome home;
  Router router;
  registerDiscordRoutes(router);
  // An empty body makes a GET and anything else a POST. The request goes straight to the router,
  // without a socket.
  auto call = [&](const std::string& body) {
    HttpRequest req = testing::request("127.0.0.1:5000", body.empty() ? "GET" : "POST", "/api/discord");
    req.body = body;
    HttpResponse res;
    router.serve(req, res);
    return res;
  };
  const std::string hook = "https://discord.com/api/webhooks/123/secretToken";

  HttpResponse res = call(R"({"action":"save","webhook":"https://evil.example/api/webhooks/1/a"})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(json::parse(res.body)["error"],
            "this is not a Discord webhook link (Channel settings → Integrations → Webhooks → Copy Webhook URL)");
  EXPECT_FALSE(discordSnapshot().webhook.size());

  // The keys are matched whatever their case, spaces around the link are trimmed, and the name
  // loses its control character and trailing spaces.
  res = call(R"({"Action":"save","Webhook":"  )" + hook + R"(  ","name":"\u0007Pit Wall  ","results":true,"irating":false,"lang":"es"})");
  ASSERT_EQ(res.status, 200);
  json j = json::parse(res.body);
  EXPECT_EQ(j["connected"], true);
  EXPECT_EQ(j["name"], "Pit Wall");
  EXPECT_EQ(j["irating"], false);
  EXPECT_EQ(res.body.find("secretToken"), std::string::npos) << "the webhook is never sent back";
  EXPECT_EQ(discordSnapshot().webhook, hook);
  EXPECT_EQ(discordSnapshot().lang, "es");
  EXPECT_EQ(home.bytes("discord.json").find("secretToken"), std::string::npos) << "stored protected";

  // "keep" changes the rest but not the webhook; an empty one disconnects.
  res = call(R"({"action":"save","webhook":"keep","name":"","results":false,"irating":true,"lang":"xx"})");
  EXPECT_EQ(discordSnapshot().webhook, hook);
  EXPECT_FALSE(discordSnapshot().results);
  EXPECT_EQ(discordSnapshot().lang, "es") << "an unknown language leaves it";
  res = call(R"({"action":"save","webhook":""})");
  EXPECT_EQ(json::parse(res.body)["connected"], false);

  // No webhook is stored at this point, yet the error is about the text, so blank content is
  // refused before the connection is looked at.
  res = call(R"({"action":"post","content":"  \n "})");
  EXPECT_EQ(json::parse(res.body)["error"], "nothing to post");
  res = call(R"({"action":"test"})");
  EXPECT_EQ(json::parse(res.body)["error"], "add your Discord webhook first");
  res = call(R"({"action":"fly"})");
  EXPECT_EQ(json::parse(res.body)["error"], "unknown action");
  res = call("not json");
  EXPECT_EQ(res.status, 400);
  // Reading the settings works without a webhook too.
  EXPECT_EQ(call("").status, 200);
}

}  // namespace
}  // namespace vt
