// The only file that knows Boost.Beast on the server side: the HTTP server core of both the program and
// vantor-server (see http_server.h).
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include "core/http_server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/platform.h"
#include "platform/sockets.h"

namespace vt {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// ---- the worker pool ----

// Runs handlers on worker threads. At most `maxWorkers` run jobs at once; jobs beyond that wait in a queue
// and are taken in arrival order. A new worker is made only when no waiting worker is left to take a job;
// idle workers beyond `maxIdle` end, so a burst leaves no threads behind. The workers share their state,
// so that one still finishing its job when the pool is gone touches nothing freed.
class Workers {
 public:
  Workers(int maxWorkers, int maxIdle) : s_(std::make_shared<State>()) {
    s_->maxWorkers = std::max(1, maxWorkers);
    s_->maxIdle = std::max(0, maxIdle);
  }
  ~Workers() {
    std::lock_guard lock(s_->mu);
    s_->stopping = true;
    s_->cv.notify_all();
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void run(std::function<void()> job) {
    std::unique_lock lock(s_->mu);
    s_->jobs.push_back(std::move(job));
    if (s_->jobs.size() > static_cast<size_t>(s_->idle) && s_->threads < s_->maxWorkers) spawnLocked();
    if (s_->idle > 0) s_->cv.notify_one();
  }

  // Runs the jobs still queued, then ends every worker; returns once all have ended.
  void join() {
    std::unique_lock lock(s_->mu);
    s_->stopping = true;
    s_->cv.notify_all();
    s_->ended.wait(lock, [this] { return s_->threads == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv, ended;
    std::deque<std::function<void()>> jobs;
    int maxWorkers = 1, maxIdle = 0;
    int threads = 0;
    int idle = 0;
    bool stopping = false;
  };

  void spawnLocked() {
    try {
      std::thread([s = s_] { loop(*s); }).detach();
      ++s_->threads;
    } catch (const std::system_error&) {
      // Out of threads for now: a running worker takes the job when it is free.
    }
  }

  static void loop(State& s) {
    std::unique_lock lock(s.mu);
    for (;;) {
      // The idle count is kept by the waiting workers themselves, so a worker that is woken but finds
      // the job already taken by a finishing one simply waits again.
      while (s.jobs.empty()) {
        if (s.stopping || s.idle >= s.maxIdle) {
          --s.threads;
          s.ended.notify_all();
          return;
        }
        ++s.idle;
        s.cv.wait(lock);
        --s.idle;
      }
      auto job = std::move(s.jobs.front());
      s.jobs.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
      }
      job = nullptr;
      lock.lock();
    }
  }

  std::shared_ptr<State> s_;
};

// ---- request limits ----

constexpr uint64_t kBodyLimit = 64ull << 20;        // one request's body, unless the options say
constexpr uint64_t kVoicePackLimit = 140ull << 20;  // a voice-pack upload (a zip of up to 130 MiB)
// A body must arrive within 10 s plus one second for every 256 KiB it declares (a chunked body: its limit).
constexpr auto kBodyGrace = 10s;
constexpr uint64_t kBodyBytesPerSecond = 256 * 1024;
// The kernel's send queue of a live stream: a client that stops reading holds at most this much.
constexpr int kStreamSendBuffer = 256 * 1024;
// A refusal, an answer to a request the gate refused, and a TLS close must be written within this.
constexpr auto kShortWrite = 5s;
constexpr auto kHandshake = 10s;
// Sent on every reply over TLS: browsers keep to HTTPS for this host for a year.
constexpr const char* kHsts = "max-age=31536000";
// TLS 1.2 suites offered: forward secrecy and authenticated encryption only (TLS 1.3's are all such).
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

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
  explicit BodyBudget(uint64_t cap) : cap_(cap) {}
  bool take(uint64_t n) {
    uint64_t used = used_.load();
    do {
      if (n > cap_ || used > cap_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n));
    return true;
  }
  void give(uint64_t n) { used_.fetch_sub(n); }

 private:
  const uint64_t cap_;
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

// ---- addresses ----

asio::ip::address plainAddress(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return addr;
}

// The peer's IP address, an IPv4 one as such even on a dual-stack socket.
std::string addressOf(const tcp::endpoint& ep) { return plainAddress(ep).to_string(); }

// "1.2.3.4:5" or "[::1]:5".
std::string endpointText(const tcp::endpoint& ep) {
  auto addr = plainAddress(ep);
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

HttpRequest toRequest(const http::request<http::string_body>& r, const std::string& remote) {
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

// Ends of a connection that need no reply: the client left, was too slow, or the server cancelled it.
bool quietEnd(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == beast::error::timeout ||
         ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated;
}

// What the I/O side and a worker thread share for one job.
struct Exchange {
  explicit Exchange(asio::any_io_executor ex) : signal(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer signal;  // cancelled to wake the session
  std::atomic<int> state{0};  // 1: job finished

  static void notify(const std::shared_ptr<Exchange>& x) {
    asio::post(x->signal.get_executor(), [x] {
      x->state.store(1);
      x->signal.cancel();
    });
  }
};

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

struct HttpServer::Impl {
  explicit Impl(HttpServerOptions o)
      : opt(std::move(o)), workers(opt.maxWorkers, opt.idleWorkers), budget(opt.bodiesInFlight) {}

  HttpServerOptions opt;
  Workers workers;
  BodyBudget budget;
  Handler handler;
  Gate gate;
  std::function<void(const std::string&)> fatal;
  std::string wsPath;
  WsHandler wsHandler;
  std::optional<ssl::context> tls;
  std::string bound;
  int port = 0;
  std::atomic<int> streams{0};
  std::atomic<bool> acceptStopped{false};

  // Connections, touched only on the I/O thread.
  struct ConnState {
    bool idle = false;              // waiting for a request's header
    std::function<void()> cancel;
    std::function<bool()> started;  // bytes of a next request have arrived
    std::string address;            // the peer's IP address, for the count per address
  };
  std::unordered_map<uint64_t, ConnState> conns;
  std::unordered_map<std::string, int> perAddress;  // open connections by peer address
  uint64_t nextConn = 0;
  bool draining = false;  // shutting down: no next request on any connection (I/O thread only)
  std::mutex doneMu;
  std::condition_variable doneCv;
  std::atomic<int> open{0};

  struct writeQueue;
  class sseSink;
  std::shared_ptr<writeQueue> writes;

  // Destroyed first (it is the last member), while the rest that its pending work refers to still exists;
  // the acceptors use its services.
  asio::io_context io{1};
  std::vector<tcp::acceptor> acceptors;
  std::thread ioThread;

  // One request as read, before its handler runs.
  struct incoming {
    std::shared_ptr<HttpRequest> req;
    std::shared_ptr<HttpResponse> res;  // holds what the gate set
    std::shared_ptr<BodyShare> share;   // the body's share of the budget
    http::request<http::string_body> upgrade;  // the request itself, for a WebSocket path
    unsigned version = 11;
    bool keepAlive = false;
    bool head = false;
    bool webSocket = false;
  };
  enum class readResult { ready, answered, closed };

  void errorReply(HttpResponse& res, int status, std::string_view message) const {
    if (opt.errorReply) {
      opt.errorReply(res, status, message);
    } else {
      httpError(res, status, message);
    }
  }
  void refused(const HttpRequest& req, int status) const {
    if (opt.onRefused) opt.onRefused(req, status);
  }

  // The reply as Beast writes it. Every reply over TLS tells the browser to keep to HTTPS.
  void fill(http::response<http::string_body>& out, HttpResponse& res, unsigned version, bool keepAlive) const {
    out.version(version);
    out.result(static_cast<unsigned>(res.status));
    for (auto& [k, v] : res.headers) out.insert(k, v);
    out.body() = std::move(res.body);
    out.keep_alive(keepAlive);
    if (tls) out.set(http::field::strict_transport_security, kHsts);
    out.prepare_payload();
  }

  // Runs `job` on a worker; the I/O thread learns through the exchange when it is done (see waitFor).
  // (Plain functions and a named job: g++ 12 destroys lambdas made inside a co_await expression twice.)
  std::shared_ptr<Exchange> onWorker(asio::any_io_executor ex, std::function<void()> job) {
    auto xc = std::make_shared<Exchange>(ex);
    workers.run([xc, job = std::move(job)] {
      try {
        job();
      } catch (...) {
      }
      Exchange::notify(xc);
    });
    return xc;
  }
  static asio::awaitable<void> waitFor(Exchange& xc) {
    beast::error_code ec;
    while (xc.state.exchange(0) == 0) {
      co_await xc.signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      xc.signal.expires_at(asio::steady_timer::time_point::max());
    }
  }

  // A reply after which the connection ends.
  template <class Stream>
  asio::awaitable<void> refuse(Stream& stream, int status, std::string_view message, unsigned version) {
    HttpResponse res;
    errorReply(res, status, message);
    res.setHeader("Connection", "close");
    http::response<http::string_body> out;
    fill(out, res, version == 10 ? 10u : 11u, false);
    beast::error_code ec;
    beast::get_lowest_layer(stream).expires_after(kShortWrite);
    co_await http::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
  }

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
  asio::awaitable<readResult> readRequest(Stream& stream, beast::flat_buffer& buf, const std::string& remote,
                                          incoming& in, uint64_t id);
  template <class Stream>
  asio::awaitable<void> serve(std::shared_ptr<Stream> stream, uint64_t id, std::string remote);
  template <class Stream>
  asio::awaitable<void> serveWebSocket(Stream& stream, http::request<http::string_body> hreq, WsAccept acc,
                                       uint64_t id);
  asio::awaitable<void> acceptLoop(tcp::acceptor& acc);
};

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
        socket_(stream_->socket().native_handle()),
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
  const platform::socketHandle socket_;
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

// ---- reading a request ----

// Reads one request: the header lines (within the header deadline), the framing check and the gate on
// them (the gate on a worker thread), then the body within its deadline and its share of the body budget.
// Returns `ready` with `in` filled, `answered` when a reply has been sent and the connection may take the
// next request, or `closed`.
template <class Stream>
asio::awaitable<HttpServer::Impl::readResult> HttpServer::Impl::readRequest(Stream& stream, beast::flat_buffer& buf,
                                                                            const std::string& remote,
                                                                            incoming& in, uint64_t id) {
  auto& lowest = beast::get_lowest_layer(stream);
  beast::error_code ec;
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(opt.headerLimit, UINT32_MAX)));
  // The route's own limit is checked once the header has arrived, after the gate; until then only the
  // overall cap. (An empty optional would count as a limit of 0.)
  parser.body_limit(opt.headerBodyCap);
  lowest.expires_after(opt.headerDeadline);
  conns[id].idle = true;
  co_await http::async_read_header(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
  conns[id].idle = false;
  if (ec) {
    if (quietEnd(ec) && !(opt.answerCutHeader && ec == http::error::partial_message)) co_return readResult::closed;
    co_await refuse(stream, 400, "bad request", 11);
    co_return readResult::closed;
  }
  lowest.expires_never();
  auto& msg = parser.get();
  const unsigned version = msg.version();
  const bool bodyPending = !parser.is_done();

  in.req = std::make_shared<HttpRequest>(toRequest(msg, remote));
  // Framing that could hide one request in another, and hosts the guard could not judge (two Host lines,
  // or a target naming another host): refused before anything else, and the connection ends.
  if (FramingVerdict v = judgeFraming(*in.req, version); v.status != 0) {
    refused(*in.req, v.status);
    std::string_view text = opt.framingReasonText ? v.reason : v.status == 501 ? "not implemented" : "bad request";
    co_await refuse(stream, v.status, text, version);
    co_return readResult::closed;
  }
  in.res = std::make_shared<HttpResponse>();
  in.version = version;
  in.keepAlive = msg.keep_alive();
  in.head = msg.method() == http::verb::head;

  if (gate && (bodyPending || !opt.gateBodiesOnly)) {
    // The gate may wait on store locks: it runs on a worker, never on the I/O thread.
    auto admitted = std::make_shared<bool>(false);
    std::function<void()> job = [this, req = in.req, res = in.res, admitted] {
      try {
        *admitted = gate(*req, *res);
      } catch (const std::exception&) {
        *res = HttpResponse{};
        errorReply(*res, 500, "internal error");
      }
    };
    auto xc = onWorker(co_await asio::this_coro::executor, std::move(job));
    co_await waitFor(*xc);
    if (!*admitted) {
      // Refused on its header: the body, if any, is never read, so the connection ends with the reply.
      refused(*in.req, in.res->status);
      http::response<http::string_body> out;
      fill(out, *in.res, version, in.keepAlive && !bodyPending);
      lowest.expires_after(kShortWrite);
      co_await http::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
      lowest.expires_never();
      co_return ec || bodyPending || !in.keepAlive ? readResult::closed : readResult::answered;
    }
  }

  in.share = std::make_shared<BodyShare>(budget);
  const uint64_t limit = opt.bodyLimit ? opt.bodyLimit(*in.req)
                         : msg.target().starts_with("/api/voicepacks") ? kVoicePackLimit
                                                                       : kBodyLimit;
  auto declared = parser.content_length();
  if (declared && *declared > limit) {
    refused(*in.req, 413);
    co_await refuse(stream, 413, opt.tooLargeText, version);
    co_return readResult::closed;
  }
  if (bodyPending) {
    // A declared body takes its share of the budget at once; a chunked one as it grows.
    if (declared && !in.share->growTo(*declared)) {
      refused(*in.req, 503);
      co_await refuse(stream, 503, opt.busyText, version);
      co_return readResult::closed;
    }
    parser.body_limit(limit);
    if (beast::iequals(msg[http::field::expect], "100-continue")) {
      // The client waits for this before it sends a large body.
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(stream, asio::buffer(kContinue, sizeof kContinue - 1),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return readResult::closed;
    }
    const uint64_t expected = declared ? *declared : limit;
    lowest.expires_after(kBodyGrace + std::chrono::seconds(expected / kBodyBytesPerSecond));
    while (!parser.is_done()) {
      co_await http::async_read_some(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec && !declared && !in.share->growTo(msg.body().capacity())) {
        refused(*in.req, 503);
        co_await refuse(stream, 503, opt.busyText, version);
        co_return readResult::closed;
      }
      if (!ec) continue;
      if (ec == http::error::body_limit) {
        refused(*in.req, 413);
        co_await refuse(stream, 413, opt.tooLargeText, version);
      } else if (!quietEnd(ec)) {  // a body past its deadline ends quietly: the stream has closed the socket
        co_await refuse(stream, 400, "bad request", version);  // a bad chunk
      }
      co_return readResult::closed;
    }
    lowest.expires_never();
    in.req->body = std::move(msg.body());
  }
  if (wsHandler && in.req->path == wsPath) {
    in.webSocket = true;
    in.upgrade = parser.release();
  }
  co_return readResult::ready;
}

template <class Stream>
asio::awaitable<void> HttpServer::Impl::serve(std::shared_ptr<Stream> stream, uint64_t id, std::string remote) {
  constexpr bool plain = std::is_same_v<Stream, beast::tcp_stream>;
  auto& lowest = beast::get_lowest_layer(*stream);
  beast::error_code ec;
  beast::flat_buffer buf;
  auto ex = co_await asio::this_coro::executor;
  {
    auto& state = conns[id];
    state.cancel = [s = stream.get()] { beast::get_lowest_layer(*s).cancel(); };
    state.started = [s = stream.get(), &buf] {
      beast::error_code aec;
      return buf.size() > 0 || beast::get_lowest_layer(*s).socket().available(aec) > 0;
    };
  }

  for (;;) {
    if (draining) break;
    incoming in;
    readResult got = co_await readRequest(*stream, buf, remote, in, id);
    if (got == readResult::closed) break;
    if (got == readResult::answered) continue;
    const unsigned version = in.version;
    const bool keepAlive = in.keepAlive;
    const bool head = in.head;
    auto req = std::move(in.req);
    auto res = std::move(in.res);

    if (in.webSocket) {
      if (!websocket::is_upgrade(in.upgrade)) {
        co_await refuse(*stream, 426, "this address takes WebSocket connections", version);
        break;
      }
      auto acc = std::make_shared<WsAccept>();
      std::function<void()> job = [this, req, res, acc] {
        try {
          *acc = wsHandler(*req, *res);
        } catch (const std::exception&) {
          *acc = WsAccept{};
          *res = HttpResponse{};
          errorReply(*res, 500, "internal error");
        }
      };
      auto xc = onWorker(ex, std::move(job));
      co_await waitFor(*xc);
      if (!acc->session) {
        http::response<http::string_body> out;
        fill(out, *res, version, false);
        lowest.expires_after(kShortWrite);
        co_await http::async_write(*stream, out, asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
      co_await serveWebSocket(*stream, std::move(in.upgrade), std::move(*acc), id);
      break;
    }

    // The handler runs off the I/O thread. The body's share of the budget is given back once it is done,
    // before the reply is written.
    std::function<void()> job = [this, req, res, share = std::move(in.share)]() mutable {
      try {
        handler(*req, *res);
      } catch (const std::exception&) {
        *res = HttpResponse{};
        errorReply(*res, 500, "internal error");
      }
      req->body = std::string();
      share.reset();
    };
    auto xc = onWorker(ex, std::move(job));
    co_await waitFor(*xc);

    if (res->stream) {
      if (!plain || streams.fetch_add(1) >= opt.maxStreams) {
        if (plain) streams.fetch_sub(1);
        res->stream = nullptr;
        res->headers.clear();
        errorReply(*res, 503, "too many live streams");
      }
    }
    if constexpr (plain) {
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
        // A shutdown does not wait for a live stream: it ends it.
        conns[id].idle = true;
        conns[id].started = [] { return false; };
        co_await sink->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        streams.fetch_sub(1);
        break;
      }
    }

    http::response<http::string_body> out;
    auto after = std::move(res->afterWrite);
    const bool again = keepAlive && !draining;
    fill(out, *res, version, again);
    if (opt.replyDeadline.count() > 0) lowest.expires_after(opt.replyDeadline);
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
    lowest.expires_never();
    if (after) workers.run(std::move(after));
    if (ec || !again) break;
  }
}

template <class Stream>
asio::awaitable<void> HttpServer::Impl::serveWebSocket(Stream& stream, http::request<http::string_body> hreq,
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

asio::awaitable<void> HttpServer::Impl::acceptLoop(tcp::acceptor& acc) {
  for (;;) {
    beast::error_code ec;
    tcp::socket sock = co_await acc.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (acceptStopped.load() || draining) co_return;
      if (!opt.retryAcceptErrors && ec != asio::error::no_descriptors && ec != asio::error::no_buffer_space &&
          ec != asio::error::connection_aborted) {
        if (fatal) fatal(ec.message());
        co_return;
      }
      // Out of resources or a client that left at once: wait a little and go on.
      asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (draining) co_return;
    platform::keepFromChildProcesses(platform::socketHandle(sock.native_handle()));
    sock.set_option(tcp::no_delay(true), ec);
    const tcp::endpoint peer = sock.remote_endpoint(ec);
    if (ec) continue;  // gone already
    std::string remote = endpointText(peer);
    std::string address = addressOf(peer);
    if (opt.connectionsPerAddress > 0 && perAddress[address] >= opt.connectionsPerAddress) {
      // One address holds its share already: told so on plain HTTP, closed at once on TLS.
      if (tls) {
        sock.close(ec);
      } else {
        HttpResponse busy;
        errorReply(busy, 503, "too many connections from this address");
        busy.setHeader("Connection", "close");
        auto out = std::make_shared<http::response<http::string_body>>();
        fill(*out, busy, 11, false);
        asio::co_spawn(
            acc.get_executor(),
            [s = std::move(sock), out]() mutable -> asio::awaitable<void> {
              beast::tcp_stream st(std::move(s));
              beast::error_code wec;
              st.expires_after(kShortWrite);
              co_await http::async_write(st, *out, asio::redirect_error(asio::use_awaitable, wec));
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
            auto stream = std::make_shared<beast::ssl_stream<beast::tcp_stream>>(beast::tcp_stream(std::move(s)), *tls);
            auto& lowest = beast::get_lowest_layer(*stream);
            beast::error_code hec;
            lowest.expires_after(kHandshake);
            conns[id].cancel = [&lowest] { lowest.cancel(); };
            co_await stream->async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, hec));
            if (!hec) {
              co_await serve(stream, id, remote);
              lowest.expires_after(2s);
              co_await stream->async_shutdown(asio::redirect_error(asio::use_awaitable, hec));
            }
            lowest.socket().close(hec);
            connClosed(id);
          },
          asio::detached);
    } else {
      asio::co_spawn(
          acc.get_executor(),
          [this, id, remote, s = std::move(sock)]() mutable -> asio::awaitable<void> {
            auto stream = std::make_shared<beast::tcp_stream>(std::move(s));
            co_await serve(stream, id, remote);
            beast::error_code cec;
            stream->socket().shutdown(tcp::socket::shutdown_send, cec);
            stream->socket().close(cec);
            connClosed(id);
          },
          asio::detached);
    }
  }
}

HttpServer::HttpServer(HttpServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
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

std::string HttpServer::useTLS(const std::string& certFile, const std::string& keyFile) {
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
  platform::keepFromChildProcesses(platform::socketHandle(acc.native_handle()));
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) {
    return "listen tcp :" + std::to_string(port) + ": bind: " + ec.message();
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "listen tcp :" + std::to_string(port) + ": " + ec.message();
  impl_->port = acc.local_endpoint().port();
  impl_->bound = ":" + std::to_string(impl_->port);
  impl_->acceptors.push_back(std::move(acc));
  return {};
}

std::string HttpServer::listen(const std::string& address) {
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

std::string HttpServer::boundAddress() const { return impl_->bound; }
int HttpServer::port() const { return impl_->port; }
bool HttpServer::tls() const { return impl_->tls.has_value(); }

void HttpServer::setWebSocket(const std::string& path, WsHandler fn) {
  impl_->wsPath = path;
  impl_->wsHandler = std::move(fn);
}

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
  impl_->acceptStopped.store(true);
  asio::post(impl_->io, [this] {
    beast::error_code ec;
    for (auto& acc : impl_->acceptors) acc.close(ec);
  });
}

void HttpServer::shutdown(std::chrono::milliseconds grace) {
  if (!impl_->ioThread.joinable()) return;
  asio::post(impl_->io, [this] {
    impl_->draining = true;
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
  {
    std::lock_guard lock(impl_->writes->mu);
    impl_->writes->alive = false;
    impl_->writes->outbox.clear();
  }
  impl_->io.stop();
  impl_->ioThread.join();
  impl_->workers.join();
}

}  // namespace vt
