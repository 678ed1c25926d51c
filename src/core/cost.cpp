#include "core/cost.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/stream.h"
#include "platform/procs.h"
#include "telemetry/queries.h"

namespace vt {

namespace {

using json = nlohmann::json;
using steady = std::chrono::steady_clock;

// The simulation's own figures, where its image has them.
const std::vector<std::string> kGameFigures = {"FrameRate", "CpuUsageFG", "GpuUsage"};

// The processor share is measured between two readings of /proc. A reading is taken at most once a second;
// asks in between get the share measured last, so that many panels open at once cost no more than one.
constexpr auto kSpan = std::chrono::seconds(1);
constexpr auto kFirstSpan = std::chrono::milliseconds(250);

struct costSampler {
  std::mutex mu;
  bool have = false;
  steady::time_point at;
  platform::processUsage last;
  double share = 0;  // percent of one core
};

void handleCost(const HttpRequest&, HttpResponse& res) {
  static costSampler s;
  std::unique_lock lock(s.mu);
  bool measure = false;
  if (!s.have) {
    // The first ask: a short span to measure over.
    s.last = platform::ownUsage();
    s.at = steady::now();
    s.have = true;
    std::this_thread::sleep_for(kFirstSpan);
    measure = true;
  }
  const auto now = steady::now();
  if (measure || now - s.at >= kSpan) {
    platform::processUsage u = platform::ownUsage();
    double span = std::chrono::duration<double>(now - s.at).count();
    // An overlay process that ended takes its time with it: never a share below zero.
    s.share = span > 0 ? std::max(0.0, (u.cpuSeconds - s.last.cpuSeconds) / span * 100) : 0;
    s.last = u;
    s.at = now;
  }
  json out = {
      {"cpuPercent", std::round(s.share * 10) / 10},
      {"cores", std::max(1u, std::thread::hardware_concurrency())},
      {"memoryBytes", s.last.residentBytes},
      {"processes", s.last.processes},
  };
  lock.unlock();
  out["streams"] = openStreams();
  std::vector<double> values;
  telNums(kGameFigures, values);
  json game = json::object();
  for (size_t i = 0; i < kGameFigures.size(); ++i) {
    game[kGameFigures[i]] = telHas(kGameFigures[i]) ? json(values[i]) : json(nullptr);
  }
  out["game"] = game;
  writeJSON(res, out);
}

}  // namespace

void registerCostRoutes(Router& r) { r.handle("/api/cost", handleCost); }

}  // namespace vt
