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
constexpr auto kBodyWait = 120s;    // the whole body must arrive within this
constexpr auto kHandshake = 10s;
constexpr uint64_t kHeaderLimit = 16 * 1024;
constexpr uint64_t kMaxBody = 256ull * 1024 * 1024;  // no route takes more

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

  bool send(std::string text) override {
    if (closingFlag.load()) return false;
    asio::post(io, [self = shared_from_this(), text = std::move(text)]() mutable {
      if (self->closing || self->closed) return;
      self->qBytes += text.size();
      self->q.push_back(std::move(text));
      if (self->qBytes > kQueueMax) {
        // A reader that does not keep up is dropped rather than held in memory.
        self->closing = self->closed = true;
        self->closingFlag = true;
        if (self->cancelSocket) self->cancelSocket();
      }
      self->wake.cancel();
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
  std::deque<std::string> q;  // touched only on the I/O thread, as the flags below
  uint64_t qBytes = 0;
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
  std::string wsPath;
  WsHandler wsHandler;

  // Connections, touched only on the I/O thread.
  struct ConnState {
    bool idle = false;
    std::function<void()> cancel;
    std::function<bool()> started;  // bytes of a next request have arrived
  };
  std::unordered_map<uint64_t, ConnState> conns;
  uint64_t nextConn = 0;
  bool stopping = false;

  std::mutex doneMu;
  std::condition_variable doneCv;
  std::atomic<int> open{0};

  void connClosed(uint64_t id) {
    conns.erase(id);
    open.fetch_sub(1);
    std::lock_guard l(doneMu);
    doneCv.notify_all();
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, uint64_t id, std::string remote);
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
      auto bad = jsonReply(http::status::bad_request, 11, "bad request");
      beast::get_lowest_layer(stream).expires_after(5s);
      co_await http::async_write(stream, bad, asio::redirect_error(asio::use_awaitable, ec));
      break;
    }
    auto& hdr = parser.get();
    const unsigned version = hdr.version();
    HttpRequest req = toRequest(hdr, remote);

    uint64_t limit = bodyLimit ? bodyLimit(req.method, req.path) : (1u << 20);
    auto len = parser.content_length();
    if (len && *len > limit) {
      if (onRefused) onRefused(req, 413);
      auto big = jsonReply(http::status::payload_too_large, version, "request too large");
      beast::get_lowest_layer(stream).expires_after(5s);
      co_await http::async_write(stream, big, asio::redirect_error(asio::use_awaitable, ec));
      break;
    }
    parser.body_limit(limit);
    if (!parser.is_done() && beast::iequals(hdr[http::field::expect], "100-continue")) {
      // The client waits for this before it sends a large body.
      http::response<http::empty_body> cont{http::status::continue_, version};
      co_await http::async_write(stream, cont, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    if (!parser.is_done()) {
      beast::get_lowest_layer(stream).expires_after(kBodyWait);
      co_await http::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == http::error::body_limit) {
          if (onRefused) onRefused(req, 413);
          auto big = jsonReply(http::status::payload_too_large, version, "request too large");
          beast::get_lowest_layer(stream).expires_after(5s);
          co_await http::async_write(stream, big, asio::redirect_error(asio::use_awaitable, ec));
        }
        break;
      }
    }
    beast::get_lowest_layer(stream).expires_never();
    const bool keepAlive = parser.get().keep_alive();
    req.body = std::move(parser.get().body());

    if (wsHandler && req.path == wsPath) {
      if (!websocket::is_upgrade(parser.get())) {
        auto up = jsonReply(http::status::upgrade_required, version, "this address takes WebSocket connections");
        beast::get_lowest_layer(stream).expires_after(5s);
        co_await http::async_write(stream, up, asio::redirect_error(asio::use_awaitable, ec));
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

    http::response<http::string_body> out;
    out.version(version);
    out.result(static_cast<unsigned>(res.status));
    for (auto& [k, v] : res.headers) out.insert(k, v);
    out.body() = std::move(res.body);
    const bool again = keepAlive && !stopping;
    out.keep_alive(again);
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
            std::string m = std::move(peer->q.front());
            peer->q.pop_front();
            peer->qBytes -= m.size();
            ws.text(true);
            co_await ws.async_write(asio::buffer(m), asio::redirect_error(asio::use_awaitable, wec));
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
    std::string remote = endpointText(sock.remote_endpoint(ec));
    uint64_t id = ++nextConn;
    conns[id];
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
