#include "windows/autostart.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/jsonio.h"
#include "platform/platform.h"
#include "testutil.h"

namespace vt {
namespace {

namespace fs = std::filesystem;

// The command line a desktop session runs for the entry: GLib's key-file reading, the "%%" field code,
// then the quoting rules.
std::vector<std::string> execOf(const std::string& entry) {
  std::vector<std::string> out;
  GKeyFile* kf = g_key_file_new();
  if (g_key_file_load_from_data(kf, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    if (exec) {
      std::string line = exec;
      for (size_t at = 0; (at = line.find("%%", at)) != std::string::npos; ++at) line.erase(at, 1);
      gchar** argv = nullptr;
      if (g_shell_parse_argv(line.c_str(), nullptr, &argv, nullptr)) {
        for (gchar** a = argv; *a; ++a) out.push_back(*a);
        g_strfreev(argv);
      }
      g_free(exec);
    }
  }
  g_key_file_free(kf);
  return out;
}

TEST(Autostart, ExecLineGivesBackTheExactPath) {
  for (const std::string& path : {std::string("/usr/bin/vantor"), std::string("/home/me/My Apps/vantor"),
                                 std::string("/opt/\"odd\" $HOME `x` \\back\\ 100%/it's;&|<>*?#()~vantor")}) {
    std::string entry = autostartEntry(path);
    ASSERT_FALSE(entry.empty()) << path;
    EXPECT_EQ(execOf(entry), (std::vector<std::string>{path, "-minimized"})) << entry;
  }
  EXPECT_EQ(autostartEntry("/bad\npath"), "");
  EXPECT_EQ(autostartEntry(""), "");
}

TEST(Autostart, SwitchingOnWritesTheEntryAndOffRemovesIt) {
  test::TempHome temp;
  const fs::path home = fs::path(temp.path) / "config";
  temp.setEnv("XDG_CONFIG_HOME", home.string());
  EXPECT_EQ(autostartPath(), (home / "autostart" / "vantor.desktop").string());

  EXPECT_EQ(setStartWithWindows(false), "") << "nothing to remove is no error";
  ASSERT_EQ(setStartWithWindows(true), "");
  ASSERT_EQ(setStartWithWindows(true), "") << "a second time overwrites";
  auto text = readFile(autostartPath());
  ASSERT_TRUE(text);
  EXPECT_EQ(execOf(*text), (std::vector<std::string>{platform::executablePath(), "-minimized"}));
  EXPECT_NE(text->find("Type=Application\n"), std::string::npos);
  EXPECT_EQ(test::modeOf(autostartPath()), 0644u);
  EXPECT_FALSE(fs::exists(autostartPath() + ".tmp"));

  EXPECT_EQ(setStartWithWindows(false), "");
  EXPECT_FALSE(fs::exists(autostartPath()));
}

}  // namespace
}  // namespace vt
