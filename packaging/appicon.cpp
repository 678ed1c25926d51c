// Writes the application icon for the desktop's icon theme: OUT/hicolor/<N>x<N>/apps/vantor.png for
// every size the desktop entry may be shown at, drawn by the same code that serves the page's icons.
//   appicon OUT-FOLDER
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "windows/assets.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT-FOLDER\n", argv[0]);
    return 2;
  }
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
    std::string px = std::to_string(size);
    std::filesystem::path dir = std::filesystem::path(argv[1]) / "hicolor" / (px + "x" + px) / "apps";
    std::filesystem::create_directories(dir);
    std::string png = vt::appIcon(size);
    std::ofstream out(dir / "vantor.png", std::ios::binary);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    if (png.empty() || !out) {
      std::fprintf(stderr, "could not write %s\n", (dir / "vantor.png").c_str());
      return 1;
    }
  }
  return 0;
}
