#include "platform/net.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vt::platform {
namespace {

TEST(Addresses, LiteralsAreReadAndEverythingElseRefused) {
  struct row {
    std::string text;
    bool address;
    bool ipv4;
    bool loopback;
  };
  const std::vector<row> rows = {
      {"127.0.0.1", true, true, true},
      {"127.255.3.4", true, true, true},
      {"192.168.1.20", true, true, false},
      {"::1", true, false, true},
      {"::ffff:127.0.0.1", true, false, true},
      {"::ffff:10.0.0.1", true, false, false},
      {"fe80::1", true, false, false},
      {"::", true, false, false},
      {"128.0.0.1", true, true, false},
      {"localhost", false, false, false},
      {"127.0.0.1:80", false, false, false},
      {"[::1]", false, false, false},
      {" 127.0.0.1", false, false, false},
      {"127.1", false, false, false},
      {"1.2.3.256", false, false, false},
      {std::string("127.0.0.1\0.evil.example", 23), false, false, false},
      {"", false, false, false},
  };
  for (const row& r : rows) {
    std::optional<ipAddress> a = parseAddress(r.text);
    ASSERT_EQ(a.has_value(), r.address) << r.text;
    if (!a) continue;
    EXPECT_EQ(a->ipv4, r.ipv4) << r.text;
    EXPECT_EQ(a->loopback(), r.loopback) << r.text;
  }
}

TEST(Addresses, BytesComeInNetworkOrder) {
  std::optional<ipAddress> v4 = parseAddress("192.0.2.7");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->bytes[0], 192);
  EXPECT_EQ(v4->bytes[3], 7);
  std::optional<ipAddress> v6 = parseAddress("2001:db8::ff");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->bytes[0], 0x20);
  EXPECT_EQ(v6->bytes[1], 0x01);
  EXPECT_EQ(v6->bytes[15], 0xff);
}

}  // namespace
}  // namespace vt::platform
