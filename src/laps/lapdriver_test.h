#pragma once
// Scripted sample sequences for the recorder tests: a recorder with a hand-moved clock that collects
// ended laps instead of starting lap-end tasks, and helpers that drive laps sample by sample.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "laps/recorder.h"

namespace vt::lapsim {

// A session text with car 12 ("Test Car") at track 55 ("Test Ring", "GP"), subsession 1234.
inline std::string sessionText(const std::string& subsession = "1234", const std::string& car = "Test Car") {
  return "WeekendInfo:\n"
         " TrackName: testring\n"
         " TrackID: 55\n"
         " TrackDisplayName: Test Ring\n"
         " TrackConfigName: GP\n"
         " SubSessionID: " + subsession + "\n"
         "SessionInfo:\n"
         " Sessions:\n"
         " - SessionNum: 0\n"
         "   SessionType: Practice\n"
         " - SessionNum: 1\n"
         "   SessionType: Race\n"
         "DriverInfo:\n"
         " DriverCarIdx: 0\n"
         " DriverCarFuelMaxLtr: 60.000\n"
         " DriverCarMaxFuelPct: 0.750\n"
         " Drivers:\n"
         " - CarIdx: 0\n"
         "   UserName: Test Driver\n"
         "   CarPath: testcar\n"
         "   CarID: 12\n"
         "   CarScreenName: " + car + "\n";
}

// One on-track sample at lap distance d with lap clock t (speed v, full throttle, fourth gear).
inline lapSample sample(int lap, double d, double t, double v = 40) {
  lapSample s;
  s.lap = lap;
  s.lapDist = d;
  s.lapDistPct = d / 1000;
  s.speed = v;
  s.throttle = 1;
  s.gear = 4;
  s.lapClock = t;
  s.isOnTrack = 1;
  s.sessionNum = 0;
  s.sessionTime = 1000 + t;
  s.fuel = 50 - (lap - 1) - d / 1000;  // one litre a lap
  s.airTemp = 20;
  s.trackTemp = 30;
  s.hasSurface = true;
  s.surface = 3;
  return s;
}

struct rig {
  std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};
  std::vector<lapEnd> ended;
  uint64_t version = 1;
  std::string text = sessionText();
  recorder rec{recorderHooks{
      [this] { return clock; },
      [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600000)); },
      [this](lapEnd&& e) { ended.push_back(std::move(e)); }}};

  void feed(const lapSample& s) { rec.tick(s, version, text); }

  // Drives lap `lap` from `from` metres to `to` metres at v m/s, 30 samples a second; `edit` may change
  // each sample before it is fed. Returns the last sample fed.
  lapSample drive(int lap, double from, double to, double v = 40,
                  const std::function<void(lapSample&, int)>& edit = nullptr) {
    lapSample s;
    int i = 0;
    for (double d = from; d <= to; d += v / 30, ++i) {
      s = sample(lap, d, d / v, v);
      if (edit) edit(s, i);
      feed(s);
      clock += std::chrono::milliseconds(33);
    }
    return s;
  }

  // The first sample of the next lap, which ends lap `lap`.
  void cross(int lap, double lastLapTime = 0) {
    lapSample s = sample(lap + 1, 0.5, 0.0125);
    s.lastLapTime = lastLapTime;
    feed(s);
  }
};

}  // namespace vt::lapsim
