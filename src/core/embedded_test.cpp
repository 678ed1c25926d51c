/*
 * Checks which Accept-Encoding values count as taking gzip, and that the real embedded table is
 * well formed: a page at index.html, a quoted tag on each file, and a compressed copy only where
 * it is smaller.
 */
#include "core/embedded.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

TEST(Embedded, AcceptEncodingTakesGzipOnlyWhereTheClientDoes) {
  struct Case {
    const char* header;
    bool gzip;
  } cases[] = {
      {"", false},
      {"identity", false},
      {"gzip", true},
      {"GZIP", true},
      {"deflate, gzip;q=0.8, br", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000, identity", false},
      {"gzip;q=0.001", true},
      {"*", true},
      {"*;q=0", false},
      {"xgzip, gzip2", false},
  };
  for (const Case& c : cases) EXPECT_EQ(acceptsGzip(c.header), c.gzip) << c.header;
}

TEST(Embedded, EveryFileHasATagAndTheIndexItsDoctype) {
  const EmbeddedFile* index = findEmbedded("index.html");
  ASSERT_NE(index, nullptr);
  // These are 16 bytes with the newline, so an index saved with CRLF line ends fails.
  EXPECT_EQ(std::string(index->data, 16), "<!doctype html>\n");
  for (const EmbeddedFile* f = embeddedFiles(); f->path; ++f) {
    ASSERT_NE(f->etag, nullptr) << f->path;
    EXPECT_EQ(f->etag[0], '"') << f->path;
    if (f->gz) {
      EXPECT_LT(f->gzSize, f->size) << f->path;
    }
  }
}

}  // namespace
}  // namespace vt
