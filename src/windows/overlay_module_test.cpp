// An overlay window whose module is missing or broken, through the real executable: it says so and ends
// with its could-not-start status.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testutil.h"
#include "windows/overlay_process.h"

namespace vt::test {
namespace {

namespace fs = std::filesystem;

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
