#include "online/season.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/profiles.h"
#include "core/secrets.h"
#include "core/text.h"
#include "online/service.h"

namespace vt {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::mutex gMu;  // the companion lock: the store, held while its file is written
std::map<std::string, compEntry> gStore;

constexpr size_t kMaxBody = 32u * 1024 * 1024;

const std::unordered_set<std::string>& seasonKeep() {
  static const std::unordered_set<std::string> k = {
      "season_id", "series_id", "schedules", "series_name", "season_name", "license_group", "fixed_setup", "official",
      "multiclass", "schedule_description", "car_class_ids", "max_weeks", "drops", "incident_limit", "active",
      "complete", "race_week_num", "start_date", "week_end_time", "category", "track", "track_id", "track_name",
      "race_week_cars", "car_id", "race_lap_limit", "race_time_limit", "race_time_descriptors", "repeating",
      "first_session_time", "repeat_minutes", "day_offset", "session_times", "session_minutes", "weather",
      "weather_summary", "temp_high", "temp_low", "temp_units", "precip_chance"};
  return k;
}

// The kept endpoints: null for "whole", else the names to keep; assets are trimmed apart.
const std::unordered_set<std::string>* keepFor(const std::string& endpoint, bool& known) {
  static const std::unordered_set<std::string> whole = {
      "member/info", "member/account", "member/participation_credits", "member/chart_data",
      "stats/member_recent_races", "stats/member_career", "stats/member_yearly", "stats/member_summary",
      "track/assets", "car/assets"};
  static const std::unordered_set<std::string> track = {
      "track_id", "track_name", "config_name", "package_id", "free_with_subscription", "price",
      "track_config_length", "corners_per_lap", "location", "latitude", "longitude", "category", "max_cars",
      "grid_stalls", "pit_road_speed_limit", "night_lighting", "track_types", "track_type", "retired", "time_zone",
      "site_url", "is_oval", "is_dirt", "has_svg_map", "first_sale", "created"};
  static const std::unordered_set<std::string> car = {
      "car_id", "car_name", "car_name_abbreviated", "package_id", "free_with_subscription", "price", "hp",
      "car_weight", "car_make", "car_model", "categories", "car_types", "car_type", "retired", "has_headlights",
      "has_multiple_dry_tire_types", "rain_enabled", "max_power_adjust_pct", "created"};
  static const std::unordered_set<std::string> carclass = {"car_class_id", "cars_in_class", "car_id"};
  static const std::unordered_set<std::string> guide = {"sessions", "season_id", "start_time", "entry_count"};
  known = true;
  if (whole.count(endpoint)) return nullptr;
  if (endpoint == "series/seasons") return &seasonKeep();
  if (endpoint == "track/get") return &track;
  if (endpoint == "car/get") return &car;
  if (endpoint == "carclass/get") return &carclass;
  if (endpoint == "season/race_guide") return &guide;
  known = false;
  return nullptr;
}

std::string filePath() { return (fs::path(activeDir()) / "companion.json").string(); }

void saveLocked() {
  json j = json::object();
  for (auto& [k, e] : gStore) j[k] = json{{"t", e.t}, {"body", json::parse(e.body, nullptr, false)}};
  writeSecret(filePath(), j.dump(-1, ' ', false, json::error_handler_t::replace));  // write errors are not reported
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

void loadCompanion() {
  std::map<std::string, compEntry> store;
  bool plain = false;
  if (auto text = readSecret(filePath())) {
    // A file a sync pull wrote comes as plain JSON; it is protected again below.
    std::ifstream raw(filePath(), std::ios::binary);
    char head[6] = {};
    raw.read(head, 6);
    plain = std::string_view(head, 6) != "GNSEC1";
    json j = json::parse(*text, nullptr, false);
    if (j.is_object()) {
      for (auto& [k, v] : j.items()) {
        if (!v.is_object()) continue;
        compEntry e;
        e.t = v.value("t", int64_t(0));
        e.body = v.contains("body") ? v["body"].dump() : "null";
        store[k] = std::move(e);
      }
    }
  }
  std::lock_guard l(gMu);
  gStore = std::move(store);
  if (plain && !gStore.empty()) saveLocked();
}

json prune(const json& value, const std::unordered_set<std::string>& keep) {
  if (value.is_object()) {
    json out = json::object();
    for (auto& [k, v] : value.items()) {
      if (keep.count(k)) out[k] = prune(v, keep);
    }
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& v : value) out.push_back(prune(v, keep));
    return out;
  }
  return value;
}

std::string plainText(const std::string& text, size_t n) {
  std::string s;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      size_t close = text.find('>', i);
      if (close != std::string::npos) {
        s += ' ';
        i = close;
        continue;
      }
    }
    if (c == '&') {
      size_t semi = text.find(';', i);
      if (semi != std::string::npos && semi - i <= 10) {
        std::string ref = text.substr(i + 1, semi - i - 1);
        static const std::map<std::string, std::string> named = {
            {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "}};
        std::string rep;
        if (auto it = named.find(ref); it != named.end()) {
          rep = it->second;
        } else if (ref.size() > 1 && ref[0] == '#') {
          bool hex = ref[1] == 'x' || ref[1] == 'X';
          char* end = nullptr;
          unsigned long cp = std::strtoul(ref.c_str() + (hex ? 2 : 1), &end, hex ? 16 : 10);
          if (end && *end == '\0' && cp > 0 && cp < 0x110000) appendUTF8(rep, static_cast<uint32_t>(cp));
        }
        if (!rep.empty()) {
          s += rep;
          i = semi;
          continue;
        }
      }
    }
    s += c;
  }
  // White space runs become one blank, none at the ends.
  std::string out;
  for (char c : s) {
    bool ws = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (ws) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  // Cut by characters (UTF-8 code points), not bytes.
  size_t chars = 0, cut = std::string::npos;
  for (size_t i = 0; i < out.size(); ++i) {
    if ((static_cast<unsigned char>(out[i]) & 0xC0) != 0x80) {
      if (chars == n) {
        cut = i;
        break;
      }
      ++chars;
    }
  }
  if (cut == std::string::npos) return out;
  out.resize(cut);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out + "…";
}

std::optional<std::string> trimAssets(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  static const std::unordered_set<std::string> keep = {"folder", "small_image", "large_image", "logo",
                                                       "track_map", "track_map_layers", "detail_copy"};
  json out = json::object();
  for (auto& [id, v] : j.items()) {
    if (v.is_null()) continue;
    if (!v.is_object()) return std::nullopt;
    json o = json::object();
    for (auto& [k, x] : v.items()) {
      if (!keep.count(k)) continue;
      o[k] = k == "detail_copy" && x.is_string() ? json(plainText(x.get<std::string>(), 900)) : x;
    }
    out[id] = std::move(o);
  }
  return out.dump();
}

bool companionStore(const std::string& endpoint, const std::string& query, const std::string& body) {
  if (body.empty() || body.size() > kMaxBody) return false;
  bool known = false;
  const auto* keep = keepFor(endpoint, known);
  if (!known) return false;
  std::string stored;
  if (endpoint.size() > 7 && endpoint.compare(endpoint.size() - 7, 7, "/assets") == 0) {
    auto t = trimAssets(body);
    if (!t) return false;
    stored = std::move(*t);
  } else if (keep) {
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded()) return false;
    stored = prune(j, *keep).dump();
  } else {
    stored = body;
  }
  std::string key = query.empty() ? endpoint : endpoint + "?" + query;
  std::lock_guard l(gMu);
  auto it = gStore.find(key);
  if (it != gStore.end() && it->second.body == stored) return false;
  gStore[key] = compEntry{nowMs(), std::move(stored)};
  saveLocked();
  return true;
}

std::optional<compEntry> companionEntry(const std::string& key) {
  std::lock_guard l(gMu);
  auto it = gStore.find(key);
  if (it == gStore.end()) return std::nullopt;
  return it->second;
}

void publishSeason() {
  json season = json::object();
  {
    std::lock_guard l(gMu);
    const std::pair<const char*, const char*> names[] = {
        {"seasons", "series/seasons"}, {"tracks", "track/get"},         {"cars", "car/get"},
        {"classes", "carclass/get"},   {"guide", "season/race_guide"},  {"trackAssets", "track/assets"},
        {"carAssets", "car/assets"}};
    for (auto& [name, key] : names) {
      auto it = gStore.find(key);
      season[name] = it == gStore.end() ? json(nullptr) : json::parse(it->second.body, nullptr, false);
    }
  }
  if (season["seasons"].is_null()) return;
  commReply r = commCall("POST", "/season", json{{"season", season}}.dump(), true);
  if (!r.ok && r.error.find("cannot publish") == std::string::npos) logf("Season schedule: %s", r.error.c_str());
}

void refreshCompanion(const companionFetch& fetch) {
  auto get = [&](const std::string& ep, const std::string& q) {
    auto body = fetch(ep, q);
    if (body) companionStore(ep, q, *body);
    return body;
  };
  auto info = get("member/info", "");
  json j = info ? json::parse(*info, nullptr, false) : json();
  if (!j.is_object() || !j.contains("cust_id") || !j["cust_id"].is_number_integer()) {
    logf("Companion: could not read member/info");
    return;
  }
  std::string cust = "cust_id=" + std::to_string(j["cust_id"].get<long long>());
  get("member/account", "");
  get("member/participation_credits", "");
  for (const char* ep : {"stats/member_recent_races", "stats/member_career", "stats/member_yearly"}) get(ep, cust);
  for (int cat = 1; cat <= 6; ++cat) {
    for (int type : {1, 3}) {
      get("member/chart_data", cust + "&category_id=" + std::to_string(cat) + "&chart_type=" + std::to_string(type));
    }
  }
  for (const char* ep : {"series/seasons", "track/get", "car/get", "carclass/get", "season/race_guide", "track/assets",
                         "car/assets"}) {
    get(ep, "");
  }
  publishSeason();
}

void companionRefresher(const companionFetch& fetch, const std::function<bool()>& ready) {
  std::this_thread::sleep_for(std::chrono::seconds(90));
  for (;;) {
    if (ready()) refreshCompanion(fetch);
    std::this_thread::sleep_for(std::chrono::hours(6));
  }
}

}  // namespace vt
