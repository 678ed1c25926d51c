#include "profiles/apps.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/profiles.h"
#include "core/router.h"
#include "testutil.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class Apps : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp.path;
    tmp.setEnv("HOME", home.string());
    tmp.setEnv("XDG_CONFIG_HOME", (home / "config").string());
    tmp.setEnv("XDG_DATA_HOME", (home / "data").string());
    tmp.setEnv("XDG_DATA_DIRS", (home / "sys").string());
    tmp.setEnv("WINEPREFIX", std::nullopt);
    initProfiles();
    loadApps();
    forgetShortcuts();
    router = Router{};
    registerAppsRoutes(router, [this](HttpResponse&, const HttpRequest&) { return own; });
  }
  void entry(const std::string& rel, const std::string& text) {
    fs::path p = home / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  void desktop(const std::string& rel, const std::string& name, const std::string& exec, const std::string& extra = "") {
    entry(rel, "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n" + extra);
  }
  HttpResponse post(const json& body) {
    HttpRequest req;
    req.method = "POST";
    req.target = req.path = "/api/apps/do";
    req.body = body.dump();
    req.remoteAddr = "127.0.0.1:1";
    HttpResponse res;
    router.serve(req, res);
    return res;
  }
  json get(const std::string& path) {
    HttpRequest req;
    req.method = "GET";
    req.target = req.path = path;
    HttpResponse res;
    router.serve(req, res);
    EXPECT_EQ(res.status, 200);
    return json::parse(res.body);
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (auto& e : appsCopy()) out.push_back(e.id);
    return out;
  }

  test::TempHome tmp;  // the folder, and the environment pointed into it until the test ends
  fs::path home;
  Router router;
  bool own = true;
};

TEST_F(Apps, MenuEntriesAreFilteredAndTheUsersOwnComeFirst) {
  desktop("data/applications/steam.desktop", "Steam", "/usr/bin/steam %U");
  desktop("sys/applications/steam.desktop", "STEAM", "/usr/games/steam");
  desktop("data/applications/wine/Programs/Crew Chief/Crew Chief.desktop", "Crew Chief", "wine x.exe");
  desktop("data/applications/wine/Programs/Crew Chief/Uninstall.desktop", "Uninstall Crew Chief", "wine u.exe");
  desktop("data/applications/hidden.desktop", "Hidden One", "x", "NoDisplay=true\n");
  desktop("data/applications/a/b/c/d/e/deep.desktop", "Too Deep", "x");
  entry("data/applications/link.desktop", "[Desktop Entry]\nType=Link\nName=A link\nURL=https://x\n");

  json list = get("/api/apps/shortcuts");
  std::vector<std::string> names;
  for (auto& s : list) names.push_back(s["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Crew Chief", "Steam"}));
  for (auto& s : list) {
    EXPECT_EQ(s["key"].get<std::string>().size(), 12u);
    EXPECT_FALSE(s.contains("path"));  // never sent
  }
  EXPECT_EQ(shortcuts()[0].path, (home / "data/applications/steam.desktop").string());
}

TEST_F(Apps, CatalogueAppsAreFoundInPrefixesMenuEntriesAndSteam) {
  // Discord inside a Proton prefix, Crew Chief from the menu, iRacing from a Steam library.
  fs::path steam = home / ".steam/steam";
  entry(".steam/steam/steamapps/appmanifest_266410.acf", R"("AppState" { "appid" "266410" "name" "iRacing" "installdir" "iRacing" })");
  entry(".steam/steam/steamapps/compatdata/805550/pfx/drive_c/users/steamuser/AppData/Local/Discord/Update.exe", "MZ");
  desktop("data/applications/crew.desktop", "CrewChief", "/opt/cc/run");

  auto [discord, dFound] = detectCatalogApp(*findCatalogApp("discord"));
  ASSERT_TRUE(dFound);
  EXPECT_TRUE(discord.path.ends_with("/Discord/Update.exe"));
  EXPECT_TRUE(discord.prefix.ends_with("/compatdata/805550/pfx"));
  EXPECT_EQ(discord.args, "--processStart Discord.exe");
  EXPECT_EQ(procNames(discord), (std::vector<std::string>{"discord.exe", "discord"}));

  auto [crew, cFound] = detectCatalogApp(*findCatalogApp("crewchief"));
  ASSERT_TRUE(cFound);
  EXPECT_EQ(crew.path, (home / "data/applications/crew.desktop").string());
  EXPECT_EQ(crew.args, "");  // the catalogue's arguments are the Windows program's

  auto [ir, iFound] = detectCatalogApp(*findCatalogApp("iracing"));
  ASSERT_TRUE(iFound);
  EXPECT_EQ(ir.path, "steam://rungameid/266410");

  json apps = get("/api/apps");
  std::vector<std::string> found;
  for (auto& f : apps["found"]) found.push_back(f["id"]);
  EXPECT_EQ(found, (std::vector<std::string>{"iracing", "crewchief", "discord"}));
  EXPECT_EQ(apps["missing"].size(), 15u);
  EXPECT_EQ(apps["windows"], true);
  EXPECT_FALSE(get("/api/apps")["prefixes"].empty());

  EXPECT_EQ(post({{"action", "add"}, {"id", "crewchief"}}).status, 200);
  EXPECT_EQ(post({{"action", "add"}, {"id", "crewchief"}}).status, 200);  // not twice
  EXPECT_EQ(ids(), std::vector<std::string>{"crewchief"});
  EXPECT_EQ(appsCopy()[0].when, "gantry");
  json row = get("/api/apps")["apps"][0];
  EXPECT_EQ(row["name"], "Crew Chief");  // the catalogue's name
  EXPECT_EQ(row["found"], true);
  EXPECT_EQ(row["file"], "crew.desktop");
  EXPECT_EQ(get("/api/apps")["found"].size(), 2u);
}

TEST_F(Apps, ActionsChangeTheListAndRefuseWhatTheyCannotDo) {
  struct {
    json body;
    int status;
    std::string body_;
  } cases[] = {
      {{{"action", "add"}, {"id", "nosuch"}}, 400, R"({"error":"unknown program"})"},
      {{{"action", "add"}, {"id", "obs"}}, 400, R"({"error":"not installed on this PC"})"},
      {{{"action", "addShortcut"}, {"key", "000000000000"}}, 400, R"({"error":"shortcut not found"})"},
      {{{"action", "launch"}, {"id", "nosuch"}}, 400, R"({"error":"unknown program"})"},
      {{{"action", "fly"}}, 400, R"({"error":"unknown action"})"},
      {{{"action", "set"}, {"id", "x"}, {"min", "yes"}}, 400, "bad request"},
      {{{"action", "set"}, {"id", "x"}, {"prefix", "/not/a/prefix"}}, 400, R"({"error":"unknown Wine prefix"})"},
  };
  for (auto& c : cases) {
    HttpResponse r = post(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    std::string body = r.body;
    while (!body.empty() && body.back() == '\n') body.pop_back();
    EXPECT_EQ(body, c.body_) << c.body;
  }
  HttpRequest req;
  req.method = "GET";
  req.target = req.path = "/api/apps/do";
  HttpResponse res;
  router.serve(req, res);
  EXPECT_EQ(res.status, 405);

  // The list: three own programs; "order" naming only the third puts it first, the rest keep their order.
  {
    std::lock_guard lock(appsMu());
    appsLocked() = {{"ca", "A", "/a", "", "gantry", false, true, "", false},
                    {"cb", "B", "/b", "", "gantry", false, true, "", false},
                    {"cc", "C", "/c", "", "gantry", false, true, "", false}};
  }
  EXPECT_EQ(post({{"action", "order"}, {"order", {"cc"}}}).status, 200);
  EXPECT_EQ(ids(), (std::vector<std::string>{"cc", "ca", "cb"}));
  EXPECT_EQ(post({{"action", "set"}, {"id", "ca"}, {"when", "sim"}, {"min", true}, {"stop", true}}).status, 200);
  EXPECT_EQ(post({{"action", "set"}, {"id", "cb"}, {"when", "always"}}).status, 200);
  auto list = appsCopy();
  EXPECT_EQ(list[1].when, "sim");
  EXPECT_TRUE(list[1].min);
  EXPECT_TRUE(list[1].stop);
  EXPECT_EQ(list[2].when, "");
  EXPECT_EQ(post({{"action", "remove"}, {"id", "cc"}}).status, 200);
  EXPECT_EQ(ids(), (std::vector<std::string>{"ca", "cb"}));
  // Saved whole at every change.
  EXPECT_EQ(readAppsFile(activeID()).size(), 2u);
  EXPECT_EQ(readAppsFile(activeID())[0].when, "sim");

  // From anything but this PC's own windows nothing is changed or started.
  own = false;
  HttpResponse r = post({{"action", "remove"}, {"id", "ca"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "only from this PC\n");
  EXPECT_EQ(post({{"action", "launchAll"}}).status, 403);
  EXPECT_EQ(post({{"action", "browse"}}).status, 403);
  EXPECT_EQ(ids().size(), 2u);
}

TEST_F(Apps, MinimisedStartsTakeTheExtraArgumentsAndRunningAppsAreNotStartedAgain) {
  // Steam from the menu, its program a script that writes down its arguments.
  fs::path script = home / "fake-steam.sh";
  std::ofstream(script) << "#!/bin/sh\necho \"$@\" > \"" << (home / "args").string() << "\"\n";
  fs::permissions(script, fs::perms(0755));
  desktop("data/applications/steam.desktop", "Steam", script.string() + " %U");
  auto [steam, found] = detectCatalogApp(*findCatalogApp("steam"));
  ASSERT_TRUE(found);
  steam.min = true;
  auto [result, err] = launchApp(false, steam);
  ASSERT_EQ(err, "");
  EXPECT_EQ(result, "started");
  std::string args;
  EXPECT_TRUE(test::eventually([&] {
    std::ifstream(home / "args") >> args;
    return !args.empty();
  }));
  EXPECT_EQ(args, "-silent");

  // An app seen running by its process name is not started again (unless forced).
  appEntry self{"cself", "Self", "/proc/self/exe", "", "", false, true, "", false};
  std::string me = fs::read_symlink("/proc/self/exe").filename().string();
  self.path = (home / me).string();
  fs::copy_file("/proc/self/exe", self.path);
  EXPECT_EQ(procNames(self), std::vector<std::string>{toLower(me)});
  EXPECT_EQ(launchApp(false, self).first, "running");

  // Scripts and documents are never seen running.
  appEntry bat{"cbat", "Tool", (home / "tool.bat").string(), "", "", false, true, "", false};
  EXPECT_TRUE(procNames(bat).empty());
  EXPECT_EQ(launchApp(false, {"cx", "X", "", "", "", false, true, "", false}).second, "program not found on this PC");
}

TEST(AppPicker, ChosenFilesAreChecked) {
  test::TempHome tmp;
  fs::path dir = tmp.path;
  std::ofstream(dir / "tool.bat") << "x";
  std::ofstream(dir / "readme.txt") << "x";
  std::ofstream(dir / "native") << "x";
  fs::permissions(dir / "native", fs::perms(0755));
  struct {
    std::string picked, path, err;
  } cases[] = {
      {"", "", ""},
      {"  \n", "", ""},
      {(dir / "tool.bat").string() + "\n", (dir / "tool.bat").string(), ""},
      {(dir / "native").string(), (dir / "native").string(), ""},
      {(dir / "readme.txt").string(), "", "choose a program (.exe) or a shortcut"},
      {(dir / "gone.exe").string(), "", "file not found"},
  };
  for (auto& c : cases) {
    auto [path, err] = checkPicked(c.picked);
    EXPECT_EQ(path, c.path) << c.picked;
    EXPECT_EQ(err, c.err) << c.picked;
  }
}

}  // namespace
}  // namespace vt
