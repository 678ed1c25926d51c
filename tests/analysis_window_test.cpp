// The lap analyzer in the program's own WebKitGTK window: the real program records demo laps, and a
// window of its own (the overlay-window process, which hosts any page of the program) shows the
// analyzer comparing two of them, drawn by the page's charts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <string>

#include "desktop.h"
#include "testutil.h"

namespace vt::test {
namespace {

// Pixels of the window showing the colour `rgb`, whole or blended over the page's dark background as
// the anti-aliased chart lines are (at least 40 % of the colour, each channel within `tol`); every
// second pixel counted.
std::size_t pixelsNear(XDisplay& x, Window w, unsigned rgb, int tol) {
  XDisplay::Rect g = x.geometry(w);
  if (g.width <= 0 || g.height <= 0) return 0;
  XImage* img = XGetImage(x.raw(), w, 0, 0, static_cast<unsigned>(g.width), static_cast<unsigned>(g.height), AllPlanes, ZPixmap);
  if (!img) return 0;
  std::size_t n = 0;
  const double c[3] = {double((rgb >> 16) & 255), double((rgb >> 8) & 255), double(rgb & 255)};
  const double bg[3] = {11, 13, 16};
  // The channel that tells the most about the blend.
  int k = 0;
  for (int i = 1; i < 3; ++i)
    if (std::abs(c[i] - bg[i]) > std::abs(c[k] - bg[k])) k = i;
  for (int y = 0; y < g.height; y += 2) {
    for (int xx = 0; xx < g.width; xx += 2) {
      unsigned long p = XGetPixel(img, xx, y);
      const double v[3] = {double((p >> 16) & 255), double((p >> 8) & 255), double(p & 255)};
      const double a = (v[k] - bg[k]) / (c[k] - bg[k]);
      if (a < 0.4 || a > 1.1) continue;
      bool near = true;
      for (int i = 0; i < 3 && near; ++i) near = std::abs(v[i] - (bg[i] + a * (c[i] - bg[i]))) <= tol;
      if (near) ++n;
    }
  }
  XDestroyImage(img);
  return n;
}

TEST(AnalysisWindow, LapAnalyzerComparesRecordedDemoLapsInTheProgramsWindow) {
  if (!haveDisplay()) GTEST_SKIP() << "no display: run the window tests under xvfb-run";
  TempHome home;
  useOwnDesktopDirs(home.path);
  XDisplay x;
  ASSERT_TRUE(x.ok());
  Child app = Child::start(exePath(), {"-demo", "-engine", "-cloud-demo", "-demo-rate", "16", "-port", "0"}, home);
  ASSERT_GT(app.pid, 0);
  const std::string out = app.readUntil("On this PC");
  const size_t at = out.find("VANTOR_URL=");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string url = out.substr(at + 11, out.find('\n', at) - at - 11);
  const Headers cookie = localCookie(out);
  const int port = reportedPort(out);
  ASSERT_NE(port, 0) << out;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  // Three laps recorded by the program: the one joined halfway, which is no reference, and two whole ones.
  ASSERT_TRUE(waitFor(
      [&] {
        auto r = get(base + "/api/recorded", cookie);
        auto j = nlohmann::json::parse(r.body, nullptr, false);
        return r.status == 200 && j.is_object() && j["laps"].is_array() && j["laps"].size() >= 3;
      },
      90000))
      << "the program recorded no three laps";

  // The analyzer in a window of the program, which takes the page's ticket like the main window.
  // The desktop's language as a driver's machine has it (the page reads it from the web engine).
  Child ov = Child::start(exePath(), {"-overlay-window", "analysis", "-url", url + "#laps", "-x", "0", "-y", "0", "-w", "1280", "-h", "900"},
                          home, {"LANG=en_US.UTF-8"});
  ASSERT_GT(ov.pid, 0);
  Window w = 0;
  ASSERT_TRUE(waitFor([&] { return (w = x.findOne("Vantor overlay · analysis", ov.pid)) != 0 && x.viewable(w); }, 30000));
  // Lap A's line (the accent colour) and lap B's (the warning colour) in the charts. On a first run the
  // page asks for the language over a dimmed page, which the blend test allows for.
  EXPECT_TRUE(waitFor([&] { return pixelsNear(x, w, 0x4aa8ff, 24) > 150 && pixelsNear(x, w, 0xffc53d, 24) > 150; }, 40000))
      << "lap A " << pixelsNear(x, w, 0x4aa8ff, 24) << ", lap B " << pixelsNear(x, w, 0xffc53d, 24) << " pixels, "
      << x.colours(w) << " colours";
  keepScreenshot("laps-webkitgtk");
  ov.kill(SIGTERM);
  ov.wait(10000);
  app.closeStdin();
  EXPECT_EQ(app.wait(20000), 0);
}

}  // namespace
}  // namespace vt::test
