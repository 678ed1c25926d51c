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

// An upgraded WebSocket connection as an endpoint sees it. Safe to use from any thread.
class WsPeer {
 public:
  virtual ~WsPeer() = default;
  // Queues a text message. False when the connection is closing; a peer whose queue grows past its limit
  // (a reader that does not keep up) is closed.
  virtual bool send(std::string text) = 0;
  // Closes the connection (a close frame after what is queued).
  virtual void close() = 0;
  // The same with the close frame's status code and reason (RFC 6455 7.4; 4000-4999 are the endpoint's).
  virtual void close(uint16_t code, std::string reason) = 0;
};

// What runs on an upgraded connection. The calls come from the listener's I/O thread, one at a time per
// connection, and must not block.
class WsSession {
 public:
  virtual ~WsSession() = default;
  virtual void onOpen(const std::shared_ptr<WsPeer>& peer) = 0;
  virtual void onMessage(std::string& text) = 0;
  virtual void onClose() = 0;
};

// The endpoint's answer to an upgrade request.
struct WsAccept {
  std::shared_ptr<WsSession> session;  // null: refused, with the reply in the response
  std::string protocol;                // the subprotocol to answer with ("" for none)
  uint64_t maxMessage = 1 << 20;       // a larger message (all its frames together) closes the connection
};
using WsHandler = std::function<WsAccept(const HttpRequest&, HttpResponse&)>;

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

  // WebSocket upgrade requests of `path` go to `fn` (on a worker thread, as a route would); others of
  // that path get 426.
  void setWebSocket(const std::string& path, WsHandler fn);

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
