#include "telemetry/vartables.h"

#include <string>
#include <unordered_set>

#include "telemetry/image.h"

namespace vt {

namespace {

// Drops every definition whose name already occurred earlier in the list.
std::vector<demoVar> withoutRepeats(std::vector<demoVar> in) {
  std::unordered_set<std::string> seen;
  std::vector<demoVar> out;
  out.reserve(in.size());
  for (auto& d : in)
    if (seen.insert(d.name).second) out.push_back(std::move(d));
  return out;
}

void append(std::vector<demoVar>& to, std::vector<demoVar> more) {
  for (auto& d : more) to.push_back(std::move(d));
}

constexpr const char* kTyres[] = {"LF", "RF", "LR", "RR"};

}  // namespace

std::vector<demoVar> commonVars() {
  return {
    {"SessionTime", "Seconds since session start", "s", kDouble, 1, 0},
    {"SessionTick", "Current update number", "", kInt, 1, 0},
    {"SessionNum", "Session number", "", kInt, 1, 0},
    {"SessionState", "Session state", "irsdk_SessionState", kInt, 1, 0},
    {"SessionFlags", "Session flags", "irsdk_Flags", kBitfield, 1, 0},
    {"SessionTimeRemain", "Seconds left till session ends", "s", kDouble, 1, 0},
    {"SessionLapsRemainEx", "New improved laps left till session ends", "", kInt, 1, 0},
    {"SessionLapsTotal", "Total number of laps in session", "", kInt, 1, 0},
    {"PlayerCarIdx", "Players carIdx", "", kInt, 1, 0},
    {"PlayerCarPosition", "Players position in race", "", kInt, 1, 0},
    {"PlayerCarClassPosition", "Players class position in race", "", kInt, 1, 0},
    {"IsOnTrack", "1=Car on track physics running with player in car", "", kBool, 1, 0},
    {"OnPitRoad", "Is the player car on pit road between the cones", "", kBool, 1, 0},
    {"Speed", "GPS vehicle speed", "m/s", kFloat, 1, 0},
    {"RPM", "Engine rpm", "revs/min", kFloat, 1, 0},
    {"Gear", "-1=reverse  0=neutral  1..n=current gear", "", kInt, 1, 0},
    {"Throttle", "0=off throttle to 1=full throttle", "%", kFloat, 1, 0},
    {"Brake", "0=brake released to 1=max pedal force", "%", kFloat, 1, 0},
    {"Clutch", "0=disengaged to 1=fully engaged", "%", kFloat, 1, 0},
    {"SteeringWheelAngle", "Steering wheel angle", "rad", kFloat, 1, 0},
    {"Lap", "Laps started count", "", kInt, 1, 0},
    {"LapCompleted", "Laps completed count", "", kInt, 1, 0},
    {"LapDist", "Meters traveled from S/F this lap", "m", kFloat, 1, 0},
    {"LapDistPct", "Percentage distance around lap", "%", kFloat, 1, 0},
    {"LapCurrentLapTime", "Estimate of players current lap time as shown in F3 box", "s", kFloat, 1, 0},
    {"LapLastLapTime", "Players last lap time", "s", kFloat, 1, 0},
    {"LapBestLapTime", "Players best lap time", "s", kFloat, 1, 0},
    {"LapBestLap", "Players best lap number", "", kInt, 1, 0},
    {"LapDeltaToBestLap", "Delta time for best lap", "s", kFloat, 1, 0},
    {"LapDeltaToBestLap_OK", "Delta time for best lap is valid", "", kBool, 1, 0},
    {"LapDeltaToSessionBestLap", "Delta time for session best lap", "s", kFloat, 1, 0},
    {"FuelLevel", "Liters of fuel remaining", "l", kFloat, 1, 0},
    {"FuelLevelPct", "Percent fuel remaining", "%", kFloat, 1, 0},
    {"FuelUsePerHour", "Engine fuel used instantaneous", "kg/h", kFloat, 1, 0},
    {"WaterTemp", "Engine coolant temp", "C", kFloat, 1, 0},
    {"OilTemp", "Engine oil temperature", "C", kFloat, 1, 0},
    {"OilPress", "Engine oil pressure", "bar", kFloat, 1, 0},
    {"Voltage", "Engine voltage", "V", kFloat, 1, 0},
    {"AirTemp", "Temperature of air at start/finish line", "C", kFloat, 1, 0},
    {"TrackTempCrew", "Temperature of track measured by crew around track", "C", kFloat, 1, 0},
    {"LatAccel", "Lateral acceleration (including gravity)", "m/s^2", kFloat, 1, 0},
    {"LongAccel", "Longitudinal acceleration (including gravity)", "m/s^2", kFloat, 1, 0},
    {"YawRate", "Yaw rate", "rad/s", kFloat, 1, 0},
    {"CarLeftRight", "Notify if car is to the left or right of driver", "irsdk_CarLeftRight", kInt, 1, 0},
    {"DRS_Status", "Drag Reduction System Status", "", kInt, 1, 0},
    {"P2P_Status", "Push2Pass active or not", "", kBool, 1, 0},
    {"P2P_Count", "Push2Pass count of usage (or remaining in Race)", "", kInt, 1, 0},
    {"PlayerCarMyIncidentCount", "Players own incident count for this session", "", kInt, 1, 0},
    {"PlayerTrackSurface", "Players car track surface type", "irsdk_TrkLoc", kInt, 1, 0},
    {"EngineWarnings", "Bitfield for warning lights", "irsdk_EngineWarnings", kInt, 1, 0},
    {"Precipitation", "Precipitation at start/finish line", "%", kFloat, 1, 0},
    {"WeatherDeclaredWet", "The steward says rain tires can be used", "", kBool, 1, 0},
    {"PlayerTireCompound", "Players car current tire compound", "", kInt, 1, 0},
    {"SessionTimeOfDay", "Time of day in seconds", "s", kFloat, 1, 0},
    {"TrackWetness", "How wet is the average track surface", "irsdk_TrackWetness", kInt, 1, 0},
    {"BrakeABSactive", "true if abs is currently reducing brake force pressure", "", kBool, 1, 0},
    {"Yaw", "Yaw orientation", "rad", kFloat, 1, 0},
    {"YawNorth", "Yaw orientation relative to north", "rad", kFloat, 1, 0},
    {"VelocityX", "X velocity", "m/s", kFloat, 1, 0},
    {"VelocityY", "Y velocity", "m/s", kFloat, 1, 0},
    {"TireSetsUsed", "How many tire sets used so far", "", kInt, 1, 0},
    {"TireSetsAvailable", "How many tire sets are remaining  255 is unlimited", "", kInt, 1, 0},
    {"PitSvFuel", "Pit service fuel add amount", "l or kWh", kFloat, 1, 0},
    {"CarIdxLap", "Laps started by car index", "", kInt, 64, 0},
    {"CarIdxLapCompleted", "Laps completed by car index", "", kInt, 64, 0},
    {"CarIdxLapDistPct", "Percentage distance around lap by car index", "%", kFloat, 64, 0},
    {"CarIdxPosition", "Cars position in race by car index", "", kInt, 64, 0},
    {"CarIdxClassPosition", "Cars class position in race by car index", "", kInt, 64, 0},
    {"CarIdxEstTime", "Estimated time to reach current location on track", "s", kFloat, 64, 0},
    {"CarIdxF2Time", "Race time behind leader or fastest lap time otherwise", "s", kFloat, 64, 0},
    {"CarIdxLastLapTime", "Cars last lap time", "s", kFloat, 64, 0},
    {"CarIdxBestLapTime", "Cars best lap time", "s", kFloat, 64, 0},
    {"CarIdxOnPitRoad", "On pit road between the cones by car index", "", kBool, 64, 0},
    {"CarIdxTrackSurface", "Track surface type by car index", "irsdk_TrkLoc", kInt, 64, 0},
    {"CarIdxGear", "Cars current gear by car index", "", kInt, 64, 0},
    {"CarIdxRPM", "Engine rpm by car index", "revs/min", kFloat, 64, 0},
    {"CarIdxTireCompound", "Cars current tire compound", "", kInt, 64, 0},
  };
}

std::vector<demoVar> tyreVars() {
  static constexpr const char* edges[] = {"L", "M", "R"};
  static constexpr const char* edgeWords[] = {"left", "middle", "right"};
  std::vector<demoVar> out;
  for (const std::string p : kTyres) {
    for (int e = 0; e < 3; ++e) {
      const std::string side = edgeWords[e];
      out.push_back({p + "temp" + "C" + edges[e], p + " tire " + side + " carcass temperature", "C", kFloat, 1, 0});
      out.push_back({p + "wear" + edges[e], p + " tire " + side + " percent tread remaining", "%", kFloat, 1, 0});
    }
    out.push_back({p + "coldPressure", p + " tire cold pressure  as set in the garage", "kPa", kFloat, 1, 0});
    out.push_back({p + "brakeLinePress", p + " brake line pressure", "bar", kFloat, 1, 0});
  }
  return out;
}

std::vector<demoVar> demoVars() {
  auto out = commonVars();
  append(out, tyreVars());
  return out;
}

std::vector<demoVar> converterVars() {
  auto out = demoVars();
  append(out, {
    {"Lat", "Latitude in decimal degrees", "deg", kDouble, 1, 0},
    {"Lon", "Longitude in decimal degrees", "deg", kDouble, 1, 0},
    {"EnergyERSBatteryPct", "Engine ERS battery charge", "%", kFloat, 1, 0},
    {"PlayerCarDriverIncidentCount", "Team incident count for this session", "", kInt, 1, 0},
    {"dcTractionControl", "In car traction control setting", "", kFloat, 1, 0},
    {"dcTractionControlMax", "Highest traction control setting of this car", "", kFloat, 1, 0},
    {"dcABS", "In car abs setting", "", kFloat, 1, 0},
    {"dcABSMax", "Highest abs setting of this car", "", kFloat, 1, 0},
    {"dcEngineMap", "Engine / motor map", "", kFloat, 1, 0},
    {"dcEngineMapMax", "Highest engine map of this car", "", kFloat, 1, 0},
    {"dcBrakeBias", "In car brake bias (front)", "%", kFloat, 1, 0},
    {"VirtualEnergyPct", "Virtual energy left (Le Mans Ultimate)", "%", kFloat, 1, 0},
  });
  for (const std::string p : kTyres) {
    out.push_back({p + "pressure", p + " tire pressure", "kPa", kFloat, 1, 0});
    out.push_back({p + "brakeTemp", p + " brake temperature", "C", kFloat, 1, 0});
  }
  return withoutRepeats(std::move(out));
}

std::vector<demoVar> acVars() {
  auto out = converterVars();
  append(out, {
    {"dcTractionControl2", "In car traction control 2 (cut) setting", "", kFloat, 1, 0},
    {"FuelUsePerLap", "Fuel used per lap (game estimate)", "l", kFloat, 1, 0},
    {"GapAhead", "Gap to the car ahead", "s", kFloat, 1, 0},
    {"GapBehind", "Gap to the car behind", "s", kFloat, 1, 0},
    {"LapValid", "Current lap is valid", "", kBool, 1, 0},
  });
  return withoutRepeats(std::move(out));
}

}  // namespace vt
