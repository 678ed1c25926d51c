#pragma once
// Network addresses as text: reading an IPv4 or IPv6 literal into its bytes, the way the system's own
// address parser reads it.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vt::platform {

// One IPv4 or IPv6 address, its bytes in network order.
struct ipAddress {
  bool ipv4 = false;
  std::uint8_t bytes[16] = {};  // the first 4 for IPv4

  // 127.0.0.0/8, ::1, or an IPv4 loopback address written as IPv4-mapped IPv6 (::ffff:127.x.y.z).
  bool loopback() const {
    if (ipv4) return bytes[0] == 127;
    static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped, mapped + 12, bytes)) return bytes[12] == 127;
    static constexpr std::uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(one, one + 16, bytes);
  }
};

// Reads an address literal: dotted IPv4 ("192.0.2.1") or IPv6 ("::1", "::ffff:192.0.2.1"), nothing more
// (no port, brackets, zone or spaces). Nothing when `text` is not one, including text with a NUL byte
// anywhere in it.
std::optional<ipAddress> parseAddress(std::string_view text);

}  // namespace vt::platform
