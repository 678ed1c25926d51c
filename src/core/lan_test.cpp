#include "core/lan.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

platform::InterfaceAddress v4(const std::string& name, uint8_t a, uint8_t b, uint8_t c, uint8_t d, bool up = true,
                              bool loopback = false) {
  platform::InterfaceAddress x;
  x.name = name;
  x.up = up;
  x.loopback = loopback;
  x.ipv4 = true;
  x.bytes[0] = a;
  x.bytes[1] = b;
  x.bytes[2] = c;
  x.bytes[3] = d;
  return x;
}

TEST(LanURLs, WirelessBeforeVirtual) {
  auto urls = lanURLsFrom({v4("vEthernet (WSL)", 172, 20, 0, 1), v4("Wi-Fi", 192, 168, 1, 5)}, 8484);
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0], "http://192.168.1.5:8484");  // 30 + 5
  EXPECT_EQ(urls[1], "http://172.20.0.1:8484");   // 10 - 100
}

TEST(LanURLs, SkipsAndScores) {
  platform::InterfaceAddress v6;
  v6.name = "eth0";
  v6.up = true;
  v6.bytes[0] = 0xfe;
  v6.bytes[1] = 0x80;
  auto urls = lanURLsFrom(
      {
          v4("lo", 127, 0, 0, 1, true, true),     // loopback
          v4("eth1", 10, 0, 0, 9, false),          // down
          v4("eth2", 169, 254, 3, 4),              // link-local
          v6,                                      // IPv6
          v4("docker0", 192, 168, 50, 1),          // 30 - 100 = -70
          v4("weird", 8, 8, 4, 4),                 // 0
          v4("enp3s0", 10, 1, 2, 3),               // 20 + 5
          v4("tun0", 10, 8, 0, 1),                 // 20 - 100 = -80 (no "en" bonus: begins with "tun")
          v4("wlan0", 172, 16, 0, 2),              // 10 + 5
          v4("another", 8, 8, 8, 8),               // 0, after "weird" (stable)
      },
      9000);
  std::vector<std::string> want = {"http://10.1.2.3:9000",  "http://172.16.0.2:9000", "http://8.8.4.4:9000",
                                   "http://8.8.8.8:9000",   "http://192.168.50.1:9000", "http://10.8.0.1:9000"};
  EXPECT_EQ(urls, want);
}

}  // namespace
}  // namespace vt
