// PNG and QR pictures: the bytes read back with libpng's own reader, and the refusals.
#include "core/png.h"

#include <gtest/gtest.h>
#include <png.h>

#include <vector>

namespace vt {
namespace {

// Reads PNG bytes back as grey pixels; empty when libpng refuses them.
std::vector<uint8_t> greyOf(const std::string& png, int& width, int& height) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return {};
  // Set between the two calls, this makes libpng convert to one grey byte per pixel, whatever the
  // file holds.
  img.format = PNG_FORMAT_GRAY;
  width = static_cast<int>(img.width);
  height = static_cast<int>(img.height);
  std::vector<uint8_t> out(PNG_IMAGE_SIZE(img));
  // A row stride of 0 means rows without padding, which fits the size reserved above.
  if (!png_image_finish_read(&img, nullptr, out.data(), 0, nullptr)) return {};
  return out;
}

// The sides differ, so a swap of width and height would show, and the values include both ends of
// the range.
TEST(Png, PixelsComeBackAsWritten) {
  const std::vector<uint8_t> px = {0, 64, 128, 255, 10, 20};
  std::string png = encodePNG(px.data(), 3, 2, 1);
  int w = 0, h = 0;
  EXPECT_EQ(greyOf(png, w, h), px);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 2);
}

TEST(Png, Refusals) {
  const uint8_t px[4] = {};
  // Each row spoils one argument: no pixels, zero width, negative height, then two channel counts
  // that encodePNG does not take.
  struct {
    const uint8_t* pixels;
    int width, height, channels;
  } bad[] = {{nullptr, 1, 1, 1}, {px, 0, 1, 1}, {px, 1, -1, 1}, {px, 1, 1, 2}, {px, 1, 1, 5}};
  for (auto& b : bad) {
    std::string err;
    EXPECT_EQ(encodePNG(b.pixels, b.width, b.height, b.channels, &err), "");
    EXPECT_EQ(err, "bad image") << b.width << "x" << b.height << "x" << b.channels;
  }
  std::string err;
  // The smallest QR code has 21 modules, 29 with the quiet zone, so 20 pixels leave less than one
  // for each.
  EXPECT_EQ(qrPNG("https://vantor.example/e/abc", 20, &err), "");
  EXPECT_EQ(err, "the QR code does not fit the image");
  // The text is encoded before the size is looked at, and 8008 bytes are more than a QR code can
  // hold.
  EXPECT_EQ(qrPNG("https://" + std::string(8000, 'x'), 4000, &err), "");
  EXPECT_EQ(err, "the text does not fit in a QR code");
}

TEST(Png, QrCodeIsSquareWithAWhiteQuietZone) {
  std::string err;
  std::string png = qrPNG("https://vantor.example/e/abc", 320, &err);
  ASSERT_FALSE(png.empty()) << err;
  int w = 0, h = 0;
  std::vector<uint8_t> grey = greyOf(png, w, h);
  ASSERT_EQ(w, 320);
  ASSERT_EQ(h, 320);
  for (int i = 0; i < 320; i += 4) {
    EXPECT_EQ(grey[i], 255) << "top row at " << i;
    EXPECT_EQ(grey[static_cast<size_t>(i) * 320], 255) << "left column at " << i;
  }
  size_t dark = 0;
  // An all-white picture would pass the edge checks, so some black pixels have to be there too.
  for (uint8_t v : grey) dark += v == 0;
  EXPECT_GT(dark, 0u);
}

}  // namespace
}  // namespace vt
