#include "laps/trackmaps.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/test_support.h"
#include "core/jsonio.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

struct trackMapsTest : ::testing::Test {
  testing::configHome temp;
  std::string home = temp.path;
  Router router;

  void SetUp() override { registerTrackMapRoutes(router); }

  HttpResponse call(const std::string& method, const std::string& target, const std::string& body = "") {
    HttpRequest req = testing::request("127.0.0.1:5000", method, target);
    req.body = body;
    HttpResponse res;
    router.serve(req, res);
    return res;
  }
  static std::string map(long long laps, const std::string& name = "Demo") {
    return json{{"key", "demo_9001"}, {"name", name}, {"N", 3}, {"laps", laps}, {"x", {1, 2, 3}}, {"y", {4, 5, 6}}}.dump();
  }
};

TEST_F(trackMapsTest, RefusesKeysThatAreNotPlainNames) {
  for (const std::string& key : std::vector<std::string>{"..%2Fx", "../x", "a.b", "", std::string(65, 'k'), "a%20b", "t%00"}) {
    HttpResponse res = call("GET", "/api/map?key=" + key);
    EXPECT_EQ(res.status, 400) << key;
    EXPECT_EQ(res.body, "bad key\n") << key;
    EXPECT_EQ(call("POST", "/api/map?key=" + key, map(1)).status, 400) << key;
  }
  EXPECT_FALSE(fs::exists(home + "/Vantor/maps"));
  EXPECT_EQ(call("GET", "/api/map?key=" + std::string(64, 'k')).status, 404);
}

TEST_F(trackMapsTest, StoresTheBodyAndHandsItBackUnchanged) {
  HttpResponse none = call("GET", "/api/map?key=demo_9001");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "no map yet\n");

  const std::string body = map(5);
  HttpResponse saved = call("POST", "/api/map?key=demo_9001", body);
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(json::parse(saved.body), (json{{"saved", true}, {"laps", 5}}));

  HttpResponse got = call("GET", "/api/map?key=demo_9001");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, body);
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  EXPECT_EQ(got.header("Cache-Control"), "no-cache");

  const std::string file = home + "/Vantor/maps/demo_9001.json";
  EXPECT_EQ(test::modeOf(file), 0644u);
  EXPECT_FALSE(fs::exists(file + ".tmp"));
}

TEST_F(trackMapsTest, KeepsAMapBuiltFromMoreLaps) {
  ASSERT_EQ(call("POST", "/api/map?key=t1", map(5, "first")).status, 200);
  HttpResponse kept = call("POST", "/api/map?key=t1", map(3, "second"));
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(json::parse(kept.body), (json{{"kept", "existing"}, {"laps", 5}}));
  EXPECT_EQ(json::parse(call("GET", "/api/map?key=t1").body)["name"], "first");

  ASSERT_EQ(call("POST", "/api/map?key=t1", map(5, "third")).status, 200);
  EXPECT_EQ(json::parse(call("GET", "/api/map?key=t1").body)["name"], "third");

  // A map without `laps` counts as 0: it never replaces one with laps, but replaces another without.
  EXPECT_EQ(json::parse(call("POST", "/api/map?key=t1", R"({"name":"none"})").body)["kept"], "existing");
  ASSERT_EQ(call("POST", "/api/map?key=t2", R"({"name":"a"})").status, 200);
  EXPECT_EQ(json::parse(call("POST", "/api/map?key=t2", R"({"name":"b"})").body), (json{{"saved", true}, {"laps", 0}}));

  // A stored file that no longer decodes is replaced.
  std::string err = writeFileAtomic(home + "/Vantor/maps/t3.json", "{\"laps\": 9", 0644, 0755);
  ASSERT_EQ(err, "");
  EXPECT_EQ(json::parse(call("POST", "/api/map?key=t3", map(1)).body)["saved"], true);
}

TEST_F(trackMapsTest, RefusesWhatIsNotAMapAndOtherMethods) {
  for (const std::string& body : std::vector<std::string>{"", "[1,2]", "\"map\"", R"({"laps":"3"})", R"({"laps":2.5})", R"({"laps":3)", "{\"laps\":true}"}) {
    HttpResponse res = call("POST", "/api/map?key=t9", body);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_EQ(res.body, "bad map\n") << body;
  }
  // Past 4 MiB the body is cut at the limit and no longer decodes.
  std::string big = R"({"laps":1,"pad":")" + std::string(4u << 20, 'a') + "\"}";
  EXPECT_EQ(call("POST", "/api/map?key=t9", big).status, 400);
  EXPECT_FALSE(fs::exists(home + "/Vantor/maps/t9.json"));

  HttpResponse put = call("PUT", "/api/map?key=t9", map(1));
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, "GET or POST\n");
}

TEST_F(trackMapsTest, ConcurrentPostsEndWithTheMapOfMostLaps) {
  std::vector<std::thread> posters;
  for (int t = 0; t < 6; ++t) {
    posters.emplace_back([this, t] {
      for (int i = 0; i < 20; ++i) call("POST", "/api/map?key=race", map((t * 7 + i) % 10));
    });
  }
  for (auto& p : posters) p.join();
  EXPECT_EQ(json::parse(call("GET", "/api/map?key=race").body)["laps"], 9);
}

TEST(mapLapsTest, ReadsOnlyIntegerLaps) {
  EXPECT_EQ(mapLaps(R"({"laps": 7})"), 7);
  EXPECT_EQ(mapLaps(R"({"x": []})"), 0);
  EXPECT_EQ(mapLaps(R"({"laps": -2})"), -2);
  EXPECT_EQ(mapLaps(R"({"laps": 1e3})"), std::nullopt);
  EXPECT_EQ(mapLaps(R"({"laps": null})"), std::nullopt);
  EXPECT_EQ(mapLaps(R"({"laps": 99999999999999999999})"), std::nullopt);
}

}  // namespace
}  // namespace vt
