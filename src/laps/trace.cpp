#include "laps/trace.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace vt {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Precision of the six bin values (gear keeps what the simulation reported; filled gaps get 3 decimals).
constexpr std::array<int, 6> kBinDecimals = {2, 3, 3, 3, 3, 4};

double finiteOr0(double x) { return std::isfinite(x) ? x : 0; }

bool isSet(const xyPoint& p) { return !std::isnan(p.x) && !std::isnan(p.y); }

}  // namespace

double round(double x, int n) {
  if (!std::isfinite(x)) return x;
  const double p = std::pow(10.0, n);
  const double s = x * p;
  // Beyond 2^52 a double has no fraction left to round.
  if (!std::isfinite(s) || std::fabs(s) >= 4503599627370496.0) return x;
  return std::round(s) / p;
}

// ---- recording ----

void lapRec::reserve(int expectBins) {
  const size_t n = static_cast<size_t>(std::clamp(expectBins, 1, kMaxBin + 1));
  bins.reserve(n);
  written.reserve(n);
  xy.reserve(n);
  incAt.reserve(2 * kMaxIncidents);
  incK.reserve(kMaxIncidents);
}

void lapRec::move(double sessionTime, double yaw, double vx, double vy) {
  if (!std::isfinite(sessionTime) || !std::isfinite(yaw) || !std::isfinite(vx) || !std::isfinite(vy)) {
    // Nothing sound can be integrated from this step; the path of this lap is given up.
    posBad = true;
    return;
  }
  if (hasPos) {
    const double dt = sessionTime - pt;
    if (dt > 0.25) posBad = true;
    if (dt > 0 && dt <= 0.25) {
      const double dyaw = std::remainder(yaw - pyaw, 2 * std::numbers::pi);
      const double mid = pyaw + dyaw / 2;
      const double ax = (pvx + vx) / 2, ay = (pvy + vy) / 2;
      const double c = std::cos(mid), s = std::sin(mid);
      pos.x += (c * ax - s * ay) * dt;
      pos.y += (s * ax + c * ay) * dt;
    }
  }
  hasPos = true;
  pt = sessionTime;
  pyaw = yaw;
  pvx = vx;
  pvy = vy;
}

void lapRec::writeBin(int j, double speed, double clock, double f, double throttle, double brake, double gear,
                      double steer) {
  const size_t i = static_cast<size_t>(j);
  if (written[i]) return;
  written[i] = 1;
  bins[i] = {round(speed, 2), round(throttle, 3), round(brake, 3), gear, round(steer, 3), round(clock, 4)};
  if (hasPos) xy[i] = {lastPos.x + (pos.x - lastPos.x) * f, lastPos.y + (pos.y - lastPos.y) * f};
}

void lapRec::add(double d, double t, double v, double throttle, double brake, double gear, double steer) {
  // `!(x >= 0)` also refuses NaN.
  if (!(d >= 0) || !(t >= 0) || (d < 60 && t > 8)) return;
  v = finiteOr0(v);
  throttle = finiteOr0(throttle);
  brake = finiteOr0(brake);
  gear = finiteOr0(gear);
  steer = finiteOr0(steer);
  if (hasLast && t < lastT) hasLast = false;  // the clock was reset: no interpolation across it
  const double kd = d / kBinLen;
  if (!(kd < kMaxBin + 1)) return;  // also infinities
  const int k = static_cast<int>(kd);
  if (static_cast<int>(bins.size()) <= k) {
    const size_t n = static_cast<size_t>(k) + 1;
    bins.resize(n, kUnwrittenBin);
    written.resize(n, 0);
    xy.resize(n, xyPoint{kNaN, kNaN});
  }
  if (hasLast && d >= lastD && d - lastD < 150) {
    const int from = static_cast<int>(lastD / kBinLen) + 1;
    const double span = std::max(d - lastD, 0.000001);
    for (int j = from; j <= k; ++j) {
      const double f = (kBinLen * j - lastD) / span;
      writeBin(j, lastSp + (v - lastSp) * f, lastT + (t - lastT) * f, f, throttle, brake, gear, steer);
    }
  } else if (k > 0) {
    writeBin(k, v, t, 1, throttle, brake, gear, steer);
  } else {
    writeBin(0, v, std::max(0.0, t - d / std::max(v, 1.0)), 1, throttle, brake, gear, steer);
  }
  hasLast = true;
  lastD = d;
  lastT = t;
  lastSp = v;
  lastPos = pos;
}

int lapRec::longestGap() const {
  int best = 0, run = 0;
  for (uint8_t w : written) {
    run = w ? 0 : run + 1;
    best = std::max(best, run);
  }
  return best;
}

bool lapRec::fillGaps() {
  const size_t n = bins.size();
  size_t first = n, last = n;
  for (size_t i = 0; i < n; ++i) {
    if (!written[i]) continue;
    if (first == n) {
      first = i;
    } else if (i > last + 1) {
      // An unwritten run between two written bins: linear in the bin index, value by value.
      const lapBin& a = bins[last];
      const lapBin& b = bins[i];
      const double span = static_cast<double>(i - last);
      for (size_t m = last + 1; m < i; ++m) {
        const double f = static_cast<double>(m - last) / span;
        for (size_t v = 0; v < a.size(); ++v) bins[m][v] = round(a[v] + (b[v] - a[v]) * f, kBinDecimals[v]);
        written[m] = 1;
      }
    }
    last = i;
  }
  if (first == n) return false;
  for (size_t i = 0; i < first; ++i) {
    bins[i] = bins[first];
    written[i] = 1;
  }
  for (size_t i = last + 1; i < n; ++i) {
    bins[i] = bins[last];
    written[i] = 1;
  }
  return true;
}

std::optional<std::pair<std::vector<double>, std::vector<double>>> lapRec::shape(int longestGap) const {
  const size_t n = bins.size();
  if (!hasPos || posBad || xy.size() != n || n < 40 || longestGap * kBinLen > 40) return std::nullopt;
  std::vector<double> xs(n), ys(n);
  size_t first = n, last = n, unwritten = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!isSet(xy[i])) {
      ++unwritten;
      continue;
    }
    xs[i] = xy[i].x;
    ys[i] = xy[i].y;
    if (first == n) {
      first = i;
    } else if (i > last + 1) {
      const double span = static_cast<double>(i - last);
      for (size_t m = last + 1; m < i; ++m) {
        const double f = static_cast<double>(m - last) / span;
        xs[m] = xs[last] + (xs[i] - xs[last]) * f;
        ys[m] = ys[last] + (ys[i] - ys[last]) * f;
      }
    }
    last = i;
  }
  if (first == n || unwritten > n / 10) return std::nullopt;
  for (size_t i = 0; i < first; ++i) {
    xs[i] = xs[first];
    ys[i] = ys[first];
  }
  for (size_t i = last + 1; i < n; ++i) {
    xs[i] = xs[last];
    ys[i] = ys[last];
  }
  const double ex = xs[n - 1] - xs[0], ey = ys[n - 1] - ys[0];
  if (!(std::sqrt(ex * ex + ey * ey) <= 150)) return std::nullopt;
  const double steps = static_cast<double>(n - 1);
  for (size_t j = 0; j < n; ++j) {
    const double f = static_cast<double>(j) / steps;
    xs[j] = round(xs[j] - ex * f, 1);
    ys[j] = round(ys[j] - ey * f, 1);
  }
  // Spreading the closure error brings the end onto the start; make it exact after rounding.
  xs[n - 1] = xs[0];
  ys[n - 1] = ys[0];
  return std::make_pair(std::move(xs), std::move(ys));
}

}  // namespace vt
