// The program's modules as the real executable uses them: a start without a window maps none of the
// window libraries (nor GLib, which only the session's services need). What an overlay window does
// when its module is missing or broken is tested with the overlays (windows/overlay_module_test.cpp).
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/webwindow.h"
#include "testutil.h"

namespace vt::test {
namespace {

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
  Child c = Child::start(exePath(), {"-engine", "-demo", "-port", "0"}, home);
  ASSERT_GT(c.pid, 0);
  std::string out = c.readUntil("VANTOR_TOKEN=", 30000);
  ASSERT_NE(out.find("VANTOR_TOKEN="), std::string::npos) << out;
  const int port = reportedPort(out);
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

}  // namespace
}  // namespace vt::test
