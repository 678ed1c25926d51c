// The only file that knows Boost.Beast on the server side.
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include "core/http_server.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/platform.h"
#include "platform/sockets.h"

namespace vt {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// ---- the worker pool ----

// Runs handlers on worker threads. At most kMaxWorkers run jobs at once; jobs beyond that wait in a queue
// and are taken in arrival order. A new worker is made only when no waiting worker is left to take a job;
// idle workers beyond kMaxIdle end, so a burst leaves no threads behind.
class Workers {
 public:
  static constexpr int kMaxWorkers = 32;
  static constexpr int kMaxIdle = 8;

  void run(std::function<void()> job) {
    std::unique_lock lock(mu_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > static_cast<size_t>(idle_) && threads_ < kMaxWorkers) spawnLocked();
    if (idle_ > 0) cv_.notify_one();
  }

 private:
  void spawnLocked() {
    try {
      std::thread([this] { loop(); }).detach();
      ++threads_;
    } catch (const std::system_error&) {
      // Out of threads for now: a running worker takes the job when it is free.
    }
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      // The idle count is kept by the waiting workers themselves, so a worker that is woken but finds
      // the job already taken by a finishing one simply waits again.
      while (jobs_.empty()) {
        if (idle_ >= kMaxIdle) {
          --threads_;
          return;
        }
        ++idle_;
        cv_.wait(lock);
        --idle_;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
      }
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  int threads_ = 0;
  int idle_ = 0;
};

// ---- request limits ----

constexpr size_t kHeaderLimit = 64 * 1024;
constexpr uint64_t kBodyLimit = 64ull << 20;        // one request's body
constexpr uint64_t kVoicePackLimit = 140ull << 20;  // a voice-pack upload (a zip of up to 130 MiB)
constexpr uint64_t kBodiesInFlight = 160ull << 20;  // all bodies being read or handled at once
constexpr auto kHeaderDeadline = 10s;
// A body must arrive within 10 s plus one second for every 256 KiB it declares (a chunked body: its limit).
constexpr auto kBodyGrace = 10s;
constexpr uint64_t kBodyBytesPerSecond = 256 * 1024;
// Live streams open at once; beyond this many they are refused.
constexpr int kMaxStreams = 256;
// The kernel's send queue of a live stream: a client that stops reading holds at most this much.
constexpr int kStreamSendBuffer = 256 * 1024;

// Memory for one asynchronous operation at a time, reused, so that the operations started for every frame
// (a stream's write, the hand-over to the I/O thread) allocate nothing.
class handlerMemory {
 public:
  void* allocate(size_t n) {
    bool expected = false;
    if (n <= sizeof storage_ && inUse_.compare_exchange_strong(expected, true)) return storage_;
    return ::operator new(n);
  }
  void deallocate(void* p) {
    if (p == storage_) {
      inUse_.store(false);
    } else {
      ::operator delete(p);
    }
  }

 private:
  alignas(std::max_align_t) unsigned char storage_[1024];
  std::atomic<bool> inUse_{false};
};

template <class T>
class handlerAllocator {
 public:
  using value_type = T;
  explicit handlerAllocator(handlerMemory& m) : mem_(&m) {}
  template <class U>
  handlerAllocator(const handlerAllocator<U>& o) noexcept : mem_(o.mem_) {}
  T* allocate(size_t n) { return static_cast<T*>(mem_->allocate(sizeof(T) * n)); }
  void deallocate(T* p, size_t) { mem_->deallocate(p); }
  bool operator==(const handlerAllocator& o) const noexcept { return mem_ == o.mem_; }
  bool operator!=(const handlerAllocator& o) const noexcept { return mem_ != o.mem_; }

 private:
  template <class>
  friend class handlerAllocator;
  handlerMemory* mem_;
};

// A completion handler whose operation takes its memory from a handlerMemory.
template <class Handler>
class allocHandler {
 public:
  using allocator_type = handlerAllocator<Handler>;
  allocHandler(handlerMemory& m, Handler h) : mem_(m), handler_(std::move(h)) {}
  allocator_type get_allocator() const noexcept { return allocator_type(mem_); }
  template <class... Args>
  void operator()(Args&&... args) {
    handler_(std::forward<Args>(args)...);
  }

 private:
  handlerMemory& mem_;
  Handler handler_;
};

// The memory that request bodies may hold at once. A body takes its share before it is read and gives it
// back when the request is done with.
class BodyBudget {
 public:
  bool take(uint64_t n) {
    uint64_t used = used_.load();
    do {
      if (n > kBodiesInFlight || used > kBodiesInFlight - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n));
    return true;
  }
  void give(uint64_t n) { used_.fetch_sub(n); }

 private:
  std::atomic<uint64_t> used_{0};
};

// A share of the budget, given back when the last holder lets go.
class BodyShare {
 public:
  explicit BodyShare(BodyBudget& b) : budget_(b) {}
  ~BodyShare() { budget_.give(held_); }
  BodyShare(const BodyShare&) = delete;
  BodyShare& operator=(const BodyShare&) = delete;
  // Grows the share to `n` bytes in all; false when the budget has no room (the share stays as it was).
  bool growTo(uint64_t n) {
    if (n <= held_) return true;
    if (!budget_.take(n - held_)) return false;
    held_ = n;
    return true;
  }

 private:
  BodyBudget& budget_;
  uint64_t held_ = 0;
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

  Gate gate;
  BodyBudget budget;
  std::atomic<int> streams{0};

  // One request as read, before its handler runs.
  struct incoming {
    std::shared_ptr<HttpRequest> req;
    std::shared_ptr<HttpResponse> res;  // holds what the gate set
    std::shared_ptr<BodyShare> share;   // the body's share of the budget
    unsigned version = 11;
    bool keepAlive = false;
    bool head = false;
  };
  enum class readResult { ready, answered, closed };

  struct writeQueue;
  class sseSink;
  std::shared_ptr<writeQueue> writes;

  asio::awaitable<void> acceptLoop(tcp::acceptor& acc);
  asio::awaitable<void> session(tcp::socket sock);
  asio::awaitable<readResult> readRequest(beast::tcp_stream& stream, beast::flat_buffer& buf,
                                          const tcp::endpoint& remote, incoming& in);
};

namespace {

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

// Streams with bytes the socket did not take at once (or a close asked for) that the I/O thread has not yet
// taken up: the sender queues them here, and one hand-over at a time, posted to the I/O thread, starts
// their writes.
struct HttpServer::Impl::writeQueue : std::enable_shared_from_this<writeQueue> {
  explicit writeQueue(asio::io_context& c) : io(c) {}
  asio::io_context& io;
  std::mutex mu;
  bool alive = true;  // false once the server is gone
  bool posted = false;
  std::vector<std::shared_ptr<sseSink>> outbox, starting;
  handlerMemory mem;

  void push(std::shared_ptr<sseSink> sink);
  void run();
};

// A live stream's connection. The sender hands it an update when it is not busy and it is sent at once on
// the sender's thread, as one chunk on HTTP/1.1, as far as the socket takes it without waiting; only what
// does not fit (a client slow to read) goes to the I/O thread, which writes the rest and marks the
// connection free again. The I/O thread keeps reading the socket to learn when the client leaves.
class HttpServer::Impl::sseSink final : public StreamSink, public std::enable_shared_from_this<sseSink> {
 public:
  sseSink(std::shared_ptr<writeQueue> q, std::shared_ptr<beast::tcp_stream> s, bool chunked)
      : done(s->get_executor(), asio::steady_timer::time_point::max()),
        queue_(std::move(q)),
        stream_(std::move(s)),
        socket_(static_cast<int>(stream_->socket().native_handle())),
        chunked_(chunked) {}

  bool busy() const override { return busy_.load(); }
  bool closed() const override { return closed_.load(); }

  void send(std::string& data, std::string_view shared) override {
    if (closed_.load() || busy_.exchange(true)) return;
    size_t n = 0;
    if (chunked_) {
      // The chunk's size in hexadecimal and a line end.
      static constexpr char kHex[] = "0123456789abcdef";
      char digits[16];
      int d = 0;
      for (size_t v = data.size() + shared.size(); v > 0 || d == 0; v >>= 4) digits[d++] = kHex[v & 15];
      while (d > 0) head_[n++] = digits[--d];
      head_[n++] = '\r';
      head_[n++] = '\n';
    }
    const std::string_view parts[4] = {{head_, n}, data, shared, chunked_ ? "\r\n" : ""};
    size_t total = 0;
    for (std::string_view part : parts) total += part.size();
    long sent = -1;
    {
      // The I/O thread ends the stream under this lock, and the socket is closed only after that.
      std::lock_guard lock(socketMu_);
      if (!gone_) sent = platform::sendNow(socket_, parts);
    }
    if (sent == static_cast<long>(total)) {
      data.clear();
      busy_.store(false);
      return;
    }
    if (sent < 0) {
      data.clear();
      closed_.store(true);
      queue_->push(shared_from_this());
      return;
    }
    // The rest is the I/O thread's to write; the connection stays busy until it has.
    rest_.clear();
    size_t skip = static_cast<size_t>(sent);
    for (std::string_view part : parts) {
      if (skip >= part.size()) {
        skip -= part.size();
        continue;
      }
      rest_.append(part.substr(skip));
      skip = 0;
    }
    data.clear();
    queue_->push(shared_from_this());
  }

  void close() override {
    if (closed_.exchange(true)) return;
    queue_->push(shared_from_this());
  }

  // On the I/O thread: writes what the sender could not, or ends the stream once closed.
  void start() {
    if (closed_.load()) {
      finish();
      return;
    }
    if (writing_ || rest_.empty()) return;
    writing_ = true;
    asio::async_write(stream_->socket(), asio::buffer(rest_),
                      allocHandler(mem_, [self = shared_from_this()](const beast::error_code& ec, size_t) {
                        self->writing_ = false;
                        self->rest_.clear();
                        if (ec) self->finish();
                        self->busy_.store(false);
                      }));
  }

  // On the I/O thread: the stream is over (the client left, a write failed, or it was closed).
  void finish() {
    closed_.store(true);
    if (finished_) return;
    finished_ = true;
    {
      std::lock_guard lock(socketMu_);
      gone_ = true;
    }
    beast::error_code ec;
    stream_->socket().cancel(ec);
    done.expires_at(asio::steady_timer::time_point::min());  // wakes the session, now or when it waits
  }

  asio::steady_timer done;

 private:
  std::shared_ptr<writeQueue> queue_;
  std::shared_ptr<beast::tcp_stream> stream_;
  const int socket_;
  const bool chunked_;
  std::atomic<bool> busy_{false}, closed_{false};
  std::mutex socketMu_;
  bool gone_ = false;                       // under socketMu_: no more sends on the socket
  bool writing_ = false, finished_ = false;  // I/O thread only
  std::string rest_;  // what the I/O thread writes; the sender's only while not busy
  char head_[20] = {};
  handlerMemory mem_;
};

void HttpServer::Impl::writeQueue::push(std::shared_ptr<sseSink> sink) {
  std::lock_guard lock(mu);
  if (!alive) return;
  outbox.push_back(std::move(sink));
  if (posted) return;
  posted = true;
  asio::post(io, allocHandler(mem, [self = shared_from_this()] { self->run(); }));
}

void HttpServer::Impl::writeQueue::run() {
  {
    std::lock_guard lock(mu);
    starting.swap(outbox);
    posted = false;
  }
  for (auto& s : starting) s->start();
  starting.clear();
}

namespace {

// What the I/O side and a handler's worker thread share for one request.
struct Exchange {
  explicit Exchange(asio::any_io_executor ex) : signal(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer signal;  // cancelled to wake the session
  std::atomic<int> state{0};  // 1: handler finished

  void notify(int s) {
    asio::post(signal.get_executor(), [this, s] {
      state.store(s);
      signal.cancel();
    });
  }
};

}  // namespace

// ---- reading a request ----

namespace {

// A plain-text reply after which the connection ends.
asio::awaitable<void> replyAndClose(beast::tcp_stream& stream, http::status status, std::string_view text,
                                    unsigned version) {
  http::response<http::string_body> r{status, version == 10 ? 10u : 11u};
  r.set(http::field::content_type, "text/plain; charset=utf-8");
  r.set("X-Content-Type-Options", "nosniff");
  r.set(http::field::connection, "close");
  r.body() = std::string(text) + "\n";
  r.prepare_payload();
  beast::error_code ec;
  stream.expires_after(5s);
  co_await http::async_write(stream, r, asio::redirect_error(asio::use_awaitable, ec));
}

bool quietEnd(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == beast::error::timeout ||
         ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::broken_pipe;
}

}  // namespace

// Reads one request: the header lines (within 10 s), the gate on them (on a worker thread), then the body
// within its deadline and its share of the body budget. Returns `ready` with `in` filled, `answered` when a
// reply has been sent and the connection may take the next request, or `closed`.
asio::awaitable<HttpServer::Impl::readResult> HttpServer::Impl::readRequest(beast::tcp_stream& stream,
                                                                            beast::flat_buffer& buf,
                                                                            const tcp::endpoint& remote,
                                                                            incoming& in) {
  beast::error_code ec;
  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  // The declared size is checked below, after the gate. (An empty optional would count as a limit of 0.)
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  stream.expires_after(kHeaderDeadline);
  co_await http::async_read_header(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (quietEnd(ec)) co_return readResult::closed;
    co_await replyAndClose(stream, http::status::bad_request, "bad request", 11);
    co_return readResult::closed;
  }
  stream.expires_never();
  auto& msg = parser.get();
  const unsigned version = msg.version();
  const bool bodyPending = !parser.is_done();

  in.req = std::make_shared<HttpRequest>(toRequest(msg, remote));
  // Framing that could hide one request in another, and hosts the guard could not judge (two Host lines,
  // or a target naming another host): refused before anything else, and the connection ends.
  if (FramingVerdict v = judgeFraming(*in.req, version); v.status != 0) {
    co_await replyAndClose(stream, static_cast<http::status>(v.status), v.status == 501 ? "not implemented" : "bad request",
                           version);
    co_return readResult::closed;
  }
  in.res = std::make_shared<HttpResponse>();
  in.version = version;
  in.keepAlive = msg.keep_alive();
  in.head = msg.method() == http::verb::head;

  if (gate) {
    // The gate may wait on store locks: it runs on a worker, never on the I/O thread.
    auto xc = std::make_shared<Exchange>(co_await asio::this_coro::executor);
    auto admitted = std::make_shared<bool>(false);
    workers.run([this, req = in.req, res = in.res, xc, admitted] {
      try {
        *admitted = gate(*req, *res);
      } catch (const std::exception&) {
        *res = HttpResponse{};
        httpError(*res, 500, "internal error");
      }
      xc->notify(1);
    });
    while (xc->state.exchange(0) == 0) {
      co_await xc->signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      xc->signal.expires_at(asio::steady_timer::time_point::max());
    }
    if (!*admitted) {
      // Refused on its header: the body, if any, is never read, so the connection ends with the reply.
      http::response<http::string_body> out;
      fillResponse(out, *in.res, version, in.keepAlive && !bodyPending);
      stream.expires_after(5s);
      co_await http::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
      stream.expires_never();
      co_return ec || bodyPending || !in.keepAlive ? readResult::closed : readResult::answered;
    }
  }

  in.share = std::make_shared<BodyShare>(budget);
  if (bodyPending) {
    const uint64_t limit = msg.target().starts_with("/api/voicepacks") ? kVoicePackLimit : kBodyLimit;
    auto declared = parser.content_length();
    if (declared && *declared > limit) {
      co_await replyAndClose(stream, http::status::payload_too_large, "request body too large", version);
      co_return readResult::closed;
    }
    uint64_t expected = declared ? *declared : limit;
    if (declared && !in.share->growTo(*declared)) {
      co_await replyAndClose(stream, http::status::service_unavailable, "server busy", version);
      co_return readResult::closed;
    }
    parser.body_limit(limit);
    if (beast::iequals(msg[http::field::expect], "100-continue")) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(stream, asio::buffer(kContinue, sizeof kContinue - 1),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return readResult::closed;
    }
    stream.expires_after(kBodyGrace + std::chrono::seconds(expected / kBodyBytesPerSecond));
    while (!parser.is_done()) {
      co_await http::async_read_some(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec && !declared && !in.share->growTo(msg.body().capacity())) {
        co_await replyAndClose(stream, http::status::service_unavailable, "server busy", version);
        co_return readResult::closed;
      }
      if (!ec) continue;
      if (ec == http::error::body_limit) {
        co_await replyAndClose(stream, http::status::payload_too_large, "request body too large", version);
      } else if (!quietEnd(ec)) {  // a body past its deadline ends quietly: the stream has closed the socket
        co_await replyAndClose(stream, http::status::bad_request, "bad request", version);  // a bad chunk
      }
      co_return readResult::closed;
    }
    stream.expires_never();
    in.req->body = std::move(msg.body());
  }
  co_return readResult::ready;
}

asio::awaitable<void> HttpServer::Impl::session(tcp::socket sock) {
  beast::error_code ec;
  tcp::endpoint remote = sock.remote_endpoint(ec);
  if (ec) co_return;
  sock.set_option(tcp::no_delay(true), ec);
  auto stream = std::make_shared<beast::tcp_stream>(std::move(sock));
  beast::flat_buffer buf;
  auto ex = co_await asio::this_coro::executor;

  for (;;) {
    incoming in;
    readResult got = co_await readRequest(*stream, buf, remote, in);
    if (got == readResult::closed) break;
    if (got == readResult::answered) continue;
    const unsigned version = in.version;
    const bool keepAlive = in.keepAlive;
    const bool head = in.head;
    auto req = std::move(in.req);
    auto res = std::move(in.res);
    auto share = std::move(in.share);
    auto xc = std::make_shared<Exchange>(ex);

    // The handler runs off the I/O thread. The body's share of the budget is given back once it is done.
    workers.run([this, req, res, xc, share]() mutable {
      try {
        handler(*req, *res);
      } catch (const std::exception&) {
        *res = HttpResponse{};
        httpError(*res, 500, "internal error");
      }
      req->body = std::string();
      share.reset();
      xc->notify(1);
    });

    while (xc->state.exchange(0) == 0) {
      co_await xc->signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      xc->signal.expires_at(asio::steady_timer::time_point::max());
    }
    if (res->stream && streams.fetch_add(1) >= kMaxStreams) {
      streams.fetch_sub(1);
      res->stream = nullptr;
      res->headers.clear();
      httpError(*res, 503, "too many live streams");
    }
    if (res->stream) {
      // HTTP/1.1: chunks on a connection kept open; HTTP/1.0 has no chunks, so the events go as they are
      // and the end of the body is the end of the connection. HEAD gets the header alone.
      const bool chunked = version >= 11;
      http::response<http::empty_body> hdr{static_cast<http::status>(res->status), version};
      for (auto& [k, v] : res->headers) hdr.insert(k, v);
      if (chunked) {
        hdr.chunked(true);
        hdr.set(http::field::connection, "keep-alive");
      } else {
        hdr.set(http::field::connection, "close");
      }
      http::response_serializer<http::empty_body> sr{hdr};
      co_await http::async_write_header(*stream, sr, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || head) {
        streams.fetch_sub(1);
        if (ec || !keepAlive || !chunked) break;
        continue;
      }
      stream->socket().set_option(asio::socket_base::send_buffer_size(kStreamSendBuffer), ec);
      auto sink = std::make_shared<sseSink>(writes, stream, chunked);
      res->stream(sink);
      res->stream = nullptr;
      // Watch for the client going away while the stream runs, so the sender learns of it at once.
      asio::co_spawn(
          ex,
          [stream, sink]() -> asio::awaitable<void> {
            char tmp[512];
            beast::error_code rec;
            while (!sink->closed()) {
              co_await stream->socket().async_read_some(asio::buffer(tmp),
                                                        asio::redirect_error(asio::use_awaitable, rec));
              if (rec) break;
            }
            sink->finish();
          },
          asio::detached);
      co_await sink->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      streams.fetch_sub(1);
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

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {
  impl_->writes = std::make_shared<Impl::writeQueue>(impl_->io);
}

HttpServer::~HttpServer() {
  stop();
  {
    std::lock_guard lock(impl_->writes->mu);
    impl_->writes->alive = false;
    impl_->writes->outbox.clear();
  }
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

void HttpServer::start(Handler handler, Gate gate) {
  impl_->handler = std::move(handler);
  impl_->gate = std::move(gate);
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
