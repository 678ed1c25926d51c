#include "telemetry/demo.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/log.h"
#include "core/options.h"
#include "telemetry/sources.h"
#include "telemetry/vartables.h"

namespace vt {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kLap = kDemoLap;

// The circuit's control points (metres, a closed loop).
constexpr std::array<std::array<double, 2>, 15> kControl = {{
    {0, 0}, {520, 0}, {700, 40}, {760, 170}, {690, 280}, {560, 250}, {470, 330}, {540, 470},
    {420, 560}, {300, 500}, {330, 400}, {180, 330}, {-80, 330}, {-230, 230}, {-210, 70},
}};
constexpr int kSegmentSteps = 400;

// Speed profile: top speed (188 km/h), lateral grip, and the braking and acceleration budgets
// (v² change per metre).
constexpr double kTopSpeed = 52.22;
constexpr double kGrip = 14;
constexpr double kBrakeV2 = 21;
constexpr double kAccelV2 = 6.8;

constexpr double kSessionStart = 1834;  // SessionTime at the first frame of the race
constexpr double kTank = 45;
constexpr int kUnlimitedLaps = 32767;  // iRacing's lap count of a race without a length
constexpr double kStallPct = 0.938;    // the pit stalls (DriverPitTrkPct), where finished cars stop
constexpr double kCoolDownPace = 1.6;  // the cool-down lap is driven this much slower

// What an MX-5 lacks: the demo car publishes no drag reduction and no push-to-pass.
constexpr std::array<std::string_view, 3> kNotOnThisCar = {"DRS_Status", "P2P_Status", "P2P_Count"};

constexpr std::array<int, kDemoCars> kNumbers = {17, 42, 23, 91, 5, 33, 12, 8, 64, 2,
                                                 71, 19, 3, 88, 27, 55, 9, 46, 11, 30};
constexpr char kLicences[kDemoCars + 1] = "ABBCBACBDCBCADBCDRBC";
constexpr std::array<const char*, kDemoCars> kNames = {
    "Luca Ferrante", "Mika Laaksonen", "Oliver Grant",  "Rafael Moreno",  "Jonas Becker",
    "Aiden Walsh",   "Tomás Herrera",  "Demo Driver",   "Kenji Morita",   "Sam Okafor",
    "Pieter Vos",    "Noah Lindqvist", "Emma Castell",  "Ivan Petrov",    "Chloé Martin",
    "Daniel Novak",  "Marco Rinaldi",  "Ryan Mercer",   "Sofia Andersen", "Lucas Dubois",
};

const char* licenceColor(char lic) {
  switch (lic) {
    case 'R': return "0xff0000";
    case 'D': return "0xff8c00";
    case 'C': return "0xffcc00";
    case 'B': return "0x00c702";
    default: return "0x0153db";  // A
  }
}

// Gear limits in km/h: the gear is the first limit above the speed.
constexpr std::array<double, 6> kGearLimits = {62, 92, 122, 152, 180, 999};

// Tyres LF, RF, LR, RR.
struct tyreModel {
  const char* temp[3];  // left, middle, right carcass temperature variables
  const char* wear[3];
  const char* cold;
  const char* line;
  double base, spread, middle, wearRate, coldKPa, lineBar;
  bool leftSide;  // the inner edge is the right one on a left-hand tyre
};
constexpr std::array<tyreModel, 4> kTyres = {{
    {{"LFtempCL", "LFtempCM", "LFtempCR"}, {"LFwearL", "LFwearM", "LFwearR"}, "LFcoldPressure",
     "LFbrakeLinePress", 78, 3.5, -1, 0.0021, 138, 48, true},
    {{"RFtempCL", "RFtempCM", "RFtempCR"}, {"RFwearL", "RFwearM", "RFwearR"}, "RFcoldPressure",
     "RFbrakeLinePress", 87, 1, 2.5, 0.0034, 145, 48, false},
    {{"LRtempCL", "LRtempCM", "LRtempCR"}, {"LRwearL", "LRwearM", "LRwearR"}, "LRcoldPressure",
     "LRbrakeLinePress", 74, 3, -0.5, 0.0016, 131, 31, true},
    {{"RRtempCL", "RRtempCM", "RRtempCR"}, {"RRwearL", "RRwearM", "RRwearR"}, "RRcoldPressure",
     "RRbrakeLinePress", 82, 2.5, 0, 0.0024, 138, 31, false},
}};

double wrapPi(double a) {
  while (a > kPi) a -= 2 * kPi;
  while (a < -kPi) a += 2 * kPi;
  return a;
}

// Distance b − a around the lap, in −half a lap .. half a lap.
double lapGap(double a, double b) {
  double d = std::fmod(b - a, kLap);
  if (d > kLap / 2) d -= kLap;
  if (d < -kLap / 2) d += kLap;
  return d;
}

}  // namespace

std::vector<demoVar> demoCarVars() {
  std::vector<demoVar> vars = demoVars();
  std::erase_if(vars, [](const demoVar& v) {
    return std::find(kNotOnThisCar.begin(), kNotOnThisCar.end(), v.name) != kNotOnThisCar.end();
  });
  return vars;
}

// ---- the circuit ----

demoLine demoGeometry() {
  const int n = static_cast<int>(kControl.size());
  std::vector<double> px, py;
  px.reserve(n * kSegmentSteps + 1);
  py.reserve(n * kSegmentSteps + 1);
  for (int i = 0; i < n; ++i) {
    const auto& p0 = kControl[(i - 1 + n) % n];
    const auto& p1 = kControl[i];
    const auto& p2 = kControl[(i + 1) % n];
    const auto& p3 = kControl[(i + 2) % n];
    for (int j = 0; j < kSegmentSteps; ++j) {
      const double u = static_cast<double>(j) / kSegmentSteps, u2 = u * u, u3 = u2 * u;
      double c[2];
      for (int a = 0; a < 2; ++a)
        c[a] = 0.5 * (2 * p1[a] + (-p0[a] + p2[a]) * u + (2 * p0[a] - 5 * p1[a] + 4 * p2[a] - p3[a]) * u2 +
                      (-p0[a] + 3 * p1[a] - 3 * p2[a] + p3[a]) * u3);
      px.push_back(c[0]);
      py.push_back(c[1]);
    }
  }
  px.push_back(px.front());
  py.push_back(py.front());

  std::vector<double> cum(px.size(), 0);
  for (size_t j = 1; j < px.size(); ++j) cum[j] = cum[j - 1] + std::hypot(px[j] - px[j - 1], py[j] - py[j - 1]);
  const double total = cum.back();

  demoLine line;
  line.rawLength = total;
  line.x.resize(kDemoLap);
  line.y.resize(kDemoLap);
  const double scale = kLap / total;
  size_t j = 0;
  for (int k = 0; k < kDemoLap; ++k) {
    const double s = k * total / kLap;
    while (j + 2 < cum.size() && cum[j + 1] < s) ++j;
    const double seg = cum[j + 1] - cum[j];
    const double f = seg > 0 ? (s - cum[j]) / seg : 0;
    line.x[k] = (px[j] + (px[j + 1] - px[j]) * f) * scale;
    line.y[k] = (py[j] + (py[j + 1] - py[j]) * f) * scale;
  }
  return line;
}

demoTrack buildTrack() {
  demoTrack t;
  t.line = demoGeometry();
  const int n = kDemoLap;
  const auto& x = t.line.x;
  const auto& y = t.line.y;
  auto at = [n](int k) { return ((k % n) + n) % n; };

  t.head.resize(n);
  for (int k = 0; k < n; ++k) t.head[k] = std::atan2(y[at(k + 1)] - y[at(k - 1)], x[at(k + 1)] - x[at(k - 1)]);

  std::vector<double> raw(n);
  for (int k = 0; k < n; ++k) raw[k] = wrapPi(t.head[at(k + 1)] - t.head[at(k - 1)]) / 2;
  t.kappa.resize(n);
  for (int k = 0; k < n; ++k) {
    double sum = 0;
    for (int j = -7; j <= 7; ++j) sum += raw[at(k + j)];
    t.kappa[k] = sum / 15;
  }

  auto& v = t.prof;
  v.resize(n);
  for (int k = 0; k < n; ++k) v[k] = std::min(kTopSpeed, std::sqrt(kGrip / std::max(std::abs(t.kappa[k]), 1e-6)));
  for (int pass = 0; pass < 2; ++pass) {
    for (int k = n - 1; k >= 0; --k) v[k] = std::min(v[k], std::sqrt(v[at(k + 1)] * v[at(k + 1)] + kBrakeV2));
    for (int k = 0; k < n; ++k) v[k] = std::min(v[k], std::sqrt(v[at(k - 1)] * v[at(k - 1)] + kAccelV2));
  }

  double inv = 0;
  for (double s : v) inv += 1 / s;
  const double s = inv / kDemoRefLap;
  for (double& s2 : v) s2 *= s;
  t.vmax = kTopSpeed * s;
  t.tBest.resize(n);
  double acc = 0;
  for (int k = 0; k < n; ++k) {
    t.tBest[k] = acc;
    acc += 1 / v[k];
  }
  return t;
}

int demoMetre(double d) {
  double m = std::fmod(d, kLap);
  if (m < 0) m += kLap;
  const int k = static_cast<int>(m);
  return std::clamp(k, 0, kDemoLap - 1);
}

double demoTrack::speedAt(double d) const { return prof[demoMetre(d)]; }

// ---- the race rules ----

demoWeather demoWeatherAt(double t) {
  const double m = std::fmod(t, 600);
  demoWeather w;
  if (m >= 90 && m < 300) w.precip = 0.4 * (m - 90) / 210;
  else if (m >= 300 && m < 420) w.precip = 0.4 * (420 - m) / 120;
  w.wetness = m < 150 ? 1 : m < 200 ? 3 : m < 260 ? 4 : m < 420 ? 5 : m < 480 ? 4 : m < 540 ? 3 : 2;
  w.declared = m >= 260 && m < 480;
  return w;
}

int demoCarLeftRight(const std::array<demoCar, kDemoCars>& cars, int player) {
  int left = 0, right = 0;
  for (int i = 0; i < kDemoCars; ++i) {
    if (i == player || std::abs(lapGap(cars[player].dist, cars[i].dist)) >= 4.5) continue;
    (i % 2 == 0 ? left : right) += 1;
  }
  if (left > 0 && right > 0) return 4;
  if (left >= 2) return 5;
  if (right >= 2) return 6;
  if (left == 1) return 2;
  if (right == 1) return 3;
  return 1;
}

// ---- the field ----

std::array<int, kDemoCars> demoPositions(const std::array<demoCar, kDemoCars>& cars) {
  // Insertion sort of the indices: stable (equal distances keep index order) and allocation-free.
  std::array<int, kDemoCars> order;
  for (int i = 0; i < kDemoCars; ++i) {
    int j = i;
    while (j > 0 && cars[order[j - 1]].dist < cars[i].dist) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = i;
  }
  std::array<int, kDemoCars> pos{};
  for (int p = 0; p < kDemoCars; ++p) pos[order[p]] = p + 1;
  return pos;
}

std::string demoSessionText(const std::array<demoCar, kDemoCars>& cars, int raceLaps, const std::string& results) {
  std::string s;
  s.reserve(24 * 1024);
  auto line = [&s](const std::string& l) {
    s += l;
    s += '\n';
  };
  line("---");
  line("WeekendInfo:");
  line(" TrackName: gantrydemo");
  line(" TrackID: 9001");
  line(" TrackLength: 3.60 km");
  line(" TrackDisplayName: Vantor Demo Circuit");
  line(" TrackDisplayShortName: Demo Circuit");
  line(" TrackConfigName: Full Course");
  line(" TrackCity: Demo");
  line(" TrackCountry: Demo");
  line(" TrackNumTurns: 11");
  line(" TrackWeatherType: Static");
  line(" TrackSkies: Partly Cloudy");
  line(" TrackSurfaceTemp: 27.80 C");
  line(" TrackAirTemp: 19.40 C");
  line(" TrackWindVel: 2.10 m/s");
  line(" TrackRelativeHumidity: 55 %");
  line(" SeriesID: 139");
  line(" SeasonID: 5101");
  line(" SessionID: 281734001");
  line(" SubSessionID: 78120455");
  line(" LeagueID: 0");
  line(" Official: 1");
  line(" RaceWeek: 3");
  line(" EventType: Race");
  line(" Category: SportsCar");
  line(" SimMode: full");
  line(" NumCarClasses: 1");
  line(" NumCarTypes: 1");
  line(" WeekendOptions:");
  line("  NumStarters: 20");
  line("  StartingGrid: single file");
  line("  QualifyScoring: best lap");
  line("  CourseCautions: local");
  line("  StandingStart: 0");
  line("  Restarts: double file back");
  line("  IncidentLimit: 17");
  line(" BuildVersion: 2026.09.29.01");
  line("");
  line("SessionInfo:");
  line(" CurrentSessionNum: 2");
  line(" Sessions:");
  struct sess {
    const char *laps, *time, *type, *name;
  };
  const std::string race = raceLaps > 0 ? std::to_string(raceLaps) : "unlimited";
  const sess sessions[] = {{"unlimited", "600.0000 sec", "Practice", "PRACTICE"},
                           {"2", "480.0000 sec", "Lone Qualify", "QUALIFY"},
                           {race.c_str(), "unlimited", "Race", "RACE"}};
  for (int i = 0; i < 3; ++i) {
    line(strf(" - SessionNum: %d", i));
    line(strf("   SessionLaps: %s", sessions[i].laps));
    line(strf("   SessionTime: %s", sessions[i].time));
    line(strf("   SessionType: %s", sessions[i].type));
    line(strf("   SessionName: %s", sessions[i].name));
    if (i == 2) s += results;
  }
  line("");
  line("CameraInfo:");
  line(" Groups:");
  line(" - GroupNum: 1");
  line("   GroupName: Nose");
  line("");
  line("DriverInfo:");
  line(strf(" DriverCarIdx: %d", kDemoPlayer));
  line(" DriverUserID: 401234");
  line(" PaceCarIdx: -1");
  line(" DriverCarIdleRPM: 900.000");
  line(" DriverCarRedLine: 7500.000");
  line(" DriverCarFuelKgPerLtr: 0.750");
  line(" DriverCarFuelMaxLtr: 45.000");
  line(" DriverCarMaxFuelPct: 1.000");
  line(" DriverCarSLFirstRPM: 5200.000");
  line(" DriverCarSLShiftRPM: 7000.000");
  line(" DriverCarSLLastRPM: 6900.000");
  line(" DriverCarSLBlinkRPM: 7200.000");
  line(" DriverCarVersion: 2026.09.29.01");
  line(" DriverPitTrkPct: 0.938");
  line(" DriverCarEstLapTime: 98.2140");
  line(" DriverCarGearNumForward: 6");
  line(" DriverTires:");
  line(" - TireIndex: 0");
  line("   TireCompoundType: \"Hard\"");
  line(" - TireIndex: 1");
  line("   TireCompoundType: \"Wet\"");
  line(" DriverSetupName: baseline.sto");
  line(" DriverIncidentCount: 2");
  line(" Drivers:");
  for (int i = 0; i < kDemoCars; ++i) {
    const demoCar& c = cars[i];
    // The first character of the name (whole, even when it takes several bytes).
    size_t first = c.name.empty() ? 0 : 1;
    while (first < c.name.size() && (static_cast<unsigned char>(c.name[first]) & 0xC0) == 0x80) ++first;
    line(strf(" - CarIdx: %d", i));
    line("   UserName: " + c.name);
    line("   AbbrevName: " + c.name);
    line("   Initials: " + c.name.substr(0, first));
    line(strf("   UserID: %d", 400000 + 137 * i));
    line("   TeamName: " + c.name);
    line(strf("   CarNumber: \"%d\"", c.num));
    line(strf("   CarNumberRaw: %d", c.num));
    line("   CarPath: mx5 mx52016");
    line("   CarClassID: 74");
    line("   CarID: 67");
    line("   CarScreenName: Global Mazda MX-5 Cup");
    line("   CarScreenNameShort: MX-5 Cup");
    line("   CarClassShortName: MX-5 Cup");
    line("   CarClassColor: 0xffda59");
    line("   CarClassEstLapTime: 98.2140");
    line(strf("   IRating: %d", c.ir));
    line("   LicLevel: 14");
    line("   LicSubLevel: 341");
    line(strf("   LicString: %c %.2f", c.lic, 1.5 + ((37 * i) % 250) / 100.0));
    line("   LicColor: " + c.licColor);
    line("   IsSpectator: 0");
    line("   CarIsPaceCar: 0");
    line("   CarIsAI: 0");
    line(strf("   CurDriverIncidentCount: %d", (3 * i) % 7));
  }
  line("");
  line("QualifyResultsInfo:");
  line(" Results:");
  for (int j = 0; j < kDemoCars; ++j) {
    const int d = (7 * j + 3) % kDemoCars;
    line(strf(" - Position: %d", d));
    line(strf("   ClassPosition: %d", d));
    line(strf("   CarIdx: %d", j));
    line("   FastestLap: 0");
    line(strf("   FastestTime: %.4f", 97.5 + 0.08 * d));
  }
  line("");
  return s;
}

// ---- the source ----

demoSource::~demoSource() = default;

double demoSource::uniform() { return static_cast<double>(rng_()) / 4294967296.0; }

void demoSource::prepare() {
  std::lock_guard lk(mu_);
  trk_ = buildTrack();
  rng_.seed(7);
  for (int i = 0; i < kDemoCars; ++i) {
    demoCar& c = cars_[i];
    c.pace = 0.992 + 0.0011 * i + 0.002 * uniform();
    if (i == kDemoPlayer) c.pace = 1;
    c.dist = 23845.24 - 9.0 * i;
    c.ir = 2650 - 31 * i + static_cast<int>(rng_() % 60);
    c.lapStart = -trk_.tBest[demoMetre(c.dist)] * c.pace;
    c.bst = 98.2 * c.pace;
    c.last = 98.6 * c.pace;
    c.name = kNames[i];
    c.num = kNumbers[i];
    c.lic = kLicences[i];
    c.licColor = licenceColor(c.lic);
  }
  t_ = 0;
  fuel_ = lapFuel_ = 29.6;
  steer_ = 0;
  lapF_ = tgtF_ = 1.004;

  // With a race length the flag falls `raceLaps_` laps after the leader's current lap count.
  double lead = 0;
  for (const demoCar& c : cars_) lead = std::max(lead, c.dist);
  totalLaps_ = raceLaps_ > 0 ? static_cast<int>(std::floor(lead / kLap)) + raceLaps_ : 0;
  state_ = 4;
  finishLaps_.fill(0);
  finished_ = 0;

  img_ = newIRImage(demoCarVars(), kDemoSessionArea);
  slots_.clear();
  slots_.reserve(256);
  img_.setConnected(true);
  img_.setSession(demoSessionText(cars_, totalLaps_, raceLaps_ > 0 ? resultsText() : std::string()));
  mem_ = std::span<const uint8_t>(img_.mem);
}

void demoSource::step(double dt) {
  {
    std::lock_guard lk(mu_);
    stepLocked(dt);
    ++frames_;
  }
  cv_.notify_all();
}

void demoSource::stepLocked(double dt) {
  if (img_.mem.empty()) return;
  t_ += dt;
  lapF_ += (tgtF_ - lapF_) * dt * 0.3;  // the player's pace drifts towards its target
  std::array<int, kDemoCars> crossed{};
  const int nCrossed = moveField(dt, crossed);
  if (raceLaps_ > 0 && nCrossed > 0) takeFlag(crossed, nCrossed);
  const playerDrive drive = drivePlayer(dt);
  // Positions (after the flag, the finishers in the order they finished).
  const auto pos = raceLaps_ > 0 ? racePositions() : demoPositions(cars_);

  slotAt_ = 0;
  img_.begin();
  writePlayer(drive, pos);
  writeField(pos);
  writeTyres(drive.brake);
  img_.commit();

  // The results change at the line: the session text follows (only when the race has a length).
  if (raceLaps_ > 0 && nCrossed > 0) img_.setSession(demoSessionText(cars_, totalLaps_, resultsText()));
}

double demoSource::stallAt(int i) const {
  return finishLaps_[i] > 0 ? (finishLaps_[i] + kStallPct) * kLap : INFINITY;
}

bool demoSource::parked(int i) const { return cars_[i].dist >= stallAt(i); }

int demoSource::moveField(double dt, std::array<int, kDemoCars>& crossed) {
  // Every car moves along the profile at its own pace, with a slow weave; a car that has finished drives
  // its cool-down lap slower and stops in its pit stall.
  int nCrossed = 0;
  for (int i = 0; i < kDemoCars; ++i) {
    demoCar& c = cars_[i];
    double p = i == kDemoPlayer ? lapF_ : c.pace;
    if (finishLaps_[i] > 0) p *= kCoolDownPace;
    const double before = c.dist;
    c.dist = std::min(stallAt(i), c.dist + trk_.speedAt(c.dist) / (p * (1 + 0.003 * std::sin(t_ / 7 + i))) * dt);
    if (std::floor(c.dist / kLap) <= std::floor(before / kLap)) continue;
    crossed[nCrossed++] = i;
    // The player's first crossing ends a lap that was joined halfway: no lap time for it.
    const bool joinedLap = i == kDemoPlayer && c.lapStart <= 0;
    if (!joinedLap) {
      c.last = t_ - c.lapStart;
      c.bst = std::min(c.bst, c.last);
    }
    c.lapStart = t_;
    if (i == kDemoPlayer) {
      lapFuel_ = fuel_;
      tgtF_ = 0.997 + 0.016 * uniform();
    }
  }
  return nCrossed;
}

void demoSource::takeFlag(std::array<int, kDemoCars>& crossed, int nCrossed) {
  // The cars that crossed the line in this frame, the furthest first (it crossed first), bring out the
  // flag or take it.
  std::sort(crossed.begin(), crossed.begin() + nCrossed, [this](int a, int b) { return cars_[a].dist > cars_[b].dist; });
  for (int k = 0; k < nCrossed; ++k) {
    const int i = crossed[k];
    const int laps = static_cast<int>(std::floor(cars_[i].dist / kLap));
    if (state_ == 4 && laps >= totalLaps_) state_ = 5;
    if (state_ >= 5 && finishLaps_[i] == 0) {
      finishLaps_[i] = laps;
      order_[finished_++] = i;
    }
  }
  if (finished_ == kDemoCars) state_ = 6;
}

demoSource::playerDrive demoSource::drivePlayer(double dt) {
  const demoCar& me = cars_[kDemoPlayer];
  playerDrive d;
  d.parked = parked(kDemoPlayer);
  const int xm = demoMetre(me.dist);
  if (d.parked) {
    // Out of the car's way in its stall: engine idling in neutral, nothing burnt.
    d.rpm = 900;
    steer_ = 0;
    return d;
  }
  // The pedals from the profile's slope just ahead.
  const double g = trk_.speedAt(me.dist + 3) - trk_.speedAt(me.dist);
  if (g < -0.02) d.brake = std::min(1.0, g / -0.7);
  else if (trk_.speedAt(me.dist) > 0.985 * trk_.vmax) d.throttle = 0.95;
  else d.throttle = std::min(1.0, 0.55 + 6 * g);

  // Fuel; the tank is refilled before it runs dry.
  d.load = 0.6 * d.throttle + 0.6;
  fuel_ -= 0.019797 * dt * d.load;
  if (fuel_ < 2) fuel_ = 40;

  // Speed, gear and engine speed.
  d.v = trk_.speedAt(me.dist) / lapF_ / (finishLaps_[kDemoPlayer] > 0 ? kCoolDownPace : 1);
  const double kmh = d.v * 3.6;
  d.gear = static_cast<int>(kGearLimits.size());
  for (size_t k = 0; k < kGearLimits.size(); ++k)
    if (kmh < kGearLimits[k]) {
      d.gear = static_cast<int>(k) + 1;
      break;
    }
  if (d.gear == 1) {
    d.rpm = kmh / 62 * 4600 + 2600;
  } else {
    const double lo = kGearLimits[d.gear - 2], hi = kGearLimits[d.gear - 1];
    d.rpm = 4500 + (kmh - lo) / (hi - lo) * 2700;
  }

  // Steering follows the curvature, smoothed.
  d.kappa = trk_.kappa[xm];
  steer_ += 0.2 * (std::clamp(60 * d.kappa, -4.0, 4.0) - steer_);
  return d;
}

void demoSource::set(std::string_view name, double value) {
  if (const demoVar* v = slot(name)) img_.setAt(*v, 0, value);
}

void demoSource::writePlayer(const playerDrive& d, const std::array<int, kDemoCars>& pos) {
  const demoCar& me = cars_[kDemoPlayer];
  const double x = std::fmod(me.dist, kLap);
  const int xm = demoMetre(me.dist);
  const int n = static_cast<int>(std::floor(me.dist / kLap));
  const double pct = x / kLap;
  const double lapTime = t_ - me.lapStart;
  const demoWeather w = demoWeatherAt(t_);
  auto setBool = [this](std::string_view name, bool flag) { set(name, flag ? 1 : 0); };
  // A race without a length is iRacing's unlimited one.
  const int lapsTotal = totalLaps_ > 0 ? totalLaps_ : kUnlimitedLaps;
  set("SessionTime", kSessionStart + t_);
  set("SessionTick", img_.tick);
  set("SessionNum", 2);
  set("SessionState", state_);
  set("SessionFlags", state_ >= 5 ? 0x40005 : 0x40004);  // the chequered flag bit once it is out
  set("SessionTimeRemain", 604800);
  set("SessionLapsRemainEx", totalLaps_ > 0 ? std::max(0, totalLaps_ - n) : kUnlimitedLaps);
  set("SessionLapsTotal", lapsTotal);
  set("PlayerCarIdx", kDemoPlayer);
  set("PlayerCarPosition", pos[kDemoPlayer]);
  set("PlayerCarClassPosition", pos[kDemoPlayer]);
  setBool("IsOnTrack", true);
  setBool("OnPitRoad", d.parked);
  set("Speed", d.v);
  set("RPM", d.rpm);
  set("Gear", d.gear);
  set("Throttle", d.throttle);
  set("Brake", d.brake);
  set("Clutch", 1);
  set("SteeringWheelAngle", steer_);
  set("Lap", n + 1);
  set("LapCompleted", n);
  set("LapDist", x);
  set("LapDistPct", pct);
  set("LapCurrentLapTime", lapTime);
  set("LapLastLapTime", me.last);
  set("LapBestLapTime", me.bst);
  set("LapBestLap", 4);
  set("LapDeltaToBestLap", lapTime - trk_.tBest[xm] * me.bst / kDemoRefLap);
  setBool("LapDeltaToBestLap_OK", true);
  set("LapDeltaToSessionBestLap", lapTime - 0.9935 * trk_.tBest[xm]);
  set("FuelLevel", fuel_);
  set("FuelLevelPct", fuel_ / kTank);
  set("FuelUsePerHour", 1.95 * d.load / 98.5 * 3600 * 0.75);
  set("WaterTemp", 88 + 4 * d.throttle);
  set("OilTemp", 101 + 3 * d.throttle);
  set("OilPress", 3.9 + d.rpm / 7000);
  set("Voltage", 13.8);
  set("AirTemp", 19.4);
  set("TrackTempCrew", 27.8);
  set("LatAccel", d.v * d.v * d.kappa);
  set("LongAccel", 3 * d.throttle - 11 * d.brake);
  set("YawRate", d.v * d.kappa);
  set("CarLeftRight", demoCarLeftRight(cars_, kDemoPlayer));
  set("PlayerCarMyIncidentCount", std::floor(t_ / 170) + std::floor(t_ / 410) + 2);
  // Off the track for two seconds in every 170 (a lap that the map and the lap book must refuse); in
  // its stall after the race.
  set("PlayerTrackSurface", d.parked ? 1 : t_ > 170 && std::fmod(t_, 170) > 168 ? 0 : 3);
  set("EngineWarnings", 0);
  set("Precipitation", w.precip);
  setBool("WeatherDeclaredWet", w.declared);
  set("PlayerTireCompound", 0);
  set("SessionTimeOfDay", 50400 + t_);
  set("TrackWetness", w.wetness);
  setBool("BrakeABSactive", d.brake > 0.95);
  set("Yaw", trk_.head[xm]);
  set("YawNorth", trk_.head[xm]);
  set("VelocityX", d.v);
  set("VelocityY", 0);
  set("TireSetsUsed", 1);
  set("TireSetsAvailable", 255);
  set("PitSvFuel", 0);
}

double demoSource::raceTime(double dist) const {
  // The time the reference lap takes from the start to `dist` (any number of laps): the measure of both
  // the gaps to the leader and the relative's estimated times, so that the two agree.
  return std::floor(dist / kLap) * kDemoRefLap + trk_.tBest[demoMetre(dist)];
}

void demoSource::writeField(const std::array<int, kDemoCars>& pos) {
  // Per car index: the 20 cars, then absent cars up to 63.
  int first = 0;
  for (int i = 0; i < kDemoCars; ++i)
    if (pos[i] == 1) first = i;
  const double leader = raceTime(cars_[first].dist);
  const demoVar* lapV = slot("CarIdxLap");
  const demoVar* doneV = slot("CarIdxLapCompleted");
  const demoVar* pctV = slot("CarIdxLapDistPct");
  const demoVar* posV = slot("CarIdxPosition");
  const demoVar* classV = slot("CarIdxClassPosition");
  const demoVar* estV = slot("CarIdxEstTime");
  const demoVar* f2V = slot("CarIdxF2Time");
  const demoVar* lastV = slot("CarIdxLastLapTime");
  const demoVar* bestV = slot("CarIdxBestLapTime");
  const demoVar* pitV = slot("CarIdxOnPitRoad");
  const demoVar* surfV = slot("CarIdxTrackSurface");
  const demoVar* gearV = slot("CarIdxGear");
  const demoVar* rpmV = slot("CarIdxRPM");
  const demoVar* tyreV = slot("CarIdxTireCompound");
  if (!(lapV && doneV && pctV && posV && classV && estV && f2V && lastV && bestV && pitV && surfV && gearV && rpmV &&
        tyreV))
    return;
  irImage& im = img_;
  const int slots = lapV->count;
  for (int i = 0; i < slots; ++i) {
    if (i >= kDemoCars) {
      im.setAt(*pctV, i, -1);
      im.setAt(*surfV, i, -1);
      im.setAt(*posV, i, 0);
      continue;
    }
    const demoCar& c = cars_[i];
    const double laps = std::floor(c.dist / kLap);
    const bool stall = parked(i);
    im.setAt(*lapV, i, laps + 1);
    im.setAt(*doneV, i, laps);
    im.setAt(*pctV, i, std::fmod(c.dist, kLap) / kLap);
    im.setAt(*posV, i, pos[i]);
    im.setAt(*classV, i, pos[i]);
    im.setAt(*estV, i, trk_.tBest[demoMetre(c.dist)]);
    im.setAt(*f2V, i, std::max(0.0, leader - raceTime(c.dist)));
    im.setAt(*lastV, i, c.last);
    im.setAt(*bestV, i, c.bst);
    im.setAt(*pitV, i, stall ? 1 : 0);
    im.setAt(*surfV, i, stall ? 1 : 3);
    im.setAt(*gearV, i, stall ? 0 : 3);
    im.setAt(*rpmV, i, stall ? 900 : 6000);
    im.setAt(*tyreV, i, 0);
  }
}

void demoSource::writeTyres(double brake) {
  // Temperatures cycle with the lap, tread wears per lap, brake line pressure follows the pedal.
  const int n = static_cast<int>(std::floor(cars_[kDemoPlayer].dist / kLap));
  const int lap = n + 1;
  for (int k = 0; k < 4; ++k) {
    const tyreModel& ty = kTyres[k];
    const double c = (lap % 5) * 0.6 + ty.base + 1.2 * std::sin(n + k + 1);
    const double l = ty.leftSide ? c - ty.spread : c + ty.spread;
    const double r = ty.leftSide ? c + ty.spread : c - ty.spread;
    const double wear = std::max(0.0, 1 - lap * ty.wearRate);
    set(ty.temp[0], l);
    set(ty.temp[1], c + ty.middle);
    set(ty.temp[2], r);
    set(ty.wear[0], std::max(0.0, wear - 0.004));
    set(ty.wear[1], wear);
    set(ty.wear[2], std::max(0.0, wear - 0.002));
    set(ty.cold, ty.coldKPa);
    set(ty.line, ty.lineBar * brake);
  }
}

const demoVar* demoSource::slot(std::string_view name) {
  const size_t k = slotAt_++;
  if (k < slots_.size() && slots_[k].name == name.data()) return slots_[k].var;
  const frameSlot found{name.data(), img_.find(name)};
  if (k < slots_.size()) {
    slots_[k] = found;
  } else {
    slots_.push_back(found);
  }
  return found.var;
}

std::array<int, kDemoCars> demoSource::racePositions() const {
  std::array<int, kDemoCars> pos = demoPositions(cars_);
  if (finished_ == 0) return pos;
  // Finishers keep their finishing places; the cars still running follow in their order on the road.
  std::array<int, kDemoCars> byPlace{};
  for (int i = 0; i < kDemoCars; ++i) byPlace[pos[i] - 1] = i;
  std::array<int, kDemoCars> out{};
  int place = 0;
  for (int k = 0; k < finished_; ++k) out[order_[k]] = ++place;
  for (int p = 0; p < kDemoCars; ++p) {
    const int i = byPlace[p];
    if (finishLaps_[i] == 0) out[i] = ++place;
  }
  return out;
}

std::string demoSource::resultsText() const {
  const auto pos = racePositions();
  std::array<int, kDemoCars> byPlace{};
  for (int i = 0; i < kDemoCars; ++i) byPlace[pos[i] - 1] = i;
  int fastest = 0;
  for (int i = 1; i < kDemoCars; ++i) {
    if (cars_[i].bst < cars_[fastest].bst) fastest = i;
  }
  const int incidents = static_cast<int>(std::floor(t_ / 170) + std::floor(t_ / 410) + 2);
  std::string s = "   ResultsPositions:\n";
  for (int p = 0; p < kDemoCars; ++p) {
    const int i = byPlace[p];
    const demoCar& c = cars_[i];
    const int laps = finishLaps_[i] > 0 ? finishLaps_[i] : static_cast<int>(std::floor(c.dist / kLap));
    s += strf("   - Position: %d\n", p + 1);
    s += strf("     ClassPosition: %d\n", p);
    s += strf("     CarIdx: %d\n", i);
    s += strf("     Lap: %d\n", laps);
    s += "     Time: -1.0000\n";
    s += "     FastestLap: 0\n";
    s += strf("     FastestTime: %.4f\n", c.bst);
    s += strf("     LastTime: %.4f\n", c.last);
    s += "     LapsLed: 0\n";
    s += strf("     LapsComplete: %d\n", laps);
    s += "     JokerLapsComplete: 0\n";
    s += strf("     LapsDriven: %.3f\n", c.dist / kLap);
    s += strf("     Incidents: %d\n", i == kDemoPlayer ? incidents : (3 * i) % 7);
    s += "     ReasonOutId: 0\n";
    s += "     ReasonOutStr: Running\n";
  }
  s += "   ResultsFastestLap:\n";
  s += strf("   - CarIdx: %d\n", fastest);
  s += "     FastestLap: 0\n";
  s += strf("     FastestTime: %.4f\n", cars_[fastest].bst);
  s += strf("   ResultsLapsComplete: %d\n", finished_ > 0 ? finishLaps_[order_[0]] : -1);
  s += strf("   ResultsOfficial: %d\n", state_ >= 6 ? 1 : 0);
  return s;
}

// ---- the frames ----

std::string demoSource::Open() {
  {
    std::lock_guard lk(mu_);
    if (open_) return "";
  }
  setRaceLaps(demoLaps());
  prepare();
  double rate = demoRate();
  if (!std::isfinite(rate) || rate <= 0 || rate > kMaxDemoRate) {
    logf("Demo rate %g is not usable; using 1", rate);
    rate = 1;
  }
  std::lock_guard lk(mu_);
  dt_ = rate / kDemoFps;
  start_ = std::chrono::steady_clock::now();
  due_ = 0;
  open_ = true;
  stop_ = false;
  return "";
}

void demoSource::Close() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    open_ = false;
  }
  cv_.notify_all();
}

std::span<const uint8_t> demoSource::Mem() const { return mem_; }

void demoSource::Wait(std::chrono::milliseconds d) {
  // The frames are written here, on the caller's (the reader's) thread, when they are due: like a
  // simulation's data event, the frame is what wakes the reader, and no thread of the demo's own wakes
  // for it as well. Frames are due at fixed points of a steady clock (start + n/60 s), so a slow frame or
  // a late wake-up does not shift the ones after it.
  using clock = std::chrono::steady_clock;
  std::unique_lock lk(mu_);
  // A frame written by step() since the last return is taken at once.
  if (frames_ != waited_) {
    waited_ = frames_;
    return;
  }
  if (!open_) {
    cv_.wait_for(lk, d, [this] { return frames_ != waited_; });
    waited_ = frames_;
    return;
  }
  const auto due = start_ + std::chrono::nanoseconds((due_ + 1) * 1'000'000'000LL / kDemoFps);
  if (due - clock::now() > d) {
    cv_.wait_for(lk, d, [this] { return stop_ || frames_ != waited_; });
    waited_ = frames_;
    return;
  }
  // A plain sleep to the frame's time, without the lock (the one system call of a frame, as for a
  // program that only wakes at 60 Hz); Close or step() meanwhile are seen when it ends.
  lk.unlock();
  std::this_thread::sleep_until(due);
  lk.lock();
  if (stop_ || frames_ != waited_ || !open_) {
    waited_ = frames_;
    return;
  }
  ++due_;
  // After a long stall (a suspended machine) carry on from now instead of replaying the missed frames.
  if (const auto now = clock::now(); now - due > std::chrono::milliseconds(250)) {
    start_ = now;
    due_ = 0;
  }
  stepLocked(dt_);
  ++frames_;
  waited_ = frames_;
}

std::unique_ptr<Source> newDemoSource() { return std::make_unique<demoSource>(); }

}  // namespace vt
