#pragma once
// Byte-exact shared-memory records of the other simulations, written field by field at the offsets the
// converters read, for the converters' tests, the benchmark and the bridge tests. One lap of a car going
// round a circle of known length gives realistic values frame by frame.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vt::simpages {

struct page {
  std::vector<uint8_t> b;
  explicit page(size_t n) : b(n, 0) {}
  template <class T>
  void put(size_t off, T v) {
    std::memcpy(b.data() + off, &v, sizeof v);
  }
  void f32(size_t off, double v) { put<float>(off, static_cast<float>(v)); }
  void f64(size_t off, double v) { put<double>(off, v); }
  void i32(size_t off, int32_t v) { put<int32_t>(off, v); }
  void i16(size_t off, int16_t v) { put<int16_t>(off, v); }
  void u8(size_t off, uint8_t v) { b[off] = v; }
  // UTF-16 text (ASCII and Latin-1 only), zero-terminated when it is shorter than the field.
  void wstr(size_t off, const std::string& s, size_t units = 33) {
    for (size_t k = 0; k < units; ++k) put<uint16_t>(off + 2 * k, k < s.size() ? static_cast<uint8_t>(s[k]) : 0);
  }
  // UTF-16 text of any characters, zero-terminated when it is shorter than the field.
  void u16(size_t off, const std::u16string& s, size_t units = 33) {
    for (size_t k = 0; k < units; ++k) put<uint16_t>(off + 2 * k, k < s.size() ? static_cast<uint16_t>(s[k]) : 0);
  }
  void str(size_t off, const std::string& s, size_t len) {
    std::memset(b.data() + off, 0, len);
    std::memcpy(b.data() + off, s.data(), std::min(s.size(), len));
  }
};

constexpr double kPi = 3.14159265358979323846;

// ---- Assetto Corsa and ACC ----

struct acFrame {
  double t = 0;          // seconds into the lap
  double lapLen = 1800;  // metres
  int laps = 3;          // completed before this lap
  double speedKmh = 160;
};

struct acPages {
  page physics{800}, graphics{1600}, statics{800};
};

// The car on a circle of the lap's length, centred at (500, -300); the lap starts at angle 0.
inline void circlePos(double lapLen, double p, double& x, double& z) {
  const double r = lapLen / (2 * kPi);
  x = 500 + r * std::cos(2 * kPi * p);
  z = -300 + r * std::sin(2 * kPi * p);
}

inline acPages makeACPages(bool acc, const acFrame& f, int otherCars = 0) {
  acPages pg;
  page& ph = pg.physics;
  page& gr = pg.graphics;
  page& st = pg.statics;
  const double v = f.speedKmh / 3.6;
  const double lapTime = f.lapLen / v;
  const double p = std::fmod(f.t / lapTime, 1.0);
  ph.f32(4, 0.8);
  ph.f32(8, 0.0);
  ph.f32(12, 42.5);
  ph.i32(16, 5);  // fourth gear
  ph.i32(20, 7200);
  ph.f32(24, -0.1);
  ph.f32(28, f.speedKmh);
  ph.f32(44, v * v / (f.lapLen / (2 * kPi)) / 9.81);
  ph.f32(52, 0.05);
  const double psi[4] = {27.1, 27.3, 26.8, 26.9};
  const double core[4] = {82, 84, 79, 80};
  for (int k = 0; k < 4; ++k) {
    ph.f32(88 + 4 * k, psi[k]);
    ph.f32(120 + 4 * k, acc ? 0 : 97.5 - k);
    ph.f32(152 + 4 * k, core[k]);
    ph.f32(348 + 4 * k, 420 + 10 * k);
    ph.f32(368 + 4 * k, core[k] + 4);
    ph.f32(384 + 4 * k, core[k]);
    ph.f32(400 + 4 * k, core[k] - 3);
  }
  ph.i32(244, 0);
  ph.i32(248, 0);
  ph.f32(256, 0);
  ph.f32(288, 21.5);
  ph.f32(292, 31.25);
  ph.f32(300, v / (f.lapLen / (2 * kPi)));
  ph.f32(364, 0);
  ph.f32(568, 0.25);
  ph.f32(576, v);
  if (acc) {
    ph.f32(564, 0.56);
    ph.i32(588, 7800);
    ph.i32(676, 1);
    ph.f32(712, 88.5);
  }

  gr.i32(4, 2);
  gr.i32(132, f.laps);
  gr.i32(136, 3);
  gr.i32(140, static_cast<int32_t>(f.t * 1000));
  gr.i32(144, 41234);
  gr.i32(148, 40567);
  gr.f32(152, 1200000);
  gr.f32(156, f.lapLen * (f.laps + p));
  gr.i32(172, 0);
  gr.f32(248, p);
  double x, z;
  circlePos(f.lapLen, p, x, z);
  if (acc) {
    const int n = 1 + otherCars;
    gr.i32(252, n);
    gr.i32(1216, 1001);
    // The player is listed second when there are others.
    for (int j = 0; j < n; ++j) {
      const int id = j == (n > 1 ? 1 : 0) ? 1001 : 2000 + j;
      double cx = x, cz = z;
      if (id != 1001) circlePos(f.lapLen, std::fmod(p + 0.01 * j + 0.5, 1.0), cx, cz);
      gr.f32(256 + 12 * j, cx);
      gr.f32(264 + 12 * j, cz);
      gr.i32(976 + 4 * j, id);
    }
    gr.i32(1224, 0);
    gr.i32(1236, 0);
    gr.i32(1268, 3);
    gr.i32(1272, 2);
    gr.i32(1276, 1);
    gr.i32(1280, 4);
    gr.f32(1284, 2.9);
    gr.i32(1320, 2);
    gr.i32(1360, -250);
    gr.i32(1408, 1);
    gr.f32(1488, 50400);
    gr.i32(1556, 1);
    gr.i32(1560, 0);
    gr.i32(1580, 1500);
    gr.i32(1584, 3599999 + 1);
  } else {
    gr.f32(252, x);
    gr.f32(260, z);
    gr.i32(268, 0);
    gr.i32(276, 0);
  }

  st.wstr(68, acc ? "porsche_992_gt3_r" : "ks_mazda_mx5_cup");
  st.wstr(134, acc ? "red_bull_ring" : "ks_red_bull_ring");
  st.wstr(200, "Lena");
  st.wstr(266, "Hoff");
  st.i32(412, 7500);
  st.f32(416, 120);
  st.f32(520, static_cast<float>(f.lapLen));
  st.wstr(524, acc ? "" : "layout_gp");
  return pg;
}

// ---- Le Mans Ultimate ----

constexpr size_t kBlock = 324820;
inline size_t entry(int i) { return 2192 + 584 * static_cast<size_t>(i); }
inline size_t tel(int i) { return 128468 + 1888 * static_cast<size_t>(i); }

struct lmuCarSpec {
  std::string driver, vehicle, cls;
  int place = 1;
  bool player = false;
  int control = 0;
};

struct lmuFrame {
  double sessionTime = 1200;
  double lapLen = 13626;  // metres
  double lapDist = 2000;
  int session = 10;       // race
  std::vector<lmuCarSpec> cars = {
      {"Lena Hoff", "Ferrari 499P #50", "Hypercar", 2, true, 0},
      {"Ai Driver", "Oreca 07 #22", "LMP2", 5, false, 1},
      {"Kai Mertens", "Porsche 911 GT3 R #92", "LMGT3", 9, false, 1},
      {"Sam Quill", "Toyota GR010 #8", "Hypercar", 1, false, 1},
  };
};

inline page makeLMUBlock(const lmuFrame& f) {
  page b(kBlock);
  b.i32(64, 1234);
  b.str(1632, "Circuit de la Sarthe", 64);
  b.i32(1696, f.session);
  b.f64(1700, f.sessionTime);
  b.f64(1708, 86400);
  b.i32(1716, 0);
  b.f64(1720, f.lapLen);
  b.i32(1736, static_cast<int32_t>(f.cars.size()));
  b.u8(1740, 5);  // green
  b.u8(1747, 1);
  b.f64(1852, 0.1);
  b.f64(1860, 18.5);
  b.f64(1868, 24.0);
  b.f64(1964, 0.2);
  b.f32(1972, 80000);
  b.f32(1976, 43200);
  int telCount = 0;
  for (size_t i = 0; i < f.cars.size(); ++i) {
    const lmuCarSpec& c = f.cars[i];
    const size_t e = entry(static_cast<int>(i));
    b.i32(e, 100 + static_cast<int>(i));
    b.str(e + 4, c.driver, 32);
    b.str(e + 36, c.vehicle, 64);
    b.i16(e + 100, 7);
    b.f64(e + 104, f.lapDist + 40.0 * i);
    b.f64(e + 144, 208.5 + i);
    b.f64(e + 168, 210.25 + i);
    b.u8(e + 196, c.player ? 1 : 0);
    b.u8(e + 197, static_cast<uint8_t>(c.control));
    b.u8(e + 199, static_cast<uint8_t>(c.place));
    b.str(e + 200, c.cls, 32);
    b.f64(e + 244, 3.5 * i);
    b.f64(e + 256, f.sessionTime - 61.5);
    // Cars on a straight along z: the player at z = 100, the others 3 m apart to its side and behind.
    b.f64(e + 264, c.player ? 0 : 3.0 * static_cast<double>(i));
    b.f64(e + 272, 0);
    b.f64(e + 280, c.player ? 100 : 100 - 30.0 * static_cast<double>(i));
    b.f64(e + 464, 80.5 + i);
    b.f64(e + 472, 209.0);
    // Telemetry records in reverse order, so that the index map matters.
    const int t = static_cast<int>(f.cars.size() - 1 - i);
    b.i32(tel(t), 100 + static_cast<int>(i));
    ++telCount;
  }
  b.u8(128464, static_cast<uint8_t>(telCount));
  int playerTel = -1;
  for (size_t i = 0; i < f.cars.size(); ++i) {
    if (f.cars[i].player) playerTel = static_cast<int>(f.cars.size() - 1 - i);
  }
  for (int t = 0; t < telCount; ++t) {
    const size_t T = tel(t);
    b.f64(T + 160, 0);
    b.f64(T + 168, 0);
    b.f64(T + 176, 100);
    b.f64(T + 184, 1.5);
    b.f64(T + 192, 0);
    b.f64(T + 200, -62.0);
    b.f64(T + 208, 4.9);
    b.f64(T + 224, 2.0);
    // Identity orientation: x across, z along (facing −z).
    b.f64(T + 232, 1);
    b.f64(T + 264, 1);
    b.f64(T + 296, 1);
    b.f64(T + 312, 0.12);
    b.i32(T + 352, 5);
    b.f64(T + 356, 8100);
    b.f64(T + 364, 85);
    b.f64(T + 372, 101);
    b.f64(T + 404, 0.25);
    b.f64(T + 420, 1.0);
    b.f64(T + 428, 0);
    b.f64(T + 444, 0);
    b.f64(T + 524, 60.5);
    b.f64(T + 532, 9000);
    b.f64(T + 552, 0);
    b.f64(T + 560, 0);
    b.u8(T + 605, 7);
    b.u8(T + 606, 1);
    b.f64(T + 608, 110);
    b.f64(T + 664, 0.46);
    b.f32(T + 692, 400);
    b.f64(T + 696, -0.35);
    b.f64(T + 704, 0.62);
    b.u8(T + 750, 4), b.u8(T + 751, 11);
    b.u8(T + 756, 0), b.u8(T + 757, 0);
    b.u8(T + 758, 2), b.u8(T + 759, 5);
    b.f32(T + 776, 0.71);
    b.str(T + 796, t == playerTel ? "Ferrari 499P" : "", 30);
    for (int k = 0; k < 4; ++k) {
      const size_t w = T + 260 * static_cast<size_t>(k);
      b.f64(w + 872, 400);  // Celsius, as the game gives brake temperatures
      b.f64(w + 880, 12.5);
      b.f64(w + 968, 165.0 + k);
      b.f64(w + 976, 363.15);
      b.f64(w + 984, 365.15);
      b.f64(w + 992, 367.15);
      b.f64(w + 1000, 0.07);  // fraction of the maximum wear
      b.u8(w + 1024, 0);
    }
  }
  b.u8(128465, static_cast<uint8_t>(playerTel < 0 ? 0 : playerTel));
  b.u8(128466, playerTel < 0 ? 0 : 1);
  return b;
}

}  // namespace vt::simpages
