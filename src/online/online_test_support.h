#pragma once
// Helpers of the online tests: a private data directory, a signed-out account, and a small HTTP server
// on loopback that plays the product's server or a lap store.
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "access/test_support.h"
#include "core/http.h"
#include "core/http_server.h"
#include "core/profiles.h"
#include "core/router.h"
#include "online/account.h"
#include "platform/keystore.h"

namespace vt::testing {

// A fresh data directory with one profile, and an empty account record.
struct onlineHome {
  onlineHome() {
    platform::forgetProtectionKeys();
    initProfiles();
    loadVT();
    std::lock_guard lock(accountMu());
    accountLocked() = vtAccount{};
  }
  std::string profile() const { return activeDir(); }
  configHome config;  // removed, and the environment restored, when the test ends
  const std::string dir = config.path;
};

// One request as the fake server saw it.
struct seenRequest {
  std::string method, target, body, auth;
};

// A loopback server whose answers come from `handler`; it records every request. The HTTP server is
// stopped, not destroyed, at the end: its idle worker threads outlive it by design.
class fakeServer {
 public:
  explicit fakeServer(Handler handler) : handler_(std::move(handler)), server_(*new HttpServer) {
    server_.listen(0);
    server_.start([this](const HttpRequest& req, HttpResponse& res) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.target, req.body, req.header("Authorization")});
      }
      handler_(req, res);
    });
  }
  ~fakeServer() { server_.stop(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<seenRequest> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  size_t count(const std::string& method, const std::string& pathPrefix) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (auto& r : seen_) n += r.method == method && r.target.rfind(pathPrefix, 0) == 0;
    return n;
  }

 private:
  Handler handler_;
  HttpServer& server_;
  std::mutex mu_;
  std::vector<seenRequest> seen_;
};

// A request through a router, as the guard would pass it on from this PC.
inline HttpResponse call(const Router& r, const std::string& method, const std::string& target,
                         const std::string& body = "", Headers headers = {}) {
  HttpRequest req = request("127.0.0.1:50000", method, target, std::move(headers));
  req.body = body;
  HttpResponse res;
  r.serve(req, res);
  return res;
}

}  // namespace vt::testing
