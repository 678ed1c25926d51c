// A recorded telemetry file played by the real program as if it were live: car and track of the file,
// values moving on the stream, and the lap recorder booking the laps of a recording.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/jsonio.h"
#include "e2e_support.h"
#include "testutil.h"
#include "telemetry/demo.h"
#include "telemetry/ibtwrite_test.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kFixture = std::string(VANTOR_SOURCE_DIR) + "/../shared/fixtures/spielberg-testing.ibt";

json getJSON(int port, const std::string& target) {
  e2e::reply r = e2e::request(port, target);
  return r.status == 200 ? json::parse(r.body, nullptr, false) : json();
}

TEST(ReplayE2E, RecordingPlaysAsALiveSession) {
  if (!fs::exists(kFixture)) GTEST_SKIP() << "fixture " << kFixture << " is not there";
  e2e::program p({"-replay", kFixture, "-replay-rate", "10"});
  ASSERT_TRUE(e2e::eventually([&] { return getJSON(p.port(), "/api/now").value("connected", false); }, 10s));
  json now = getJSON(p.port(), "/api/now");
  EXPECT_EQ(now["source"], "replay");
  EXPECT_EQ(now["demo"], false);
  EXPECT_EQ(now["track"], "Red Bull Ring \xc2\xb7 Grand Prix");
  EXPECT_EQ(now["car"], "Mercedes-AMG W13 E Performance");

  // Values move: the recording's clock runs at ten times its speed and loops (390 samples, 6.5 s).
  e2e::eventStream s(p.port(), "?hz=30&vars=SessionTime,Speed");
  ASSERT_TRUE(s.ok());
  std::set<double> times;
  for (int i = 0; i < 40 && times.size() < 10; ++i) {
    auto e = s.nextNamed("t", 3s);
    ASSERT_TRUE(e) << "no values on the stream";
    json t = json::parse(e->data);
    times.insert(t["v"][0].get<double>());
    EXPECT_GE(t["v"][0].get<double>(), 932.0);
    EXPECT_LE(t["v"][0].get<double>(), 938.5);
  }
  EXPECT_GE(times.size(), 10u);
}

TEST(ReplayE2E, BadFilesAreRefusedAtStart) {
  e2e::program dummy;  // only for its folders
  const std::string dir = dummy.dir().string();
  const std::string cut = dir + "/cut.ibt";
  std::ofstream(cut, std::ios::binary) << std::string(100, 'x');
  struct row {
    std::vector<std::string> args;
    std::string says;
  };
  for (const row& r : std::vector<row>{{{"-replay", dir + "/none.ibt"}, "could not read"},
                                       {{"-replay", cut}, "not a telemetry file (too short)"},
                                       {{"-replay", dir}, "could not read " + dir + ": it is a folder, not a file"},
                                       {{"-replay", "/dev/null"}, "could not read /dev/null: not a regular file"},
                                       {{"-replay", kFixture, "-replay-rate", "0"}, "invalid value \"0\" for flag -replay-rate"},
                                       {{"-replay", kFixture, "-demo"}, "-replay and -demo cannot be used together"}}) {
    test::TempHome home;
    std::vector<std::string> args = r.args;
    args.push_back("-engine");
    // Standard error goes to a file: the program ends before it serves anything.
    const std::string err = home.path + "/err";
    std::string cmd = std::string(VANTOR_EXE);
    for (auto& a : args) cmd += " '" + a + "'";
    cmd += " </dev/null >/dev/null 2>'" + err + "'";
    const int rc = std::system(("HOME='" + home.path + "' XDG_CONFIG_HOME='" + home.config() + "' XDG_STATE_HOME='" +
                                home.state() + "' " + cmd).c_str());
    EXPECT_EQ(WEXITSTATUS(rc), 2) << r.says;
    std::ifstream f(err);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(r.says), std::string::npos) << text;
  }
}

// The demo race recorded into `file` at 20 samples a second for 170 s: the player joins at 60 % of a lap,
// crosses the line after about 40 s and again after about 140 s, so the file holds two laps (the joined
// one and a whole one) and the start of a third.
void writeDemoRecording(const std::string& file) {
  demoSource demo;
  demo.prepare();
  std::vector<std::vector<uint8_t>> records;
  std::vector<uint8_t> buf;
  size_t len = 0;
  int32_t tick = 0;
  for (int i = 0; i < 20 * 170; ++i) {
    demo.step(0.05);
    ASSERT_TRUE(latestBuffer(demo.image().mem, buf, len, tick));
    records.emplace_back(buf.begin(), buf.begin() + static_cast<long>(len));
  }
  std::vector<uint8_t> bytes = ibtwrite::fromImage(demo.image().mem, records, 20);
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The track book of the program's active profile, or null while there is none.
json activeBook(const fs::path& data) {
  auto profiles = readJSON((data / "profiles.json").string());
  if (!profiles || !(*profiles)["active"].is_string()) return nullptr;
  auto book = readJSON((data / "profiles" / (*profiles)["active"].get<std::string>() / "trackbook.json").string());
  return book ? *book : json();
}

// The demo race recorded into a file: its laps, played twenty times faster, reach the track book.
TEST(ReplayE2E, LapsOfARecordingReachTheTrackBook) {
  test::TempHome home;
  const std::string file = home.path + "/demo.ibt";
  writeDemoRecording(file);
  if (HasFatalFailure()) return;
  e2e::program p({"-replay", file, "-replay-rate", "20"});
  ASSERT_TRUE(e2e::eventually([&] { return getJSON(p.port(), "/api/now").value("connected", false); }, 10s));
  const fs::path data = p.dir() / "config" / "Vantor";
  json entry;
  e2e::eventually(
      [&] {
        json book = activeBook(data);
        if (!book.is_object() || !book.contains("67:9001")) return false;
        entry = book["67:9001"];
        return entry["best"].is_number();
      },
      45s);
  ASSERT_TRUE(entry.is_object() && entry["best"].is_number()) << "no timed lap in the track book: " << entry.dump();
  EXPECT_EQ(entry["track"], "Vantor Demo Circuit \xc2\xb7 Full Course");
  EXPECT_GE(entry["laps"].get<int>(), 2);  // the lap joined halfway, then a whole one
  ASSERT_TRUE(entry["best"].is_number()) << entry.dump();
  EXPECT_NEAR(entry["best"].get<double>(), 98.6, 1.5);
}

// Played round and round, a recording's laps are booked once in a run of the program: after three
// rounds (each of which crosses both lines again) the book holds the file's two laps, not six. Forty times
// its speed (a round in about 4 s): the book counts every lap that ends, clean or not, so the sparser
// samples of fast playback change nothing here.
TEST(ReplayE2E, ALoopingRecordingBooksItsLapsOnce) {
  test::TempHome home;
  const std::string file = home.path + "/demo.ibt";
  writeDemoRecording(file);
  if (HasFatalFailure()) return;
  test::Child c =
      test::Child::start(test::exePath(), {"-replay", file, "-replay-rate", "40", "-engine", "-port", "0"}, home);
  c.readUntil("------------------------------------------------------------\n\n");
  const Headers own = test::localCookie(c.buffered);
  ASSERT_FALSE(own.empty()) << c.buffered;
  e2e::ownCookie() = own[0].second;
  const int port = test::reportedPort(c.buffered);
  ASSERT_NE(port, 0) << c.buffered;

  // Each round starts where the session clock jumps back; the third round is followed to its second line.
  e2e::eventStream s(port, "?hz=30&vars=SessionTime,Lap");
  ASSERT_TRUE(s.ok());
  int rounds = 0, lapBefore = -1, linesInRound = 0;
  double before = -1;
  for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
    auto e = s.nextNamed("t", 5s);
    ASSERT_TRUE(e) << "no values on the stream";
    const json v = json::parse(e->data)["v"];
    if (!v.is_array() || v.size() < 2 || !v[0].is_number() || !v[1].is_number()) continue;
    const double t = v[0].get<double>();
    const int lap = v[1].get<int>();
    if (before >= 0 && t < before) {
      ++rounds;
      linesInRound = 0;
    } else if (lapBefore >= 0 && lap == lapBefore + 1) {
      ++linesInRound;
    }
    before = t;
    lapBefore = lap;
    if (rounds == 2 && linesInRound == 2) break;
  }
  ASSERT_EQ(rounds, 2) << "the recording did not loop";
  ASSERT_EQ(linesInRound, 2);
  // The way out hands on every lap that has ended, so the book is complete once the program is gone.
  c.closeStdin();
  ASSERT_EQ(c.wait(15000), 0);

  const json book = activeBook(fs::path(home.config()) / "Vantor");
  ASSERT_TRUE(book.is_object() && book.contains("67:9001")) << book.dump();
  EXPECT_EQ(book["67:9001"]["laps"], 2) << book.dump();
}

}  // namespace
}  // namespace vt
