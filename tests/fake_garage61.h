/*
 * Answers a client's lap-data calls in tests with canned replies served by a fakeService on
 * loopback. handle() checks the bearer token before it looks at the path, so a wrong token gets
 * 401 everywhere, and then matches the whole path. Beside the ordinary endpoints, some paths give
 * replies that a client must survive, such as a redirect to itself or a body cut short.
 */
#pragma once
// Garage 61's API (version 1) as the tests meet it: bearer tokens, the "me" endpoint, lap lists as JSON,
// telemetry as CSV, and the shapes its front door answers in trouble.
#include <string>

#include <nlohmann/json.hpp>

#include "fake_service.h"

namespace vt::test {

class fakeGarage61 {
 public:
  std::string token = "g61_pat_0123456789abcdef";

  fakeGarage61() : svc_([this](const fakeRequest& r) { return handle(r); }) {}

  std::string apiURL() const { return svc_.base() + "/api/v1/"; }
  fakeService& service() { return svc_; }

  static nlohmann::json me() {
    return nlohmann::json{{"id", "01HZX3V0Q4N5"}, {"slug", "alex-driver"}, {"firstName", "Alex"}, {"lastName", "Driver"},
                          {"nickName", ""},     {"subscriptionPlan", "free"}, {"apiPermissions", {"read_laps"}}};
  }

 private:
  fakeReply handle(const fakeRequest& r) {
    using nlohmann::json;
    if (r.header("Authorization") != "Bearer " + token) {
      return fakeReply::json(401, R"({"error":"unauthorized","message":"invalid or expired token"})");
    }
    if (r.path == "/api/v1/me") return fakeReply::json(200, me().dump());
    if (r.path == "/api/v1/laps") {
      // The second lap has no driver, car or track, so a reader has to cope with absent fields.
      json items = json::array({json{{"id", "lap1"}, {"driver", {{"firstName", "Alex"}}}, {"lapTime", 98.612},
                                     {"car", {{"name", "Global Mazda MX-5 Cup"}}}, {"track", {{"name", "Okayama"}}}},
                                json{{"id", "lap2"}, {"lapTime", 99.004}}});
      // Echoes the query string undecoded, which lets a test check the parameters the client sent.
      fakeReply f = fakeReply::json(200, json{{"total", 2}, {"items", items}, {"query", r.query}}.dump());
      f.gzip = true;
      f.chunked = true;
      return f;
    }
    if (r.path == "/api/v1/laps/lap1/csv") {
      return fakeReply::make(200, {{"Content-Type", "text/csv; charset=utf-8"}}, "Speed,Throttle\n31.2,0.8\n");
    }
    if (r.path == "/api/v1/page") {
      return fakeReply::html(200, "<html><script>alert(document.cookie)</script></html>");
    }
    if (r.path == "/api/v1/missing") return fakeReply::json(404, R"({"error":"not found"})");
    if (r.path == "/api/v1/busy") {
      fakeReply f = fakeReply::html(429, "<html>slow down</html>");
      f.headers.emplace_back("Retry-After", "20");
      return f;
    }
    if (r.path == "/api/v1/loop") return fakeReply::redirect(302, "/api/v1/loop");
    if (r.path == "/api/v1/cut") {
      fakeReply f = fakeReply::json(200, R"({"items":[1,2,3,4,5,6,7,8,9,10]})");
      // The head promises 32 bytes, but the connection closes after the first 10, which are
      // {"items":[ and no more.
      f.dropAfter = 10;
      return f;
    }
    if (r.path == "/api/v1/notype") return fakeReply::make(200, {}, R"({"ok":true})");
    return fakeReply::json(404, R"({"error":"not found"})");
  }

  // Declared last so that it is destroyed first: its destructor joins the threads that run
  // handle() while token still exists.
  fakeService svc_;
};

}  // namespace vt::test
