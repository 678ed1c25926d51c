// The program's modules as the real executable uses them: a start without a window maps none of the
// window libraries (nor GLib, which only the session's services need), and a copy of the program whose module is missing or broken says so and ends cleanly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/webwindow.h"
#include "testutil.h"
#include "windows/overlay_process.h"

namespace vt::test {
namespace {

namespace fs = std::filesystem;

std::string mapsOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Software OpenGL (Mesa's renderers without a GPU) is told from a GPU's by the renderer string; the
// setting's text picks on, off or automatic.
TEST(WindowCompositing, SoftwareRenderersAndSettings) {
  struct {
    const char* renderer;
    bool software;
  } renderers[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Mesa DRI swrast", true},
      {"LLVMPIPE", true},
      {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)", false},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"", false},
  };
  for (auto& r : renderers) EXPECT_EQ(platform::softwareRenderer(r.renderer), r.software) << r.renderer;
  EXPECT_EQ(platform::compositingOf("on"), platform::Compositing::on);
  EXPECT_EQ(platform::compositingOf("off"), platform::Compositing::off);
  for (const char* s : {"auto", "", "On", "gpu"}) EXPECT_EQ(platform::compositingOf(s), platform::Compositing::automatic) << s;
  EXPECT_TRUE(platform::composited(platform::Compositing::on));
  EXPECT_FALSE(platform::composited(platform::Compositing::off));
}

TEST(WindowModule, EngineModeMapsNoWindowLibraries) {
  TempHome home;
  int port = freePort();
  Child c = Child::start(exePath(), {"-engine", "-demo", "-port", std::to_string(port)}, home);
  ASSERT_GT(c.pid, 0);
  std::string out = c.readUntil("VANTOR_TOKEN=", 30000);
  ASSERT_NE(out.find("VANTOR_TOKEN="), std::string::npos) << out;
  // The demo's stream and the pages work without them.
  EXPECT_EQ(get("http://127.0.0.1:" + std::to_string(port) + "/", localCookie(out)).status, 200);
  std::string maps = mapsOf(c.pid);
  ASSERT_FALSE(maps.empty());
  for (const char* lib : {"vantor-windows.so", "libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk",
                          "libflite", "libX11.so", "vantor-session.so", "libsecret-1", "libglib-2.0"})
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib << " is mapped without a window or a session service";
  c.closeStdin();
  EXPECT_EQ(c.wait(15000), 0);
}

// A copy of the program without its module, or with a file of that name that is no module: an overlay
// window cannot start, says why on standard error, and ends with its could-not-start status.
TEST(WindowModule, MissingOrBrokenModuleIsAClearError) {
  struct Case {
    const char* name;
    const char* moduleBytes;  // null: no module file at all
    const char* says;
  };
  const Case cases[] = {
      {"missing", nullptr, "is missing"},
      {"not a module", "this is not a shared object\n", "could not be loaded"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempHome home;
    fs::path dir = fs::path(home.path) / "program";
    fs::create_directories(dir);
    // A hard link where the folders share a file system (the program is large), else a copy.
    std::error_code ec;
    fs::create_hard_link(exePath(), dir / "vantor", ec);
    if (ec) fs::copy_file(exePath(), dir / "vantor");
    if (k.moduleBytes) std::ofstream(dir / "vantor-windows.so") << k.moduleBytes;
    // Standard error joins standard output so that the message can be read.
    Child c = Child::start("/bin/sh",
                           {"-c", "exec \"$0\" \"$@\" 2>&1", (dir / "vantor").string(), "-overlay-window", "tst",
                            "-url", "http://127.0.0.1:9/ov", "-x", "10", "-y", "10", "-w", "200", "-h", "120"},
                           home, {"DISPLAY=:9999"});
    ASSERT_GT(c.pid, 0);
    int status = c.wait(15000);
    std::string out = c.readUntil("<the end>", 2000);
    EXPECT_EQ(status, kOverlayCouldNotStart) << out;
    EXPECT_NE(out.find("overlay window: the module " + (dir / "vantor-windows.so").string()), std::string::npos)
        << out;
    EXPECT_NE(out.find(k.says), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace vt::test
