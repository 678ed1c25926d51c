#include "live/cost.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "live/stream.h"
#include "platform/procs.h"
#include "live/queries.h"

namespace vt {

namespace {

using json = nlohmann::json;
using steady = std::chrono::steady_clock;

// The simulation's own figures, where its image has them.
const std::vector<std::string> kGameFigures = {"FrameRate", "CpuUsageFG", "GpuUsage"};

// The tree is read when a panel asks, never in between. The processor share is measured from the
// previous ask to this one (on the first ask: over each process's life so far); asks closer together than
// this get the figures measured last, so that many panels open at once cost no more than one and a share
// is never measured over a few clock ticks.
constexpr auto kShortestSpan = std::chrono::milliseconds(250);

// The part of the program a process belongs to: the program itself, its main window's web engine, one
// overlay window (its own process and that process's web engine), or another program it started.
std::string groupOf(const platform::treeProcess& top, bool self) {
  if (self) return "program";
  for (size_t i = 0; i + 1 < top.args.size(); ++i) {
    if (top.args[i] == "-overlay-window") return "overlay " + top.args[i + 1];
  }
  // The main window's page runs in web engine processes the program starts itself (through the sandbox
  // launcher where the engine sandboxes them).
  if (top.name.rfind("WebKit", 0) == 0 || top.name == "bwrap" || top.name == "xdg-dbus-proxy") return "main window";
  return top.name;
}

// One measured process.
struct costProcess {
  long pid = 0;
  long parent = 0;
  std::string name;
  std::string group;
  double cpuPercent = 0;
  long long memoryBytes = 0;
  bool proportional = true;
};

struct costSampler {
  std::mutex mu;
  bool have = false;          // a previous sample exists
  bool measured = false;      // the shares below cover the span since the previous sample, not a life
  platform::treeSample last;
  double span = 0;            // seconds the shares were measured over
  std::vector<costProcess> figures;
};

// Measures the shares of `now` against the previous sample.
void measure(costSampler& s, platform::treeSample now) {
  std::map<std::pair<long, unsigned long long>, double> before;
  for (auto& p : s.last.processes) before[{p.pid, p.startTicks}] = p.cpuSeconds;
  s.span = s.have ? std::chrono::duration<double>(now.at - s.last.at).count() : 0;
  s.measured = s.have && s.span > 0;
  s.figures.clear();
  std::map<long, std::string> groups;  // pid -> group, filled parent first
  const long self = now.processes.empty() ? 0 : now.processes.front().pid;
  for (auto& p : now.processes) {
    costProcess c;
    c.pid = p.pid;
    c.parent = p.parent;
    c.name = p.name;
    c.memoryBytes = p.memoryBytes;
    c.proportional = p.proportional;
    if (p.pid == self) {
      c.group = groupOf(p, true);
    } else if (p.parent == self) {
      c.group = groupOf(p, false);
    } else {
      auto g = groups.find(p.parent);
      c.group = g != groups.end() ? g->second : "other";
    }
    groups[p.pid] = c.group;
    if (s.measured) {
      // A process that started since the previous sample used all its time within the span; one older
      // that was not in it (it came into the tree) counts at its average rate.
      auto b = before.find({p.pid, p.startTicks});
      double used = b != before.end()          ? p.cpuSeconds - b->second
                    : p.ageSeconds <= s.span ? p.cpuSeconds
                                             : p.cpuSeconds * s.span / p.ageSeconds;
      c.cpuPercent = std::max(0.0, used / s.span * 100);
    } else if (p.ageSeconds > 0) {
      c.cpuPercent = p.cpuSeconds / p.ageSeconds * 100;
    }
    s.figures.push_back(std::move(c));
  }
  s.last = std::move(now);
  s.have = true;
}

double tenth(double v) { return std::round(v * 10) / 10; }

void handleCost(const HttpRequest&, HttpResponse& res) {
  static costSampler s;
  std::unique_lock lock(s.mu);
  if (!s.have || steady::now() - s.last.at >= kShortestSpan) measure(s, platform::sampleOwnTree());
  // Totals and groups in the order the processes came: the program first, then its windows.
  double cpu = 0;
  long long memory = 0;
  json tree = json::array();
  json groups = json::array();
  std::map<std::string, size_t> groupAt;
  for (auto& c : s.figures) {
    cpu += c.cpuPercent;
    memory += c.memoryBytes;
    tree.push_back({{"pid", c.pid},
                    {"parent", c.parent},
                    {"name", c.name},
                    {"group", c.group},
                    {"cpuPercent", tenth(c.cpuPercent)},
                    {"memoryBytes", c.memoryBytes},
                    {"proportional", c.proportional}});
    auto [it, added] = groupAt.emplace(c.group, groups.size());
    if (added) groups.push_back({{"name", c.group}, {"processes", 0}, {"cpuPercent", 0.0}, {"memoryBytes", 0}});
    json& g = groups[it->second];
    g["processes"] = g["processes"].get<int>() + 1;
    g["cpuPercent"] = g["cpuPercent"].get<double>() + c.cpuPercent;
    g["memoryBytes"] = g["memoryBytes"].get<long long>() + c.memoryBytes;
  }
  for (auto& g : groups) g["cpuPercent"] = tenth(g["cpuPercent"].get<double>());
  json out = {
      {"cpuPercent", tenth(cpu)},
      // 0: the share is each process's average since it started (the first ask).
      {"span", std::round(s.span * 1000) / 1000},
      {"cores", std::max(1u, std::thread::hardware_concurrency())},
      {"memoryBytes", memory},
      {"processes", s.figures.size()},
      {"groups", std::move(groups)},
      {"tree", std::move(tree)},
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
