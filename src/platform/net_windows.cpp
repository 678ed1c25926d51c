#include "platform/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <string>

namespace vt::platform {

std::optional<ipAddress> parseAddress(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  ipAddress a;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a.ipv4 = true;
    std::memcpy(a.bytes, &v4, 4);
    return a;
  }
  in6_addr v6{};
  // Windows also reads a zone ("fe80::1%3") here; the address text alone is wanted.
  if (s.find('%') == std::string::npos && inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(a.bytes, &v6, 16);
    return a;
  }
  return std::nullopt;
}

}  // namespace vt::platform
