#include "windows/assets.h"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/callers.h"
#include "core/http.h"
#include "core/png.h"
#include "core/router.h"

namespace vt {

std::vector<uint8_t> appIconPixels(int size) {
  if (size <= 0) return {};
  std::vector<uint8_t> px(static_cast<size_t>(size) * size * 4);
  const int cell = size / 8;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      uint8_t r = 0x11, g = 0x15, b = 0x1B;  // the dark background
      int cx = cell ? x / cell : 0, cy = cell ? y / cell : 0;
      if (y >= 5 * cell + size / 16 && y < 6 * cell + size / 32 && x >= 2 * cell && x < 6 * cell) {
        r = 0xFF, g = 0xB0, b = 0x2E;  // the amber bar
      } else if (cell && cx >= 2 && cx <= 5 && cy >= 2 && cy <= 4 && (cx + cy) % 2 == 0) {
        r = 0xE7, g = 0xEB, b = 0xF1;  // a light square of the flag
      }
      uint8_t* p = &px[(static_cast<size_t>(y) * size + x) * 4];
      p[0] = r;
      p[1] = g;
      p[2] = b;
      p[3] = 0xFF;
    }
  }
  return px;
}

std::string appIcon(int size) {
  auto px = appIconPixels(size);
  return encodePNG(px.data(), size, size, 4);
}

std::string webManifest() {
  nlohmann::ordered_json icons = nlohmann::ordered_json::array();
  icons.push_back({{"src", "/icon-192.png"}, {"sizes", "192x192"}, {"type", "image/png"}});
  icons.push_back({{"src", "/icon-512.png"}, {"sizes", "512x512"}, {"type", "image/png"}, {"purpose", "any maskable"}});
  nlohmann::ordered_json m;
  m["name"] = "Vantor - Telemetry & Coach";
  m["short_name"] = "Vantor";
  m["start_url"] = "/";
  m["display"] = "standalone";
  m["orientation"] = "any";
  m["background_color"] = "#11151b";
  m["theme_color"] = "#11151b";
  m["icons"] = icons;
  return m.dump();
}

namespace {

// Each icon is drawn once, on first request.
const std::string& iconPNG(int size) {
  static std::mutex mu;
  static std::map<int, std::string> made;
  std::lock_guard lock(mu);
  auto it = made.find(size);
  if (it == made.end()) it = made.emplace(size, appIcon(size)).first;
  return it->second;
}

void sendPNG(HttpResponse& res, std::string png) {
  res.status = 200;
  res.setHeader("Content-Type", "image/png");
  res.body = std::move(png);
}

}  // namespace

void registerAssetRoutes(Router& r, std::function<std::string()> pairLink) {
  for (int size : {180, 192, 512}) {
    r.handle("/icon-" + std::to_string(size) + ".png", [size](const HttpRequest&, HttpResponse& res) {
      sendPNG(res, iconPNG(size));
      res.setHeader("Cache-Control", "max-age=86400");
    });
  }
  r.handle("/manifest.webmanifest", [](const HttpRequest&, HttpResponse& res) {
    res.setHeader("Content-Type", "application/manifest+json");
    res.body = webManifest();
  });
  r.handle("/api/qr.png", [pairLink](const HttpRequest& req, HttpResponse& res) {
    std::string text = req.query("u");
    if (req.query("app") == "1") {
      if (!isThisPC(req)) return httpError(res, 403, "forbidden");
      text = pairLink ? pairLink() : std::string();
    }
    if (text.empty() || text.size() > 600 || !text.starts_with("http")) return httpError(res, 400, "bad url");
    std::string err;
    std::string png = qrPNG(text, 360, &err);
    if (png.empty()) return httpError(res, 500, err);
    sendPNG(res, std::move(png));
  });
}

}  // namespace vt
