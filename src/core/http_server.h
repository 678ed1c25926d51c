#pragma once
// The local HTTP server. Requests are read asynchronously (a request's header lines must arrive within
// 10 s); each handler runs on a worker thread of its own, so a slow handler or a long-lived stream never
// holds up other clients.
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
  // Starts serving on background threads with `handler`. Returns at once.
  void start(Handler handler);
  // Stops accepting and closes the listener (open connections end with the process).
  void stop();
  // Set when the accept loop ends with an error; called from the server thread.
  void onFatal(std::function<void(const std::string&)> fn);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vt
