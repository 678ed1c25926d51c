#pragma once
// The addresses under which phones and tablets on the local network reach this server, best first.
#include <string>
#include <vector>

#include "platform/platform.h"

namespace vt {

struct cand {
  std::string url;
  int score = 0;
};

// Scores and orders the given interface addresses (testable without real interfaces).
std::vector<std::string> lanURLsFrom(const std::vector<platform::InterfaceAddress>& addrs, int port);
// The LAN addresses of this machine with the server port.
std::vector<std::string> lanURLs();

}  // namespace vt
