#include "platform/programs.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace vt::platform {
namespace {

namespace fs = std::filesystem;

TEST(DesktopEntries, ParseAndSplitTheExecLine) {
  desktopEntry d = parseDesktopEntry(
      "# comment\n[Desktop Entry]\nName=Crew Chief\nName[de]=Crew Häuptling\nType=Application\n"
      "Exec=env WINEPREFIX=\"/home/u/.wine\" wine C:\\\\\\\\users\\\\\\\\Public\\\\\\\\Desktop\\\\\\\\CrewChief.lnk\n"
      "Path=/home/u/.wine/dosdevices/c:/x\n[Desktop Action New]\nName=Other\nExec=nothing\n");
  EXPECT_EQ(d.name, "Crew Chief");
  EXPECT_EQ(d.type, "Application");
  EXPECT_FALSE(d.hidden);
  EXPECT_EQ(d.path, "/home/u/.wine/dosdevices/c:/x");
  // As Wine writes it: the value's own escapes, then the shell-like quoting of the Exec line.
  EXPECT_EQ(splitExec(d.exec, d.name, "/f.desktop"),
            (std::vector<std::string>{"env", "WINEPREFIX=/home/u/.wine", "wine", "C:\\users\\Public\\Desktop\\CrewChief.lnk"}));

  EXPECT_TRUE(parseDesktopEntry("[Desktop Entry]\nName=X\nNoDisplay=true\n").hidden);
  struct {
    const char* exec;
    std::vector<std::string> argv;
  } cases[] = {
      {"/usr/bin/steam %U", {"/usr/bin/steam"}},
      {"\"/opt/My App/run\" --name %c --from %k 100%%", {"/opt/My App/run", "--name", "Disc", "--from", "/f.desktop", "100%"}},
      {"sh -c 'echo hi; exit'", {"sh", "-c", "echo hi; exit"}},
      {"app \"a \\\"quoted\\\" word\"", {"app", "a \"quoted\" word"}},
      {"", {}},
  };
  for (auto& c : cases) EXPECT_EQ(splitExec(c.exec, "Disc", "/f.desktop"), c.argv) << c.exec;
}

TEST(DesktopEntries, TheProgramAnExecLineReallyStarts) {
  using words = std::vector<std::string>;
  struct {
    const char* exec;
    words program;
  } cases[] = {
      {"/usr/bin/steam %U", {"/usr/bin/steam"}},
      {"/bin/sh -c \"exec /opt/pit/pitwatch --log /tmp/x\"", {"/opt/pit/pitwatch", "--log", "/tmp/x"}},
      {"bash -lc 'cd \"/opt/my app\" && ./run --fast'", {"./run", "--fast"}},
      {"sh -c 'FOO=1 BAR=\"a b\" command prog; echo done'", {"prog"}},
      {"sh -e -c \"export X=1; exec env Y=2 prog2 a\"", {"prog2", "a"}},
      {"dash -c 'true'", {}},
      {"env VAR=x prog --flag", {"prog", "--flag"}},
      {"/usr/bin/env -i -u HOME VAR=1 bash -c prog3", {"prog3"}},
      {"env -S 'A=1 prog4 -x' y", {"prog4", "-x", "y"}},
      {"env WINEPREFIX=/p wine C:\\\\x\\\\y.exe", {"wine", "C:\\x\\y.exe"}},
      {"env", {}},
      {"sh", {}},
      {"sh /opt/pit/start.sh --now", {"/opt/pit/start.sh", "--now"}},
      {"zsh -o errexit -c 'exec prog5'", {"prog5"}},
  };
  for (auto& c : cases) EXPECT_EQ(startedProgram(splitExec(c.exec, "X", "/f.desktop")), c.program) << c.exec;
}

class Prefixes : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantor-prefix-XXXXXX";
    home = mkdtemp(tmpl);
    setenv("HOME", home.c_str(), 1);
    unsetenv("WINEPREFIX");
  }
  void TearDown() override { fs::remove_all(home); }
  void touch(const fs::path& p, const std::string& text = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  fs::path home;
};

TEST_F(Prefixes, ProtonPrefixesOfTheSteamLibrariesAndWindowsPathsInThem) {
  fs::path steam = home / ".local/share/Steam";
  fs::path lib2 = home / "games";
  touch(steam / "steamapps/libraryfolders.vdf",
        "\"libraryfolders\" { \"0\" { \"path\" \"" + steam.string() + "\" } \"1\" { \"path\" \"" + lib2.string() + "\" } }");
  touch(lib2 / "steamapps/appmanifest_266410.acf", R"("AppState" { "appid" "266410" "name" "iRacing" "installdir" "iRacing" })");
  fs::path pfx = lib2 / "steamapps/compatdata/266410/pfx";
  touch(pfx / "drive_c/Program Files (x86)/iRacing/ui/iRacingUI.exe");
  touch(pfx / "drive_c/users/steamuser/AppData/Local/Discord/Update.exe");
  fs::create_directories(home / ".wine/drive_c/users");

  std::vector<steamGame> games = steamGames();
  ASSERT_EQ(games.size(), 1u);
  EXPECT_EQ(games[0].name, "iRacing");
  EXPECT_EQ(installedPrograms()[0].path, "steam://rungameid/266410");

  std::vector<winePrefix> prefixes = winePrefixes();
  ASSERT_EQ(prefixes.size(), 2u);
  EXPECT_EQ(prefixes[0].path, fs::canonical(home / ".wine").string());
  const winePrefix& p = prefixes[1];
  EXPECT_EQ(p.label, "iRacing");
  EXPECT_EQ(p.user, "steamuser");
  // Windows names ignore letter case; the prefix's folders are matched the same way.
  EXPECT_EQ(inPrefix(p, "%ProgramFiles(x86)%\\IRACING\\ui\\iracingui.exe"),
            (fs::canonical(pfx) / "drive_c/Program Files (x86)/iRacing/ui/iRacingUI.exe").string());
  EXPECT_EQ(inPrefix(p, "%LOCALAPPDATA%\\Discord\\Update.exe"),
            (fs::canonical(pfx) / "drive_c/users/steamuser/AppData/Local/Discord/Update.exe").string());
  EXPECT_EQ(inPrefix(p, "%ProgramFiles%\\iRacing\\ui\\iRacingUI.exe"), "");
  EXPECT_EQ(inPrefix(p, "%WINDIR%\\x.exe"), "");
  EXPECT_EQ(inPrefix(p, "D:\\x.exe"), "");
  EXPECT_EQ(inPrefix(p, "C:\\..\\..\\etc\\passwd"), "");
  EXPECT_EQ(prefixOf((pfx / "drive_c/a/b.exe").string()), pfx.string());
  EXPECT_EQ(prefixOf("/usr/bin/x"), "");
}

TEST_F(Prefixes, CommandsForEachKindOfProgram) {
  // A Proton prefix names its Wine in "config_info" beside it.
  fs::path proton = home / "Proton 9.0/files";
  touch(proton / "bin/wine", "#!/bin/sh\n");
  ::chmod((proton / "bin/wine").c_str(), 0755);
  fs::path pfx = home / "compatdata/1/pfx";
  touch(home / "compatdata/1/config_info", "9.0-1\n" + (proton / "share/fonts/").string() + "\n");
  touch(pfx / "drive_c/Tool/tool.exe");
  touch(pfx / "drive_c/Tool/run.bat");
  touch(home / "script.sh", "#!/bin/sh\n");
  ::chmod((home / "script.sh").c_str(), 0755);
  touch(home / "notes.txt");
  touch(home / "site.url", "[InternetShortcut]\r\nURL=https://example.invalid/\r\n");
  touch(home / "app.desktop", "[Desktop Entry]\nType=Application\nName=App\nExec=/bin/true --flag %U\nPath=/tmp\n");

  launchCommand c;
  std::string err;
  ASSERT_TRUE(commandFor({(pfx / "drive_c/Tool/tool.exe").string(), "-a \"b c\"", false, ""}, c, err));
  EXPECT_EQ(c.program, (proton / "bin/wine").string());
  EXPECT_EQ(c.args, (std::vector<std::string>{(pfx / "drive_c/Tool/tool.exe").string(), "-a", "b c"}));
  EXPECT_EQ(c.env, (std::vector<std::string>{"WINEPREFIX=" + pfx.string(), "WINEDEBUG=-all"}));
  EXPECT_EQ(c.dir, (pfx / "drive_c/Tool").string());

  ASSERT_TRUE(commandFor({(pfx / "drive_c/Tool/run.bat").string(), "", false, ""}, c, err));
  EXPECT_EQ(c.args, (std::vector<std::string>{"start", "/unix", (pfx / "drive_c/Tool/run.bat").string()}));

  ASSERT_TRUE(commandFor({(home / "script.sh").string(), "x", false, ""}, c, err));
  EXPECT_EQ(c.program, (home / "script.sh").string());
  EXPECT_EQ(c.args, std::vector<std::string>{"x"});

  ASSERT_TRUE(commandFor({(home / "app.desktop").string(), "-silent", false, ""}, c, err));
  EXPECT_EQ(c.program, "/bin/true");
  EXPECT_EQ(c.args, (std::vector<std::string>{"--flag", "-silent"}));
  EXPECT_EQ(c.dir, "/tmp");

  ASSERT_TRUE(commandFor({(home / "site.url").string(), "", false, ""}, c, err));
  EXPECT_EQ(c.program, "xdg-open");
  EXPECT_EQ(c.args, std::vector<std::string>{"https://example.invalid/"});
  ASSERT_TRUE(commandFor({(home / "notes.txt").string(), "", false, ""}, c, err));
  EXPECT_EQ(c.program, "xdg-open");

  EXPECT_FALSE(commandFor({"", "", false, ""}, c, err));
  EXPECT_EQ(err, "program not found on this PC");
  EXPECT_FALSE(commandFor({(home / "gone.exe").string(), "", false, ""}, c, err));
  EXPECT_EQ(err, "file not found");
}

TEST(Programs, StartedProgramsAreStoppedWithTheirSession) {
  char tmpl[] = "/tmp/vantor-child-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  // The script starts a child of its own: stopping the program ends its whole session.
  std::ofstream(dir / "run.sh") << "#!/bin/sh\nsleep 300 &\necho $! > \"$1/child\"\necho $$ > \"$1/pid\"\nwait\n";
  ::chmod((dir / "run.sh").c_str(), 0755);
  std::string err;
  auto c = startCommand({(dir / "run.sh").string(), {dir.string()}, {"EXTRA=1"}, dir.string()}, err);
  ASSERT_TRUE(c) << err;
  for (int i = 0; i < 200 && !fs::exists(dir / "child"); ++i) usleep(10000);
  std::string childPid;
  for (int i = 0; i < 100 && childPid.empty(); ++i) {
    std::ifstream(dir / "child") >> childPid;
    if (childPid.empty()) usleep(10000);
  }
  ASSERT_FALSE(childPid.empty());
  stopChild(c);
  for (int i = 0; i < 300 && !c->ended; ++i) usleep(10000);
  EXPECT_TRUE(c->ended);
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = !fs::exists("/proc/" + childPid) ||
           [&] {
             std::ifstream st("/proc/" + childPid + "/stat");
             std::string pid, comm, state;
             st >> pid >> comm >> state;
             return state == "Z";
           }();
    if (!gone) usleep(10000);
  }
  EXPECT_TRUE(gone);
  stopChild(c);  // a second stop of an ended program does nothing
  fs::remove_all(dir);

  auto none = startCommand({"/nonexistent/program", {}, {}, ""}, err);
  EXPECT_FALSE(none);
  EXPECT_FALSE(err.empty());
}

TEST(Programs, ShortcutKeysAndArguments) {
  EXPECT_EQ(shortcutKey("/A/b.desktop"), shortcutKey("/a/B.desktop"));
  EXPECT_EQ(shortcutKey("/a/b.desktop").size(), 12u);
  EXPECT_NE(shortcutKey("/a/b.desktop"), shortcutKey("/a/c.desktop"));
  EXPECT_EQ(splitArgs("  --processStart  \"Discord.exe\" -x"), (std::vector<std::string>{"--processStart", "Discord.exe", "-x"}));
  EXPECT_EQ(splitArgs("\"\""), std::vector<std::string>{""});
}

}  // namespace
}  // namespace vt::platform
