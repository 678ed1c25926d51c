#pragma once
// Images and files the server makes instead of storing them: the application icon in any size (PNG),
// QR codes of links (PNG, drawn by core/png.h), and the web-app manifest.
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

// The web-app manifest (compact JSON).
std::string webManifest();

// /icon-180.png, /icon-192.png, /icon-512.png, /manifest.webmanifest and /api/qr.png. `pairLink` gives
// the pairing link for "/api/qr.png?app=1".
void registerAssetRoutes(Router& r, std::function<std::string()> pairLink);

}  // namespace vt
