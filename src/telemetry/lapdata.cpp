/*
 * Turns finished laps and their traces into JSON and back through the to_json and from_json
 * overloads that nlohmann::json finds by argument type, so a cloudLap carries its lapTrace by the
 * same mechanism. Reading starts from a default object and checks the JSON type before it takes a
 * value, so a missing or mistyped member ends as its default or 0.
 */
#include "telemetry/lapdata.h"

#include <nlohmann/json.hpp>

namespace vt {

namespace {

// Null gives 0 as well, which is what nlohmann writes for a NaN or an infinity.
double num(const nlohmann::json& j) {
  if (j.is_number()) return j.get<double>();
  if (j.is_boolean()) return j.get<bool>() ? 1 : 0;
  return 0;
}

std::vector<double> numbers(const nlohmann::json& j) {
  std::vector<double> out;
  if (!j.is_array()) return out;
  out.reserve(j.size());
  // An unreadable element becomes 0 and keeps its place, so [1, "a", true] gives 1, 0, 1 and x
  // stays aligned with y.
  for (const auto& v : j) out.push_back(num(v));
  return out;
}

}  // namespace

void to_json(nlohmann::json& j, const lapTrace& t) {
  nlohmann::json d = nlohmann::json::array();
  for (const auto& b : t.d) d.push_back(nlohmann::json::array({b[0], b[1], b[2], b[3], b[4], b[5]}));
  j = nlohmann::json{{"bin", t.bin}, {"d", std::move(d)}};
  if (!t.x.empty()) j["x"] = t.x;
  if (!t.y.empty()) j["y"] = t.y;
  if (!t.inc.empty()) j["inc"] = t.inc;
  if (!t.incK.empty()) j["incK"] = t.incK;
}

void from_json(const nlohmann::json& j, lapTrace& t) {
  // Clears what the caller's object held, since d and incK are appended to below.
  t = lapTrace{};
  if (!j.is_object()) return;
  if (auto it = j.find("bin"); it != j.end() && it->is_number_integer()) t.bin = it->get<int>();
  if (auto it = j.find("d"); it != j.end() && it->is_array()) {
    t.d.reserve(it->size());
    for (const auto& b : *it) {
      lapBin bin{};
      if (b.is_array()) {
        for (size_t k = 0; k < bin.size() && k < b.size(); ++k) bin[k] = num(b[k]);
      }
      // Pushed even when the element is no array, because a bin's index is its place on the track:
      // [[40, 1], null] gives {40, 1, 0, 0, 0, 0} and a bin of zeros.
      t.d.push_back(bin);
    }
  }
  if (auto it = j.find("x"); it != j.end()) t.x = numbers(*it);
  if (auto it = j.find("y"); it != j.end()) t.y = numbers(*it);
  if (auto it = j.find("inc"); it != j.end()) t.inc = numbers(*it);
  if (auto it = j.find("incK"); it != j.end() && it->is_array()) {
    for (const auto& k : *it) t.incK.push_back(k.is_string() ? k.get<std::string>() : std::string());
  }
}

void to_json(nlohmann::json& j, const cloudLap& l) {
  j = nlohmann::json{{"id", l.id}, {"n", l.n}, {"time", l.time}, {"valid", l.valid}};
  if (l.fuel != 0) j["fuel"] = l.fuel;
  if (l.vmax != 0) j["vmax"] = l.vmax;
  if (l.sectors) j["sectors"] = *l.sectors;
  if (l.pit) j["pit"] = true;
  if (l.inc != 0) j["inc"] = l.inc;
  if (l.trace) j["trace"] = *l.trace;
}

void from_json(const nlohmann::json& j, cloudLap& l) {
  l = cloudLap{};
  if (!j.is_object()) return;
  if (auto it = j.find("id"); it != j.end() && it->is_string()) l.id = it->get<std::string>();
  if (auto it = j.find("n"); it != j.end() && it->is_number_integer()) l.n = it->get<int>();
  if (auto it = j.find("time"); it != j.end()) l.time = num(*it);
  if (auto it = j.find("valid"); it != j.end() && it->is_boolean()) l.valid = it->get<bool>();
  if (auto it = j.find("fuel"); it != j.end()) l.fuel = num(*it);
  if (auto it = j.find("vmax"); it != j.end()) l.vmax = num(*it);
  if (auto it = j.find("sectors"); it != j.end() && it->is_array() && it->size() == 3) {
    l.sectors = std::array<double, 3>{num((*it)[0]), num((*it)[1]), num((*it)[2])};
  }
  if (auto it = j.find("pit"); it != j.end() && it->is_boolean()) l.pit = it->get<bool>();
  if (auto it = j.find("inc"); it != j.end() && it->is_number_integer()) l.inc = it->get<int>();
  if (auto it = j.find("trace"); it != j.end() && it->is_object()) l.trace = it->get<lapTrace>();
}

}  // namespace vt
