/*
 * Checks the session-text helpers from the bottom up: single fields, list items, driver blocks and
 * numbers first, then the two functions that combine them. Most expectations rest on one shared
 * sample text, with short inline texts for line endings, missing parts and odd values. The last
 * test runs the same path on a recording read from disk and skips itself when that file cannot be
 * opened.
 */
#include "telemetry/session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "telemetry/image.h"

namespace vt {
namespace {

using namespace std::chrono;


// Several details here are load-bearing: a CarIdx line in the results before DriverInfo, the
// indices 1, 10 and 11, a gap between session numbers 0 and 2, and the blank after the last
// ResultsPositions. Blocks are compared byte for byte, so changed indentation breaks tests too.
const char* kSession = R"(---
WeekendInfo:
 TrackName: okayama full
 TrackID: 166
 TrackLength: 3.70 km
 TrackDisplayName: "Okayama International Circuit"
 TrackConfigName: Full Course
 SeriesID: 260
 SeasonID: 4512
 SessionID: 99
 SubSessionID: 71234567
 Official: 1
 NumCarClasses: 2
SessionInfo:
 Sessions:
 - SessionNum: 0
   SessionType: Practice
   ResultsPositions:
   - Position: 1
     CarIdx: 1
 - SessionNum: 2
   SessionType: Race
   ResultsPositions: 
DriverInfo:
 DriverCarIdx: 1
 DriverCarFuelMaxLtr: 100.000
 DriverCarMaxFuelPct: 0.500
 Drivers:
 - CarIdx: 0
   UserName: Pace Car
   CarID: 11
 - CarIdx: 1
   UserName: Ana Díaz
   CarID: 67
   CarPath: mx5 mx52016
   CarScreenName: Global Mazda MX-5 Cup
   CarClassID: 74
 - CarIdx: 10
   UserName: Ten
   CarID: 10
 - CarIdx: 11
   UserName: Eleven
SplitTimeInfo:
 Sectors:
 - SectorNum: 0
)";

TEST(YamlField, MatchesWholeKeysAtLineStart) {
  struct {
    const char* key;
    const char* want;
  } cases[] = {
      {"TrackDisplayName", "Okayama International Circuit"},  // quotes removed
      {"SessionID", "99"},                                     // not SubSessionID's line
      {"SubSessionID", "71234567"},
      {"TrackLength", "3.70 km"},
      {"CarIdx", "1"},          // the results line; the drivers' "- CarIdx:" lines never match
      {"SessionNum", ""},       // first line of a list item never matches
      {"DriverCarIdx", "1"},
      {"UserName", "Pace Car"},  // first match wins
      {"ResultsPositions", ""},  // empty value, trailing blank
      {"NoSuchKey", ""},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(yamlField(kSession, c.key), c.want) << c.key;
  // The carriage return and outer blanks go first, then the quotes; the blanks inside the quotes
  // are not trimmed afterwards.
  EXPECT_EQ(yamlField("A:1\r\nB:  \" x \"  \r\n", "B"), " x ");
  EXPECT_EQ(yamlField("A:1", "A"), "1");
  EXPECT_EQ(yamlField("", "A"), "");
}

TEST(ListItem, ReturnsTheItemsOwnBlock) {
  std::string race = listItem(kSession, "SessionNum", "2");
  // Indentation, the trailing blank and line feeds are kept as they stand; the block ends at the
  // top-level "DriverInfo:".
  EXPECT_EQ(race, "   SessionType: Race\n   ResultsPositions: \n");
  std::string practice = listItem(kSession, "SessionNum", "0");
  // The nested "- Position" line is indented deeper than the item and so does not end it; "-
  // SessionNum: 2" does.
  EXPECT_EQ(practice, "   SessionType: Practice\n   ResultsPositions:\n   - Position: 1\n     CarIdx: 1\n");
  EXPECT_EQ(listItem(kSession, "SessionNum", "1"), "");
  // This item is the last line, so an empty block looks the same to the caller as no match.
  EXPECT_EQ(listItem(kSession, "SectorNum", "0"), "");  // item without lines of its own
  // The first item has the right key but the wrong value and is passed over. The text lacks a
  // final line feed, and none is added.
  EXPECT_EQ(listItem("- A: 1\n  B: 2\n- A: 2\n  B: 3", "A", "2"), "  B: 3");
  // Blanks after the value are allowed, and "y:" at column 0 closes the block.
  EXPECT_EQ(listItem("x:\n - A: 1   \n   B: 2\ny: 3\n", "A", "1"), "   B: 2\n");
}

TEST(DriverBlock, MatchesTheWholeCarIndex) {
  std::string one = driverBlock(kSession, 1);
  EXPECT_EQ(yamlField(one, "UserName"), "Ana Díaz");
  // The index is given as text here and as an int in the neighbouring checks, so both overloads
  // are covered.
  EXPECT_EQ(yamlField(driverBlock(kSession, "10"), "UserName"), "Ten");
  EXPECT_EQ(yamlField(driverBlock(kSession, 11), "UserName"), "Eleven");  // runs to the next section
  EXPECT_EQ(driverBlock(kSession, 11).find("SplitTimeInfo"), std::string::npos);
  EXPECT_EQ(driverBlock(kSession, 5), "");
  // Without a "DriverInfo:" line the whole text is searched.
  EXPECT_EQ(driverBlock(" - CarIdx: 3\n   UserName: X\n", 3), "   UserName: X\n");
  // The CarIdx 1 under SessionInfo's results is not a driver's block.
  EXPECT_NE(one.find("CarScreenName"), std::string::npos);
}

TEST(Numbers, ParseLikeTheSessionTextNeeds) {
  EXPECT_EQ(atoi(" 42 "), 42);
  EXPECT_EQ(atoi("-7"), -7);
  EXPECT_EQ(atoi("+7"), 7);
  EXPECT_EQ(atoi("12abc"), 0);
  EXPECT_EQ(atoi(""), 0);
  // Out of range for a 32-bit int: the result is 0, not a clamped value.
  EXPECT_EQ(atoi("99999999999"), 0);
  EXPECT_DOUBLE_EQ(atof("3.70 km"), 3.7);
  EXPECT_DOUBLE_EQ(atof("  -12.5 C"), -12.5);
  EXPECT_DOUBLE_EQ(atof("146.667"), 146.667);
  EXPECT_EQ(atof(""), 0);
  // Only the first word counts, so the 3 behind it is not found.
  EXPECT_EQ(atof("km 3"), 0);
  EXPECT_EQ(atof("inf"), 0);
}

TEST(CurrentCarTrack, ReadsCarAndTrack) {
  carTrack c = currentCarTrack(kSession);
  EXPECT_EQ(c.carId, 67);
  EXPECT_EQ(c.trackId, 166);
  EXPECT_EQ(c.car, "Global Mazda MX-5 Cup");
  EXPECT_EQ(c.carPath, "mx5 mx52016");
  EXPECT_EQ(c.track, "Okayama International Circuit · Full Course");
  EXPECT_DOUBLE_EQ(c.tank, 50);
  EXPECT_EQ(c.seriesId, 260);
  EXPECT_EQ(c.seasonId, 4512);
  EXPECT_EQ(c.subsession, 71234567);
  EXPECT_TRUE(c.official);
  EXPECT_EQ(c.carClassId, 74);
  EXPECT_EQ(c.numClasses, 2);
}

TEST(CurrentCarTrack, TankAndMissingParts) {
  struct {
    const char* pct;
    double want;
  } cases[] = {{"1.000", 80}, {"0", 80}, {"0.5", 40}, {"", 80}, {"1.5", 80}};
  // Only a share strictly between 0 and 1 scales the tank: 80 × 0.5 = 40. An empty share parses as
  // 0 and, like 1 and 1.5, leaves 80.
  for (auto& c : cases) {
    std::string text = std::string("DriverInfo:\n DriverCarFuelMaxLtr: 80\n DriverCarMaxFuelPct: ") + c.pct + "\n";
    EXPECT_DOUBLE_EQ(currentCarTrack(text).tank, c.want) << c.pct;
  }
  // An empty configuration adds no separator to the track, and "01" is not official because the
  // text is compared, not its number.
  carTrack none = currentCarTrack("WeekendInfo:\n TrackDisplayName: Spa\n TrackConfigName: \n Official: 01\n");
  EXPECT_EQ(none.track, "Spa");
  EXPECT_FALSE(none.official);
  EXPECT_EQ(none.car, "");
  EXPECT_EQ(none.carId, 0);
  EXPECT_EQ(currentCarTrack("").track, "");
}

TEST(SessionMeta, FillsTheCloudSession) {
  // The odd 123 milliseconds show that the start time is not cut to whole seconds.
  auto start = system_clock::time_point(milliseconds(1700000000123));
  cloudSession s = sessionMeta(kSession, 2, start, "iracing");
  EXPECT_EQ(s.id, "ir-71234567-2");
  EXPECT_EQ(s.started, 1700000000123);
  EXPECT_EQ(s.track, "Okayama International Circuit");
  EXPECT_EQ(s.trackConfig, "Full Course");
  EXPECT_EQ(s.trackId, 166);
  EXPECT_EQ(s.car, "Global Mazda MX-5 Cup");
  EXPECT_EQ(s.carId, 67);
  EXPECT_EQ(s.driver, "Ana Díaz");
  EXPECT_EQ(s.kind, "Race");
  EXPECT_EQ(s.game, "iracing");
  // The conversion goes through to_json. sessionMeta sets neither series nor airTemp, so both
  // members must be absent.
  nlohmann::json j = s;
  EXPECT_EQ(j["trackId"], 166);
  EXPECT_FALSE(j.contains("series"));
  EXPECT_FALSE(j.contains("airTemp"));
  EXPECT_EQ(j.get<cloudSession>().id, s.id);
}

TEST(SessionMeta, OfflineSessionsGetARandomIdentifier) {
  auto start = system_clock::time_point(milliseconds(1700000000123));
  // A subsession of 0 and a text without one must take the same random branch.
  for (const char* text : {"WeekendInfo:\n SubSessionID: 0\n", ""}) {
    cloudSession a = sessionMeta(text, 0, start, "");
    cloudSession b = sessionMeta(text, 0, start, "");
    // The prefix has 16 characters and four bytes print as 8 hex digits, 24 in all; the digit
    // check below therefore starts at 16.
    ASSERT_EQ(a.id.size(), std::string("t-1700000000123-").size() + 8) << a.id;
    EXPECT_EQ(a.id.rfind("t-1700000000123-", 0), 0u) << a.id;
    EXPECT_EQ(a.id.find_first_not_of("0123456789abcdef", 16), std::string::npos) << a.id;
    // Both calls share one start time, so only the random part can differ; with four random bytes
    // a chance clash is one in 2^32.
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.track, "Unknown track");
    EXPECT_EQ(a.car, "Unknown car");
    EXPECT_EQ(a.kind, "");
  }
}

TEST(Fixture, RecordingSessionText) {
  std::string path = std::string(VANTOR_SOURCE_DIR) + "/../shared/fixtures/spielberg-testing.ibt";
  std::ifstream f(path, std::ios::binary);
  if (!f) GTEST_SKIP() << "fixture " << path << " is not there";
  std::vector<uint8_t> img((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  imageHeader h;
  // An empty string means the header was read. ASSERT ends the test otherwise, since the next call
  // depends on h.
  ASSERT_EQ(readHeader({img.data(), img.size()}, h), "");
  std::string text = readSessionInfo({img.data(), img.size()}, h);
  carTrack c = currentCarTrack(text);
  EXPECT_EQ(c.track, "Red Bull Ring · Grand Prix");
  EXPECT_EQ(c.trackId, 403);
  EXPECT_EQ(c.car, "Mercedes-AMG W13 E Performance");
  EXPECT_NEAR(c.tank, 146.667, 1e-9);
  cloudSession s = sessionMeta(text, 0, system_clock::now(), "iracing");
  EXPECT_EQ(s.kind, "Offline Testing");
  EXPECT_EQ(s.driver, "George v Rensburg");
  // The start is the current time, so only the prefix is predictable; it shows that the recording
  // has no subsession number other than 0.
  EXPECT_EQ(s.id.rfind("t-", 0), 0u);
}

}  // namespace
}  // namespace vt
