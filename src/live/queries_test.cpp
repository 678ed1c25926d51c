/*
 * Checks the name queries against images built in memory and put straight into the shared record,
 * without a reader running. One test covers how each kind of value becomes a number, the other how
 * a single varSlots object keeps up while the variable list changes under it.
 */
#include "live/queries.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>

#include <nlohmann/json.hpp>

#include "live/telemetry.h"
#include "telemetry/image_builder.h"

namespace vt {
namespace {
// Publishes a built image's layout and newest frame into the shared record, the way the reader does.
void publish(testimg::imageBuilder& b, std::vector<uint8_t>& img, bool withValues) {
  imageHeader h;
  ASSERT_EQ(readHeader({img.data(), img.size()}, h), "");
  auto vars = std::make_shared<std::vector<VarHeader>>();
  ASSERT_EQ(readVarHeaders({img.data(), img.size()}, h, *vars), "");
  auto index = std::make_shared<varIndexMap>();
  for (size_t i = 0; i < vars->size(); ++i) (*index)[(*vars)[i].name] = static_cast<int>(i);
  Telemetry& t = telemetry();
  std::unique_lock lock(t.mu);
  t.vars = vars;
  t.varIndex = index;
  // A length of zero is how telNums recognises that no values have arrived; latestBuffer fills it
  // in when the caller wants a frame.
  t.valueLen = 0;
  if (withValues) {
    ASSERT_TRUE(latestBuffer({img.data(), img.size()}, t.value, t.valueLen, t.latestTick));
  }
  (void)b;
}

TEST(TelNums, ConvertsEachValue) {
  testimg::imageBuilder b;
  b.add("Speed", kFloat).add("Gear", kInt).add("OnPitRoad", kBool).add("Lat", kDouble).add("Name", kChar, 8)
      .add("Arr", kFloat, 3).add("Bad", kFloat);
  std::vector<uint8_t> img = b.build();
  b.begin();
  b.set("Speed", 0.1f);
  b.set("Gear", 3);
  b.set("OnPitRoad", 1);
  b.set("Lat", 47.1234564);
  b.setText("Name", "x");
  b.set("Arr", 1.0f, 0);
  b.set("Bad", std::nanf(""));
  b.commit();

  publish(b, img, false);
  EXPECT_EQ(telNums({"Speed", "Gear"}), (std::vector<double>{0, 0}));  // no value buffer yet
  EXPECT_TRUE(telHas("Speed"));
  EXPECT_FALSE(telHas("RPM"));

  publish(b, img, true);
  std::vector<double> v = telNums({"Speed", "RPM", "Gear", "OnPitRoad", "Lat", "Name", "Arr", "Bad"});
  ASSERT_EQ(v.size(), 8u);
  EXPECT_EQ(v[0], 0.1);  // rounded as in JSON, not 0.10000000149
  EXPECT_EQ(v[1], 0);    // not in this image
  EXPECT_EQ(v[2], 3);
  EXPECT_EQ(v[3], 1);
  // 47.1234564 comes back with six decimals, the same rounding that turns the float 0.1 into
  // exactly 0.1 above.
  EXPECT_EQ(v[4], 47.123456);
  EXPECT_EQ(v[5], 0);
  EXPECT_EQ(v[6], 0);
  EXPECT_EQ(v[7], 0);
  std::vector<double> out;
  telNums(std::vector<std::string>{"Gear", "Speed"}, out);
  EXPECT_EQ(out, (std::vector<double>{3, 0.1}));
}

TEST(TelNums, ResolvedNamesFollowEachNewLayout) {
  // The same resolved names read three images whose variables lie in other orders and places.
  static const std::vector<std::string> names = {"Gear", "Speed", "RPM"};
  varSlots slots(names);
  struct image {
    std::vector<std::pair<std::string, float>> vars;  // name and value, in the image's order
    std::vector<double> want;
  };
  // Gear moves from position 1 to 2 and then disappears, so a position kept from an earlier image
  // would read another variable or run past the list. The last image has one variable, and the two
  // missing names must give 0.
  const std::vector<image> images = {
      {{{"Speed", 0.5f}, {"Gear", 3}}, {3, 0.5, 0}},
      {{{"RPM", 7000}, {"Lat", 1}, {"Gear", 4}, {"Speed", 0.25f}}, {4, 0.25, 7000}},
      {{{"Speed", 0.75f}}, {0, 0.75, 0}},
  };
  std::vector<double> out;
  for (size_t k = 0; k < images.size(); ++k) {
    testimg::imageBuilder b;
    for (const auto& [name, v] : images[k].vars) b.add(name, name == "Gear" ? kInt : kFloat);
    std::vector<uint8_t> img = b.build();
    b.begin();
    for (const auto& [name, v] : images[k].vars) {
      if (name == "Gear") b.set(name, static_cast<int>(v));
      else b.set(name, v);
    }
    b.commit();
    publish(b, img, true);
    {
      Telemetry& t = telemetry();
      // publish leaves the version alone, so it is raised here before the slots are read, as the
      // reader does when it swaps in a list.
      std::unique_lock lock(t.mu);
      ++t.layoutVersion;
    }
    telNums(slots, out);
    EXPECT_EQ(out, images[k].want) << "image " << k;
    // Slot 2 is RPM. Only the second image has it, with 7000, so a nonzero expected value also
    // tells whether the name is present.
    EXPECT_EQ(slots.has(2), images[k].want[2] != 0) << "image " << k;
  }
}

}  // namespace
}  // namespace vt
