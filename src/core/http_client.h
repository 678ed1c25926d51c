#pragma once
// Outbound HTTP(S) requests (libcurl): TLS, time-outs and the proxy from the environment.
#include <string>
#include <vector>

#include "core/http.h"

namespace vt {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  long timeoutMs = 30000;
  size_t maxBody = 0;     // a reply body longer than this fails with "reply too large" (0: no limit)
  bool dropExcess = false;  // with maxBody: keep its first bytes and drop the rest instead of failing
  bool minTLS12 = false;  // refuse TLS versions older than 1.2
};

struct ClientResponse {
  int status = 0;       // 0 when no reply arrived
  Headers headers;
  std::string body;
  std::string error;    // set when the request failed before a reply
  bool ok() const { return error.empty() && status != 0; }
};

ClientResponse httpDo(const ClientRequest& req);

}  // namespace vt
