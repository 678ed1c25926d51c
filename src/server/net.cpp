// The only server file that knows Boost.Beast.
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include "server/net.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>

namespace vt::srv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kIdleWait = 30s;     // a kept-alive connection waits this long for its next request header
constexpr auto kHandshake = 10s;
constexpr uint64_t kHeaderLimit = 16 * 1024;
constexpr uint64_t kMaxBody = 256ull * 1024 * 1024;  // no route takes more
// A body must arrive within 10 s plus one second for every 256 KiB it declares (a chunked body: its limit).
constexpr auto kBodyGrace = 10s;
constexpr uint64_t kBodyBytesPerSecond = 256 * 1024;
// All request bodies being read or handled at once hold at most this much; one that does not fit is 503.
constexpr uint64_t kBodiesInFlight = 128ull * 1024 * 1024;
// Sent on every reply over TLS: browsers keep to HTTPS for this host for a year.
constexpr const char* kHsts = "max-age=31536000";
// TLS 1.2 suites offered: forward secrecy and authenticated encryption only (TLS 1.3's are all such).
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

std::string addressOf(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return addr.to_string();
}

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

template <class Msg>
HttpRequest toRequest(const Msg& r, const std::string& remote) {
  HttpRequest req;
  req.method = std::string(r.method_string());
  req.target = std::string(r.target());
  std::string_view t = req.target;
  size_t q = t.find('?');
  std::string_view rawPath = t.substr(0, q);
  if (q != std::string_view::npos) req.rawQuery = std::string(t.substr(q + 1));
  // An absolute-form target ("http://host/path") is reduced to its path; its host was checked against Host.
  if (size_t scheme = rawPath.find("://"); scheme != std::string_view::npos && rawPath.front() != '/') {
    size_t slash = rawPath.find('/', scheme + 3);
    rawPath = slash == std::string_view::npos ? std::string_view("/") : rawPath.substr(slash);
  }
  req.path = urlDecode(rawPath, false);
  if (req.path.empty() || req.path.front() != '/') req.path.insert(req.path.begin(), '/');
  for (auto& f : r) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.remoteAddr = remote;
  return req;
}

http::response<http::string_body> jsonReply(http::status st, unsigned version, const std::string& error) {
  http::response<http::string_body> out{st, version};
  out.set(http::field::content_type, "application/json");
  out.set(http::field::connection, "close");
  out.body() = "{\"error\":\"" + error + "\"}\n";
  out.keep_alive(false);
  out.prepare_payload();
  return out;
}

// One upgraded connection's outgoing side: a queue drained by the connection's writer on the I/O thread.
struct WsPeerImpl : WsPeer, std::enable_shared_from_this<WsPeerImpl> {
  static constexpr uint64_t kQueueMax = 16ull * 1024 * 1024;

  explicit WsPeerImpl(asio::io_context& io) : io(io), wake(io), done(io) {}

  bool send(std::string text) override { return send(std::make_shared<const std::string>(std::move(text)), false); }

  bool send(WsText text, bool replaceable) override {
    if (closingFlag.load() || !text) return false;
    asio::post(io, [self = shared_from_this(), text = std::move(text), replaceable]() mutable {
      if (self->closing || self->closed) return;
      const uint64_t n = text->size();
      bool dropped = false;
      if (replaceable && self->backlog > 0) {
        // The newest wins: the oldest replaceable messages still waiting make room for this one.
        for (auto it = self->q.begin(); it != self->q.end() && self->spareBytes + n > self->backlog;) {
          if (!it->replaceable) {
            ++it;
            continue;
          }
          self->spareBytes -= it->text->size();
          self->qBytes -= it->text->size();
          it = self->q.erase(it);
          dropped = true;
        }
      }
      if (replaceable) self->spareBytes += n;
      self->qBytes += n;
      self->q.push_back({std::move(text), replaceable});
      if (self->qBytes > kQueueMax) {
        // A reader that does not keep up is dropped rather than held in memory.
        self->closing = self->closed = true;
        self->closingFlag = true;
        if (self->cancelSocket) self->cancelSocket();
      }
      self->wake.cancel();
      if (dropped) {
        if (auto s = self->session.lock()) s->onDropped();
      }
    });
    return true;
  }

  void close() override { close(static_cast<uint16_t>(websocket::close_code::normal), std::string()); }

  void close(uint16_t code, std::string reason) override {
    closingFlag = true;
    asio::post(io, [self = shared_from_this(), code, reason = std::move(reason)]() mutable {
      if (!self->closing) {
        self->closeCode = code;
        self->closeReason = std::move(reason);
      }
      self->closing = true;
      self->wake.cancel();
    });
  }

  asio::io_context& io;
  asio::steady_timer wake, done;
  struct Queued {
    WsText text;
    bool replaceable;
  };
  std::deque<Queued> q;  // touched only on the I/O thread, as the flags below
  uint64_t qBytes = 0;
  uint64_t spareBytes = 0;  // of which replaceable
  uint64_t backlog = 0;     // replaceable bytes kept waiting (0: no limit but the queue's)
  std::weak_ptr<WsSession> session;  // told of dropped messages
  bool closing = false, closed = false, writerRunning = true;
  uint16_t closeCode = static_cast<uint16_t>(websocket::close_code::normal);
  std::string closeReason;
  std::atomic<bool> closingFlag{false};
  std::function<void()> cancelSocket;
};

}  // namespace

struct NetServer::Impl {
  asio::io_context io{1};
  std::optional<ssl::context> tls;
  std::vector<tcp::acceptor> acceptors;
  std::string bound;
  int port = 0;
  Handler handler;
  std::unique_ptr<asio::thread_pool> pool;
  std::thread ioThread;
  std::function<uint64_t(const std::string&, const std::string&)> bodyLimit;
  std::function<void(const HttpRequest&, int)> onRefused;
  std::function<bool(const HttpRequest&, HttpResponse&)> bodyGate;
  int perAddressMax = 0;  // 0: no limit
  std::string wsPath;
  WsHandler wsHandler;

  // Connections, touched only on the I/O thread.
  struct ConnState {
    bool idle = false;
    std::function<void()> cancel;
    std::function<bool()> started;  // bytes of a next request have arrived
    std::string address;            // the peer's IP address, for the count per address
  };
  std::unordered_map<uint64_t, ConnState> conns;
  std::unordered_map<std::string, int> perAddress;  // open connections by peer address
  uint64_t nextConn = 0;
  bool stopping = false;
  uint64_t bodiesHeld = 0;  // bytes of the body budget taken (I/O thread only)

  // A body's share of the budget, given back when the request is done with (on the I/O thread).
  struct BodyShare {
    explicit BodyShare(Impl& i) : impl(i) {}
    ~BodyShare() { release(); }
    void release() {
      impl.bodiesHeld -= held;
      held = 0;
    }
    BodyShare(const BodyShare&) = delete;
    BodyShare& operator=(const BodyShare&) = delete;
    // Grows the share to `n` bytes in all; false when the budget has no room.
    bool growTo(uint64_t n) {
      if (n <= held) return true;
      if (n - held > kBodiesInFlight - impl.bodiesHeld) return false;
      impl.bodiesHeld += n - held;
      held = n;
      return true;
    }
    Impl& impl;
    uint64_t held = 0;
  };

  // Every reply over TLS tells the browser to keep to HTTPS.
  template <class Msg>
  void decorate(Msg& m) const {
    if (tls) m.set(http::field::strict_transport_security, kHsts);
  }

  std::mutex doneMu;
  std::condition_variable doneCv;
  std::atomic<int> open{0};

  void connClosed(uint64_t id) {
    if (auto it = conns.find(id); it != conns.end() && !it->second.address.empty()) {
      if (auto pa = perAddress.find(it->second.address); pa != perAddress.end() && --pa->second <= 0) perAddress.erase(pa);
    }
    conns.erase(id);
    open.fetch_sub(1);
    std::lock_guard l(doneMu);
    doneCv.notify_all();
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, uint64_t id, std::string remote);
  // A JSON error reply after which the connection ends.
  template <class Stream>
  asio::awaitable<void> refuse(Stream& stream, http::status st, unsigned version, std::string error) {
    auto out = jsonReply(st, version, error);
    decorate(out);
    beast::error_code ec;
    beast::get_lowest_layer(stream).expires_after(5s);
    co_await http::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
  }
  template <class Stream>
  asio::awaitable<void> serveWebSocket(Stream& stream, http::request<http::string_body> hreq, WsAccept acc,
                                       uint64_t id);
  asio::awaitable<void> acceptLoop(tcp::acceptor& acc);
};

template <class Stream>
asio::awaitable<void> NetServer::Impl::serve(Stream& stream, uint64_t id, std::string remote) {
  beast::error_code ec;
  beast::flat_buffer buf;
  auto& state = conns[id];
  state.cancel = [&stream] { beast::get_lowest_layer(stream).cancel(); };
  state.started = [&stream, &buf] {
    beast::error_code aec;
    return buf.size() > 0 || beast::get_lowest_layer(stream).socket().available(aec) > 0;
  };

  for (;;) {
    if (stopping) break;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The route's own limit is set once the header has arrived; until then only the overall cap.
    parser.body_limit(kMaxBody);
    beast::get_lowest_layer(stream).expires_after(kIdleWait);
    conns[id].idle = true;
    co_await http::async_read_header(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    conns[id].idle = false;
    if (ec) {
      if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
          ec == ssl::error::stream_truncated) {
        break;
      }
      co_await refuse(stream, http::status::bad_request, 11, "bad request");
      break;
    }
    auto& hdr = parser.get();
    const unsigned version = hdr.version();
    HttpRequest req = toRequest(hdr, remote);
    // Framing that could hide one request in another, and hosts that could not be judged: refused before
    // anything else, and the connection ends.
    if (FramingVerdict v = judgeFraming(req, version); v.status != 0) {
      if (onRefused) onRefused(req, v.status);
      co_await refuse(stream, static_cast<http::status>(v.status), version, std::string(v.reason));
      break;
    }
    const bool bodyPending = !parser.is_done();

    // Who may send a body is judged on the header lines, before a byte of it is read.
    if (bodyPending && bodyGate) {
      bool admitted = false;
      HttpResponse refusal;
      co_await asio::co_spawn(
          pool->get_executor(),
          [&]() -> asio::awaitable<void> {
            try {
              admitted = bodyGate(req, refusal);
            } catch (const std::exception&) {
              refusal = HttpResponse{};
              jsonError(refusal, 500, "internal error");
            }
            co_return;
          },
          asio::use_awaitable);
      if (!admitted) {
        if (onRefused) onRefused(req, refusal.status);
        http::response<http::string_body> out;
        out.version(version);
        out.result(static_cast<unsigned>(refusal.status));
        for (auto& [k, v] : refusal.headers) out.insert(k, v);
        out.body() = std::move(refusal.body);
        out.keep_alive(false);  // the body is never read
        decorate(out);
        out.prepare_payload();
        beast::get_lowest_layer(stream).expires_after(5s);
        co_await http::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
    }

    BodyShare share(*this);
    uint64_t limit = bodyLimit ? bodyLimit(req.method, req.path) : (1u << 20);
    auto len = parser.content_length();
    if (len && *len > limit) {
      if (onRefused) onRefused(req, 413);
      co_await refuse(stream, http::status::payload_too_large, version, "request too large");
      break;
    }
    if (bodyPending) {
      // A declared body takes its share of the budget at once; a chunked one as it grows.
      if (len && !share.growTo(*len)) {
        if (onRefused) onRefused(req, 503);
        co_await refuse(stream, http::status::service_unavailable, version, "the server is busy; try again later");
        break;
      }
      parser.body_limit(limit);
      if (beast::iequals(hdr[http::field::expect], "100-continue")) {
        // The client waits for this before it sends a large body.
        http::response<http::empty_body> cont{http::status::continue_, version};
        co_await http::async_write(stream, cont, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      const uint64_t expected = len ? *len : limit;
      beast::get_lowest_layer(stream).expires_after(kBodyGrace + std::chrono::seconds(expected / kBodyBytesPerSecond));
      bool busy = false;
      while (!parser.is_done()) {
        co_await http::async_read_some(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        if (!len && !share.growTo(parser.get().body().capacity())) {
          busy = true;
          break;
        }
      }
      if (busy) {
        if (onRefused) onRefused(req, 503);
        co_await refuse(stream, http::status::service_unavailable, version, "the server is busy; try again later");
        break;
      }
      if (ec) {
        if (ec == http::error::body_limit) {
          if (onRefused) onRefused(req, 413);
          co_await refuse(stream, http::status::payload_too_large, version, "request too large");
        } else if (ec != beast::error::timeout && ec != asio::error::eof && ec != asio::error::connection_reset &&
                   ec != asio::error::operation_aborted && ec != http::error::partial_message &&
                   ec != ssl::error::stream_truncated) {
          co_await refuse(stream, http::status::bad_request, version, "bad request");  // a bad chunk
        }
        break;
      }
    }
    beast::get_lowest_layer(stream).expires_never();
    const bool keepAlive = parser.get().keep_alive();
    req.body = std::move(parser.get().body());

    if (wsHandler && req.path == wsPath) {
      if (!websocket::is_upgrade(parser.get())) {
        co_await refuse(stream, http::status::upgrade_required, version, "this address takes WebSocket connections");
        break;
      }
      WsAccept acc;
      HttpResponse refusal;
      co_await asio::co_spawn(
          pool->get_executor(),
          [&]() -> asio::awaitable<void> {
            try {
              acc = wsHandler(req, refusal);
            } catch (const std::exception&) {
              acc = WsAccept{};
              refusal = HttpResponse{};
              jsonError(refusal, 500, "internal error");
            }
            co_return;
          },
          asio::use_awaitable);
      if (!acc.session) {
        http::response<http::string_body> out;
        out.version(version);
        out.result(static_cast<unsigned>(refusal.status));
        for (auto& [k, v] : refusal.headers) out.insert(k, v);
        out.body() = std::move(refusal.body);
        out.keep_alive(false);
        decorate(out);
        out.prepare_payload();
        beast::get_lowest_layer(stream).expires_after(5s);
        co_await http::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
      co_await serveWebSocket(stream, parser.release(), std::move(acc), id);
      break;
    }

    // The handler runs on the worker pool; this coroutine resumes on the I/O thread when it is done.
    HttpResponse res;
    co_await asio::co_spawn(
        pool->get_executor(),
        [&]() -> asio::awaitable<void> {
          try {
            handler(req, res);
          } catch (const std::exception&) {
            res = HttpResponse{};
            jsonError(res, 500, "internal error");
          }
          co_return;
        },
        asio::use_awaitable);
    // The body is done with: its share of the budget goes back before the reply is written.
    req.body = std::string();
    share.release();

    http::response<http::string_body> out;
    out.version(version);
    out.result(static_cast<unsigned>(res.status));
    for (auto& [k, v] : res.headers) out.insert(k, v);
    out.body() = std::move(res.body);
    const bool again = keepAlive && !stopping;
    out.keep_alive(again);
    decorate(out);
    out.prepare_payload();
    beast::get_lowest_layer(stream).expires_after(60s);
    co_await http::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
    if (res.afterWrite) res.afterWrite();
    if (ec || !again) break;
  }
  co_return;
}

template <class Stream>
asio::awaitable<void> NetServer::Impl::serveWebSocket(Stream& stream, http::request<http::string_body> hreq,
                                                      WsAccept acc, uint64_t id) {
  beast::error_code ec;
  websocket::stream<Stream&> ws(stream);
  beast::get_lowest_layer(stream).expires_never();
  // Pings after 30 s of silence; a peer that answers nothing within the next 30 s is gone.
  websocket::stream_base::timeout opt{std::chrono::seconds(10), std::chrono::seconds(60), true};
  ws.set_option(opt);
  const std::string proto = acc.protocol;
  ws.set_option(websocket::stream_base::decorator([proto](websocket::response_type& r) {
    if (!proto.empty()) r.set(http::field::sec_websocket_protocol, proto);
  }));
  ws.read_message_max(acc.maxMessage);
  co_await ws.async_accept(hreq, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;

  auto peer = std::make_shared<WsPeerImpl>(io);
  peer->backlog = acc.backlog;
  peer->session = acc.session;
  peer->cancelSocket = [&stream] { beast::get_lowest_layer(stream).cancel(); };
  peer->done.expires_at(asio::steady_timer::time_point::max());
  // An open WebSocket counts as idle for a shutdown: it is closed rather than waited for.
  conns[id].idle = true;
  conns[id].started = [] { return false; };
  conns[id].cancel = [peer] { peer->close(); };
  acc.session->onOpen(peer);

  asio::co_spawn(
      io,
      [&ws, peer]() -> asio::awaitable<void> {
        beast::error_code wec;
        for (;;) {
          while (!peer->q.empty() && !peer->closed) {
            WsText m = std::move(peer->q.front().text);
            if (peer->q.front().replaceable) peer->spareBytes -= m->size();
            peer->q.pop_front();
            peer->qBytes -= m->size();
            ws.text(true);
            co_await ws.async_write(asio::buffer(*m), asio::redirect_error(asio::use_awaitable, wec));
            if (wec) {
              peer->closed = true;
              peer->cancelSocket();
            }
          }
          if (peer->closed) break;
          if (peer->closing) {
            co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(peer->closeCode), peer->closeReason),
                                    asio::redirect_error(asio::use_awaitable, wec));
            peer->closed = true;
            peer->cancelSocket();
            break;
          }
          peer->wake.expires_at(asio::steady_timer::time_point::max());
          co_await peer->wake.async_wait(asio::redirect_error(asio::use_awaitable, wec));
        }
        // What was still waiting is never sent: its memory goes now, not when the connection is forgotten.
        peer->q.clear();
        peer->qBytes = peer->spareBytes = 0;
        peer->writerRunning = false;
        peer->done.cancel();
      },
      asio::detached);

  beast::flat_buffer rb;
  std::string text;
  for (;;) {
    co_await ws.async_read(rb, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;  // closed, failed, or over the message limit (Beast answers that with a close frame)
    text.assign(static_cast<const char*>(rb.data().data()), rb.size());
    rb.consume(rb.size());
    acc.session->onMessage(text);
  }
  peer->closingFlag = true;
  peer->closing = peer->closed = true;
  peer->wake.cancel();
  if (peer->writerRunning) {
    beast::get_lowest_layer(stream).cancel();
    co_await peer->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  peer->cancelSocket = nullptr;
  acc.session->onClose();
}

asio::awaitable<void> NetServer::Impl::acceptLoop(tcp::acceptor& acc) {
  for (;;) {
    beast::error_code ec;
    tcp::socket sock = co_await acc.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (stopping) co_return;
      // Out of descriptors or a client that left at once: wait a little and go on.
      asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (stopping) co_return;
    sock.set_option(tcp::no_delay(true), ec);
    const tcp::endpoint peer = sock.remote_endpoint(ec);
    if (ec) continue;  // gone already
    std::string remote = endpointText(peer);
    std::string address = addressOf(peer);
    if (perAddressMax > 0 && perAddress[address] >= perAddressMax) {
      // One address holds its share already: told so on plain HTTP, closed at once on TLS.
      if (tls) {
        sock.close(ec);
      } else {
        asio::co_spawn(
            acc.get_executor(),
            [s = std::move(sock)]() mutable -> asio::awaitable<void> {
              static const std::string kBusy =
                  "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nConnection: close\r\n"
                  "Content-Length: 51\r\n\r\n{\"error\":\"too many connections from this address\"}\n";
              beast::tcp_stream st(std::move(s));
              beast::error_code wec;
              st.expires_after(5s);
              co_await asio::async_write(st, asio::buffer(kBusy), asio::redirect_error(asio::use_awaitable, wec));
              st.socket().shutdown(tcp::socket::shutdown_send, wec);
              st.socket().close(wec);
            },
            asio::detached);
      }
      continue;
    }
    ++perAddress[address];
    uint64_t id = ++nextConn;
    conns[id].address = address;
    open.fetch_add(1);
    if (tls) {
      asio::co_spawn(
          acc.get_executor(),
          [this, id, remote, s = std::move(sock)]() mutable -> asio::awaitable<void> {
            beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(s)), *tls);
            beast::error_code hec;
            beast::get_lowest_layer(stream).expires_after(kHandshake);
            conns[id].cancel = [&stream] { beast::get_lowest_layer(stream).cancel(); };
            co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, hec));
            if (!hec) {
              co_await serve(stream, id, remote);
              beast::get_lowest_layer(stream).expires_after(2s);
              co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, hec));
            }
            beast::get_lowest_layer(stream).socket().close(hec);
            connClosed(id);
          },
          asio::detached);
    } else {
      asio::co_spawn(
          acc.get_executor(),
          [this, id, remote, s = std::move(sock)]() mutable -> asio::awaitable<void> {
            beast::tcp_stream stream(std::move(s));
            co_await serve(stream, id, remote);
            beast::error_code cec;
            stream.socket().shutdown(tcp::socket::shutdown_send, cec);
            stream.socket().close(cec);
            connClosed(id);
          },
          asio::detached);
    }
  }
}

NetServer::NetServer() : impl_(std::make_unique<Impl>()) {}

NetServer::~NetServer() {
  if (impl_->ioThread.joinable()) shutdown(0ms);
}

std::string NetServer::useTLS(const std::string& certFile, const std::string& keyFile) {
  try {
    ssl::context ctx(ssl::context::tls_server);
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    if (SSL_CTX_set_cipher_list(ctx.native_handle(), kTls12Suites) != 1) return "no usable TLS 1.2 cipher suites";
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    ctx.use_certificate_chain_file(certFile);
    ctx.use_private_key_file(keyFile, ssl::context::pem);
    impl_->tls.emplace(std::move(ctx));
  } catch (const std::exception& e) {
    return "could not load the certificate or key: " + std::string(e.what());
  }
  return {};
}

std::string NetServer::listen(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return "listen address must be host:port or :port";
  std::string host = address.substr(0, colon);
  std::string portText = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  try {
    size_t used = 0;
    port = std::stoi(portText, &used);
    if (used != portText.size() || port < 0 || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return "bad port in listen address " + address;
  }
  beast::error_code ec;
  std::vector<tcp::endpoint> eps;
  if (host.empty()) {
    eps.emplace_back(asio::ip::address_v6::any(), static_cast<unsigned short>(port));
  } else {
    auto addr = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver res(impl_->io);
      auto found = res.resolve(host, portText, ec);
      if (ec || found.empty()) return "cannot resolve " + host;
      eps.push_back(found.begin()->endpoint());
    } else {
      eps.emplace_back(addr, static_cast<unsigned short>(port));
    }
  }
  tcp::endpoint ep = eps.front();
  tcp::acceptor acc(impl_->io);
  acc.open(ep.protocol(), ec);
  if (ec && host.empty()) {
    // No IPv6 on this machine: every IPv4 interface instead.
    ep = tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
    acc.open(ep.protocol(), ec);
  } else if (!ec && host.empty()) {
    acc.set_option(asio::ip::v6_only(false), ec);
  }
  if (ec) return "listen " + address + ": " + ec.message();
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return "listen " + address + ": " + ec.message();
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "listen " + address + ": " + ec.message();
  auto local = acc.local_endpoint();
  impl_->port = local.port();
  impl_->bound = host.empty() ? ":" + std::to_string(local.port()) : endpointText(local);
  impl_->acceptors.push_back(std::move(acc));
  return {};
}

std::string NetServer::boundAddress() const { return impl_->bound; }
int NetServer::port() const { return impl_->port; }
bool NetServer::tls() const { return impl_->tls.has_value(); }

void NetServer::setBodyLimit(std::function<uint64_t(const std::string&, const std::string&)> fn) {
  impl_->bodyLimit = std::move(fn);
}

void NetServer::setWebSocket(const std::string& path, WsHandler fn) {
  impl_->wsPath = path;
  impl_->wsHandler = std::move(fn);
}

void NetServer::setBodyGate(std::function<bool(const HttpRequest&, HttpResponse&)> fn) {
  impl_->bodyGate = std::move(fn);
}

void NetServer::setConnectionsPerAddress(int n) { impl_->perAddressMax = std::max(0, n); }

void NetServer::setOnRefused(std::function<void(const HttpRequest&, int)> fn) { impl_->onRefused = std::move(fn); }

void NetServer::start(Handler handler, int workerThreads) {
  impl_->handler = std::move(handler);
  impl_->pool = std::make_unique<asio::thread_pool>(static_cast<size_t>(std::max(1, workerThreads)));
  for (auto& acc : impl_->acceptors) asio::co_spawn(impl_->io, impl_->acceptLoop(acc), asio::detached);
  impl_->ioThread = std::thread([this] {
    auto guard = asio::make_work_guard(impl_->io);
    impl_->io.run();
  });
}

void NetServer::shutdown(std::chrono::milliseconds grace) {
  if (!impl_->ioThread.joinable()) return;
  asio::post(impl_->io, [this] {
    impl_->stopping = true;
    beast::error_code ec;
    for (auto& acc : impl_->acceptors) acc.close(ec);
    // Connections waiting for a request end now; those with a request under way (even one whose first
    // bytes have only just arrived) end after their reply.
    for (auto& [id, c] : impl_->conns) {
      if (c.idle && c.cancel && !(c.started && c.started())) c.cancel();
    }
  });
  {
    std::unique_lock l(impl_->doneMu);
    impl_->doneCv.wait_for(l, grace, [this] { return impl_->open.load() == 0; });
  }
  impl_->io.stop();
  impl_->ioThread.join();
  if (impl_->pool) impl_->pool->join();
}

}  // namespace vt::srv
