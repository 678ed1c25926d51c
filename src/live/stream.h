#pragma once
// The live stream (GET /api/stream): server-sent events with the status, radio questions, notices,
// settings, the variable layout, the session text and the values of the wanted variables.
//
// One sender serves every stream: it runs the update of each client whose period has come, and hands the
// bytes to the connection without waiting for them to be written. A new frame is sent on the telemetry
// reader's thread as soon as it is published; everything else (status, radio, notices, settings, layout,
// session, keep-alive, and frames a client could not take at once) on a sender thread that wakes when
// something a stream sends may have changed or a client falls due. A client still writing its last bytes
// is looked at again soon and gets the newest state once it has taken them; one that has taken nothing
// for 10 s is closed.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "live/telemetry.h"

namespace vt {

class Router;

// The updates per second asked for: missing, unreadable or below 1 gives 30; above 60 gives 60.
int streamHz(std::string_view hz);
// The wanted variable names: "*" for all (returned as {"*"}), else the comma-separated names with blanks
// around them removed and empty names dropped.
std::vector<std::string> streamVars(std::string_view vars);

// The `t` event of one variable list for the newest frame, written once and shared by every client that
// wants the same list.
struct framePlan;

// One client's stream state: what it was sent last.
class streamClient {
 public:
  // Takes the current radio and notice sequence numbers as the starting point.
  streamClient(std::string_view hz, std::string_view vars);
  ~streamClient();

  int hz() const { return hz_; }
  std::chrono::nanoseconds period() const { return std::chrono::nanoseconds(1000000000LL / hz_); }

  // Appends every event that is due to `out`; the newest frame's values only with `withFrame` (a client
  // whose period has not come yet still gets the status, radio, notices, settings, layout and session at
  // once). True when a `t` event was appended.
  bool update(std::string& out, bool withFrame = true);
  // The same, but the `t` event is returned rather than appended: it is the text every client of the same
  // variable list shares, and it stays as it is until the next update of any client (the sender runs them
  // one at a time). Empty when no frame is sent. With `othersUnchanged` (nothing but the frame may have
  // changed since this client's last update) the status, radio, notices and settings are not looked at.
  std::string_view updateShared(std::string& out, bool withFrame, bool othersUnchanged);

 private:
  int hz_;
  std::shared_ptr<framePlan> plan_;
  bool first_ = true;
  statusMsg status_;
  long long radioSeq_ = 0, noticeSeq_ = 0;
  uint64_t configVersion_ = 0, layoutVersion_ = 0, sessionVersion_ = 0;
  bool frameSent_ = false;
  uint64_t frame_ = 0;
  std::string session_;
};

// The handler of GET /api/stream.
void handleStream(const HttpRequest& req, HttpResponse& res);
void registerStreamRoutes(Router& r);

// Called by the telemetry reader once it has published a new frame (and nothing else new): the streams
// that are due get it on the caller's thread.
void streamFrame();

// The number of open streams (for the cost panel).
int openStreams();

}  // namespace vt
