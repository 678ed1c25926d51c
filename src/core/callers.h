#pragma once
// Who is calling: this PC, the program's own windows, the remote engineer view through the tunnel, or a
// device on the local network.
#include <string>

#include "core/http.h"

namespace vt {

// The request came from a loopback address (127.0.0.0/8 or ::1).
bool isLoopback(const HttpRequest& req);
// The request came through the share tunnel.
bool isRemote(const HttpRequest& req);
// This PC, not through the tunnel.
inline bool isThisPC(const HttpRequest& req) { return isLoopback(req) && !isRemote(req); }

// The domain under which the tunnel program publishes its links (a setting).
std::string tunnelDomain();
void setTunnelDomain(const std::string& domain);

// The IP part of a remote address "ip:port" / "[ip]:port" (the whole text when it has no port).
std::string remoteIP(const std::string& remoteAddr);

}  // namespace vt
