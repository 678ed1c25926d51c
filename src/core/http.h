#pragma once
// The program's own request and response types. Route handlers see only these; the HTTP library stays
// inside the server and client files.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vt {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;      // "GET", "POST", ...
  std::string target;      // the request address as sent: path and query
  std::string path;        // the path, percent-decoded
  std::string rawQuery;    // the part after "?", undecoded
  Headers headers;         // in arrival order, names as sent
  std::string body;
  std::string remoteAddr;  // "ip:port", IPv6 as "[ip]:port"

  // The first header of that name (case-insensitive), or "".
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // The first query parameter of that name, decoded, or "".
  std::string query(std::string_view name) const;
  bool hasQuery(std::string_view name) const;
  // The first cookie of that name, or "" (found=false when absent).
  std::string cookie(std::string_view name, bool* found = nullptr) const;
  // The Host header.
  std::string host() const { return header("Host"); }
};

// The connection of a streaming response (server-sent events), fed from any thread without blocking.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // True while the bytes handed over last are still being written.
  virtual bool busy() const = 0;
  // True once the client has gone away, a write failed or close() was called.
  virtual bool closed() const = 0;
  // Hands `data` followed by `shared` to the connection, only while not busy. What the connection takes
  // at once is written from both as they are; only a rest it cannot take is copied. `data` is left empty
  // (its room kept), and `shared` is read only during the call, so it may be text that many clients share.
  virtual void send(std::string& data, std::string_view shared = {}) = 0;
  // Ends the response and the connection.
  virtual void close() = 0;
};

struct HttpResponse {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the server sends the status and headers (to HEAD, nothing more), then hands the connection
  // to this; the response lasts until the sink is closed by either side.
  std::function<void(std::shared_ptr<StreamSink>)> stream;
  // Called on the request's thread after the whole response has been written (or failed).
  std::function<void()> afterWrite;

  // Replaces every header of that name.
  void setHeader(std::string_view name, std::string value);
  // Adds a header (for Set-Cookie and others that may repeat).
  void addHeader(std::string name, std::string value);
  std::string header(std::string_view name) const;
};

using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;

// The judgement of a request's header lines on how its body is framed and which host it names, made
// before any body is read. Both servers take it; a request it refuses is answered with `status` and the
// connection then ends, since where this request stops and the next begins is no longer known.
struct FramingVerdict {
  int status = 0;           // 0: the request may go on; else 400 or 501
  std::string_view reason;  // a short text for the reply
};
// `version` is the HTTP version as 10 or 11. Refused: a Transfer-Encoding whose last coding is not chunked
// (400), or with a coding this server does not apply (501; only chunked is applied), or on HTTP/1.0, or
// beside a Content-Length; HTTP/1.1 without Host, more than one Host, and an absolute-form target whose
// host differs from Host (400, so that what checks Host checks the target's host too).
FramingVerdict judgeFraming(const HttpRequest& req, unsigned version);

// Replies with `value` as JSON: "Content-Type: application/json", keys in alphabetical order, "<", ">"
// and "&" inside strings written as \u003c, \u003e, \u0026, followed by a line feed. Keeps a status
// set earlier.
void writeJSON(HttpResponse& res, const nlohmann::json& value);
// The JSON text that writeJSON sends, without the line feed.
std::string jsonForWeb(const nlohmann::json& value);

// Plain-text error reply: status, "text/plain; charset=utf-8", nosniff, the message and a line feed.
void httpError(HttpResponse& res, int status, std::string_view message);

// {"error": message} with the given status.
void jsonError(HttpResponse& res, int status, std::string_view message);

// Percent-decoding; "+" becomes a blank when `plusAsSpace`. Malformed escapes are kept as they are.
std::string urlDecode(std::string_view s, bool plusAsSpace);
// Escapes a text for use as a query value.
std::string queryEscape(std::string_view s);
// Splits a query string into decoded name/value pairs, in order.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw);

// Case-insensitive ASCII comparison.
bool equalsFold(std::string_view a, std::string_view b);
std::string toLower(std::string_view s);

// Content type for a file name by its extension ("application/octet-stream" when unknown).
std::string contentTypeFor(std::string_view path);

}  // namespace vt
