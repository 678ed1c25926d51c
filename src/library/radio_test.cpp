#include "library/radio.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "alloc_count.h"
#include "core/events.h"
#include "core/jsonio.h"
#include "core/profiles.h"
#include "core/router.h"
#include "testutil.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

class Radio : public ::testing::Test {
 protected:
  void SetUp() override {
    temp.setEnv("XDG_CONFIG_HOME", temp.config());
    temp.setEnv("VANTOR_INPUT_DIR", (home / "input").string());
    initProfiles();
    loadRadio();
    cancelLearning();
    now = std::chrono::steady_clock::time_point{} + 1000s;
    setRadioClock([this] { return now; });
    router = Router{};
    registerRadioRoutes(router);
  }
  void TearDown() override { setRadioClock(nullptr); }
  // One poll's worth of presses of device `joy`.
  void press(int joy, std::initializer_list<int> buttons) {
    platform::joyState s;
    s.id = joy;
    for (int b : buttons) {
      s.pressed.set(static_cast<size_t>(b - 1));
      s.held.set(static_cast<size_t>(b - 1));
    }
    radioTick(&s, 1);
  }
  std::vector<std::string> asked() {
    auto [events, seq] = radioSince(seen);
    seen = seq;
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e.ask);
    return out;
  }
  HttpResponse call(const std::string& method, const std::string& target, const std::string& body = "") {
    HttpRequest req;
    req.method = method;
    req.target = target;
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.rawQuery = target.substr(q + 1);
    req.body = body;
    HttpResponse res;
    router.serve(req, res);
    return res;
  }

  test::TempHome temp;
  fs::path home = temp.path;
  std::chrono::steady_clock::time_point now;
  Router router;
  long long seen = radioSince(-1).second;
};

TEST_F(Radio, LearningBindsTheNextPressWithinFifteenSeconds) {
  EXPECT_FALSE(radioPolling());
  json r = json::parse(call("POST", "/api/radio/buttons", R"({"Action":"learn","ASK":"fuel"})").body);
  EXPECT_EQ(r["learning"], "fuel");
  EXPECT_TRUE(radioPolling());
  now += 10s;
  press(2, {5});
  EXPECT_TRUE(asked().empty());  // learning only binds
  EXPECT_EQ(radioBindings()["fuel"].joy, 2);
  EXPECT_EQ(radioBindings()["fuel"].button, 5);
  EXPECT_EQ(learningNow(), "");
  EXPECT_EQ(readJSON((fs::path(activeDir()) / "radio.json").string()).value(), json::parse(R"({"fuel":{"joy":2,"button":5}})"));

  press(2, {5});
  EXPECT_EQ(asked(), std::vector<std::string>{"fuel"});

  // A press 16 s after "learn" binds nothing: learning has ended, and the route says so.
  call("POST", "/api/radio/buttons", R"({"action":"learn","ask":"gaps"})");
  now += 16s;
  press(2, {7});
  EXPECT_EQ(radioBindings().count("gaps"), 0u);
  r = json::parse(call("GET", "/api/radio/buttons").body);
  EXPECT_EQ(r["learning"], "");
  EXPECT_EQ(r["bindings"], json::parse(R"({"fuel":{"joy":2,"button":5}})"));
  EXPECT_EQ(r["windows"], true);

  // A binding survives a reload; "clear" removes it.
  loadRadio();
  EXPECT_EQ(radioBindings().size(), 1u);
  call("POST", "/api/radio/buttons", R"({"action":"clear","ask":"fuel"})");
  loadRadio();
  EXPECT_TRUE(radioBindings().empty());
  EXPECT_FALSE(radioPolling());
  // Unknown questions are never learned.
  call("POST", "/api/radio/buttons", R"({"action":"learn","ask":"coffee"})");
  EXPECT_EQ(learningNow(), "");
}

TEST_F(Radio, OnePressAsksOneQuestion) {
  call("POST", "/api/radio/buttons", R"({"action":"learn","ask":"fuel"})");
  press(0, {1});
  call("POST", "/api/radio/buttons", R"({"action":"learn","ask":"pit"})");
  press(0, {1});  // the same button for a second question
  call("POST", "/api/radio/buttons", R"({"action":"learn","ask":"gaps"})");
  press(1, {3});
  press(0, {1});
  EXPECT_EQ(asked().size(), 1u);
  press(0, {1, 2});
  press(1, {3});
  std::vector<std::string> got = asked();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0] == "fuel" || got[0] == "pit");
  EXPECT_EQ(got[1], "gaps");
}

TEST_F(Radio, AskRoute) {
  HttpResponse r = call("POST", "/api/radio/ask?q=delta");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(asked(), std::vector<std::string>{"delta"});
  r = call("POST", "/api/radio/ask?q=Delta");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "unknown question\n");
  r = call("GET", "/api/radio/ask?q=delta");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "POST only\n");
  EXPECT_TRUE(asked().empty());
}

TEST_F(Radio, PollingWithABindingAllocatesNothing) {
  test::FakeJoystick wheel((home / "input").string());
  ASSERT_TRUE(wheel.ok());
  call("POST", "/api/radio/buttons", R"({"action":"learn","ask":"fuel"})");
  press(0, {1});
  ASSERT_TRUE(radioPolling());
  platform::closeJoysticks();
  platform::joyState states[platform::kMaxJoysticks];
  ASSERT_EQ(platform::pollJoysticks(states, platform::kMaxJoysticks), 1u);  // warm
  // A hundred polls (three of them looking for new devices), with button moves that ask nothing.
  long before = testing::gAllocations;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(wheel.button(6, i % 2 == 1));
    size_t n = platform::pollJoysticks(states, platform::kMaxJoysticks);
    radioTick(states, n);
  }
  EXPECT_EQ(testing::gAllocations - before, 0);
  platform::closeJoysticks();
}

}  // namespace
}  // namespace vt
