// The companion store: what is kept of each data reply, pruning at every depth, asset trimming, and the
// store's file (written only on a change, and protected).
#include "online/season.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "online/online_test_support.h"

namespace vt {
namespace {

using json = nlohmann::json;

std::string fileOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Season : public ::testing::Test {
 protected:
  void SetUp() override { loadCompanion(); }
  testing::onlineHome home;
  std::string file() const { return home.profile() + "/companion.json"; }
};

TEST_F(Season, StoresKeptEndpointsOnceAndProtected) {
  const std::string info = R"({"cust_id": 123456, "display_name": "Private Driver"})";
  EXPECT_TRUE(companionStore("member/info", "", info));
  auto first = companionEntry("member/info");
  ASSERT_TRUE(first);
  // Dated an hour back, so that a second write could not carry the same time.
  const auto written = std::filesystem::last_write_time(file()) - std::chrono::hours(1);
  std::filesystem::last_write_time(file(), written);
  EXPECT_FALSE(companionStore("member/info", "", info)) << "the same reply again changes nothing";
  EXPECT_EQ(companionEntry("member/info")->t, first->t);
  EXPECT_EQ(std::filesystem::last_write_time(file()), written);
  // Private member data never lies in the file in the clear.
  const std::string bytes = fileOf(file());
  EXPECT_EQ(bytes.rfind("GNSEC1", 0), 0u);
  EXPECT_EQ(bytes.find("Private Driver"), std::string::npos);

  EXPECT_FALSE(companionStore("member/awards", "", R"({"x":1})")) << "outside the keep table";
  EXPECT_FALSE(companionStore("series/seasons", "", "not json"));
  EXPECT_FALSE(companionStore("member/info", "", ""));
  // The same endpoint with other queries is kept under separate keys.
  EXPECT_TRUE(companionStore("member/chart_data", "cust_id=1&category_id=1&chart_type=1", "[1]"));
  EXPECT_TRUE(companionStore("member/chart_data", "cust_id=1&category_id=2&chart_type=1", "[2]"));
  EXPECT_EQ(companionEntry("member/chart_data?cust_id=1&category_id=2&chart_type=1")->body, "[2]");

  // A profile reload reads it back.
  loadCompanion();
  EXPECT_EQ(json::parse(companionEntry("member/info")->body)["cust_id"], 123456);
}

TEST_F(Season, SeasonsArePrunedAtEveryDepth) {
  json seasons = json::array({{{"season_id", 1},
                               {"secret_stuff", "x"},
                               {"schedules", json::array({{{"race_week_num", 0}, {"track", {{"track_id", 5}, {"junk", 1}}},
                                                           {"unwanted", true}}})}}});
  ASSERT_TRUE(companionStore("series/seasons", "", seasons.dump()));
  json got = json::parse(companionEntry("series/seasons")->body);
  EXPECT_EQ(got, json::parse(R"([{"season_id":1,"schedules":[{"race_week_num":0,"track":{"track_id":5}}]}])"));
}

TEST_F(Season, AssetsAreTrimmedWithPlainDescriptions) {
  std::string long1000(1000, 'a');
  json assets{{"163", {{"folder", "/img/spa"}, {"logo", "spa.png"}, {"gallery", json::array()}, {"detail_copy", long1000}}},
              {"164", {{"detail_copy", "<p>Fast&nbsp;and <b>flowing</b> &amp; &#233;pic</p>\n\n  circuit"}}},
              {"165", nullptr}};
  ASSERT_TRUE(companionStore("track/assets", "", assets.dump()));
  json got = json::parse(companionEntry("track/assets")->body);
  EXPECT_FALSE(got.contains("165"));
  EXPECT_FALSE(got["163"].contains("gallery"));
  EXPECT_EQ(got["163"]["detail_copy"], std::string(900, 'a') + "…");
  EXPECT_EQ(got["164"]["detail_copy"], "Fast and flowing & épic circuit");
  EXPECT_FALSE(trimAssets(R"({"1": 5})"));
  EXPECT_FALSE(trimAssets("[]"));
  EXPECT_EQ(plainText("  a \t b  ", 10), "a b");
  EXPECT_EQ(plainText("ééééé", 3), "ééé…") << "characters, not bytes";
}

}  // namespace
}  // namespace vt
