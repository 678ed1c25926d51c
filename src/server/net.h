#pragma once
// vantor-server's listener: the shared HTTP server core (core/http_server.h) with the server's own limits
// and replies. It reads requests (header within 30 s of an idle connection and at most 16 KiB; framing and
// hosts judged on the header lines, see judgeFraming; the body gate asked before a body is read; each body
// at most the limit that the options' `bodyLimit` gives for its method and path, else 413, within 10 s
// plus one second per 256 KiB, and all bodies in flight within 128 MiB, else 503), runs the handler on a
// pool of worker threads (a fixed number, the -threads setting) and writes the reply within 60 s. Errors
// are JSON ({"error": ...}); over TLS every reply carries Strict-Transport-Security. Handlers see only the
// program's own request and response types (core/http.h).
#include "core/http_server.h"

namespace vt::srv {

// The listener's limits and replies. The caller adds the body limit by route, the connections per
// address and the refusal log.
HttpServerOptions netOptions(int workerThreads);

}  // namespace vt::srv
