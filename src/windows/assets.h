#pragma once
// Images and files the server makes instead of storing them: the application icon in any size (PNG),
// QR codes of links (PNG), and the web-app manifest.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vt {

class Router;

// The application icon, `size` pixels square, straight RGBA, fully opaque: a chequered flag of 4 by 3
// squares over an amber bar on the dark background.
std::vector<uint8_t> appIconPixels(int size);
// The same as PNG bytes.
std::string appIcon(int size);

// PNG bytes of an image of 8-bit channels (1: grey, 3: RGB, 4: RGBA); empty with `err` set on failure.
std::string encodePNG(const uint8_t* pixels, int width, int height, int channels, std::string* err = nullptr);

// A QR code of `text` at error-correction level M, black on white with a quiet zone, `size` pixels
// square; empty with `err` set on failure.
std::string qrPNG(const std::string& text, int size, std::string* err);

// The web-app manifest (compact JSON).
std::string webManifest();

// /icon-180.png, /icon-192.png, /icon-512.png, /manifest.webmanifest and /api/qr.png. `pairLink` gives
// the pairing link for "/api/qr.png?app=1".
void registerAssetRoutes(Router& r, std::function<std::string()> pairLink);

}  // namespace vt
