// The only file that knows Boost.Beast on the server side.
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include "core/http_server.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/platform.h"

namespace vt {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Runs handlers on worker threads: an idle worker takes the job, or a new one is made. Idle workers
// beyond a few end, so a burst of long-lived streams does not leave threads behind.
class Workers {
 public:
  void run(std::function<void()> job) {
    std::unique_lock lock(mu_);
    jobs_.push_back(std::move(job));
    if (idle_ > 0) {
      --idle_;
      cv_.notify_one();
      return;
    }
    std::thread([this] { loop(); }).detach();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (jobs_.empty()) {
        if (idle_ >= kMaxIdle) return;
        ++idle_;
        // A worker woken by run() has already been taken out of the idle count.
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        if (jobs_.empty()) continue;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }
  static constexpr int kMaxIdle = 8;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  int idle_ = 0;
};

}  // namespace

struct HttpServer::Impl {
  asio::io_context io{1};
  std::vector<tcp::acceptor> acceptors;
  int port = 0;
  Handler handler;
  Workers workers;
  std::thread ioThread;
  std::function<void(const std::string&)> fatal;
  std::atomic<bool> stopping{false};

  asio::awaitable<void> acceptLoop(tcp::acceptor& acc);
  asio::awaitable<void> session(tcp::socket sock);
};

namespace {

// Hands the body of a streaming response to the connection, one flushed chunk at a time. Writes are
// made on the I/O thread; the handler's thread waits for each to finish, so its buffer can be reused
// without copying.
class ChunkWriter final : public StreamWriter {
 public:
  ChunkWriter(beast::tcp_stream& s, asio::io_context& io) : stream_(s), io_(io) {}

  bool write(std::string_view data) override {
    if (closed_.load()) return false;
    if (data.empty()) return true;
    std::lock_guard lock(mu_);
    beast::error_code ec;
    asio::write(stream_.socket(), http::make_chunk(asio::buffer(data.data(), data.size())), ec);
    if (ec) closed_.store(true);
    return !closed_.load();
  }

  bool closed() const override { return closed_.load(); }
  void markClosed() { closed_.store(true); }

 private:
  beast::tcp_stream& stream_;
  asio::io_context& io_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  std::atomic<bool> closed_{false};
};

HttpRequest toRequest(const http::request<http::string_body>& r, const tcp::endpoint& remote) {
  HttpRequest req;
  req.method = std::string(r.method_string());
  req.target = std::string(r.target());
  std::string_view t = req.target;
  size_t q = t.find('?');
  std::string_view rawPath = t.substr(0, q);
  if (q != std::string_view::npos) req.rawQuery = std::string(t.substr(q + 1));
  // An absolute-form target ("http://host/path") is reduced to its path.
  if (size_t scheme = rawPath.find("://"); scheme != std::string_view::npos && rawPath.front() != '/') {
    size_t slash = rawPath.find('/', scheme + 3);
    rawPath = slash == std::string_view::npos ? std::string_view("/") : rawPath.substr(slash);
  }
  req.path = urlDecode(rawPath, false);
  if (req.path.empty() || req.path.front() != '/') req.path.insert(req.path.begin(), '/');
  for (auto& f : r) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.body = r.body();
  auto addr = remote.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) {
    req.remoteAddr = "[" + addr.to_string() + "]:" + std::to_string(remote.port());
  } else {
    req.remoteAddr = addr.to_string() + ":" + std::to_string(remote.port());
  }
  return req;
}

void fillResponse(http::response<http::string_body>& out, HttpResponse& res, unsigned version, bool keepAlive) {
  out.version(version);
  out.result(static_cast<unsigned>(res.status));
  for (auto& [k, v] : res.headers) out.insert(k, v);
  out.body() = std::move(res.body);
  out.keep_alive(keepAlive);
  out.prepare_payload();
}

}  // namespace

namespace {

// What the I/O side and a handler's worker thread share for one request.
struct Exchange {
  explicit Exchange(asio::any_io_executor ex) : signal(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer signal;  // cancelled to wake the session
  std::atomic<int> state{0};  // 1: handler finished; 2: a stream's header should be sent
  std::mutex mu;
  std::condition_variable cv;
  bool headerSent = false;
  bool headerOk = false;
  std::unique_ptr<ChunkWriter> writer;

  void notify(int s) {
    asio::post(signal.get_executor(), [this, s] {
      state.store(s);
      signal.cancel();
    });
  }
};

}  // namespace

asio::awaitable<void> HttpServer::Impl::session(tcp::socket sock) {
  beast::error_code ec;
  tcp::endpoint remote = sock.remote_endpoint(ec);
  if (ec) co_return;
  sock.set_option(tcp::no_delay(true), ec);
  auto stream = std::make_shared<beast::tcp_stream>(std::move(sock));
  beast::flat_buffer buf;
  auto ex = co_await asio::this_coro::executor;

  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(64ull * 1024 * 1024);
    // The whole header must arrive within 10 s; the body has no deadline.
    stream->expires_after(10s);
    co_await http::async_read_header(*stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
        break;
      }
      // A malformed request gets a 400 and the connection ends.
      http::response<http::string_body> bad{http::status::bad_request, 11};
      bad.set(http::field::content_type, "text/plain; charset=utf-8");
      bad.set(http::field::connection, "close");
      bad.body() = "400 Bad Request\n";
      bad.prepare_payload();
      stream->expires_after(5s);
      co_await http::async_write(*stream, bad, asio::redirect_error(asio::use_awaitable, ec));
      break;
    }
    stream->expires_never();
    // Voice-pack uploads may hold a zip of up to 130 MiB.
    if (parser.get().target().starts_with("/api/voicepacks")) parser.body_limit(140ull * 1024 * 1024);
    if (!parser.is_done()) {
      co_await http::async_read(*stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == http::error::body_limit) {
          http::response<http::string_body> big{http::status::payload_too_large, 11};
          big.set(http::field::content_type, "text/plain; charset=utf-8");
          big.set(http::field::connection, "close");
          big.body() = "request body too large\n";
          big.prepare_payload();
          stream->expires_after(5s);
          co_await http::async_write(*stream, big, asio::redirect_error(asio::use_awaitable, ec));
        }
        break;
      }
    }
    auto& msg = parser.get();
    const unsigned version = msg.version();
    const bool keepAlive = msg.keep_alive();
    const bool head = msg.method() == http::verb::head;

    auto req = std::make_shared<HttpRequest>(toRequest(msg, remote));
    auto res = std::make_shared<HttpResponse>();
    auto xc = std::make_shared<Exchange>(ex);

    // The handler runs off the I/O thread.
    workers.run([this, req, res, xc] {
      try {
        handler(*req, *res);
      } catch (const std::exception&) {
        *res = HttpResponse{};
        httpError(*res, 500, "internal error");
      }
      if (res->stream) {
        xc->notify(2);  // ask the I/O side to send the header
        {
          std::unique_lock l(xc->mu);
          xc->cv.wait(l, [&] { return xc->headerSent; });
        }
        if (xc->headerOk && xc->writer) {
          try {
            res->stream(*xc->writer);
          } catch (const std::exception&) {
          }
        }
      }
      xc->notify(1);
    });

    int s = 0;
    while (s == 0) {
      co_await xc->signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      s = xc->state.exchange(0);
      xc->signal.expires_at(asio::steady_timer::time_point::max());
    }
    if (s == 2) {
      // Streaming: send the header with chunked encoding, then let the handler write chunks.
      http::response<http::empty_body> hdr{static_cast<http::status>(res->status), version};
      for (auto& [k, v] : res->headers) hdr.insert(k, v);
      hdr.chunked(true);
      hdr.keep_alive(true);
      http::response_serializer<http::empty_body> sr{hdr};
      co_await http::async_write_header(*stream, sr, asio::redirect_error(asio::use_awaitable, ec));
      {
        std::lock_guard l(xc->mu);
        xc->writer = std::make_unique<ChunkWriter>(*stream, io);
        xc->headerSent = true;
        xc->headerOk = !ec;
      }
      xc->cv.notify_all();
      // Watch for the client going away while the stream runs, so the handler learns of it at once.
      auto watching = std::make_shared<std::atomic<bool>>(true);
      asio::co_spawn(
          ex,
          [stream, xc, watching]() -> asio::awaitable<void> {
            char tmp[512];
            beast::error_code rec;
            while (watching->load()) {
              co_await stream->socket().async_read_some(asio::buffer(tmp),
                                                        asio::redirect_error(asio::use_awaitable, rec));
              if (rec) break;
            }
            if (watching->load() && xc->writer) xc->writer->markClosed();
          },
          asio::detached);
      // Wait for the handler to finish streaming.
      for (;;) {
        co_await xc->signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (xc->state.exchange(0) == 1) break;
        xc->signal.expires_at(asio::steady_timer::time_point::max());
      }
      watching->store(false);
      if (!xc->writer->closed()) {
        co_await asio::async_write(*stream, http::make_chunk_last(), asio::redirect_error(asio::use_awaitable, ec));
      }
      break;
    }

    http::response<http::string_body> out;
    auto after = std::move(res->afterWrite);
    fillResponse(out, *res, version, keepAlive);
    if (head) {
      // HEAD: the same headers, no body.
      auto len = out.body().size();
      out.body().clear();
      out.content_length(len);
      http::response_serializer<http::string_body> sr{out};
      co_await http::async_write_header(*stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await http::async_write(*stream, out, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (after) workers.run(std::move(after));
    if (ec || !keepAlive) break;
  }
  stream->socket().shutdown(tcp::socket::shutdown_both, ec);
  stream->socket().close(ec);
}

asio::awaitable<void> HttpServer::Impl::acceptLoop(tcp::acceptor& acc) {
  for (;;) {
    beast::error_code ec;
    tcp::socket sock = co_await acc.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (stopping.load()) co_return;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted) {
        // Out of resources or a client that left at once: wait a little and go on.
        asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      if (fatal) fatal(ec.message());
      co_return;
    }
    platform::keepFromChildProcesses(sock.native_handle());
    asio::co_spawn(acc.get_executor(), session(std::move(sock)), asio::detached);
  }
}

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() {
  stop();
  if (impl_->ioThread.joinable()) {
    impl_->io.stop();
    impl_->ioThread.join();
  }
}

std::string HttpServer::listen(int port) {
  beast::error_code ec;
  // One dual-stack IPv6 socket takes both families; fall back to IPv4 alone where IPv6 is off.
  tcp::acceptor acc(impl_->io);
  tcp::endpoint ep(asio::ip::address_v6::any(), static_cast<unsigned short>(port));
  acc.open(ep.protocol(), ec);
  if (!ec) {
    acc.set_option(asio::ip::v6_only(false), ec);
    ec = {};
  } else {
    ep = tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
    acc.open(ep.protocol(), ec);
    if (ec) return ec.message();
  }
  platform::keepFromChildProcesses(acc.native_handle());
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) {
    return "listen tcp :" + std::to_string(port) + ": bind: " + ec.message();
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "listen tcp :" + std::to_string(port) + ": " + ec.message();
  impl_->port = acc.local_endpoint().port();
  impl_->acceptors.push_back(std::move(acc));
  return {};
}

int HttpServer::port() const { return impl_->port; }

void HttpServer::onFatal(std::function<void(const std::string&)> fn) { impl_->fatal = std::move(fn); }

void HttpServer::start(Handler handler) {
  impl_->handler = std::move(handler);
  for (auto& acc : impl_->acceptors) {
    asio::co_spawn(impl_->io, impl_->acceptLoop(acc), asio::detached);
  }
  impl_->ioThread = std::thread([this] {
    auto guard = asio::make_work_guard(impl_->io);
    impl_->io.run();
  });
}

void HttpServer::stop() {
  impl_->stopping.store(true);
  asio::post(impl_->io, [this] {
    beast::error_code ec;
    for (auto& acc : impl_->acceptors) acc.close(ec);
  });
}

}  // namespace vt
