// The news feed: parsing a real-world-shaped feed, and fetching it from a loopback website.
#include "updates/news.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/jsonio.h"
#include "core/router.h"
#include "fake_service.h"
#include "testutil.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::fakeReply;
using test::fakeRequest;
using test::fakeService;

std::string feedFixture() {
  return readFile(std::string(VANTOR_SOURCE_DIR) + "/tests/data/news_feed.xml").value_or("");
}

TEST(NewsParse, RealWorldFeedComesOutAsSafePlainText) {
  std::string err;
  auto items = parseNews(feedFixture(), &err);
  ASSERT_EQ(err, "");
  ASSERT_EQ(items.size(), 4u) << "the http link and the link with a leading blank are skipped";

  const newsItem& patch = items[0];
  EXPECT_EQ(patch.Title, "2026 Season 4 Patch 2 Release Notes – Updated");
  EXPECT_EQ(patch.Link, "https://www.iracing.com/2026-season-4-patch-2-release-notes/");
  EXPECT_EQ(patch.Summary, "A new patch is live. Changes to the Mazda MX-5 & more… Read the full notes. alert(1)");
  EXPECT_EQ(patch.Date, 1788888600000LL);  // Tue, 08 Sep 2026 17:30:00 +0000
  EXPECT_EQ(patch.Image, "https://www.iracing.com/wp-content/uploads/2026/09/patch-media.jpg") << "Media RSS first";
  EXPECT_EQ(patch.Tags, (std::vector<std::string>{"News", "Release Notes"}));

  const newsItem& tracks = items[1];
  EXPECT_EQ(tracks.Title, "Lime Rock Park & Oulton Park join the \"Fall\" schedule");
  EXPECT_EQ(tracks.Date, 1788523200000LL) << "a zone name (GMT) is read";
  // Declared entities are never expanded: the billion laughs and the external entity stay inert text.
  EXPECT_EQ(tracks.Summary, "Two classics arrive. 🏁 Café racers – rejoice. &lol9; &xxe;");
  EXPECT_EQ(tracks.Image, "https://www.iracing.com/wp-content/uploads/lime.jpg?a=1&b=2")
      << "the picture in the content, with &amp; decoded; the http enclosure is not used";

  EXPECT_EQ(items[2].Date, 0) << "no date";
  EXPECT_EQ(items[2].Image, "https://www.iracing.com/wp-content/uploads/enclosure-only.png");
  EXPECT_TRUE(items[2].Tags.empty());
  EXPECT_EQ(items[3].Date, 0) << "an unreadable date";
  EXPECT_EQ(items[3].Image, "");

  json j = items[3];
  EXPECT_FALSE(j.contains("image"));
  EXPECT_FALSE(j.contains("tags"));
}

TEST(NewsParse, ThingsThatAreNotFeeds) {
  for (const char* bad : {"", "<html><body>Service Unavailable</body></html>", "<rss><channel><item><title>cut",
                          "{\"items\":[]}"}) {
    std::string err;
    EXPECT_TRUE(parseNews(bad, &err).empty()) << bad;
    EXPECT_EQ(err, "the news feed could not be read") << bad;
  }
}

TEST(NewsText, PlainCutsAtCodePoints) {
  std::string title = "<h1>" + std::string(120, 'a') + "</h1> <b>" + std::string(130, 'b') + "</b>";
  std::string out = news::plain(title, 200);
  EXPECT_EQ(out, std::string(120, 'a') + " " + std::string(79, 'b') + "…");
  EXPECT_EQ(news::plain("ééé ééé", 5), "ééé é…");
  EXPECT_EQ(news::plain("word  <br/>  word", 320), "word word");
  EXPECT_EQ(news::plain("a <> b < c", 320), "a <> b < c") << "only real tags go";
  EXPECT_EQ(news::decodeEntities("&amp;amp; &#0; &#xD800; &bogus; &copy &euro;"), "&amp; \uFFFD \uFFFD &bogus; &copy €");
}

TEST(NewsText, Dates) {
  EXPECT_EQ(news::parseDate("Thu, 01 Jan 1970 00:00:00 +0000"), 0);
  EXPECT_EQ(news::parseDate(" Thu, 01 Jan 1970 01:00:00 +0100 "), 0);
  EXPECT_EQ(news::parseDate("Thu, 01 Jan 1970 00:00:00 EST"), 5 * 3600 * 1000LL);
  EXPECT_EQ(news::parseDate("Fri, 4 Sep 2026 12:00:00 GMT"), 1788523200000LL);
  EXPECT_EQ(news::parseDate("2026-09-04T12:00:00Z"), 0);
  EXPECT_EQ(news::parseDate("Fri, 04 Sep 2026 25:00:00 GMT"), 0);
}

TEST(NewsText, DatesInEveryRFC822Form) {
  const int64_t noon = 1788523200000LL;  // Fri, 04 Sep 2026 12:00:00 UTC
  struct tc {
    const char* text;
    int64_t want;
  } cases[] = {
      {"04 Sep 2026 12:00:00 GMT", noon},                   // no day of the week
      {"Fri, 04 Sep 2026 12:00 GMT", noon},                 // no seconds
      {"4 Sep 2026 12:00 +0000", noon},                     // neither
      {"Fri, 04 Sep 26 12:00:00 GMT", noon},                // two-digit year
      {"Fri, 04 Sep 2026 08:00:00 EDT", noon},              // named zones
      {"Fri, 04 Sep 2026 05:00:00 PDT", noon},
      {"Fri, 04 Sep 2026 12:00:00 UT", noon},
      {"Fri, 04 Sep 2026 12:00:00 Z", noon},
      {"Fri, 04 Sep 2026 14:00:00 CEST", noon},
      {"Fri, 04 Sep 2026 17:30 +0530", noon},               // numeric zones
      {"Fri, 04 Sep 2026 02:00:00 -1000", noon},
      {"Fri, 04 Sep 2026 12:00:00 -0000", noon},
      {"Fri,  4 Sep 2026  12:00:00  GMT", noon},            // runs of blanks
      {"Fri,04 Sep 2026 12:00:00 GMT", noon},
      {"fri, 04 sep 2026 12:00:00 gmt", noon},              // any letter case
      {"Fri, 04 Sep 2026 12:00:00 +0000 (UTC)", noon},      // a trailing comment
      {"Fri, 04 Sep 2026 12:00:00 M", noon},                // military zones count as UTC
      {"Fri, 04 Sep 2026 12:00:00 XYZ", 0},                 // unknown zone name
      {"Fri, 04 Sep 2026 12:00:00", 0},                     // no zone
      {"Fri, 04 Sep 2026 12 GMT", 0},                       // no minutes
      {"Fri, 04 Sep 202 12:00 GMT", 0},                     // three-digit year
      {"Fry, 04 Sep 2026 12:00 GMT", 0},                    // no such day
      {"Fri, 04 Sept 2026 12:00 GMT", 0},                   // no such month
      {"Fri, 04 Sep 2026 12:60 GMT", 0},
      {"Fri, 04 Sep 2026 12:00:00 +0560", 0},
      {"", 0},
  };
  for (const tc& c : cases) EXPECT_EQ(news::parseDate(c.text), c.want) << c.text;
}

TEST(NewsText, FirstPicture) {
  EXPECT_EQ(news::firstPicture(R"(<p><img src="https://a/1.jpg"><img src="https://a/2.jpg"></p>)"), "https://a/1.jpg");
  EXPECT_EQ(news::firstPicture(R"(<img data-src="https://lazy" src="https://real">)"), "https://real");
  EXPECT_EQ(news::firstPicture(R"(<img alt="x"> text <img src="https://b">)"), "https://b");
  EXPECT_EQ(news::firstPicture("<img"), "");
}

class NewsFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.setEnv("XDG_CONFIG_HOME", dir_);
    news::resetCache();
    ASSERT_EQ(updateServices(json{{"news", site_.base() + "/feed"}}), "");
    registerNewsRoutes(router_);
  }
  void TearDown() override {
    news::resetCache();
  }
  HttpResponse call(const std::string& target) {
    HttpRequest q;
    q.method = "GET";
    q.target = target;
    size_t qm = target.find('?');
    q.path = target.substr(0, qm);
    if (qm != std::string::npos) q.rawQuery = target.substr(qm + 1);
    HttpResponse res;
    router_.serve(q, res);
    return res;
  }

  // The website: /feed moves to /feed/, which answers the feed gzip-compressed and chunked, or what
  // `fault` says.
  fakeReply fault_;
  bool faulty_ = false;
  std::string ua_;
  fakeService site_{[this](const fakeRequest& r) {
    ua_ = r.header("User-Agent");
    if (r.path == "/feed") return fakeReply::redirect(301, "/feed/");
    if (faulty_) return fault_;
    fakeReply f;
    f.headers = {{"Content-Type", "application/rss+xml; charset=UTF-8"}};
    f.body = feedFixture();
    f.gzip = true;
    f.chunked = true;
    f.piece = 1000;
    return f;
  }};
  test::TempHome home_;
  std::string dir_ = home_.path;
  Router router_;
};

TEST_F(NewsFetch, CachedForHalfAnHourAndKeptWhenARefreshFails) {
  HttpResponse r = call("/api/news");
  ASSERT_EQ(r.status, 200) << r.body;
  json j = json::parse(r.body);
  EXPECT_EQ(j["items"].size(), 4u);
  EXPECT_EQ(j["source"], "127.0.0.1");
  EXPECT_EQ(ua_, "Vantor/0.7.2");
  size_t fetched = site_.count("/feed/");
  call("/api/news");
  EXPECT_EQ(site_.count("/feed/"), fetched) << "answered from the cache";
  call("/api/news?refresh=1");
  EXPECT_EQ(site_.count("/feed/"), fetched + 1);

  faulty_ = true;
  fault_ = fakeReply::html(503, "<html><body>down</body></html>");
  HttpResponse kept = call("/api/news?refresh=1");
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(json::parse(kept.body)["items"].size(), 4u);
}

TEST_F(NewsFetch, FailuresWithoutACachedListAreClearErrors) {
  faulty_ = true;
  fakeReply busy = fakeReply::html(429, "<html>slow down</html>");
  busy.headers.emplace_back("Retry-After", "60");
  fakeReply cut = fakeReply::json(200, feedFixture());
  cut.dropAfter = 500;
  fakeReply huge;
  huge.body = "<rss>" + std::string(kMaxFeed, ' ') + "</rss>";
  huge.chunked = true;
  huge.piece = 1 << 20;
  struct fault {
    fakeReply reply;
    std::string error;
  } faults[] = {
      {fakeReply::html(503, "<html><body>down</body></html>"), "127.0.0.1 answered HTTP 503"},
      {busy, "127.0.0.1 answered HTTP 429"},
      {fakeReply::html(200, "<html><body>Just a moment...</body></html>"), "the news feed could not be read"},
      {fakeReply::redirect(302, "/feed/"), "could not reach 127.0.0.1: too many redirects"},
      {cut, "could not reach 127.0.0.1: "},
      {huge, "the news of 127.0.0.1 are too large to read"},
  };
  for (auto& f : faults) {
    news::resetCache();
    fault_ = f.reply;
    HttpResponse r = call("/api/news?refresh=1");
    EXPECT_EQ(r.status, 502) << f.error;
    std::string err = json::parse(r.body)["error"];
    EXPECT_EQ(err.rfind(f.error, 0), 0u) << err;
  }
}

}  // namespace
}  // namespace vt
