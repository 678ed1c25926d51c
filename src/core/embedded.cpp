/*
 * Looks up a built-in file by path and fills in the response for it. serveEmbedded sets the
 * headers first, then picks one of three endings: 304 without a body, the gzip copy, or the plain
 * bytes. Both request headers it consults are comma-separated lists, walked item by item as views.
 */
#include "core/embedded.h"

#include <string>


namespace vt {

// Scans the table in order up to its nullptr path. The match is exact, case included, and the
// result points into the table.
const EmbeddedFile* findEmbedded(std::string_view path) {
  for (const EmbeddedFile* f = embeddedFiles(); f->path; ++f) {
    if (path == f->path) return f;
  }
  return nullptr;
}

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when an If-None-Match value ("*", or a list of tags, weak or strong) names `tag`.
bool matchesTag(std::string_view ifNoneMatch, std::string_view tag) {
  while (!ifNoneMatch.empty()) {
    size_t comma = ifNoneMatch.find(',');
    std::string_view item = trimmed(ifNoneMatch.substr(0, comma));
    if (item == "*") return true;
    // If-None-Match compares weakly, so W/"abc" matches the tag "abc"; the quotes are part of both
    // sides.
    if (item.substr(0, 2) == "W/") item.remove_prefix(2);
    if (item == tag) return true;
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // not end.
    if (comma == std::string_view::npos) break;
    ifNoneMatch.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

bool acceptsGzip(std::string_view value) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    size_t semi = item.find(';');
    std::string_view coding = trimmed(item.substr(0, semi));
    if (equalsFold(coding, "gzip") || coding == "*") {
      bool refused = false;
      if (semi != std::string_view::npos) {
        std::string_view params = trimmed(item.substr(semi + 1));
        if (params.size() >= 2 && (params[0] == 'q' || params[0] == 'Q') && params[1] == '=') {
          std::string_view q = trimmed(params.substr(2));
          // q=0, q=0.0, q=0.000: refused; anything else takes it.
          refused = !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
        }
      }
      if (!refused) return true;
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

void serveEmbedded(const HttpRequest& req, HttpResponse& res, const EmbeddedFile& f, std::string_view rel) {
  const bool hashed = rel.substr(0, 7) == "assets/";
  res.setHeader("Content-Type", contentTypeFor(rel));
  res.setHeader("Cache-Control", hashed ? "public, max-age=31536000, immutable" : "no-cache");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.setHeader("ETag", f.etag);
  // Set for the plain copy and the 304 as well, so that a shared cache keeps the answers for
  // different Accept-Encoding values apart.
  if (f.gz) res.setHeader("Vary", "Accept-Encoding");
  // Comes after the headers so that a 304 still carries the tag and the caching rule.
  if (matchesTag(req.header("If-None-Match"), f.etag)) {
    res.status = 304;
    res.body.clear();
    return;
  }
  if (f.gz && acceptsGzip(req.header("Accept-Encoding"))) {
    res.setHeader("Content-Encoding", "gzip");
    res.body.assign(f.gz, f.gzSize);
  } else {
    res.body.assign(f.data, f.size);
  }
}

}  // namespace vt
