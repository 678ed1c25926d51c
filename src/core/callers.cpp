#include "core/callers.h"

#include <mutex>

#include "platform/net.h"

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
  std::optional<platform::ipAddress> ip = platform::parseAddress(remoteIP(req.remoteAddr));
  return ip && ip->loopback();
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
