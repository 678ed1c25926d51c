// The lap-trace data format: its JSON members and a round trip.
#include "telemetry/lapdata.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vt {
namespace {

// Checks the exact text of a lap with few members set, then that a filled lap survives reading and
// writing.
TEST(LapTraceJSON, MembersAndRoundTrip) {
  cloudLap l;
  l.id = "ir-1-2-3";
  l.n = 3;
  l.time = 98.612;
  l.valid = true;
  l.trace = lapTrace{};
  l.trace->d = {{40, 1, 0, 3, 0.1, 0}, {41.5, 1, 0, 3.5, 0, 0.1234}};
  nlohmann::json j = l;
  // The keys stand in alphabetical order because nlohmann's default object is a sorted map. Whole
  // doubles keep their ".0".
  EXPECT_EQ(j.dump(), R"({"id":"ir-1-2-3","n":3,"time":98.612,"trace":{"bin":5,"d":[[40.0,1.0,0.0,3.0,0.1,0.0],[41.5,1.0,0.0,3.5,0.0,0.1234]]},"valid":true})");
  l.fuel = 2.25;
  l.vmax = 52.1;
  l.sectors = std::array<double, 3>{30, 31, 37.612};
  l.pit = true;
  l.inc = 4;
  l.trace->x = {0, 1};
  l.trace->y = {0, 2};
  l.trace->inc = {120, 4};
  l.trace->incK = {"contact"};
  j = l;
  for (const char* k : {"fuel", "vmax", "sectors", "pit", "inc"}) EXPECT_TRUE(j.contains(k)) << k;
  for (const char* k : {"x", "y", "inc", "incK"}) EXPECT_TRUE(j["trace"].contains(k)) << k;
  cloudLap back = j.get<cloudLap>();
  // Compared as JSON, since the structs define no equality.
  EXPECT_EQ(nlohmann::json(back), j);
}

}  // namespace
}  // namespace vt
