#include "core/callers.h"

#include <arpa/inet.h>

#include <algorithm>
#include <mutex>

namespace vt {

namespace {
std::mutex gDomainMu;
std::string gTunnelDomain = "trycloudflare.com";
}  // namespace

std::string tunnelDomain() {
  std::lock_guard lock(gDomainMu);
  return gTunnelDomain;
}

void setTunnelDomain(const std::string& domain) {
  std::lock_guard lock(gDomainMu);
  gTunnelDomain = domain;
}

std::string remoteIP(const std::string& addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close != std::string::npos) return addr.substr(1, close - 1);
    return addr;
  }
  size_t colon = addr.rfind(':');
  if (colon != std::string::npos && addr.find(':') == colon) return addr.substr(0, colon);
  return addr;
}

bool isLoopback(const HttpRequest& req) {
  std::string ip = remoteIP(req.remoteAddr);
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped, mapped + 12, v6.s6_addr)) return v6.s6_addr[12] == 127;
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

bool isRemote(const HttpRequest& req) {
  if (!req.header("Cf-Connecting-Ip").empty()) return true;
  std::string host = req.host();
  host = host.substr(0, host.find(':'));
  std::string suffix = "." + tunnelDomain();
  host = toLower(host);
  return host.size() >= suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), toLower(suffix)) == 0;
}

}  // namespace vt
