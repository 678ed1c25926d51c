#pragma once
// A QR code of a text as a PNG image (medium error correction, black on white, with the quiet zone).
#include <string>
#include <string_view>

namespace vt {

// The PNG bytes of a `px`-pixel square image; empty when the text does not fit a QR code.
std::string qrPNG(std::string_view text, int px);

}  // namespace vt
