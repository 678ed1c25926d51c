#include "windows/assets.h"

#include <png.h>
#include <qrencode.h>

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/callers.h"
#include "core/http.h"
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

namespace {

void pngWrite(png_structp png, png_bytep data, png_size_t len) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), len);
}

void pngError(png_structp png, png_const_charp msg) {
  *static_cast<std::string*>(png_get_error_ptr(png)) = msg ? msg : "png error";
  png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

// Encodes under the caller's care for setjmp: nothing with a destructor lives in this frame.
bool encodeInto(std::string& out, std::string& err, const uint8_t* pixels, int width, int height, int channels) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &err, pngError, pngWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  int type = channels == 1 ? PNG_COLOR_TYPE_GRAY
             : channels == 3 ? PNG_COLOR_TYPE_RGB
                             : PNG_COLOR_TYPE_RGBA;
  png_set_write_fn(png, &out, pngWrite, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, type,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const size_t stride = static_cast<size_t>(width) * static_cast<size_t>(channels);
  for (int y = 0; y < height; ++y) png_write_row(png, const_cast<png_bytep>(pixels + stride * static_cast<size_t>(y)));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::string encodePNG(const uint8_t* pixels, int width, int height, int channels, std::string* err) {
  std::string out, e;
  if (!pixels || width <= 0 || height <= 0 || (channels != 1 && channels != 3 && channels != 4)) {
    if (err) *err = "bad image";
    return {};
  }
  if (!encodeInto(out, e, pixels, width, height, channels)) {
    if (err) *err = e.empty() ? "png encoding failed" : e;
    return {};
  }
  return out;
}

std::string appIcon(int size) {
  auto px = appIconPixels(size);
  return encodePNG(px.data(), size, size, 4);
}

std::string qrPNG(const std::string& text, int size, std::string* err) {
  std::unique_ptr<QRcode, void (*)(QRcode*)> qr(QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
  if (!qr) {
    if (err) *err = "the text does not fit in a QR code";
    return {};
  }
  const int modules = qr->width;
  const int quiet = 4;  // the standard quiet zone, in modules
  const int total = modules + 2 * quiet;
  const int scale = size / total;
  if (scale < 1) {
    if (err) *err = "the QR code does not fit the image";
    return {};
  }
  const int margin = (size - total * scale) / 2 + quiet * scale;
  std::vector<uint8_t> px(static_cast<size_t>(size) * size, 0xFF);
  for (int my = 0; my < modules; ++my) {
    for (int mx = 0; mx < modules; ++mx) {
      if (!(qr->data[my * modules + mx] & 1)) continue;
      for (int y = 0; y < scale; ++y) {
        uint8_t* row = &px[static_cast<size_t>(margin + my * scale + y) * size + margin + mx * scale];
        std::fill(row, row + scale, 0x00);
      }
    }
  }
  return encodePNG(px.data(), size, size, 1, err);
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
