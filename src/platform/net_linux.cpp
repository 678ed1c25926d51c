#include "platform/net.h"

#include <arpa/inet.h>

#include <string>

namespace vt::platform {

std::optional<ipAddress> parseAddress(std::string_view text) {
  // The system's parser reads up to the first NUL byte; what follows one must not ride along.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  ipAddress a;
  if (::inet_pton(AF_INET, s.c_str(), a.bytes) == 1) {
    a.ipv4 = true;
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes) == 1) return a;
  return std::nullopt;
}

}  // namespace vt::platform
