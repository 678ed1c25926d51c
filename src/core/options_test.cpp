#include "core/options.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

ParseResult parse(std::vector<std::string> args, Options& o, std::string& msg) {
  args.insert(args.begin(), "vantor");
  return parseOptions(args, o, msg);
}

TEST(Options, DefaultsWhenNothingGiven) {
  Options o;
  std::string msg;
  ASSERT_EQ(parse({}, o, msg), ParseResult::ok);
  EXPECT_EQ(o.port, 8484);
  EXPECT_FALSE(o.demo);
  EXPECT_EQ(o.x, 100);
  EXPECT_EQ(o.w, 460);
  EXPECT_EQ(o.h, 260);
  EXPECT_DOUBLE_EQ(o.demoRate, 1);
}

TEST(Options, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    int port;
    bool demo;
    bool noBrowser;
    double rate;
  } cases[] = {
      {{"-port=8485"}, 8485, false, false, 1},
      {{"--port=8485"}, 8485, false, false, 1},
      {{"-port", "8485"}, 8485, false, false, 1},
      {{"-port=0"}, 0, false, false, 1},
      {{"--port", "8486", "--demo"}, 8486, true, false, 1},
      {{"-demo=false", "-no-browser"}, 8484, false, true, 1},
      {{"-demo=true", "-demo-rate", "2.5"}, 8484, true, false, 2.5},
      {{"-demo", "extra-argument"}, 8484, true, false, 1},
  };
  for (auto& c : cases) {
    Options o;
    std::string msg;
    ASSERT_EQ(parse(c.args, o, msg), ParseResult::ok) << c.args[0] << ": " << msg;
    EXPECT_EQ(o.port, c.port) << c.args[0];
    EXPECT_EQ(o.demo, c.demo) << c.args[0];
    EXPECT_EQ(o.noBrowser, c.noBrowser) << c.args[0];
    EXPECT_DOUBLE_EQ(o.demoRate, c.rate) << c.args[0];
  }
}

TEST(Options, TextAndGeometryOptions) {
  Options o;
  std::string msg;
  ASSERT_EQ(parse({"-overlay-window", "relative", "-url=http://127.0.0.2:8484/?overlay=relative", "-x", "-5", "-h",
                   "300", "-w=200", "-y=7", "-engine", "-minimized", "-cloud-demo"},
                  o, msg),
            ParseResult::ok)
      << msg;
  EXPECT_EQ(o.overlayWindow, "relative");
  EXPECT_EQ(o.url, "http://127.0.0.2:8484/?overlay=relative");
  EXPECT_EQ(o.x, -5);
  EXPECT_EQ(o.y, 7);
  EXPECT_EQ(o.w, 200);
  EXPECT_EQ(o.h, 300);  // the single letter h is the height, not help
  EXPECT_TRUE(o.engine);
  EXPECT_TRUE(o.minimized);
  EXPECT_TRUE(o.cloudDemo);
}

TEST(Options, HelpPrintsEveryOption) {
  for (const char* word : {"-help", "--help"}) {
    Options o;
    std::string msg;
    EXPECT_EQ(parse({word}, o, msg), ParseResult::help);
    for (const char* text : {"port for the app", "development only: a simulated race instead of the game",
                             "do not open the app window on start", "start with this window minimized",
                             "quits when stdin closes", "internal: run one overlay window",
                             "internal: overlay address", "demo playback speed (testing)",
                             "internal: upload the demo race laps (testing)", "-cloud-demo", "-demo-rate", "-h int"}) {
      EXPECT_NE(msg.find(text), std::string::npos) << text;
    }
  }
}

TEST(Options, ErrorsGiveUsage) {
  std::vector<std::vector<std::string>> bad = {
      {"-bogus"}, {"-port=abc"}, {"-port"}, {"-port", "12x"}, {"-demo=maybe"}, {"-demo-rate=fast"},
      {"---port=1"}, {"-x="}, {"-port=-1"}, {"-port=65536"},
  };
  for (auto& args : bad) {
    Options o;
    o.port = 1;
    std::string msg;
    EXPECT_EQ(parse(args, o, msg), ParseResult::error) << args[0];
    EXPECT_NE(msg.find("port for the app"), std::string::npos) << args[0];
  }
}

}  // namespace
}  // namespace vt
