// The real executable drives a short demo race to the chequered flag: the report reaches "races.json"
// with its results, rating estimates, strength of field, incidents and the leading cars' braking points;
// the journal routes serve it; the live stream announces it; the desktop's notification service shows the
// summary; and the configured Discord webhook receives the post.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/http_server.h"
#include "core/jsonio.h"
#include "e2e_support.h"
#include "notify_service.h"
#include "testutil.h"

namespace vt::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Discord's webhook service, played on loopback: records each post and answers 204. It lives as long
// as the test program (the server is never torn down).
struct webhook {
  HttpServer server;
  std::mutex mu;
  std::vector<std::string> bodies;
  webhook() {
    EXPECT_EQ(server.listen(0), "");
    server.start([this](const HttpRequest& req, HttpResponse& res) {
      std::lock_guard lock(mu);
      if (req.method == "POST" && req.path == "/api/webhooks/1/tok") bodies.push_back(req.body);
      res.status = 204;
    });
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server.port()) + "/api/webhooks/1/tok"; }
};

TEST(RacesEndToEnd, DemoRaceEndsAsAStoredAnnouncedAndPostedReport) {
  notifyService desktop(/*markup=*/true);
  ASSERT_FALSE(desktop.address().empty()) << "dbus-daemon did not start";
  static webhook& discord = *new webhook;
  // The program inherits the test's environment: its session bus is the private one.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", desktop.address().c_str(), 1);

  TempHome home;
  const fs::path profile = fs::path(home.config()) / "Vantor" / "profiles" / "p1";
  fs::create_directories(profile);
  // Settings from before protection are read as they are (and protected from then on).
  std::ofstream(profile / "discord.json") << json{{"webhook", discord.url()}, {"results", true}, {"irating", true}}.dump();

  // Four times real speed keeps every car's speed samples dense enough for its braking points; the
  // flag falls three laps after the start (the field starts in its seventh lap), after the demo's first
  // incident.
  Child c = Child::start(exePath(),
                         {"-demo", "-cloud-demo", "-demo-rate", "4", "-demo-laps", "3", "-engine", "-port", "0"},
                         home, {"no_proxy=127.0.0.1,localhost", "NO_PROXY=127.0.0.1,localhost"});
  c.readUntil("------------------------------------------------------------\n\n");
  const Headers own = localCookie(c.buffered);
  ASSERT_FALSE(own.empty());
  const int port = reportedPort(c.buffered);
  ASSERT_NE(port, 0) << c.buffered;
  e2e::ownCookie() = own[0].second;
  e2e::eventStream live(port, "?hz=2&vars=Lap");
  ASSERT_TRUE(live.ok());

  // The notice arrives when the report is saved: about 60 s of demo and 6 s of waiting.
  const auto notice = live.nextNamed("notice", 120s);
  const fs::path racesFile = profile / "races.json";
  json races;
  if (auto r = readJSON(racesFile.string())) races = *r;

  ASSERT_TRUE(notice) << "no race notice; races.json: " << races.dump().substr(0, 400);
  const json n = json::parse(notice->data);
  EXPECT_EQ(n["kind"], "race");
  ASSERT_TRUE(races.is_array());
  ASSERT_EQ(races.size(), 1u);
  const json& r = races[0];
  EXPECT_EQ(n["data"]["id"], r["id"]);
  EXPECT_EQ(r["id"], "78120455-2");
  EXPECT_EQ(r["track"], "Vantor Demo Circuit · Full Course");
  EXPECT_EQ(r["car"], "Global Mazda MX-5 Cup");
  EXPECT_EQ(r["trackId"], 9001);
  EXPECT_EQ(r["trackLen"], 3600);
  EXPECT_FALSE(r.contains("dnf"));
  EXPECT_EQ(r["start"], 8);
  EXPECT_GE(r["finish"].get<int>(), 1);
  EXPECT_EQ(r["field"], 20);
  // Every lap from the start on: the joined seventh, then the eighth and ninth.
  ASSERT_EQ(r["laps"].size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r["laps"][i]["n"], 7 + i);
  EXPECT_NEAR(r["laps"][1]["t"].get<double>(), 98.6, 1.5);
  EXPECT_NEAR(r["laps"][2]["t"].get<double>(), 98.6, 1.5);
  // Class results with rating estimates that balance out over the all-rated field.
  ASSERT_EQ(r["results"].size(), 20u);
  int sum = 0, me = 0;
  for (const json& x : r["results"]) {
    sum += x.value("irChange", 0);
    if (x.value("me", false)) ++me;
  }
  EXPECT_EQ(me, 1);
  EXPECT_LE(std::abs(sum), 20);
  EXPECT_GT(r["sof"].get<int>(), 1500);
  EXPECT_LT(r["sof"].get<int>(), 3000);
  EXPECT_GT(r["ir"].get<int>(), 0);
  // Incidents: the demo adds points every 170 s of race time, from its start.
  EXPECT_GE(r["inc"].get<int>(), 1);
  ASSERT_TRUE(r.contains("incidents"));
  // Braking points of the leading cars, the player and the neighbours, all at the same corners.
  ASSERT_TRUE(r.contains("brakes")) << r.dump().substr(0, 600);
  ASSERT_GE(r["brakes"].size(), 5u);
  const json& lead = r["brakes"][0];
  EXPECT_EQ(lead["pos"], 1);
  ASSERT_GE(lead["d"].size(), 8u);
  for (const json& b : r["brakes"]) {
    ASSERT_EQ(b["d"].size(), b["vmin"].size());
    EXPECT_GE(b["d"].size() + 2, lead["d"].size()) << b["name"];
    // Each car brakes where the leader does, within a few tens of metres. The samples are taken in real
    // time on a busy machine: a late one leaves a gap that can move a point, so most points must match
    // (the deterministic check of every point is in the field watcher's own tests).
    size_t matched = 0;
    for (const json& e : b["d"]) {
      double nearest = 1e9;
      for (const json& d : lead["d"]) nearest = std::min(nearest, std::fabs(e.get<double>() - d.get<double>()));
      if (nearest <= 30) ++matched;
    }
    EXPECT_GE(matched * 5, b["d"].size() * 4) << b["name"] << " " << b["d"].dump() << " against " << lead["d"].dump();
  }

  // The journal routes serve it.
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ClientResponse res = get(base + "/api/races", own);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(json::parse(res.body)["races"][0]["id"], "78120455-2");
  res = get(base + "/api/trackbook", own);
  ASSERT_EQ(res.status, 200);
  const json book = json::parse(res.body)["entries"];
  ASSERT_FALSE(book.empty());
  EXPECT_EQ(book[0]["races"], 1);
  res = post(base + "/api/notes", R"({"trackId":9001,"track":"Demo","general":"late apex at T4"})", own);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(json::parse(res.body)["notes"]["9001"]["general"], "late apex at T4");

  // The desktop summary and the Discord post.
  const auto notes = desktop.waitFor(1, 10s);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].app, "Vantor");
  EXPECT_EQ(notes[0].title.rfind("Race summary · P", 0), 0u) << notes[0].title;
  EXPECT_EQ(notes[0].shownBody, "Vantor Demo Circuit · Full Course · Open Vantor → Analysis → Races to see what went "
                                "well and where you lost time.");
  json post;
  e2e::eventually([&] {
    std::lock_guard lock(discord.mu);
    if (!discord.bodies.empty()) post = json::parse(discord.bodies[0]);
    return !post.is_null();
  });
  ASSERT_TRUE(post.is_object()) << "the webhook received no post";
  EXPECT_EQ(post["content"].get<std::string>().rfind("🏁 **P", 0), 0u);
  EXPECT_NE(post["content"].get<std::string>().find("of 20"), std::string::npos);
  // The post is marked in the stored report.
  EXPECT_TRUE(e2e::eventually(
      [&] {
        auto j = readJSON(racesFile.string());
        return j && j->is_array() && !j->empty() && (*j)[0].value("posted", false);
      },
      5s));

  c.kill(SIGTERM);
  EXPECT_EQ(c.wait(5000), 0);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// The book of the profile folder `profile`, or null while there is none.
json bookIn(const fs::path& profile) {
  auto b = readJSON((profile / "trackbook.json").string());
  return b ? *b : json();
}

// Quitting finishes what waits on time. Just after the player's last line (the chequered flag out), the
// race becomes its report at once instead of 6 s later, with the lap just completed; just after the
// first line, the joined lap (whose official time never comes, so it would wait 6 s) reaches the track
// book and the race is kept as left early. Each way out is taken: the termination signal, the end of
// standard input and the quit route.
TEST(RacesEndToEnd, QuittingFinishesTheRaceAndTheLapsStillWaiting) {
  struct way {
    const char* name;
    bool afterFlag;  // quit just after the line that follows the flag; otherwise just after the first line
    std::function<void(Child&, int port, const Headers& own)> quit;
  };
  const std::vector<way> ways = {
      {"signal after the flag", true, [](Child& c, int, const Headers&) { c.kill(SIGTERM); }},
      {"input closed after the first line", false, [](Child& c, int, const Headers&) { c.closeStdin(); }},
      {"quit route after the flag", true,
       [](Child&, int port, const Headers& own) {
         EXPECT_EQ(post("http://127.0.0.1:" + std::to_string(port) + "/api/quit", "", own).status, 200);
       }},
  };
  // Each way on a run of its own (a failed check ends only that way's run).
  auto run = [](const way& w) {
    TempHome home;
    const fs::path profile = fs::path(home.config()) / "Vantor" / "profiles" / "p1";
    fs::create_directories(profile);
    Child c = Child::start(exePath(),
                           {"-demo", "-cloud-demo", "-demo-rate", "16", "-demo-laps", "2", "-engine", "-port", "0"},
                           home, {"no_proxy=127.0.0.1,localhost", "NO_PROXY=127.0.0.1,localhost"});
    c.readUntil("------------------------------------------------------------\n\n");
    const Headers own = localCookie(c.buffered);
    ASSERT_FALSE(own.empty());
    e2e::ownCookie() = own[0].second;
    const int port = reportedPort(c.buffered);
    ASSERT_NE(port, 0) << c.buffered;

    // Follow the race on the live stream up to the moment of quitting. At sixteen times real speed the
    // player's line comes a few tenths of a second after the leader's flag, so the player's finish is
    // read from the race's length (the laps completed reach it) rather than from a stream value seen
    // between the two.
    e2e::eventStream live(port, "?hz=30&vars=SessionState,LapCompleted,SessionLapsTotal");
    ASSERT_TRUE(live.ok());
    int first = -1, done = -1;
    for (auto until = std::chrono::steady_clock::now() + 90s; done < 0 && std::chrono::steady_clock::now() < until;) {
      auto e = live.nextNamed("t", 5s);
      ASSERT_TRUE(e) << "no values on the stream";
      const json v = json::parse(e->data)["v"];
      if (!v.is_array() || v.size() < 3 || !v[0].is_number() || !v[1].is_number() || !v[2].is_number()) continue;
      const int state = v[0].get<int>(), completed = v[1].get<int>(), total = v[2].get<int>();
      if (state < 4) continue;  // the race has not begun (or the demo has not connected yet)
      if (first < 0) first = completed;
      if (w.afterFlag ? state >= 5 && completed >= total : completed > first) done = completed;
    }
    ASSERT_GE(done, 0) << "the race never got there";
    // The stream was followed from before the player's first line: the lap ended first is the joined one.
    EXPECT_EQ(first, 6) << "the stream began after the joined lap";
    ASSERT_FALSE(fs::exists(profile / "races.json")) << "the report came before the quit";
    w.quit(c, port, own);
    EXPECT_EQ(c.wait(static_cast<int>(std::chrono::milliseconds(kQuitLimit + 2s).count())), 0);

    // Nothing more is written after the exit: what is there now is what the quit kept. Every lap ended
    // is in the book (the race report then counts in its entry).
    const json book = bookIn(profile);
    const json entry = book.is_object() && book.contains("67:9001") ? book["67:9001"] : json::object();
    EXPECT_EQ(entry.value("laps", 0), done - first) << "track book: " << book.dump();
    EXPECT_EQ(entry.value("races", 0), 1);
    json races;
    if (auto r = readJSON((profile / "races.json").string())) races = *r;
    ASSERT_TRUE(races.is_array() && races.size() == 1u) << "no race report: " << races.dump();
    const json& r = races[0];
    EXPECT_EQ(r["id"], "78120455-2");
    EXPECT_EQ(r.value("dnf", false), !w.afterFlag);
    ASSERT_EQ(r["laps"].size(), static_cast<size_t>(done - first)) << r["laps"].dump();
    EXPECT_EQ(r["laps"].back()["n"], done);
    EXPECT_GT(r["laps"].back()["t"].get<double>(), 0);
    if (w.afterFlag) {
      EXPECT_NEAR(r["laps"].back()["t"].get<double>(), 98.6, 1.5);
    }
  };
  for (const way& w : ways) {
    SCOPED_TRACE(w.name);
    run(w);
  }
}

}  // namespace
}  // namespace vt::test
