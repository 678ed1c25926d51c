/*
 * Runs a real socket server inside the test process, so a client's own network code is exercised.
 * The constructor binds a free port and starts acceptLoop(), which gives each connection its own
 * thread in serve(). That thread reads one request, logs it, asks the handler for a fakeReply,
 * writes it out and closes, so there is no keep-alive. The handler, the log and the thread list
 * are shared under mu_, and stop_ ends the waiting loops when the server is destroyed.
 */
#pragma once
// A small HTTP/1.1 server on loopback that plays an outside service in tests: each request is answered
// by a handler with a reply that is written the way real services write them (Content-Length or
// chunked, gzip when asked, slow bodies, connections dropped midway, redirects, raw bytes).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vt::test {

struct fakeRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;   // after "?", undecoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Compares names without regard to case, as HTTP requires, and returns the first match. A
  // missing header and an empty one both give an empty string.
  std::string header(const std::string& name) const {
    for (auto& [k, v] : headers) {
      if (k.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < k.size() && same; ++i) same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
      if (same) return v;
    }
    return {};
  }
};

struct fakeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;  // Transfer-Encoding: chunked, in pieces of `piece` bytes
  bool gzip = false;     // Content-Encoding: gzip
  size_t piece = 4096;
  int delayMs = 0;       // before anything is sent
  int trickleMs = 0;     // between pieces of the body
  // Counts bytes as sent, after gzip but without chunk framing. A value equal to or above the
  // body's length drops nothing.
  size_t dropAfter = std::string::npos;  // close the connection after this many bytes of the body
  std::string raw;       // when not empty, sent as it is instead of all of the above

  static fakeReply make(int status, std::vector<std::pair<std::string, std::string>> headers, std::string body) {
    fakeReply r;
    r.status = status;
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
  }
  static fakeReply json(int status, std::string body) {
    fakeReply r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    r.body = std::move(body);
    return r;
  }
  static fakeReply html(int status, std::string body) {
    fakeReply r;
    r.status = status;
    r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    r.body = std::move(body);
    return r;
  }
  static fakeReply redirect(int status, const std::string& to) {
    fakeReply r;
    r.status = status;
    r.headers = {{"Location", to}, {"Content-Type", "text/html"}};
    r.body = "<html><body>Moved</body></html>";
    return r;
  }
};

// Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own. The
// output is sized from deflateBound() up front so that a single Z_FINISH call can complete the
// stream; total_out then trims it.
inline std::string gzipBytes(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  out.resize(deflateBound(&z, in.size()) + 64);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline const char* reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

class fakeService {
 public:
  using handler = std::function<fakeReply(const fakeRequest&)>;

  explicit fakeService(handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port is left at zero, so the system picks a free one and getsockname() reads it back;
    // servers in parallel tests don't collide. Listening starts before the thread does, so a
    // client may connect as soon as the constructor returns.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) {
      throw std::runtime_error("fake service: cannot listen");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // The order matters. stop_ is set first so the loops give up, and the acceptor is joined before
  // the list is taken, so no connection thread can be added afterwards. The threads are joined
  // without the lock, since serve() needs mu_ to log its request and would otherwise deadlock.
  ~fakeService() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> ts;
    {
      std::lock_guard lock(mu_);
      ts.swap(conns_);
    }
    for (auto& t : ts) t.join();
  }
  fakeService(const fakeService&) = delete;
  fakeService& operator=(const fakeService&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<fakeRequest> requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Requests whose path begins with `prefix`.
  size_t count(const std::string& prefix) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    // Matches the path without its query, and by prefix: "/data" also counts "/data/member/info".
    for (auto& r : seen_) n += r.path.rfind(prefix, 0) == 0;
    return n;
  }
  void clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }
  void setHandler(handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms limit brings the loop back to check stop_ even when nobody connects.
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  bool sendAll(int c, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error return; otherwise SIGPIPE could end the whole test
      // process.
      ssize_t n = ::send(c, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Waits `ms`, ending early when the server stops; false when it stopped.
  bool pause(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      if (stop_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !stop_;
  }

  void serve(int c) {
    std::string raw;
    char buf[16384];
    size_t headEnd = std::string::npos;
    while (headEnd == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (stop_ || ::poll(&p, 1, 100) < 0) break;
      if (!(p.revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
      // Searches all the bytes so far, because the blank line that ends the head may be split
      // between two reads.
      headEnd = raw.find("\r\n\r\n");
    }
    if (headEnd == std::string::npos) {
      ::close(c);
      return;
    }
    fakeRequest req;
    std::string head = raw.substr(0, headEnd);
    size_t eol = head.find("\r\n");
    std::string line = head.substr(0, eol);
    // The target lies between the first and the last space: in "GET /a?b=1 HTTP/1.1" these are at
    // 3 and 10, which gives the 6 characters "/a?b=1".
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    size_t pos = eol == std::string::npos ? head.size() : eol + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string h = head.substr(pos, e - pos);
      size_t colon = h.find(':');
      if (colon != std::string::npos) {
        std::string v = h.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        req.headers.emplace_back(h.substr(0, colon), v);
      }
      pos = e + 2;
    }
    size_t want = 0;
    if (auto cl = req.header("Content-Length"); !cl.empty()) want = std::stoul(cl);
    // Bytes after the head may already belong to the body. The rest is read by Content-Length
    // alone, and if the client closes early the handler gets the shorter body.
    req.body = raw.substr(headEnd + 4);
    while (req.body.size() < want && !stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.body.append(buf, static_cast<size_t>(n));
    }
    handler h;
    {
      std::lock_guard lock(mu_);
      // Logged before any reply is sent, so a test that has its answer will find the request in
      // requests(). The handler is copied and then called without the lock, so a slow one doesn't
      // hold up other connections and it may call requests() or count() itself.
      seen_.push_back(req);
      h = handler_;
    }
    fakeReply r = h(req);
    if (r.delayMs > 0 && !pause(r.delayMs)) {
      ::close(c);
      return;
    }
    if (!r.raw.empty()) {
      sendAll(c, r.raw);
      ::close(c);
      return;
    }
    // Compression follows the flag alone; the request's Accept-Encoding is not consulted.
    std::string body = r.gzip ? gzipBytes(r.body) : r.body;
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reasonOf(r.status) + "\r\n";
    // The framing headers are added below, so a handler that sets Content-Length itself would send
    // it twice.
    for (auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    if (r.gzip) out += "Content-Encoding: gzip\r\n";
    if (r.chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    } else {
      out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    if (!sendAll(c, out)) {
      ::close(c);
      return;
    }
    size_t sent = 0;
    size_t piece = r.piece == 0 ? 4096 : r.piece;
    while (sent < body.size()) {
      size_t n = std::min(piece, body.size() - sent);
      // With dropAfter 10 and pieces of 4, two pieces go out whole and the third is cut to 2
      // bytes. sent can't pass dropAfter, so the subtraction doesn't wrap.
      if (r.dropAfter != std::string::npos && sent + n > r.dropAfter) {
        n = r.dropAfter - sent;
        std::string part = body.substr(sent, n);
        // An empty piece must not be framed, since a chunk of size 0 would tell the client that
        // the body is complete.
        if (r.chunked && n > 0) {
          char hex[32];
          std::snprintf(hex, sizeof hex, "%zx\r\n", n);
          part = hex + part + "\r\n";
        }
        sendAll(c, part);
        ::close(c);
        return;
      }
      std::string part = body.substr(sent, n);
      if (r.chunked) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "%zx\r\n", n);
        part = hex + part + "\r\n";
      }
      if (!sendAll(c, part)) break;
      sent += n;
      if (r.trickleMs > 0 && sent < body.size() && !pause(r.trickleMs)) break;
    }
    // The closing chunk is sent only after the full body, so an interrupted one stays recognisably
    // incomplete.
    if (r.chunked && sent == body.size()) sendAll(c, "0\r\n\r\n");
    ::shutdown(c, SHUT_WR);
    // Let the client read everything before the socket goes.
    for (int i = 0; i < 50 && !stop_; ++i) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && ::recv(c, buf, sizeof buf, 0) <= 0) break;
    }
    ::close(c);
  }

  handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<fakeRequest> seen_;
};

}  // namespace vt::test
