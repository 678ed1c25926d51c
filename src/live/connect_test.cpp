/*
 * Tests the connection report and the demo switch. Most tests fill a connectFacts by hand and
 * check the JSON that connectReport makes of it, so no game, Steam library or bridge has to be
 * present. The last one sends requests through a router and changes the process-wide telemetry
 * record.
 */
#include "live/connect.h"

#include <array>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/router.h"
#include "live/telemetry.h"

namespace vt {
namespace {

using json = nlohmann::json;

// Stands in for the file check with a fixed set of paths. The set is moved into the function, so
// it lives as long as the facts that hold it. Paths must match character for character.
std::function<bool(const std::string&)> filesAt(std::set<std::string> files) {
  return [files = std::move(files)](const std::string& p) { return files.count(p) > 0; };
}

// Returns a copy of the game's entry. A key that is not in the report gives JSON null, so
// comparing one of its members with a value fails the test instead of throwing.
json gameOf(const json& report, const std::string& key) {
  for (const json& g : report["games"]) {
    if (g["key"] == key) return g;
  }
  return nullptr;
}

TEST(Connect, TheBridgeIsLookedForBesideTheProgramThenInTheInstalledFolder) {
  struct Case {
    const char* exe;
    std::set<std::string> files;
    const char* option;
    bool scriptFound, exeFound;
  };
  // In the last case the apostrophe ends the quoted word, follows escaped, and a new quoted part
  // begins. The placeholder %command% stays outside the quotes in every case.
  const Case cases[] = {
      // The package: the program in /usr/bin, the bridge in /usr/lib/vantor.
      {"/usr/bin/vantor", {"/usr/lib/vantor/vantor-bridge-launch.sh", "/usr/lib/vantor/vantor-bridge.exe"},
       "/usr/lib/vantor/vantor-bridge-launch.sh %command%", true, true},
      // An unpacked archive keeps the bridge beside the program, even in a folder named "bin".
      {"/home/me/bin/vantor", {"/home/me/bin/vantor-bridge-launch.sh"}, "/home/me/bin/vantor-bridge-launch.sh %command%", true, false},
      // A folder with blanks is quoted for the shell Steam runs the option in.
      {"/home/me/My Games/Vantor/vantor", {"/home/me/My Games/Vantor/vantor-bridge-launch.sh", "/home/me/My Games/Vantor/vantor-bridge.exe"},
       "'/home/me/My Games/Vantor/vantor-bridge-launch.sh' %command%", true, true},
      // Nothing found: the program's own folder, said to be missing.
      {"/opt/it's/vantor", {}, "'/opt/it'\\''s/vantor-bridge-launch.sh' %command%", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    connectFacts f;
    f.pref = "auto";
    f.exe = c.exe;
    f.exists = filesAt(c.files);
    json r = connectReport(f);
    // The launch option is filled in even when no script was found; scriptFound is what tells the
    // two apart.
    EXPECT_EQ(r["launchOption"], c.option);
    EXPECT_EQ(r["bridge"]["scriptFound"], c.scriptFound);
    EXPECT_EQ(r["bridge"]["exeFound"], c.exeFound);
  }
}

TEST(Connect, EachSupportedSteamGameGetsTheLaunchOption) {
  connectFacts f;
  f.pref = "auto";
  f.exe = "/usr/bin/vantor";
  f.exists = filesAt({"/usr/lib/vantor/vantor-bridge-launch.sh"});
  // Games are matched by app id, not by name. 570 belongs to no supported game and must drop out.
  f.steam = {
      {"266410", "iRacing", "/home/me/.steam/steam", "/home/me/.steam/steam/steamapps/common/iRacing"},
      {"570", "Dota 2", "/home/me/.steam/steam", ""},
      {"805550", "Assetto Corsa Competizione", "/mnt/games/SteamLibrary", ""},
  };
  json r = connectReport(f);
  ASSERT_EQ(r["steam"].size(), 2u);  // the other Steam games are none of ours
  EXPECT_EQ(r["steam"][0]["key"], "iracing");
  EXPECT_EQ(r["steam"][0]["launchOption"], "/usr/lib/vantor/vantor-bridge-launch.sh %command%");
  // The list follows the report's own game order (iracing, lmu, acc, ac), not the order of the
  // libraries. With lmu not installed, acc moves up to index 1.
  EXPECT_EQ(r["steam"][1]["key"], "acc");
  EXPECT_EQ(r["steam"][1]["library"], "/mnt/games/SteamLibrary");
  EXPECT_EQ(gameOf(r, "iracing")["steam"]["appId"], "266410");
  EXPECT_TRUE(gameOf(r, "lmu")["steam"].is_null());
}

TEST(Connect, PerGameWhatIsLookedForAndSeen) {
  // A case checks only the games it names in `want`; the others in the report are not compared.
  struct Case {
    const char* name;
    std::string pref;
    bool wip;
    std::vector<std::string> memories;
    bool bridge;
    std::string source;
    bool connected;
    // Expected per game key: looked, memory, bridge, inCar.
    std::map<std::string, std::array<bool, 4>> want;
  };
  const Case cases[] = {
      {"nothing running, any game, no administrator", "auto", false, {}, false, "", false,
       {{"iracing", {true, false, false, false}}, {"lmu", {false, false, false, false}}, {"acc", {false, false, false, false}}}},
      {"an administrator's automatic choice looks for all four", "auto", true, {}, false, "", false,
       {{"iracing", {true, false, false, false}}, {"lmu", {true, false, false, false}}, {"ac", {true, false, false, false}}}},
      {"the preference names one game", "lmu", true, {"lmu"}, false, "lmu", false,
       {{"iracing", {false, false, false, false}}, {"lmu", {true, true, false, false}}}},
      {"iRacing through the bridge, in the car", "auto", false, {"iracing"}, true, "iracing", true,
       {{"iracing", {true, true, true, true}}, {"lmu", {false, false, false, false}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connectFacts f;
    f.pref = c.pref;
    f.wipAllowed = c.wip;
    f.memories = c.memories;
    f.bridgeRunning = c.bridge;
    f.source = c.source;
    f.connected = c.connected;
    // Set in every case, even with no source, so a null tick below shows that the report withholds
    // it from games the reader does not follow.
    f.tick = 4321;
    f.tickRate = 60;
    f.exe = "/usr/bin/vantor";
    // `exists` is left empty here, which the report must accept: it then counts script and program
    // as not found.
    json r = connectReport(f);
    ASSERT_EQ(r["games"].size(), 4u);
    for (const auto& [key, w] : c.want) {
      SCOPED_TRACE(key);
      json g = gameOf(r, key);
      EXPECT_EQ(g["looked"], w[0]);
      EXPECT_EQ(g["memory"], w[1]);
      EXPECT_EQ(g["bridge"], w[2]);
      EXPECT_EQ(g["inCar"], w[3]);
      // The tick belongs to the game the reader follows.
      if (key == c.source) {
        // Being in the car is not needed for this: in the "lmu" case the reader follows the game
        // without being connected, so inCar is false while the tick is still given.
        EXPECT_EQ(g["tick"], 4321);
      } else {
        EXPECT_TRUE(g["tick"].is_null());
      }
    }
  }
}

TEST(Connect, ThePlainWineCommandUsesTheWinePrefixesFound) {
  connectFacts f;
  f.pref = "auto";
  f.exe = "/usr/bin/vantor";
  // With no prefix found, the report offers one example entry, marked as not found.
  json r = connectReport(f);
  ASSERT_EQ(r["wine"].size(), 1u);
  EXPECT_EQ(r["wine"][0]["found"], false);
  EXPECT_EQ(r["wine"][0]["command"], "WINEPREFIX=~/.wine wine /usr/lib/vantor/vantor-bridge.exe");

  // The last member is the app id. It is empty for the plain Wine prefix, which gets a command,
  // and set for the Proton one, which is left out. The example entry disappears once a real prefix
  // is there.
  f.prefixes = {{"/home/me/.wine-iracing", "me", "Wine", ""}, {"/home/me/.steam/steam/steamapps/compatdata/266410/pfx", "steamuser", "iRacing", "266410"}};
  r = connectReport(f);
  ASSERT_EQ(r["wine"].size(), 1u);  // a Proton prefix is Steam's business
  EXPECT_EQ(r["wine"][0]["command"], "WINEPREFIX=/home/me/.wine-iracing wine /usr/lib/vantor/vantor-bridge.exe");
}

TEST(Connect, TheDemoRouteSwitchesTheDemoFlag) {
  Router router;
  registerConnectRoutes(router);
  auto call = [&](const std::string& method, const std::string& body) {
    HttpRequest req;
    req.method = method;
    req.target = "/api/demo";
    req.path = "/api/demo";
    req.body = body;
    HttpResponse res;
    router.serve(req, res);
    return res;
  };
  // The flag is shared by the whole process, so the test starts from a known state and ends with
  // the demo off.
  telemetry().setDemo(false);
  HttpResponse on = call("POST", R"({"on":true})");
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(json::parse(on.body)["demo"], true);
  EXPECT_TRUE(telemetry().isDemo());
  // In turn: no JSON at all, no "on" member, a value that is not a boolean, and an array instead
  // of an object.
  for (const char* bad : {"", "{}", R"({"on":"yes"})", "[true]"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(call("POST", bad).status, 400);
  }
  // A body too large to be a switch is refused as such, not as a malformed one.
  HttpResponse big = call("POST", R"({"on":false,"x":")" + std::string(4096, 'a') + "\"}");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(json::parse(big.body)["error"], "the body is larger than 1 KiB");
  // The oversized body asked for false, so a flag that is still true shows that it was refused
  // before being applied.
  EXPECT_TRUE(telemetry().isDemo());
  call("POST", R"({"on":false})");
  EXPECT_FALSE(telemetry().isDemo());
  // The route takes POST, GET and HEAD; other methods are refused.
  EXPECT_EQ(call("DELETE", "").status, 405);
}

}  // namespace
}  // namespace vt
