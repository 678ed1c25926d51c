#pragma once
// The web application's built files, compiled into the executable, and how both servers answer for them.
#include <cstddef>
#include <string_view>

#include "core/http.h"

namespace vt {

struct EmbeddedFile {
  const char* path;  // relative to the built web folder, forward slashes; nullptr ends the table
  const char* data;
  std::size_t size;
  const char* gz;      // the same bytes gzip-compressed at build time, or nullptr where that saves little
  std::size_t gzSize;
  const char* etag;    // a quoted entity tag of the bytes, e.g. "\"0123456789abcdef\""
};

// The table of embedded files, ended by an entry whose path is nullptr.
const EmbeddedFile* embeddedFiles();

// The file at `path` (relative, no leading slash), or nullptr.
const EmbeddedFile* findEmbedded(std::string_view path);

// Answers a GET or HEAD for `f` (served as `rel`): its content type, the compressed copy when the request's
// Accept-Encoding takes gzip, 304 with no body when If-None-Match names its tag. Files under "assets/"
// carry a content hash in their names and are cached for a year as immutable; every other file (the page
// itself, its manifest, the news) must be revalidated on each load ("no-cache"), which costs a 304.
void serveEmbedded(const HttpRequest& req, HttpResponse& res, const EmbeddedFile& f, std::string_view rel);

// True when an Accept-Encoding header value takes gzip (listed, and not with q=0).
bool acceptsGzip(std::string_view acceptEncoding);

}  // namespace vt
