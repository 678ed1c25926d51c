/*
 * Extracts facts from the session text by scanning its lines, and converts the session record to
 * and from JSON. eachLine drives the scans: yamlField takes the first line with a key, while
 * listItem cuts out the lines below a matching list item. currentCarTrack and sessionMeta first
 * read DriverCarIdx, then use driverBlock to isolate that driver, and run yamlField again on the
 * block alone. Absent or unparsable values turn into empty strings or zeros instead of errors, so
 * callers get a filled record for whatever text they pass.
 */
#include "telemetry/session.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "platform/platform.h"

namespace vt {

// The first assignment replaces whatever j held. Members left out equal the defaults of a fresh
// cloudSession, so reading the result into a new one restores them.
void to_json(nlohmann::json& j, const cloudSession& s) {
  j = nlohmann::json{{"id", s.id}, {"started", s.started}, {"track", s.track}, {"car", s.car}};
  if (!s.trackConfig.empty()) j["trackConfig"] = s.trackConfig;
  if (!s.kind.empty()) j["kind"] = s.kind;
  if (!s.series.empty()) j["series"] = s.series;
  if (!s.driver.empty()) j["driver"] = s.driver;
  if (s.airTemp != 0) j["airTemp"] = s.airTemp;
  if (s.trackTemp != 0) j["trackTemp"] = s.trackTemp;
  if (!s.game.empty()) j["game"] = s.game;
  if (s.trackId != 0) j["trackId"] = s.trackId;
  if (s.carId != 0) j["carId"] = s.carId;
}

// A member that is absent or of the wrong type leaves its field as it was, and a j that is no
// object leaves all of s unchanged. Read into a fresh record if old values must not remain.
void from_json(const nlohmann::json& j, cloudSession& s) {
  if (!j.is_object()) return;
  auto str = [&](const char* k, std::string& out) {
    auto it = j.find(k);
    if (it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  auto num = [&](const char* k, auto& out) {
    auto it = j.find(k);
    // Integers and reals are both accepted and converted to the field's type; decay strips the
    // reference from decltype(out), which get needs.
    if (it != j.end() && it->is_number()) out = it->get<std::decay_t<decltype(out)>>();
  };
  str("id", s.id);
  num("started", s.started);
  str("track", s.track);
  str("trackConfig", s.trackConfig);
  str("car", s.car);
  str("kind", s.kind);
  str("series", s.series);
  str("driver", s.driver);
  num("airTemp", s.airTemp);
  num("trackTemp", s.trackTemp);
  str("game", s.game);
  num("trackId", s.trackId);
  num("carId", s.carId);
}

namespace {

// Calls fn(line, endOfLine) for each line (without its line feed); stops when fn returns true.
// endOfLine is the position just after the line's line feed (or the text's end).
template <class Fn>
void eachLine(std::string_view text, Fn fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    // fn receives the line's start and the start of the next line: listItem ends a block with the
    // first and begins one with the second. A final line feed adds no empty line, and an empty
    // text makes no call.
    if (fn(text.substr(pos, end - pos), pos, next)) return;
    pos = next;
  }
}

}  // namespace

std::string yamlField(std::string_view text, std::string_view key) {
  std::string out;
  if (key.empty()) return out;
  eachLine(text, [&](std::string_view line, size_t, size_t) {
    size_t i = 0;
    while (i < line.size() && isSpaceOrTab(line[i])) ++i;
    std::string_view rest = line.substr(i);
    // The size test comes first so that rest[key.size()] exists. Comparing from the first
    // non-blank keeps "SessionID" off a "SubSessionID:" line, and the colon keeps it off longer
    // keys.
    if (rest.size() <= key.size() || rest.substr(0, key.size()) != key || rest[key.size()] != ':') return false;
    // White space goes before the quotes, so blanks inside quotes survive, and a carriage return
    // cannot hide the closing quote.
    std::string_view v = trimWhiteSpace(rest.substr(key.size() + 1));
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    out.assign(v);
    return true;
  });
  return out;
}

std::string listItem(std::string_view text, std::string_view key, std::string_view value) {
  size_t start = std::string_view::npos;
  std::string_view indent;
  eachLine(text, [&](std::string_view line, size_t, size_t next) {
    std::string_view l = line;
    // Only blanks and tabs may follow the value, so a carriage return left here would make every
    // item of a CRLF text fail to match.
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    size_t i = 0;
    while (i < l.size() && isSpaceOrTab(l[i])) ++i;
    std::string_view rest = l.substr(i);
    if (rest.substr(0, 2) != "- ") return false;
    rest.remove_prefix(2);
    if (rest.substr(0, key.size()) != key) return false;
    rest.remove_prefix(key.size());
    if (rest.substr(0, 2) != ": ") return false;
    rest.remove_prefix(2);
    if (rest.substr(0, value.size()) != value) return false;
    rest.remove_prefix(value.size());
    // The value has to be whole: looking for "1" in "- CarIdx: 10" leaves "0", which is refused.
    for (char c : rest) {
      if (!isSpaceOrTab(c)) return false;
    }
    // indent is a view into text, not into the callback's locals, so it stays valid for the second
    // scan.
    indent = l.substr(0, i);
    start = next;
    return true;
  });
  if (start == std::string_view::npos) return "";
  std::string_view after = text.substr(start);
  size_t end = after.size();
  eachLine(after, [&](std::string_view line, size_t pos, size_t) {
    // The dash must stand at exactly the matched item's indentation. With an indent of one blank,
    // "   - Position: 1" has blanks in that place, so nested lists stay in the block.
    bool nextItem = line.size() >= indent.size() + 2 && line.substr(0, indent.size()) == indent &&
                    line.substr(indent.size(), 2) == "- ";
    // Blank lines do not end the block, as they are empty or begin with white space.
    bool topLevel = !line.empty() && !isWhiteSpace(line[0]);
    if (nextItem || topLevel) {
      end = pos;
      return true;
    }
    return false;
  });
  return std::string(after.substr(0, end));
}

std::string driverBlock(std::string_view text, std::string_view carIdx) {
  std::string_view from = text;
  eachLine(text, [&](std::string_view line, size_t pos, size_t) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == "DriverInfo:") {
      // Starting here passes over CarIdx lines in earlier sections such as the results. Without
      // the line, from stays the whole text.
      from = text.substr(pos);
      return true;
    }
    return false;
  });
  return listItem(from, "CarIdx", carIdx);
}

std::string driverBlock(std::string_view text, int carIdx) { return driverBlock(text, std::to_string(carIdx)); }

int atoi(std::string_view text) {
  std::string_view s = trimWhiteSpace(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  int v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: "12abc" stops after two digits and gives 0, and so does a
  // number outside the range of int.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;
  return v;
}

double atof(std::string_view text) {
  std::string_view s = trimWhiteSpace(text);
  size_t i = 0;
  while (i < s.size() && !isWhiteSpace(s[i])) ++i;
  s = s.substr(0, i);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars accepts "inf" and "nan", so the finite test is what keeps them from callers.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v)) return 0;
  return v;
}

carTrack currentCarTrack(std::string_view text) {
  carTrack c;
  c.trackId = atoi(yamlField(text, "TrackID"));
  c.track = yamlField(text, "TrackDisplayName");
  std::string config = yamlField(text, "TrackConfigName");
  if (!config.empty()) c.track += " · " + config;
  c.tank = atof(yamlField(text, "DriverCarFuelMaxLtr"));
  double pct = atof(yamlField(text, "DriverCarMaxFuelPct"));
  // A missing share reads as 0 and leaves the tank full; 100 litres at 0.5 give 50.
  if (pct > 0 && pct < 1) c.tank *= pct;
  c.seriesId = atoi(yamlField(text, "SeriesID"));
  c.seasonId = atoi(yamlField(text, "SeasonID"));
  c.subsession = atoi(yamlField(text, "SubSessionID"));
  c.official = yamlField(text, "Official") == "1";
  c.numClasses = atoi(yamlField(text, "NumCarClasses"));
  std::string idx = yamlField(text, "DriverCarIdx");
  if (!idx.empty()) {
    // Driver fields must come from this block: on the whole text, yamlField would return the first
    // driver's CarID, whoever that is. Without an index or a block they keep their defaults.
    std::string block = driverBlock(text, idx);
    if (!block.empty()) {
      c.carId = atoi(yamlField(block, "CarID"));
      c.car = yamlField(block, "CarScreenName");
      c.carPath = yamlField(block, "CarPath");
      c.carClassId = atoi(yamlField(block, "CarClassID"));
    }
  }
  return c;
}

// Track and configuration stay separate here, while currentCarTrack joins them. The series and
// both temperatures are not filled and keep their defaults.
cloudSession sessionMeta(std::string_view text, int sessionNum, std::chrono::system_clock::time_point start,
                         std::string_view game) {
  cloudSession s;
  s.started = std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count();
  s.track = yamlField(text, "TrackDisplayName");
  s.trackConfig = yamlField(text, "TrackConfigName");
  s.trackId = atoi(yamlField(text, "TrackID"));
  s.game = std::string(game);
  std::string idx = yamlField(text, "DriverCarIdx");
  if (!idx.empty()) {
    std::string block = driverBlock(text, idx);
    if (!block.empty()) {
      s.car = yamlField(block, "CarScreenName");
      s.carId = atoi(yamlField(block, "CarID"));
      s.driver = yamlField(block, "UserName");
    }
  }
  std::string item = listItem(text, "SessionNum", std::to_string(sessionNum));
  if (!item.empty()) s.kind = yamlField(item, "SessionType");
  std::string sub = yamlField(text, "SubSessionID");
  // Without a subsession number nothing in the text identifies the session, so the start time and
  // four random bytes do. Otherwise the identifier depends only on the subsession and session
  // numbers, and repeated calls give the same one.
  if (sub.empty() || sub == "0") {
    uint8_t r[4] = {};
    if (!platform::secureRandom(r, sizeof r)) {
      // Without the random source, the clock's low bits still keep two sessions apart.
      auto ns = std::chrono::steady_clock::now().time_since_epoch().count();
      std::memcpy(r, &ns, sizeof r);
    }
    s.id = strf("t-%lld-%02x%02x%02x%02x", s.started, r[0], r[1], r[2], r[3]);
  } else {
    s.id = strf("ir-%s-%d", sub.c_str(), sessionNum);
  }
  if (s.track.empty()) s.track = "Unknown track";
  if (s.car.empty()) s.car = "Unknown car";
  return s;
}

}  // namespace vt
