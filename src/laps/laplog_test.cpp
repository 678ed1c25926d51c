#include "laps/laplog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "access/test_support.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

struct lapLogTest : ::testing::Test {
  testing::configHome temp;
  std::string home = temp.path;
  std::string dir = home + "/profile";
  Router router;

  void SetUp() override {
    loadLapLogFrom(dir);
    registerLapLogRoutes(router);
  }
  void TearDown() override {
    loadLapLogFrom("");
  }

  static finishedLap lap(const std::string& session, int n, double time) {
    finishedLap f;
    f.session.id = session;
    f.session.track = "Demo Park";
    f.session.trackId = 9001;
    f.lap.id = session + "-" + std::to_string(n);
    f.lap.n = n;
    f.lap.time = time;
    f.lap.valid = true;
    f.clean = true;
    lapTrace& t = f.lap.trace.emplace();
    for (int i = 0; i < 50; ++i) t.d.push_back({40.0 + n, 1, 0, 4, 0.01, i * 0.125});
    return f;
  }

  json get(const std::string& target, int* status = nullptr) {
    HttpRequest req = testing::request("127.0.0.1:5000", "GET", target);
    HttpResponse res;
    router.serve(req, res);
    if (status) *status = res.status;
    return json::parse(res.body, nullptr, false);
  }
};

TEST_F(lapLogTest, ListsNewestFirstAndHandsOutOneLapWithItsTrace) {
  storeLap(lap("t-1-aa", 2, 91.5));
  storeLap(lap("t-1-aa", 3, 90.25));
  json list = get("/api/recorded");
  ASSERT_EQ(list["laps"].size(), 2u);
  EXPECT_EQ(list["laps"][0]["id"], "t-1-aa-3");
  EXPECT_EQ(list["laps"][0]["time"], 90.25);
  EXPECT_EQ(list["laps"][0]["bins"], 50);
  EXPECT_EQ(list["laps"][0]["session"]["track"], "Demo Park");
  EXPECT_FALSE(list["laps"][0].contains("trace"));

  int status = 0;
  json one = get("/api/recorded?id=t-1-aa-2", &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(one["lap"]["n"], 2);
  EXPECT_EQ(one["lap"]["trace"]["d"].size(), 50u);
  EXPECT_EQ(one["lap"]["trace"]["d"][10][5], 1.25);
  EXPECT_EQ(one["session"]["id"], "t-1-aa");
  EXPECT_EQ(one["clean"], true);

  EXPECT_EQ(get("/api/recorded?id=t-1-aa-9", &status)["error"], "no such lap");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(get("/api/recorded?id=", &status)["error"], "bad lap id");
  EXPECT_EQ(status, 400);

  HttpRequest post = testing::request("127.0.0.1:5000", "POST", "/api/recorded");
  HttpResponse res;
  router.serve(post, res);
  EXPECT_EQ(res.status, 405);
}

TEST_F(lapLogTest, IdsThatAreNoPlainNamesNeverLeaveTheFolder) {
  finishedLap f = lap("../../x", 1, 80);
  storeLap(f);
  EXPECT_FALSE(fs::exists(home + "/x-1.json"));
  EXPECT_FALSE(fs::exists(dir + "/x-1.json"));
  int status = 0;
  json one = get("/api/recorded?id=" + queryEscape("../../x-1"), &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(one["lap"]["id"], "../../x-1");
  size_t files = 0;
  for (auto& e : fs::directory_iterator(dir + "/laps")) files += e.is_regular_file();
  EXPECT_EQ(files, 2u);  // the lap and the index
}

TEST_F(lapLogTest, KeepsTheNewestLapsAndSurvivesARestart) {
  constexpr size_t keep = 12;
  loadLapLogFrom(dir, keep);
  for (size_t i = 0; i <= keep; ++i) storeLap(lap("s", static_cast<int>(i), 90));
  EXPECT_FALSE(fs::exists(dir + "/laps/s-0.json"));
  EXPECT_TRUE(fs::exists(dir + "/laps/s-1.json"));
  // Storing the same lap again replaces its entry.
  storeLap(lap("s", 5, 88));

  loadLapLogFrom(dir, keep);
  json list = get("/api/recorded");
  ASSERT_EQ(list["laps"].size(), keep);
  EXPECT_EQ(list["laps"][0]["id"], "s-5");
  EXPECT_EQ(list["laps"][0]["time"], 88);
  EXPECT_EQ(list["laps"][keep - 1]["id"], "s-1");

  // A broken index is built again from the lap files, so that no kept lap drops out of the list.
  std::ofstream(dir + "/laps/index.json") << "{\"laps\": [";
  loadLapLogFrom(dir, keep);
  list = get("/api/recorded");
  ASSERT_EQ(list["laps"].size(), keep);
  EXPECT_EQ(list["laps"][0]["id"], "s-12");
  EXPECT_EQ(list["laps"][keep - 1]["id"], "s-1");
  EXPECT_EQ(list["laps"][0]["bins"], 50);

  // A lap without a trace is not kept.
  finishedLap bare = lap("q", 1, 70);
  bare.lap.trace.reset();
  storeLap(bare);
  EXPECT_EQ(get("/api/recorded")["laps"].size(), keep);
}

}  // namespace
}  // namespace vt
