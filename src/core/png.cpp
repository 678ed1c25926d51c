/*
 * Encodes pixel buffers as PNG into a string in memory, and draws QR codes as grey images that
 * take the same path. encodePNG checks the arguments and owns the strings; encodeInto drives
 * libpng, whose callbacks append the bytes to one string and put the error text into the other.
 */
#include "core/png.h"

#include <png.h>
#include <qrencode.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace vt {

namespace {

void pngWrite(png_structp png, png_bytep data, png_size_t len) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), len);
}

// libpng requires that an error handler does not return, so this one jumps back to the setjmp in
// encodeInto.
void pngError(png_structp png, png_const_charp msg) {
  *static_cast<std::string*>(png_get_error_ptr(png)) = msg ? msg : "png error";
  png_longjmp(png, 1);
}

// Replaces libpng's default handler, so warnings are dropped instead of printed.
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
  // A libpng error in a call below lands here with a nonzero result. png and info are set before
  // setjmp and not changed up to that point, so their values still hold and both can be freed.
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
  // Rows lie back to back without padding: 3 RGB pixels take 9 bytes.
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

std::string qrPNG(const std::string& text, int size, std::string* err) {
  // Version 0 lets the library pick the smallest code that holds the text.
  std::unique_ptr<QRcode, void (*)(QRcode*)> qr(QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
  if (!qr) {
    if (err) *err = "the text does not fit in a QR code";
    return {};
  }
  const int modules = qr->width;
  const int quiet = 4;  // the standard quiet zone, in modules
  const int total = modules + 2 * quiet;
  // Whole pixels per module, rounded down: 29 modules and the quiet zone make 37, so a size of 320
  // gives 8 pixels each, 296 in all.
  const int scale = size / total;
  if (scale < 1) {
    if (err) *err = "the QR code does not fit the image";
    return {};
  }
  // In that example the 24 spare pixels put 12 on each side, and the quiet zone adds 32, so the
  // first module starts at 44.
  const int margin = (size - total * scale) / 2 + quiet * scale;
  std::vector<uint8_t> px(static_cast<size_t>(size) * size, 0xFF);
  for (int my = 0; my < modules; ++my) {
    for (int mx = 0; mx < modules; ++mx) {
      // Only the lowest bit tells dark from light.
      if (!(qr->data[my * modules + mx] & 1)) continue;
      for (int y = 0; y < scale; ++y) {
        uint8_t* row = &px[static_cast<size_t>(margin + my * scale + y) * size + margin + mx * scale];
        std::fill(row, row + scale, 0x00);
      }
    }
  }
  return encodePNG(px.data(), size, size, 1, err);
}

}  // namespace vt
