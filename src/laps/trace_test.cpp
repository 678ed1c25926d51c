// Lap traces on scripted samples: bins, interpolation, gap filling and the path.
#include "laps/trace.h"

#include <cmath>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

namespace vt {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Adds a sample with only distance, clock and speed (pedals 0, gear 3, steering 0).
void at(lapRec& l, double d, double t, double v, double gear = 3) { l.add(d, t, v, 0, 0, gear, 0); }

TEST(Round, HalvesAwayFromZeroAndOddValues) {
  struct {
    double x;
    int n;
    double want;
  } cases[] = {{2.5, 0, 3}, {-2.5, 0, -3}, {43.33333, 2, 43.33}, {1.2345, 3, 1.235}, {-0.0005, 3, -0.001},
               {98.61249, 3, 98.612}, {1e300, 4, 1e300}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(round(c.x, c.n), c.want) << c.x << " to " << c.n;
  EXPECT_TRUE(std::isnan(round(kNaN, 2)));
  EXPECT_TRUE(std::isinf(round(std::numeric_limits<double>::infinity(), 2)));
}

TEST(LapRecAdd, InterpolatesBinStartsAndFirstWriteWins) {
  lapRec l;
  l.add(101, 2.0, 40, 0.5, 0.1, 3, 0.2);
  l.add(113, 2.3, 50, 0.6, 0.0, 4, 0.1);
  ASSERT_EQ(l.bins.size(), 23u);
  // The first sample writes its own bin with its own values.
  EXPECT_EQ(l.bins[20], (lapBin{40, 0.5, 0.1, 3, 0.2, 2.0}));
  // 105 m lies a third of the way from 101 to 113, 110 m three quarters.
  EXPECT_EQ(l.bins[21], (lapBin{43.33, 0.6, 0, 4, 0.1, 2.1}));
  EXPECT_EQ(l.bins[22], (lapBin{47.5, 0.6, 0, 4, 0.1, 2.225}));
  // A later sample inside an already written bin changes nothing.
  l.add(114, 2.32, 60, 1, 1, 5, 1);
  EXPECT_EQ(l.bins[22], (lapBin{47.5, 0.6, 0, 4, 0.1, 2.225}));
  EXPECT_EQ(l.bins[0], kUnwrittenBin);
  EXPECT_FALSE(l.written[0]);
}

TEST(LapRecAdd, WhichSamplesAndBinsAreWritten) {
  struct step {
    double d, t, v;
  };
  struct {
    const char* name;
    std::vector<step> steps;
    std::vector<int> writtenBins;  // every bin written, in index order
    size_t size;
  } cases[] = {
      {"jump of 150 m writes only the new bin", {{100, 5, 40}, {250, 8, 40}}, {20, 50}, 51},
      {"jump just under 150 m interpolates", {{100, 5, 40}, {249, 8, 40}}, {20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49}, 50},
      {"going backwards writes only the new bin", {{300, 10, 40}, {200, 11, 40}}, {40, 60}, 61},
      {"near the line with an old clock is ignored", {{30, 8.5, 40}, {59.9, 9, 40}}, {}, 0},
      {"near the line with a fresh clock counts", {{30, 0.7, 40}}, {6}, 7},
      {"negative distance or clock is ignored", {{-1, 1, 40}, {100, -0.1, 40}}, {}, 0},
      {"bin 4000 is the last", {{20004.9, 500, 40}, {20005, 500.1, 40}}, {4000}, 4001},
      {"a clock reset drops the interpolation", {{100, 5, 40}, {120, 1, 40}}, {20, 24}, 25},
      {"NaN distance is ignored", {{kNaN, 5, 40}}, {}, 0},
  };
  for (const auto& c : cases) {
    lapRec l;
    for (const auto& s : c.steps) at(l, s.d, s.t, s.v);
    std::vector<int> got;
    for (size_t i = 0; i < l.written.size(); ++i)
      if (l.written[i]) got.push_back(static_cast<int>(i));
    EXPECT_EQ(got, c.writtenBins) << c.name;
    EXPECT_EQ(l.bins.size(), c.size) << c.name;
    EXPECT_EQ(l.xy.size(), l.bins.size()) << c.name;
  }
}

TEST(LapRecAdd, BinZeroGetsTheClockAtTheLine) {
  lapRec l;
  at(l, 2, 0.1, 40);  // 2 m at 40 m/s: 0.05 s after the line
  ASSERT_EQ(l.bins.size(), 1u);
  EXPECT_DOUBLE_EQ(l.bins[0][5], 0.05);
  lapRec slow;
  at(slow, 2, 0.5, 0.2);  // the speed counts as at least 1 m/s and the clock never goes below 0
  EXPECT_DOUBLE_EQ(slow.bins[0][5], 0);
}

TEST(LapRecAdd, LapOf3998MetresHas800Bins) {
  lapRec l;
  for (double d = 0; d <= 3998; d += 13) at(l, d, d / 40, 40);
  at(l, 3998, 3998 / 40.0, 40);
  EXPECT_EQ(l.bins.size(), 800u);
}

TEST(LapRecFill, GapsAreInterpolatedValueByValueAndEndsCopied) {
  lapRec l;
  l.add(12, 0.3, 40, 1, 0, 3, 0);      // bin 2
  l.add(200, 5.0, 60, 0, 1, 5, 0.5);   // bin 40 (a jump: nothing between is written)
  l.add(212, 5.2, 61, 0, 1, 5, 0.5);   // bins 41, 42
  EXPECT_EQ(l.longestGap(), 37);        // bins 3..39
  ASSERT_TRUE(l.fillGaps());
  EXPECT_EQ(l.bins[0], l.bins[2]);
  EXPECT_EQ(l.bins[1], l.bins[2]);
  // Bin 21 lies halfway between bins 2 and 40: gear 4, throttle 0.5, and so on.
  EXPECT_DOUBLE_EQ(l.bins[21][0], 50);
  EXPECT_DOUBLE_EQ(l.bins[21][1], 0.5);
  EXPECT_DOUBLE_EQ(l.bins[21][3], 4);
  // Elsewhere the gear of a filled bin is fractional.
  EXPECT_DOUBLE_EQ(l.bins[3][3], round(3 + 2.0 / 38, 3));
  EXPECT_EQ(l.longestGap(), 0);
  lapRec none;
  none.bins.assign(50, kUnwrittenBin);
  none.written.assign(50, 0);
  EXPECT_FALSE(none.fillGaps());
}

TEST(LapRecMove, DeadReckoningWithYawWrapAndBrokenSteps) {
  lapRec l;
  l.move(10.0, 0, 10, 0);
  EXPECT_TRUE(l.hasPos);
  EXPECT_EQ(l.pos.x, 0);
  l.move(10.1, 0, 10, 0);  // 0.1 s at 10 m/s along the first axis
  EXPECT_NEAR(l.pos.x, 1.0, 1e-12);
  EXPECT_NEAR(l.pos.y, 0.0, 1e-12);
  l.move(10.2, std::numbers::pi / 2, 10, 0);  // turning: the mid-yaw is 45°
  EXPECT_NEAR(l.pos.x, 1 + std::cos(std::numbers::pi / 4), 1e-9);
  EXPECT_NEAR(l.pos.y, std::sin(std::numbers::pi / 4), 1e-9);

  // Across +π/-π the short way round is taken: the mid-yaw is π, not 0.
  lapRec w;
  w.move(0, 3.1, 10, 0);
  w.move(0.1, -3.1, 10, 0);
  EXPECT_NEAR(w.pos.x, -1, 1e-3);

  lapRec back;
  back.move(5, 0, 10, 0);
  back.move(4, 0, 10, 0);  // clock going backwards: no step, the path stays usable
  EXPECT_EQ(back.pos.x, 0);
  EXPECT_FALSE(back.posBad);
  back.move(4.3, 0, 10, 0);  // more than 0.25 s
  EXPECT_TRUE(back.posBad);
  EXPECT_EQ(back.pos.x, 0);

  lapRec nan;
  nan.move(1, kNaN, 10, 0);
  EXPECT_TRUE(nan.posBad);
}

// A lap on a circle of `radius`, sampled every 0.1 s at `v`, with the position integrated from the
// heading.
lapRec circleLap(double radius, double v) {
  lapRec l;
  const double len = 2 * std::numbers::pi * radius;
  for (double t = 0; v * t <= len; t += 0.1) {
    const double d = v * t;
    l.move(t, d / radius, v, 0);
    l.add(d, t, v, 1, 0, 4, 0);
  }
  return l;
}

// The same lap with its path bent so that its end lies `gap` metres from its start.
lapRec openLap(double gap) {
  lapRec l = circleLap(100, 30);
  const size_t n = l.xy.size();
  const xyPoint e{l.xy[n - 1].x - l.xy[0].x, l.xy[n - 1].y - l.xy[0].y};
  for (size_t i = 0; i < n; ++i) {
    const double f = static_cast<double>(i) / static_cast<double>(n - 1);
    l.xy[i].x += (gap - e.x) * f;
    l.xy[i].y -= e.y * f;
  }
  return l;
}

TEST(LapRecShape, ClosedPathAndWhenItIsDropped) {
  lapRec l = circleLap(100, 30);
  const int n = static_cast<int>(l.bins.size());
  ASSERT_GE(n, 40);
  auto path = l.shape(l.longestGap());
  ASSERT_TRUE(path);
  const auto& [xs, ys] = *path;
  ASSERT_EQ(static_cast<int>(xs.size()), n);
  EXPECT_EQ(xs.front(), xs.back());
  EXPECT_EQ(ys.front(), ys.back());
  // A quarter of the way round the circle lies near (r, r) in the lap's own frame.
  EXPECT_NEAR(xs[n / 4], 100, 3);
  EXPECT_NEAR(ys[n / 4], 100, 3);
  for (double x : xs) EXPECT_EQ(x, round(x, 1));

  // An end 151 m away from the start drops the path, 149 m keeps it.
  EXPECT_FALSE(openLap(151).shape(0));
  EXPECT_TRUE(openLap(149).shape(0));

  // Other reasons for no path.
  lapRec gap = circleLap(100, 30);
  EXPECT_FALSE(gap.shape(9));  // a gap of 45 m
  EXPECT_TRUE(gap.shape(8));
  lapRec bad = circleLap(100, 30);
  bad.posBad = true;
  EXPECT_FALSE(bad.shape(0));
  lapRec holes = circleLap(100, 30);
  const size_t allowed = holes.xy.size() / 10;
  for (size_t i = 10; i < 10 + allowed; ++i) holes.xy[i] = {kNaN, kNaN};
  EXPECT_TRUE(holes.shape(0));
  holes.xy[9] = {kNaN, kNaN};
  EXPECT_FALSE(holes.shape(0));
  lapRec noPos;
  for (double d = 0; d < 400; d += 5) at(noPos, d, d / 40, 40);
  EXPECT_FALSE(noPos.shape(0));
}

}  // namespace
}  // namespace vt
