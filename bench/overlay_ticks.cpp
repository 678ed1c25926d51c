// Cost of one tick of the overlay workers: the automatic overlays (every second) and the position keeper
// (every 2 s), with no overlay open (the usual case while driving without overlays) and, for the window
// search the position keeper does, with overlay windows on the display (run under xvfb-run).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core/config.h"
#include "core/profiles.h"
#include "live/telemetry.h"
#include "platform/desktop.h"
#include "windows/overlays.h"

namespace {

// Settings of a temporary profile, and a telemetry record with IsOnTrack false, as while driving to the
// grid with automatic overlays switched on.
void prepare() {
  static bool done = false;
  if (done) return;
  done = true;
  auto home = std::filesystem::temp_directory_path() / ("vantor-bench-overlays-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  vt::initProfiles();
  vt::loadSettings();
  {
    std::lock_guard lock(vt::settingsMu());
    vt::settingsLocked().autoStart = true;
    vt::settingsLocked().autoWidgets = std::vector<std::string>{"relative", "fuel"};
  }
  auto vars = std::make_shared<std::vector<vt::VarHeader>>();
  for (int i = 0; i < 300; ++i) {
    vt::VarHeader h;
    h.name = i == 150 ? "IsOnTrack" : "Var" + std::to_string(i);
    h.typ = i == 150 ? vt::kBool : vt::kFloat;
    h.offset = i * 4;
    vars->push_back(h);
  }
  auto index = std::make_shared<vt::varIndexMap>();
  for (size_t i = 0; i < vars->size(); ++i) index->emplace((*vars)[i].name, static_cast<int>(i));
  vt::Telemetry& t = vt::telemetry();
  std::unique_lock lock(t.mu);
  t.connected = true;
  t.sourceName = "iracing";
  t.vars = vars;
  t.varIndex = index;
  t.value.assign(1200, 0);
  t.valueLen = 1200;
}

void BM_AutoOverlaysTick(benchmark::State& state) {
  prepare();
  vt::autoOverlayHooks h = vt::defaultAutoOverlayHooks();
  vt::autoOverlayState s;
  for (auto _ : state) vt::autoOverlayTick(s, h);
  benchmark::DoNotOptimize(s.opened);
}
BENCHMARK(BM_AutoOverlaysTick)->Unit(benchmark::kMicrosecond);

void BM_PositionKeeperTickNoOverlays(benchmark::State& state) {
  prepare();
  for (auto _ : state) benchmark::DoNotOptimize(vt::keepPositions(vt::overlayRects()));
}
BENCHMARK(BM_PositionKeeperTickNoOverlays)->Unit(benchmark::kMicrosecond);

// The window search of a tick with overlays open: the desktop's windows filtered by process, the
// overlay windows' titles and rectangles. `range(0)` windows of this process stand for the overlays
// among 20 other top-level windows.
void BM_PositionKeeperWindowSearch(benchmark::State& state) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    state.SkipWithError("no display: run under xvfb-run");
    return;
  }
  std::vector<Window> made;
  long me = ::getpid(), other = 1;
  for (int i = 0; i < 20 + state.range(0); ++i) {
    Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 10 * i, 10 * i, 300, 200, 0, 0, 0);
    bool mine = i >= 20;
    std::string title = mine ? "Vantor overlay \xC2\xB7 w" + std::string(1, static_cast<char>('a' + i - 20)) + "x"
                             : "Some window " + std::to_string(i);
    XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", False), XInternAtom(dpy, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(mine ? &me : &other), 1);
    XMapWindow(dpy, w);
    made.push_back(w);
  }
  XSync(dpy, False);
  std::vector<long> pids = {me};
  for (auto _ : state) {
    int found = 0;
    for (auto& d : vt::platform::desktopWindows(pids)) {
      vt::platform::ScreenRect r;
      if (d.shown && vt::platform::desktopWindowRect(d.id, r)) ++found;
    }
    benchmark::DoNotOptimize(found);
  }
  for (Window w : made) XDestroyWindow(dpy, w);
  XCloseDisplay(dpy);
}
BENCHMARK(BM_PositionKeeperWindowSearch)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

}  // namespace
