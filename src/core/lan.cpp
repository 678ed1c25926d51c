#include "core/lan.h"

#include <algorithm>

#include "core/http.h"
#include "core/options.h"

namespace vt {

std::vector<std::string> lanURLsFrom(const std::vector<platform::InterfaceAddress>& addrs, int port) {
  static const char* virtualNames[] = {"vethernet", "virtual", "vmware",    "vbox",     "hyper-v",
                                       "wsl",       "docker",  "tailscale", "zerotier", "vpn",
                                       "tap",       "tun",     "bluetooth", "radmin",   "hamachi"};
  std::vector<cand> cands;
  for (auto& a : addrs) {
    if (!a.up || a.loopback || !a.ipv4) continue;
    const uint8_t* b = a.bytes;
    if (b[0] == 169 && b[1] == 254) continue;  // link-local
    int score = 0;
    if (b[0] == 192 && b[1] == 168) score = 30;
    else if (b[0] == 10) score = 20;
    else if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) score = 10;
    std::string name = toLower(a.name);
    for (auto* v : virtualNames) {
      if (name.find(v) != std::string::npos) {
        score -= 100;
        break;
      }
    }
    if (name.find("wi-fi") != std::string::npos || name.find("wlan") != std::string::npos ||
        name.find("wireless") != std::string::npos || name.rfind("eth", 0) == 0 || name.rfind("en", 0) == 0) {
      score += 5;
    }
    std::string ip = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                     std::to_string(b[3]);
    cands.push_back(cand{"http://" + ip + ":" + std::to_string(port), score});
  }
  std::stable_sort(cands.begin(), cands.end(), [](const cand& x, const cand& y) { return x.score > y.score; });
  std::vector<std::string> out;
  out.reserve(cands.size());
  for (auto& c : cands) out.push_back(c.url);
  return out;
}

std::vector<std::string> lanURLs() { return lanURLsFrom(platform::interfaceAddresses(), serverPort()); }

}  // namespace vt
