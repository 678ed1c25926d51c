#include "core/options.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>

namespace vt {

namespace {

enum class Kind { integer, boolean, text, real };

struct OptDef {
  const char* name;
  Kind kind;
  const char* def;
  const char* help;
};

const OptDef kOpts[] = {
    {"port", Kind::integer, "8484", "port for the app (0: any free port, named on the VANTOR_URL line)"},
    {"demo", Kind::boolean, "false", "development only: a simulated race instead of the game"},
    {"no-browser", Kind::boolean, "false", "do not open the app window on start"},
    {"minimized", Kind::boolean, "false", "start with this window minimized"},
    {"engine", Kind::boolean, "false",
     "run as the engine of the desktop app: no window; prints VANTOR_URL=<address with a ticket> and "
     "VANTOR_TOKEN=<cookie> and quits when stdin closes"},
    {"overlay-window", Kind::text, "", "internal: run one overlay window"},
    {"url", Kind::text, "", "internal: overlay address"},
    {"x", Kind::integer, "100", "internal"},
    {"y", Kind::integer, "100", "internal"},
    {"w", Kind::integer, "460", "internal"},
    {"h", Kind::integer, "260", "internal"},
    {"demo-rate", Kind::real, "1", "demo playback speed (testing)"},
    {"cloud-demo", Kind::boolean, "false", "internal: upload the demo race laps (testing)"},
    {"replay", Kind::text, "", "play a recorded telemetry file (.ibt) as if it were live, looping at its end"},
    {"replay-rate", Kind::real, "1", "playback speed of -replay"},
    {"demo-laps", Kind::integer, "0", "laps until the demo race's chequered flag (0: the race never ends)"},
};

bool parseInt(const std::string& s, int& out) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

bool parseReal(const std::string& s, double& out) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (errno != 0 || *end != '\0' || std::isnan(v)) return false;
  out = v;
  return true;
}

bool parseBool(const std::string& s, bool& out) {
  static const char* yes[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* no[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (auto* y : yes) {
    if (s == y) {
      out = true;
      return true;
    }
  }
  for (auto* n : no) {
    if (s == n) {
      out = false;
      return true;
    }
  }
  return false;
}

bool assign(Options& o, const std::string& name, const std::string& v, std::string& err) {
  bool ok = true;
  if (name == "port") ok = parseInt(v, o.port) && o.port >= 0 && o.port <= kMaxPort;
  else if (name == "demo") ok = parseBool(v, o.demo);
  else if (name == "no-browser") ok = parseBool(v, o.noBrowser);
  else if (name == "minimized") ok = parseBool(v, o.minimized);
  else if (name == "engine") ok = parseBool(v, o.engine);
  else if (name == "overlay-window") o.overlayWindow = v;
  else if (name == "url") o.url = v;
  else if (name == "x") ok = parseInt(v, o.x);
  else if (name == "y") ok = parseInt(v, o.y);
  else if (name == "w") ok = parseInt(v, o.w);
  else if (name == "h") ok = parseInt(v, o.h);
  else if (name == "demo-rate") ok = parseReal(v, o.demoRate) && o.demoRate > 0 && o.demoRate <= kMaxDemoRate;
  else if (name == "cloud-demo") ok = parseBool(v, o.cloudDemo);
  else if (name == "replay") o.replay = v;
  else if (name == "replay-rate") ok = parseReal(v, o.replayRate) && std::isfinite(o.replayRate) && o.replayRate > 0;
  else if (name == "demo-laps") ok = parseInt(v, o.demoLaps) && o.demoLaps >= 0;
  if (!ok) err = "invalid value \"" + v + "\" for flag -" + name;
  return ok;
}

// The options record is set during start-up, before the workers start, and read by them afterwards: under
// this lock, and the two values read in the workers' loops also as atomics.
std::mutex gMu;
Options gOptions;
std::atomic<int> gPort{0};
std::atomic<bool> gCloudDemo{false};
std::atomic<double> gDemoRate{1};

}  // namespace

std::string usageText(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (auto& d : kOpts) {
    out += "  -";
    out += d.name;
    if (d.kind == Kind::integer) out += " int";
    else if (d.kind == Kind::text) out += " string";
    else if (d.kind == Kind::real) out += " float";
    out += "\n    \t";
    out += d.help;
    if (d.kind == Kind::integer || d.kind == Kind::real) {
      if (std::string(d.def) != "0") out += std::string(" (default ") + d.def + ")";
    }
    out += "\n";
  }
  return out;
}

ParseResult parseOptions(const std::vector<std::string>& args, Options& out, std::string& message) {
  Options o;
  std::string program = args.empty() ? "vantor" : args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // the first non-option ends the options
    if (a == "--") break;
    std::string body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      message = "bad flag syntax: " + a + "\n" + usageText(program);
      return ParseResult::error;
    }
    std::string name = body, value;
    bool hasValue = false;
    if (size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    const OptDef* def = nullptr;
    for (auto& d : kOpts) {
      if (name == d.name) def = &d;
    }
    if (!def) {
      if (name == "help") {
        message = usageText(program);
        return ParseResult::help;
      }
      message = "flag provided but not defined: -" + name + "\n" + usageText(program);
      return ParseResult::error;
    }
    if (def->kind == Kind::boolean && !hasValue) {
      value = "true";
    } else if (!hasValue) {
      if (i + 1 >= args.size()) {
        message = "flag needs an argument: -" + name + "\n" + usageText(program);
        return ParseResult::error;
      }
      value = args[++i];
    }
    std::string err;
    if (!assign(o, name, value, err)) {
      message = err + "\n" + usageText(program);
      return ParseResult::error;
    }
  }
  if (!o.replay.empty() && o.demo) {
    message = "-replay and -demo cannot be used together\n" + usageText(program);
    return ParseResult::error;
  }
  out = o;
  return ParseResult::ok;
}

int serverPort() { return gPort.load(); }
void setServerPort(int port) { gPort.store(port); }

Options appOptions() {
  std::lock_guard<std::mutex> lock(gMu);
  return gOptions;
}
void setAppOptions(const Options& o) {
  std::lock_guard<std::mutex> lock(gMu);
  gOptions = o;
  gCloudDemo.store(o.cloudDemo);
  gDemoRate.store(o.demoRate);
}
bool cloudDemo() { return gCloudDemo.load(); }
double demoRate() { return gDemoRate.load(); }
std::string replayFile() {
  std::lock_guard<std::mutex> lock(gMu);
  return gOptions.replay;
}
double replayRate() {
  std::lock_guard<std::mutex> lock(gMu);
  return gOptions.replayRate;
}
int demoLaps() {
  std::lock_guard<std::mutex> lock(gMu);
  return gOptions.demoLaps;
}

}  // namespace vt
