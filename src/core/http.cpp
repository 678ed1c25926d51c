#include "core/http.h"

#include <nlohmann/json.hpp>

namespace vt {

bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The transfer codings registered for HTTP (RFC 9112 7; "identity" is reserved, once defined).
bool registeredCoding(std::string_view c) {
  for (std::string_view k : {"chunked", "compress", "deflate", "gzip", "identity", "x-compress", "x-gzip"}) {
    if (equalsFold(c, k)) return true;
  }
  return false;
}

}  // namespace

FramingVerdict judgeFraming(const HttpRequest& req, unsigned version) {
  // The codings of every Transfer-Encoding line in order, as one list.
  std::vector<std::string_view> codings;
  bool hasTE = false, hasLength = false;
  int hosts = 0;
  std::string_view host;
  for (const auto& [name, value] : req.headers) {
    if (equalsFold(name, "Host")) {
      ++hosts;
      host = trimmed(value);
    } else if (equalsFold(name, "Content-Length")) {
      hasLength = true;
    } else if (equalsFold(name, "Transfer-Encoding")) {
      hasTE = true;
      std::string_view rest = value;
      while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        item = trimmed(item.substr(0, item.find(';')));  // a coding's parameters do not change its name
        if (!item.empty()) codings.push_back(item);
      }
    }
  }
  if (hasTE) {
    for (std::string_view c : codings) {
      if (!registeredCoding(c)) return {501, "unknown transfer coding"};
    }
    if (version < 11) return {400, "transfer coding on HTTP/1.0"};
    if (codings.empty() || !equalsFold(codings.back(), "chunked")) return {400, "the last transfer coding must be chunked"};
    if (codings.size() > 1) {
      for (size_t i = 0; i + 1 < codings.size(); ++i) {
        if (equalsFold(codings[i], "chunked")) return {400, "chunked more than once"};
      }
      return {501, "only the chunked transfer coding is taken"};
    }
    if (hasLength) return {400, "both Transfer-Encoding and Content-Length"};
  }
  if (hosts > 1) return {400, "more than one Host"};
  if (hosts == 0 && version >= 11) return {400, "no Host"};
  // An absolute-form target ("http://name:port/path") names the host itself.
  std::string_view t = req.target;
  if (!t.empty() && t.front() != '/' && t != "*") {
    size_t scheme = t.find("://");
    if (scheme != std::string_view::npos) {
      std::string_view authority = t.substr(scheme + 3);
      authority = authority.substr(0, authority.find_first_of("/?#"));
      if (authority.find('@') != std::string_view::npos) return {400, "user information in the target"};
      if (hosts == 0 || !equalsFold(authority, host)) return {400, "the target names another host than Host"};
    }
  }
  return {};
}

std::string HttpRequest::header(std::string_view name) const {
  for (auto& [k, v] : headers) {
    if (equalsFold(k, name)) return v;
  }
  return {};
}

bool HttpRequest::hasHeader(std::string_view name) const {
  for (auto& [k, v] : headers) {
    if (equalsFold(k, name)) return true;
  }
  return false;
}

std::string HttpRequest::query(std::string_view name) const {
  for (auto& [k, v] : parseQuery(rawQuery)) {
    if (k == name) return v;
  }
  return {};
}

bool HttpRequest::hasQuery(std::string_view name) const {
  for (auto& [k, v] : parseQuery(rawQuery)) {
    if (k == name) return true;
  }
  return false;
}

std::string HttpRequest::cookie(std::string_view name, bool* found) const {
  if (found) *found = false;
  for (auto& [k, v] : headers) {
    if (!equalsFold(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (part.substr(0, eq) != name) continue;
      std::string_view val = part.substr(eq + 1);
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      if (found) *found = true;
      return std::string(val);
    }
  }
  return {};
}

void HttpResponse::setHeader(std::string_view name, std::string value) {
  bool done = false;
  for (auto it = headers.begin(); it != headers.end();) {
    if (equalsFold(it->first, name)) {
      if (!done) {
        it->second = std::move(value);
        done = true;
        ++it;
      } else {
        it = headers.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!done) headers.emplace_back(std::string(name), std::move(value));
}

void HttpResponse::addHeader(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
}

std::string HttpResponse::header(std::string_view name) const {
  for (auto& [k, v] : headers) {
    if (equalsFold(k, name)) return v;
  }
  return {};
}

std::string jsonForWeb(const nlohmann::json& value) {
  std::string s = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // "<", ">" and "&" only occur inside strings in JSON text, so a byte replacement is safe.
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

void writeJSON(HttpResponse& res, const nlohmann::json& value) {
  res.setHeader("Content-Type", "application/json");
  res.body = jsonForWeb(value);
  res.body += '\n';
}

void httpError(HttpResponse& res, int status, std::string_view message) {
  res.status = status;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body.assign(message);
  res.body += '\n';
}

void jsonError(HttpResponse& res, int status, std::string_view message) {
  res.status = status;
  writeJSON(res, nlohmann::json{{"error", message}});
}

namespace {
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string urlDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int h = hexVal(s[i + 1]), l = hexVal(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += (plusAsSpace && c == '+') ? ' ' : c;
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(urlDecode(part, true), std::string());
    } else {
      out.emplace_back(urlDecode(part.substr(0, eq), true), urlDecode(part.substr(eq + 1), true));
    }
  }
  return out;
}

std::string contentTypeFor(std::string_view path) {
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext = toLower(path.substr(dot + 1));
  static const std::pair<const char*, const char*> table[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain; charset=utf-8"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"wasm", "application/wasm"},
      {"map", "application/json"},
  };
  for (auto& [e, t] : table) {
    if (ext == e) return t;
  }
  return "application/octet-stream";
}

}  // namespace vt
