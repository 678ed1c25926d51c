#pragma once
// Outbound HTTP(S) requests (libcurl): TLS, time-outs and the proxy from the environment.
#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"

namespace vt {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  long timeoutMs = 30000;
  size_t maxBody = 0;      // a reply body longer than this fails with "reply too large" (0: no limit)
  int maxRedirects = 0;    // redirects followed (0: none, the 3xx reply is returned); more fail
  bool dropExcess = false; // with maxBody: keep its first bytes and drop the rest instead of failing
  bool acceptGzip = false; // ask for a compressed reply and inflate it (maxBody counts inflated bytes)
  bool minTLS12 = false;   // refuse TLS versions older than 1.2
  // When set and true, the request ends at once with the error "cancelled".
  const std::atomic<bool>* cancel = nullptr;
  // When set, the body goes here piece by piece instead of into ClientResponse::body; false stops the
  // transfer with the error "could not store the reply".
  std::function<bool(std::string_view)> onBody = nullptr;
};

struct ClientResponse {
  int status = 0;       // 0 when no reply arrived
  Headers headers;      // of the last reply when redirects were followed
  std::string body;
  std::string error;    // set when the request failed before a reply
  bool ok() const { return error.empty() && status != 0; }
  // The first header of that name (case-insensitive), or "".
  std::string header(std::string_view name) const;
};

// Sends the request. Unless the request carries its own "User-Agent" header, it is sent with
// userAgent().
ClientResponse httpDo(const ClientRequest& req);

// "Vantor/<version>": the User-Agent of every outside request.
const std::string& userAgent();

// "application/x-www-form-urlencoded" text of the pairs, in order.
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace vt
