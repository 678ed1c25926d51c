#include "laps/trackmaps.h"

#include <climits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/datadir.h"
#include "core/jsonio.h"

namespace vt {

namespace {

using json = nlohmann::json;

constexpr size_t kMaxMap = 4u << 20;  // 4 MiB

// Serialises the check against the stored map with the write that replaces it, so that two posts for
// one key can never both pass the check and leave the map with fewer laps than the larger of the two.
std::mutex gMapsMu;

void handleMap(const HttpRequest& req, HttpResponse& res) {
  const bool get = req.method == "GET" || req.method == "HEAD";
  if (!get && req.method != "POST") return httpError(res, 405, "GET or POST");
  const std::string key = req.query("key");
  if (!mapKeyOK(key)) return httpError(res, 400, "bad key");
  const std::string path = mapPath(key);

  if (get) {
    std::optional<std::string> text;
    {
      std::lock_guard lock(gMapsMu);
      text = readFile(path);
    }
    if (!text) return httpError(res, 404, "no map yet");
    res.setHeader("Content-Type", "application/json");
    res.setHeader("Cache-Control", "no-cache");
    res.body = std::move(*text);
    return;
  }

  // A body past the limit is cut there, which leaves JSON that no longer decodes.
  std::string_view body = req.body;
  if (body.size() > kMaxMap) body = body.substr(0, kMaxMap);
  const std::optional<long long> laps = mapLaps(body);
  if (!laps) return httpError(res, 400, "bad map");

  std::lock_guard lock(gMapsMu);
  if (std::optional<std::string> old = readFile(path)) {
    std::optional<long long> stored = mapLaps(*old);
    if (stored && *stored > *laps) return writeJSON(res, json{{"kept", "existing"}, {"laps", *stored}});
  }
  std::string err = writeFileAtomic(path, body, 0644, 0755);
  if (!err.empty()) return httpError(res, 500, err);
  writeJSON(res, json{{"saved", true}, {"laps", *laps}});
}

}  // namespace

bool mapKeyOK(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string mapPath(const std::string& key) { return dataDir() + "/maps/" + key + ".json"; }

std::optional<long long> mapLaps(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("laps");
  if (it == j.end()) return 0;
  if (it->is_number_unsigned()) {
    const auto v = it->get<unsigned long long>();
    if (v > static_cast<unsigned long long>(LLONG_MAX)) return std::nullopt;
    return static_cast<long long>(v);
  }
  if (it->is_number_integer()) return it->get<long long>();
  return std::nullopt;
}

void registerTrackMapRoutes(Router& r) { r.handle("/api/map", handleMap); }

}  // namespace vt
