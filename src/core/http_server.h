#pragma once
// The one HTTP server core, used by the program's local server and by vantor-server; each adds only its
// own guard, limits and routes through HttpServerOptions and the gate. Requests are read asynchronously:
// a request's header lines must arrive within the header deadline (the program: 10 s; vantor-server: 30 s
// of an idle connection) and fit the header limit; framing and hosts are judged on them (judgeFraming);
// the gate then judges them before any body is read; a body must arrive within 10 s plus one second for
// every 256 KiB it declares (a chunked body: its limit), be at most the limit its route allows (else 413)
// and fit the memory that all bodies in flight may hold (else 503). Gates and handlers run on a pool of
// worker threads with a ceiling (jobs beyond it wait their turn), so a slow handler never holds up the
// reading of other clients and a burst of connections never leaves threads behind. Live streams hold no
// thread: their bytes are handed over without waiting and written on the I/O thread (plain HTTP only).
// A HEAD request gets its reply's header lines alone (Content-Length as the body would have been).
// Optional: TLS (forward-secret AEAD suites only, HSTS on every reply), a cap of connections per address,
// and one WebSocket path. Handlers see only the program's own request and response types (core/http.h).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/http.h"

namespace vt {

// ---- WebSocket ----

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

// What runs on an upgraded connection. The calls come from the server's I/O thread, one at a time per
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

// ---- the server ----

// A server's own limits and replies. The defaults are the program's local server.
struct HttpServerOptions {
  size_t headerLimit = 64 * 1024;
  // The header lines of a request (and a kept-alive connection's next one) must arrive within this.
  std::chrono::seconds headerDeadline{10};
  // A declared body larger than this makes the header itself malformed (400), before the gate.
  uint64_t headerBodyCap = UINT64_MAX;
  // The largest body a request may send (413 beyond); called once its header has arrived. Unset: 140 MiB
  // for a voice-pack upload (/api/voicepacks), 64 MiB for any other.
  std::function<uint64_t(const HttpRequest&)> bodyLimit;
  // All bodies being read or handled at once hold at most this much; one that does not fit is 503.
  uint64_t bodiesInFlight = 160ull << 20;
  // A reply must be written within this (0: no deadline).
  std::chrono::seconds replyDeadline{0};
  // The worker pool: at most `maxWorkers` run at once; idle ones beyond `idleWorkers` end.
  int maxWorkers = 32;
  int idleWorkers = 8;
  // The gate judges only requests that announce a body (else every request).
  bool gateBodiesOnly = false;
  // At most this many connections open at once from one address (0: no limit); one more is answered 503
  // on plain HTTP, closed on TLS.
  int connectionsPerAddress = 0;
  // Header lines cut off by the client's end of the connection are answered 400 (else the connection
  // just ends).
  bool answerCutHeader = false;
  // Live streams open at once; beyond this many they are refused (503).
  int maxStreams = 256;
  // The server's own error replies (refusals, handlers that throw): unset, plain text (httpError).
  std::function<void(HttpResponse&, int status, std::string_view message)> errorReply;
  std::string tooLargeText = "request body too large";
  std::string busyText = "server busy";
  // Framing refusals name what was wrong (the verdict's reason) rather than "bad request"/"not implemented".
  bool framingReasonText = false;
  // Any error of the accept loop is waited out (else only a lack of descriptors, buffers or a client
  // that left at once; another ends the loop and goes to onFatal).
  bool retryAcceptErrors = false;
  // Called for requests the server refused itself (framing, too large, busy, the gate), for a log.
  std::function<void(const HttpRequest&, int status)> onRefused;
};

class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves HTTPS with a PEM certificate chain and private key. Returns an error text, empty on success.
  std::string useTLS(const std::string& certFile, const std::string& keyFile);
  // Binds a listener on all interfaces (IPv4 and IPv6 where available) at `port` (0: any free port).
  // Returns an error text, empty on success.
  std::string listen(int port);
  // Binds "host:port", ":port" (every interface) or "[v6]:port". Returns an error text, empty on success.
  std::string listen(const std::string& address);
  // The port actually bound, and the address ("127.0.0.1:8080"; ":8080" for every interface).
  int port() const;
  std::string boundAddress() const;
  bool tls() const;

  // WebSocket upgrade requests of `path` go to `fn` (on a worker thread, as a route would); others of
  // that path get 426.
  void setWebSocket(const std::string& path, WsHandler fn);

  // Runs on a request's header lines, before its body is read; returns false when it has answered the
  // request itself in the response (the connection then ends if a body was announced). Headers it sets
  // on a request it admits stay on the reply.
  using Gate = std::function<bool(const HttpRequest&, HttpResponse&)>;
  // Starts serving on background threads: every request passes `gate` (when given), then `handler`.
  // Returns at once.
  void start(Handler handler, Gate gate = nullptr);
  // Stops accepting and closes the listener (open connections end with the process).
  void stop();
  // Stops accepting, closes idle connections, lets the running requests finish (waiting at most `grace`),
  // then stops. Blocks until done.
  void shutdown(std::chrono::milliseconds grace);
  // Set when the accept loop ends with an error; called from the server thread.
  void onFatal(std::function<void(const std::string&)> fn);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vt
