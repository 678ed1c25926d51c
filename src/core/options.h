#pragma once
// Command-line options and the process-wide values set during start-up.
#include <string>
#include <vector>

namespace vt {

inline constexpr const char* kVersion = "0.7.2";
inline constexpr const char* kStage = "beta";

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
int demoLaps();
const Options& appOptions();
void setAppOptions(const Options& o);

}  // namespace vt
