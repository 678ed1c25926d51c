#pragma once
// Helpers for the access tests: constructed requests and a private configuration folder.
#include <optional>
#include <string>
#include <utility>

#include "core/http.h"
#include "testutil.h"

namespace vt::testing {

// A request as the server would hand it over; `remote` is the caller's "ip:port".
inline HttpRequest request(const std::string& remote, const std::string& method, const std::string& target,
                           Headers headers = {}) {
  HttpRequest r;
  r.method = method;
  r.target = target;
  size_t q = target.find('?');
  r.path = urlDecode(target.substr(0, q), false);
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  r.remoteAddr = remote;
  bool hasHost = false;
  for (auto& [k, v] : headers) hasHost = hasHost || equalsFold(k, "Host");
  if (!hasHost) headers.emplace_back("Host", "localhost:8484");
  r.headers = std::move(headers);
  return r;
}

// A fresh configuration folder for this test (XDG_CONFIG_HOME is its path), with no session bus so that
// no real keyring is ever touched; both are undone and the folder removed when it goes.
struct configHome : test::TempHome {
  configHome() {
    setEnv("XDG_CONFIG_HOME", path);
    setEnv("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  }
};

}  // namespace vt::testing
