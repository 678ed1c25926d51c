// The client end of the live relay's WebSocket: Beast's websocket::stream over Asio TCP, with TLS for
// https addresses (the server's certificate checked against the system's trust store and the host name),
// through the proxy from the environment as the program's other outside requests go. Kept apart from the
// relay's logic because Beast translation units are slow to build.
#include <utility>  // before Asio's awaitable header, which uses std::exchange

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <curl/curl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/http.h"
#include "core/http_client.h"
#include "online/relay.h"
#include "online/vtcrypto.h"

namespace vt {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// What a connection offers its wsConn, whatever stream it runs on.
struct wsConn::impl {
  virtual ~impl() = default;
  virtual std::string write(int opcode, std::string_view payload) = 0;
  virtual std::optional<std::string> read(std::string* err) = 0;
  virtual void close() = 0;
  std::atomic<int> closeCode{0};  // of the server's close frame
  std::mutex closeMu;
  std::string closeReason;
};

namespace {

// How long one message may take to be written before the connection is given up.
constexpr auto kWriteLimit = 30s;

// What an error of an open connection says.
std::string endText(const beast::error_code& ec) {
  if (ec == websocket::error::closed || ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == ssl::error::stream_truncated) {
    return "the server closed the connection";
  }
  if (ec == websocket::error::message_too_big || ec == bhttp::error::buffer_overflow) return "message too big";
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return "closed";
  if (ec == beast::error::timeout) return "no answer in time";
  return ec.message();
}

// The parts of a relay address.
struct wsTarget {
  bool tls = false;
  std::string host;      // without the brackets of an IPv6 address
  std::string port;
  std::string hostHeader;  // "host" or "host:port", brackets kept
  std::string target;      // path and query
};

std::optional<wsTarget> parseTarget(const std::string& url) {
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    curl_url_cleanup(u);
    return std::nullopt;
  }
  auto part = [&](CURLUPart what) {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(u, what, &v, what == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) == CURLUE_OK && v) out = v;
    curl_free(v);
    return out;
  };
  std::string scheme = part(CURLUPART_SCHEME), host = part(CURLUPART_HOST), port = part(CURLUPART_PORT),
              path = part(CURLUPART_PATH), query = part(CURLUPART_QUERY);
  curl_url_cleanup(u);
  if ((scheme != "http" && scheme != "https") || host.empty() || port.empty()) return std::nullopt;
  wsTarget t;
  t.tls = scheme == "https";
  t.port = port;
  bool defPort = (!t.tls && port == "80") || (t.tls && port == "443");
  t.hostHeader = host + (defPort ? "" : ":" + port);
  t.host = host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
  t.target = (path.empty() ? std::string("/") : path) + (query.empty() ? "" : "?" + query);
  return t;
}

// The environment variable `name`, else its upper-case form when `upper` is set ("" when neither).
std::string envVar(const char* name, bool upper) {
  if (const char* v = std::getenv(name); v && *v) return v;
  if (upper) {
    std::string up(name);
    for (char& c : up) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    if (const char* v = std::getenv(up.c_str()); v && *v) return v;
  }
  return {};
}

// Whether "no_proxy" exempts `host`: "*", the host itself, or a domain it is in.
bool noProxyFor(const std::string& host) {
  std::string list = envVar("no_proxy", true);
  size_t at = 0;
  while (at <= list.size()) {
    size_t comma = list.find(',', at);
    std::string e = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? list.size() + 1 : comma + 1;
    size_t b = e.find_first_not_of(" \t"), z = e.find_last_not_of(" \t");
    if (b == std::string::npos) continue;
    e = e.substr(b, z - b + 1);
    if (e == "*") return true;
    if (!e.empty() && e.front() == '.') e.erase(0, 1);
    if (e.size() > 2 && e.front() == '[' && e.back() == ']') e = e.substr(1, e.size() - 2);
    if (equalsFold(host, e)) return true;
    if (host.size() > e.size() && host[host.size() - e.size() - 1] == '.' &&
        equalsFold(std::string_view(host).substr(host.size() - e.size()), e)) {
      return true;
    }
  }
  return false;
}

// An HTTP proxy to tunnel through, as libcurl picks it from the environment ("http_proxy" for http
// addresses, "https_proxy" or "HTTPS_PROXY" for https ones, else "all_proxy"; "no_proxy" exempts hosts).
struct wsProxy {
  std::string host, port, auth;  // auth: "user:password" as given, for Basic
  std::string error;             // a proxy that cannot be used
};

std::optional<wsProxy> proxyFor(const wsTarget& t) {
  std::string p = t.tls ? envVar("https_proxy", true) : envVar("http_proxy", false);
  if (p.empty()) p = envVar("all_proxy", true);
  if (p.empty() || noProxyFor(t.host)) return std::nullopt;
  wsProxy out;
  if (p.find("://") == std::string::npos) p = "http://" + p;
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, p.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    curl_url_cleanup(u);
    out.error = "the proxy address is not valid";
    return out;
  }
  auto part = [&](CURLUPart what, unsigned flags = 0) {
    char* v = nullptr;
    std::string s;
    if (curl_url_get(u, what, &v, flags) == CURLUE_OK && v) s = v;
    curl_free(v);
    return s;
  };
  std::string scheme = part(CURLUPART_SCHEME), user = part(CURLUPART_USER, CURLU_URLDECODE),
              pass = part(CURLUPART_PASSWORD, CURLU_URLDECODE);
  out.host = part(CURLUPART_HOST);
  out.port = part(CURLUPART_PORT);
  curl_url_cleanup(u);
  if (scheme != "http") out.error = "only HTTP proxies can carry the live relay";
  if (out.port.empty()) out.port = "1080";  // libcurl's default proxy port
  if (out.host.size() > 2 && out.host.front() == '[') out.host = out.host.substr(1, out.host.size() - 2);
  if (!user.empty()) out.auth = user + ":" + pass;
  return out;
}

// One connection, on a stream of type `Next` (TCP, or TLS over TCP), with its own I/O thread once dialled.
template <class Next>
struct wsImpl final : wsConn::impl {
  asio::io_context ioc;
  std::optional<ssl::context> tlsCtx;  // before the stream, which refers to it
  websocket::stream<Next> ws;
  asio::steady_timer writeTimer{ioc};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread io;
  std::mutex wmu;  // one write (or the close) at a time
  std::mutex rmu;  // one read at a time
  beast::flat_buffer buf;

  wsImpl() : ws(ioc) {}
  explicit wsImpl(ssl::context ctx) : tlsCtx(std::move(ctx)), ws(ioc, *tlsCtx) {}

  ~wsImpl() override {
    if (io.joinable()) {
      // The socket closes, every operation on it ends, and with no more work the thread returns.
      asio::post(ioc, [this] {
        beast::error_code ec;
        beast::get_lowest_layer(ws).socket().close(ec);
        writeTimer.cancel();
      });
      work.reset();
      io.join();
    }
  }

  void start() {
    ioc.restart();
    work.emplace(ioc.get_executor());
    io = std::thread([this] { ioc.run(); });
  }

  // Runs `op` on the I/O thread and waits for the result it hands to its callback.
  template <class R, class Op>
  R onIo(Op op) {
    auto done = std::make_shared<std::promise<R>>();
    auto result = done->get_future();
    asio::post(ioc, [&op, done] { op([done](R r) { done->set_value(std::move(r)); }); });
    return result.get();
  }

  std::string write(int opcode, std::string_view payload) override {
    if (opcode != 1 && opcode != 2) return "only text and binary messages are sent";
    std::lock_guard l(wmu);
    auto timedOut = std::make_shared<bool>(false);
    beast::error_code ec = onIo<beast::error_code>([&](auto finish) {
      ws.text(opcode == 1);
      writeTimer.expires_after(kWriteLimit);
      writeTimer.async_wait([this, timedOut](beast::error_code e) {
        if (e) return;
        *timedOut = true;
        beast::get_lowest_layer(ws).socket().close(e);
      });
      ws.async_write(asio::buffer(payload.data(), payload.size()), [this, finish](beast::error_code e, size_t) {
        writeTimer.cancel();
        finish(e);
      });
    });
    if (!ec) return {};
    return *timedOut ? "write timed out" : endText(ec);
  }

  std::optional<std::string> read(std::string* err) override {
    std::lock_guard l(rmu);
    beast::error_code ec = onIo<beast::error_code>([&](auto finish) {
      ws.async_read(buf, [this, finish](beast::error_code e, size_t) {
        if (e == websocket::error::closed) noteClose();
        finish(e);
      });
    });
    if (ec) {
      buf.clear();
      if (err) *err = endText(ec);
      return std::nullopt;
    }
    std::string out = beast::buffers_to_string(buf.data());
    buf.consume(buf.size());
    return out;
  }

  void close() override {
    std::lock_guard l(wmu);
    onIo<int>([&](auto finish) {
      if (!ws.is_open()) return finish(0);
      ws.async_close(websocket::close_code::normal, [this, finish](beast::error_code) {
        noteClose();
        finish(0);
      });
    });
  }

  // The code and reason of the server's close frame, when one came.
  void noteClose() {
    const websocket::close_reason& r = ws.reason();
    if (r.code == websocket::close_code::none) return;
    std::lock_guard l(closeMu);
    closeReason = std::string(r.reason.data(), r.reason.size());
    closeCode = static_cast<int>(r.code);
  }
};

// What a dial found: nothing on success, else the error and the HTTP status of a refused upgrade.
struct dialEnd {
  std::string error;
  int status = 0;
};

// Connects, tunnels through the proxy, shakes hands (TLS) and upgrades, within the dial time.
template <class Next>
asio::awaitable<void> dial(wsImpl<Next>& c, const wsTarget& t, const std::optional<wsProxy>& proxy,
                           const std::string& token, const std::string& protocol, dialEnd& out) {
  beast::error_code ec;
  auto with = asio::redirect_error(asio::use_awaitable, ec);
  auto& tcpStream = beast::get_lowest_layer(c.ws);
  auto unreachable = [&](const std::string& why) { out.error = "could not reach the Vantor server: " + why; };

  tcp::resolver resolver(c.ioc);
  auto found = co_await resolver.async_resolve(proxy ? proxy->host : t.host, proxy ? proxy->port : t.port, with);
  if (ec) co_return unreachable(ec.message());
  tcpStream.expires_after(std::chrono::milliseconds(kLiveDialMs));
  co_await tcpStream.async_connect(found, with);
  if (ec) co_return unreachable(endText(ec));

  if (proxy) {
    std::string authority = (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host) + ":" + t.port;
    bhttp::request<bhttp::empty_body> req{bhttp::verb::connect, authority, 11};
    req.set(bhttp::field::host, authority);
    req.set(bhttp::field::user_agent, userAgent());
    if (!proxy->auth.empty()) req.set(bhttp::field::proxy_authorization, "Basic " + base64Encode(proxy->auth));
    co_await bhttp::async_write(tcpStream, req, with);
    if (ec) co_return unreachable("the proxy: " + endText(ec));
    beast::flat_buffer pbuf;
    bhttp::response_parser<bhttp::empty_body> answer;
    answer.skip(true);  // the answer to CONNECT has no body
    co_await bhttp::async_read_header(tcpStream, pbuf, answer, with);
    if (ec) co_return unreachable("the proxy: " + endText(ec));
    if (answer.get().result_int() / 100 != 2) {
      co_return unreachable("the proxy answered " + std::to_string(answer.get().result_int()));
    }
  }

  if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
    SSL* s = c.ws.next_layer().native_handle();
    beast::error_code addrErr;
    asio::ip::make_address(t.host, addrErr);
    X509_VERIFY_PARAM* param = SSL_get0_param(s);
    if (addrErr) {
      // A name: sent in the handshake, and the certificate must be for it.
      SSL_set_tlsext_host_name(s, t.host.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), t.host.size());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str());
    }
    // Only HTTP/1.1 is offered, so that the connection can be upgraded.
    static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_set_alpn_protos(s, alpn, sizeof alpn);
    co_await c.ws.next_layer().async_handshake(ssl::stream_base::client, with);
    if (ec) co_return unreachable(endText(ec));
  }

  // From here on the WebSocket's own deadlines apply: the upgrade and the closing handshake within the
  // dial time, and reading waits as long as the connection stands.
  tcpStream.expires_never();
  websocket::stream_base::timeout limits{std::chrono::milliseconds(kLiveDialMs), websocket::stream_base::none(), false};
  c.ws.set_option(limits);
  c.ws.read_message_max(kLiveMessageMax);
  c.ws.auto_fragment(false);
  c.ws.set_option(websocket::stream_base::decorator([token, protocol](websocket::request_type& r) {
    r.set(bhttp::field::user_agent, userAgent());
    if (protocol.empty()) {
      r.set(bhttp::field::authorization, "Bearer " + token);
    } else {
      r.set(bhttp::field::sec_websocket_protocol, protocol + ", " + token);
    }
  }));
  websocket::response_type res;
  co_await c.ws.async_handshake(res, t.hostHeader, t.target, with);
  if (ec == websocket::error::upgrade_declined) {
    out.status = res.result_int();
    nlohmann::json j = nlohmann::json::parse(res.body().substr(0, 4096), nullptr, false);
    if (j.is_object() && j.contains("error") && j["error"].is_string()) {
      out.error = j["error"].get<std::string>();
    } else {
      out.error = "HTTP/1.1 " + std::to_string(out.status) + " " + std::string(res.reason());
    }
    co_return;
  }
  if (ec == beast::error::timeout) co_return void(out.error = "no answer in time");
  if (ec == websocket::error::bad_sec_accept || ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category()) {
    co_return void(out.error = "bad WebSocket answer");
  }
  if (ec) co_return void(out.error = endText(ec));
}

template <class Next>
std::unique_ptr<wsConn> dialWith(std::unique_ptr<wsImpl<Next>> c, const wsTarget& t, const std::optional<wsProxy>& proxy,
                                 const std::string& token, const std::string& protocol, std::string* err, int* httpStatus) {
  dialEnd end;
  bool finished = false;
  asio::co_spawn(c->ioc, dial(*c, t, proxy, token, protocol, end), [&](std::exception_ptr e) {
    finished = true;
    if (e && end.error.empty()) end.error = "no WebSocket";
  });
  // Until the dial ends; a deadline timer that a refused upgrade leaves waiting is not waited for.
  while (!finished && c->ioc.run_one()) {
  }
  if (!finished && end.error.empty()) end.error = "no WebSocket";
  if (!end.error.empty()) {
    if (httpStatus && end.status) *httpStatus = end.status;
    if (err) *err = end.error;
    return nullptr;
  }
  c->start();
  auto conn = std::make_unique<wsConn>();
  conn->p = std::move(c);
  return conn;
}

}  // namespace

wsConn::~wsConn() = default;

std::string wsConn::writeFrame(int opcode, std::string_view payload) { return p->write(opcode, payload); }
std::optional<std::string> wsConn::read(std::string* err) { return p->read(err); }
void wsConn::close() { p->close(); }
int wsConn::closeCode() const { return p->closeCode.load(); }
std::string wsConn::closeReason() const {
  std::lock_guard l(p->closeMu);
  return p->closeReason;
}

std::unique_ptr<wsConn> wsDial(const std::string& url, const std::string& token, std::string* err,
                               const std::string& protocol, int* httpStatus) {
  auto fail = [&](std::string e) -> std::unique_ptr<wsConn> {
    if (err) *err = std::move(e);
    return nullptr;
  };
  if (!validWsToken(token)) return fail("the account token is not valid; sign in again");
  if (!protocol.empty() && !validWsToken(protocol)) return fail("bad WebSocket subprotocol");
  auto t = parseTarget(url);
  if (!t) return fail("bad relay address");
  auto proxy = proxyFor(*t);
  if (proxy && !proxy->error.empty()) return fail("could not reach the Vantor server: " + proxy->error);
  if (!t->tls) {
    return dialWith(std::make_unique<wsImpl<beast::tcp_stream>>(), *t, proxy, token, protocol, err, httpStatus);
  }
  // The server's certificate must chain to the system's trust store (OpenSSL's default locations, which
  // SSL_CERT_FILE and SSL_CERT_DIR override) and be for the host dialled.
  ssl::context ctx(ssl::context::tls_client);
  beast::error_code ec;
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1, ec);
  ctx.set_default_verify_paths(ec);
  if (ec) return fail("could not reach the Vantor server: no trusted certificates");
  ctx.set_verify_mode(ssl::verify_peer, ec);
  return dialWith(std::make_unique<wsImpl<beast::ssl_stream<beast::tcp_stream>>>(std::move(ctx)), *t, proxy, token,
                  protocol, err, httpStatus);
}

}  // namespace vt
