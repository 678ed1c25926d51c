#pragma once
// Variables of a synthesised image looked up once, by the converters that fill them every frame.
#include <array>
#include <string>

#include "telemetry/writer.h"

namespace vt {

// Stores element `k` of a variable looked up before; nothing when the image's table lacks it.
inline void putVar(irImage& im, const demoVar* v, double x, int k = 0) {
  if (v) im.setAt(*v, k, x);
}

// The variables of one tyre: carcass temperatures (left, middle, right), tread left, cold and live
// pressures, brake line pressure and brake temperature.
struct tyreRefs {
  const demoVar *tempCL, *tempCM, *tempCR, *wearL, *wearM, *wearR, *cold, *line, *pressure, *brakeTemp;
};

// The four tyres' variables of an image, in the order LF, RF, LR, RR.
inline std::array<tyreRefs, 4> findTyres(const irImage& img) {
  static const char* kPos[4] = {"LF", "RF", "LR", "RR"};
  std::array<tyreRefs, 4> out{};
  for (int k = 0; k < 4; ++k) {
    auto r = [&](const char* suffix) { return img.find(std::string(kPos[k]) + suffix); };
    out[k] = {r("tempCL"), r("tempCM"), r("tempCR"), r("wearL"), r("wearM"), r("wearR"),
              r("coldPressure"), r("brakeLinePress"), r("pressure"), r("brakeTemp")};
  }
  return out;
}

}  // namespace vt
