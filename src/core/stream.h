#pragma once
// The live stream (GET /api/stream): server-sent events with the status, radio questions, notices,
// settings, the variable layout, the session text and the values of the wanted variables.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "core/telemetry.h"

namespace vt {

class Router;

// The updates per second asked for: missing, unreadable or below 1 gives 30; above 60 gives 60.
int streamHz(std::string_view hz);
// The wanted variable names: "*" for all (returned as {"*"}), else the comma-separated names with blanks
// around them removed and empty names dropped.
std::vector<std::string> streamVars(std::string_view vars);

// One client's stream state: what it was sent last.
class streamClient {
 public:
  // Takes the current radio and notice sequence numbers as the starting point.
  streamClient(std::string_view hz, std::string_view vars);

  int hz() const { return hz_; }
  std::chrono::nanoseconds period() const { return std::chrono::nanoseconds(1000000000LL / hz_); }

  // One update period: appends every event that is due to `out`.
  void update(std::string& out);

 private:
  int hz_;
  bool all_ = false;
  std::vector<std::string> wanted_;
  bool first_ = true;
  statusMsg status_;
  long long radioSeq_ = 0, noticeSeq_ = 0;
  uint64_t configVersion_ = 0, layoutVersion_ = 0, sessionVersion_ = 0;
  bool tickSent_ = false;
  int32_t tick_ = 0;
  std::shared_ptr<const std::vector<VarHeader>> vars_;  // the list the positions point into
  std::vector<int> positions_;
  std::vector<std::string> fields_;
  std::string session_;
  std::string values_;  // the `t` event's JSON, reused from frame to frame
};

// The handler of GET /api/stream.
void handleStream(const HttpRequest& req, HttpResponse& res);
void registerStreamRoutes(Router& r);

}  // namespace vt
