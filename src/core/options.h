#pragma once
// Command-line options and the process-wide values set during start-up.
#include <string>
#include <vector>

namespace vt {

inline constexpr const char* kVersion = "0.7.2";
inline constexpr const char* kStage = "beta";
// The highest TCP port; a port option outside 0 to kMaxPort is a bad value (0: any free port).
inline constexpr int kMaxPort = 65535;
// The fastest demo playback; a rate outside (0, kMaxDemoRate] is a bad value.
inline constexpr double kMaxDemoRate = 100;

struct Options {
  int port = 8484;
  bool demo = false;
  bool noBrowser = false;
  bool minimized = false;
  bool engine = false;
  std::string overlayWindow;
  std::string url;
  int x = 100, y = 100, w = 460, h = 260;
  double demoRate = 1;
  bool cloudDemo = false;
  std::string replay;       // a recorded telemetry file played as the live source
  double replayRate = 1;    // its playback speed, above 0
  int demoLaps = 0;  // laps until the demo race's chequered flag; 0: the race never ends
};

enum class ParseResult { ok, help, error };

// Parses the command line (one or two dashes; "-name=value" or "-name value"; booleans alone or with
// "=true"/"=false"). On help or an error, `message` holds what to print (the usage text, after the
// error's own line).
ParseResult parseOptions(const std::vector<std::string>& args, Options& out, std::string& message);

// The usage text: every option with its help text.
std::string usageText(const std::string& program);

// Process-wide values.
int serverPort();
void setServerPort(int port);
bool cloudDemo();
double demoRate();
// A copy of the options record. setAppOptions is called during start-up, before the workers start.
Options appOptions();
// The recorded telemetry file to play instead of the games ("" for none) and its playback speed.
std::string replayFile();
double replayRate();
int demoLaps();
void setAppOptions(const Options& o);

}  // namespace vt
