#pragma once
// The server's HTTP(S) listener: the only server file that knows Boost.Beast. It reads requests (header
// within 30 s of an idle connection; framing and hosts judged on the header lines, see judgeFraming; the
// body gate asked before a body is read; each body at most the limit that `bodyLimit` gives for its method
// and path, else 413, within 10 s plus one second per 256 KiB, and all bodies in flight within 128 MiB,
// else 503), runs the handler on a pool of worker threads and writes the reply. Handlers see only the
// program's own request and response types (core/http.h).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/http.h"

namespace vt::srv {

// The text of a WebSocket message, shared by every connection it goes to and never changed once made.
using WsText = std::shared_ptr<const std::string>;

// An upgraded WebSocket connection as an endpoint sees it. Safe to use from any thread.
class WsPeer {
 public:
  virtual ~WsPeer() = default;
  // Queues a text message. False when the connection is closing; a peer whose queue grows past its limit
  // (a reader that does not keep up) is closed.
  virtual bool send(std::string text) = 0;
  // The same with a text that other peers share: held, not copied, until written. A `replaceable` message
  // is one that newer ones make stale: when the replaceable messages waiting pass the connection's backlog
  // (WsAccept::backlog), the oldest of them are dropped unsent rather than held, and the session is told.
  virtual bool send(WsText text, bool replaceable) = 0;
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
  // Replaceable messages were dropped unsent: the peer does not keep up with them.
  virtual void onDropped() {}
};

// The endpoint's answer to an upgrade request.
struct WsAccept {
  std::shared_ptr<WsSession> session;  // null: refused, with the reply in the response
  std::string protocol;                // the subprotocol to answer with ("" for none)
  uint64_t maxMessage = 1 << 20;       // a larger message (all its frames together) closes the connection
  uint64_t backlog = 0;                // bytes of replaceable messages kept waiting (0: all are kept)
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
  // Judges a request that announces a body, on its header lines, before the body is read (on a worker
  // thread): false when it has answered in the response; the connection then ends, its body unread.
  void setBodyGate(std::function<bool(const HttpRequest& req, HttpResponse& res)> fn);
  // At most `n` connections open at once from one address (0: no limit); one more is answered 503 on
  // plain HTTP, closed on TLS.
  void setConnectionsPerAddress(int n);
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
