#include "server/net.h"

#include <algorithm>

namespace vt::srv {

HttpServerOptions netOptions(int workerThreads) {
  HttpServerOptions o;
  o.headerLimit = 16 * 1024;
  o.headerDeadline = std::chrono::seconds(30);  // a kept-alive connection waits this long for its next request
  o.headerBodyCap = 256ull * 1024 * 1024;       // no route takes more
  o.bodyLimit = [](const HttpRequest&) -> uint64_t { return 1u << 20; };
  o.bodiesInFlight = 128ull * 1024 * 1024;
  o.replyDeadline = std::chrono::seconds(60);
  o.maxWorkers = o.idleWorkers = std::max(1, workerThreads);
  o.gateBodiesOnly = true;  // only a body costs the server: other requests go straight to their route
  o.answerCutHeader = true;
  o.errorReply = [](HttpResponse& res, int status, std::string_view message) { jsonError(res, status, message); };
  o.tooLargeText = "request too large";
  o.busyText = "the server is busy; try again later";
  o.framingReasonText = true;
  o.retryAcceptErrors = true;
  return o;
}

}  // namespace vt::srv
