#pragma once
// The server's HTTP(S) listener: the only server file that knows Boost.Beast. It reads requests (header
// within 30 s of an idle connection, body within 120 s, each body at most the limit that `bodyLimit`
// gives for its method and path, else 413), runs the handler on a pool of worker threads and writes the
// reply. Handlers see only the program's own request and response types (core/http.h).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/http.h"

namespace vt::srv {

class NetServer {
 public:
  NetServer();
  ~NetServer();
  NetServer(const NetServer&) = delete;
  NetServer& operator=(const NetServer&) = delete;

  // Serves HTTPS with a PEM certificate chain and private key. Returns an error text, empty on success.
  std::string useTLS(const std::string& certFile, const std::string& keyFile);
  // Binds "host:port", ":port" (every interface) or "[v6]:port". Returns an error text, empty on success.
  std::string listen(const std::string& address);
  // The address and port actually bound ("127.0.0.1:8080").
  std::string boundAddress() const;
  int port() const;
  bool tls() const;

  // The largest body accepted for a request (method, path); called once the header has arrived.
  void setBodyLimit(std::function<uint64_t(const std::string& method, const std::string& path)> fn);
  // Called for requests the listener refused itself (too large, malformed), for the log.
  void setOnRefused(std::function<void(const HttpRequest& req, int status)> fn);

  // Starts serving on background threads. Returns at once.
  void start(Handler handler, int workerThreads);
  // Stops accepting, closes idle connections, lets the running requests finish (waiting at most `grace`),
  // then stops. Blocks until done.
  void shutdown(std::chrono::milliseconds grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vt::srv
