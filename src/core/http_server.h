#pragma once
// The local HTTP server. Requests are read asynchronously: a request's header lines must arrive within
// 10 s; the gate then judges them before any body is read; a body must arrive within its own deadline and
// fit the memory that all bodies in flight may hold. Gates and handlers run on a pool of worker threads
// with a ceiling (jobs beyond it wait their turn), so a slow handler never holds up the reading of other
// clients and a burst of connections never leaves threads behind; a live stream keeps its own thread.
#include <memory>
#include <string>

#include "core/http.h"

namespace vt {

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds a listener on all interfaces (IPv4 and IPv6 where available) at `port` (0: any free port).
  // Returns an error text, empty on success.
  std::string listen(int port);
  // The port actually bound.
  int port() const;
  // Runs on a request's header lines, before its body is read; returns false when it has answered the
  // request itself in the response. Headers it sets on a request it admits stay on the reply.
  using Gate = std::function<bool(const HttpRequest&, HttpResponse&)>;
  // Starts serving on background threads: every request passes `gate` (when given), then `handler`.
  // Returns at once.
  void start(Handler handler, Gate gate = nullptr);
  // Stops accepting and closes the listener (open connections end with the process).
  void stop();
  // Set when the accept loop ends with an error; called from the server thread.
  void onFatal(std::function<void(const std::string&)> fn);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vt
