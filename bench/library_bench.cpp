// Cost of the driver's library beside the game: one tick of the wheel-button watcher (33 a second while a
// binding exists) with one controller, and one listing of a setups folder of 500 files (each visit of the
// setups view).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <linux/joystick.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/profiles.h"
#include "library/radio.h"
#include "library/setups.h"
#include "platform/joystick.h"

namespace {

namespace fs = std::filesystem;
using namespace vt;

fs::path tempDir() {
  char tmpl[] = "/tmp/vantor-bench-XXXXXX";
  return mkdtemp(tmpl);
}

void BM_WheelButtonTick(benchmark::State& state) {
  fs::path dir = tempDir();
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  setenv("VANTOR_INPUT_DIR", dir.c_str(), 1);
  initProfiles();
  loadRadio();
  ::mkfifo((dir / "js0").c_str(), 0600);
  int fd = ::open((dir / "js0").c_str(), O_RDWR | O_NONBLOCK);
  learnBinding("fuel");
  platform::joyState s[platform::kMaxJoysticks];
  platform::pollJoysticks(s, platform::kMaxJoysticks);
  int i = 0;
  for (auto _ : state) {
    js_event e{0, static_cast<int16_t>(++i % 2), JS_EVENT_BUTTON, 6};
    if (::write(fd, &e, sizeof e) != sizeof e) state.SkipWithError("write");
    size_t n = platform::pollJoysticks(s, platform::kMaxJoysticks);
    radioTick(s, n);
    benchmark::DoNotOptimize(n);
  }
  cancelLearning();
  ::close(fd);
  platform::closeJoysticks();
  fs::remove_all(dir);
}
BENCHMARK(BM_WheelButtonTick);

void BM_ListSetups500(benchmark::State& state) {
  fs::path dir = tempDir();
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  initProfiles();
  loadSetups();
  for (int car = 0; car < 10; ++car) {
    fs::path c = dir / "setups" / ("car " + std::to_string(car)) / "race";
    fs::create_directories(c);
    for (int f = 0; f < 50; ++f) std::ofstream(c / ("s" + std::to_string(f) + ".sto")) << "setup";
  }
  std::string root = (dir / "setups").string();
  for (auto _ : state) benchmark::DoNotOptimize(listSetups(root));
  fs::remove_all(dir);
}
BENCHMARK(BM_ListSetups500)->Unit(benchmark::kMillisecond);

}  // namespace
