#include "online/qrpng.h"

#include <png.h>
#include <qrencode.h>

#include <memory>
#include <vector>

namespace vt {

namespace {

void appendPNG(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}

void flushPNG(png_structp) {}

}  // namespace

std::string qrPNG(std::string_view text, int px) {
  std::string input(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(QRcode_encodeString8bit(input.c_str(), 0, QR_ECLEVEL_M),
                                                      QRcode_free);
  if (!qr || px <= 0) return {};
  const int modules = qr->width + 8;  // four modules of quiet zone on each side
  const int scale = std::max(1, px / modules);
  const int offset = (px - modules * scale) / 2;
  const int size = std::max(px, modules * scale);

  std::vector<png_byte> rows(static_cast<size_t>(size) * size, 255);
  for (int y = 0; y < qr->width; ++y) {
    for (int x = 0; x < qr->width; ++x) {
      if (!(qr->data[y * qr->width + x] & 1)) continue;
      for (int dy = 0; dy < scale; ++dy) {
        int row = std::max(0, offset) + (y + 4) * scale + dy;
        png_byte* line = rows.data() + static_cast<size_t>(row) * size;
        for (int dx = 0; dx < scale; ++dx) line[std::max(0, offset) + (x + 4) * scale + dx] = 0;
      }
    }
  }

  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return {};
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return {};
  }
  png_set_write_fn(png, &out, appendPNG, flushPNG);
  png_set_IHDR(png, info, size, size, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < size; ++y) png_write_row(png, rows.data() + static_cast<size_t>(y) * size);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace vt
