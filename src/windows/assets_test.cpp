#include "windows/assets.h"

#include <gtest/gtest.h>
#include <png.h>
#include <qrencode.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "core/http.h"
#include "core/router.h"

namespace vt {
namespace {

struct image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
  const uint8_t* at(int x, int y) const { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
  uint32_t rgb(int x, int y) const { return (at(x, y)[0] << 16) | (at(x, y)[1] << 8) | at(x, y)[2]; }
};

// Reads PNG bytes back with libpng's own reader.
image decode(const std::string& png) {
  image out;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return out;
  img.format = PNG_FORMAT_RGBA;
  out.width = static_cast<int>(img.width);
  out.height = static_cast<int>(img.height);
  out.rgba.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) out = {};
  return out;
}

HttpResponse call(const std::string& target, const std::string& remote = "127.0.0.1:5000",
                  std::function<std::string()> pairLink = [] { return std::string("http://192.168.1.20:8484/pair?pin=1234"); }) {
  Router r;
  registerAssetRoutes(r, std::move(pairLink));
  HttpRequest req;
  req.method = "GET";
  req.target = target;
  auto q = target.find('?');
  req.path = target.substr(0, q);
  req.rawQuery = q == std::string::npos ? "" : target.substr(q + 1);
  req.remoteAddr = remote;
  HttpResponse res;
  r.serve(req, res);
  return res;
}

TEST(Assets, IconsAreTheChequeredFlagInEachSize) {
  for (int size : {180, 192, 512}) {
    HttpResponse res = call("/icon-" + std::to_string(size) + ".png");
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type"), "image/png");
    EXPECT_EQ(res.header("Cache-Control"), "max-age=86400");
    image img = decode(res.body);
    ASSERT_EQ(img.width, size);
    ASSERT_EQ(img.height, size);
    for (int y = 0; y < size; y += 7)
      for (int x = 0; x < size; x += 7) ASSERT_EQ(img.at(x, y)[3], 255) << "opaque at " << x << "," << y;
  }
  image img = decode(call("/icon-192.png").body);
  EXPECT_EQ(img.rgb(0, 0), 0x11151Bu);
  EXPECT_EQ(img.rgb(48, 48), 0xE7EBF1u);
  EXPECT_EQ(img.rgb(72, 48), 0x11151Bu);
  EXPECT_EQ(img.rgb(48, 140), 0xFFB02Eu);
  // The bar spans rows 132 to 149 for this size.
  EXPECT_EQ(img.rgb(100, 131), 0x11151Bu);
  EXPECT_EQ(img.rgb(100, 132), 0xFFB02Eu);
  EXPECT_EQ(img.rgb(100, 149), 0xFFB02Eu);
  EXPECT_EQ(img.rgb(100, 150), 0x11151Bu);
  EXPECT_TRUE(appIconPixels(0).empty());
  EXPECT_EQ(appIconPixels(16).size(), 16u * 16u * 4u);
}

TEST(Assets, Manifest) {
  HttpResponse res = call("/manifest.webmanifest");
  EXPECT_EQ(res.header("Content-Type"), "application/manifest+json");
  EXPECT_EQ(res.body,
            R"({"name":"Vantor - Telemetry & Coach","short_name":"Vantor","start_url":"/","display":"standalone",)"
            R"("orientation":"any","background_color":"#11151b","theme_color":"#11151b","icons":[)"
            R"({"src":"/icon-192.png","sizes":"192x192","type":"image/png"},)"
            R"({"src":"/icon-512.png","sizes":"512x512","type":"image/png","purpose":"any maskable"}]})");
}

// The modules the picture shows, read at the centre of each module.
std::vector<bool> modulesOf(const image& img, int modules) {
  // The top-left finder pattern starts at the first dark pixel of the diagonal.
  int start = 0;
  while (start < img.width && img.at(start, start)[0] > 128) ++start;
  int scale = 0;
  while (start + scale < img.width && img.at(start + scale, start)[0] < 128) ++scale;
  scale /= 7;  // the finder's dark outer ring is 7 modules wide
  std::vector<bool> out;
  for (int my = 0; my < modules; ++my)
    for (int mx = 0; mx < modules; ++mx)
      out.push_back(img.at(start + mx * scale + scale / 2, start + my * scale + scale / 2)[0] < 128);
  return out;
}

TEST(Assets, QrCodesShowTheTextAtLevelM) {
  for (const std::string& text : {std::string("https://vantor.example/e/abc"), "https://" + std::string(592, 'x')}) {
    HttpResponse res = call("/api/qr.png?u=" + queryEscape(text));
    ASSERT_EQ(res.status, 200) << text.size();
    EXPECT_EQ(res.header("Content-Type"), "image/png");
    image img = decode(res.body);
    ASSERT_EQ(img.width, 360);
    ASSERT_EQ(img.height, 360);
    EXPECT_EQ(img.rgb(0, 0), 0xFFFFFFu) << "quiet zone";
    std::unique_ptr<QRcode, void (*)(QRcode*)> want(QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
    ASSERT_TRUE(want);
    std::vector<bool> expect;
    for (int i = 0; i < want->width * want->width; ++i) expect.push_back(want->data[i] & 1);
    EXPECT_EQ(modulesOf(img, want->width), expect) << text.size();
  }
}

TEST(Assets, QrCodeRefusals) {
  struct {
    std::string target, remote;
    int status;
    std::string body;
  } cases[] = {
      {"/api/qr.png", "127.0.0.1:1", 400, "bad url\n"},
      {"/api/qr.png?u=", "127.0.0.1:1", 400, "bad url\n"},
      {"/api/qr.png?u=ftp%3A%2F%2Fx", "127.0.0.1:1", 400, "bad url\n"},
      {"/api/qr.png?u=https%3A%2F%2F" + std::string(593, 'x'), "127.0.0.1:1", 400, "bad url\n"},
      {"/api/qr.png?app=1", "192.168.1.30:4000", 403, "forbidden\n"},
  };
  for (auto& c : cases) {
    HttpResponse res = call(c.target, c.remote);
    EXPECT_EQ(res.status, c.status) << c.target.substr(0, 40);
    EXPECT_EQ(res.body, c.body) << c.target.substr(0, 40);
  }
  // The pairing link for this PC; without a LAN address there is none.
  EXPECT_EQ(call("/api/qr.png?app=1").status, 200);
  EXPECT_EQ(call("/api/qr.png?app=1", "127.0.0.1:1", [] { return std::string(); }).status, 400);
}

}  // namespace
}  // namespace vt
