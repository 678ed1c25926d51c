#pragma once
// Pictures the program makes rather than stores: PNG bytes of a pixel buffer, and QR codes of links as
// PNG (for pairing a phone and for setting up a second factor).
#include <cstdint>
#include <string>

namespace vt {

// PNG bytes of an image of 8-bit channels (1: grey, 3: RGB, 4: RGBA); empty with `err` set on failure.
std::string encodePNG(const uint8_t* pixels, int width, int height, int channels, std::string* err = nullptr);

// A QR code of `text` at error-correction level M, black on white with a quiet zone, `size` pixels
// square; empty with `err` set on failure.
std::string qrPNG(const std::string& text, int size, std::string* err);

}  // namespace vt
