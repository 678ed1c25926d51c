// The web application's files as the real program serves them to a browser: compressed when the browser
// takes gzip, cached for good where the name carries a content hash, revalidated for a 304 otherwise.
#include <zlib.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "core/http_client.h"
#include "e2e_support.h"

namespace vt::e2e {
namespace {

ClientResponse fetch(int port, const std::string& path, Headers headers = {}) {
  ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.headers = std::move(headers);
  if (!ownCookie().empty()) req.headers.emplace_back("Cookie", ownCookie());
  req.timeoutMs = 10000;
  return httpDo(req);  // acceptGzip stays off: the test sees the bytes as sent
}

std::string gunzip(const std::string& packed) {
  z_stream s{};
  if (inflateInit2(&s, 15 + 16) != Z_OK) return {};
  std::string out(packed.size() * 20 + 1024, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  s.avail_in = static_cast<uInt>(packed.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&s, Z_FINISH);
  out.resize(s.total_out);
  inflateEnd(&s);
  return rc == Z_STREAM_END ? out : std::string();
}

TEST(AssetsE2E, HashedFilesComeCompressedAndImmutableAndTheIndexRevalidates) {
  program p({"-demo"});
  ClientResponse index = fetch(p.port(), "/", {{"Accept-Encoding", "gzip, deflate, br"}});
  ASSERT_EQ(index.status, 200) << index.error;
  EXPECT_EQ(index.header("Cache-Control"), "no-cache");
  const std::string tag = index.header("ETag");
  ASSERT_FALSE(tag.empty());
  std::string page = index.header("Content-Encoding") == "gzip" ? gunzip(index.body) : index.body;
  EXPECT_EQ(page.rfind("<!doctype html>\n<", 0), 0u);

  // Every script and style the page names.
  std::regex ref("(?:src|href)=\"\\.?/(assets/[^\"]+)\"");
  size_t assets = 0, reloadBytes = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), ref); it != std::sregex_iterator(); ++it) {
    std::string path = "/" + (*it)[1].str();
    ++assets;
    ClientResponse plain = fetch(p.port(), path);
    ClientResponse packed = fetch(p.port(), path, {{"Accept-Encoding", "gzip"}});
    ASSERT_EQ(plain.status, 200) << path;
    ASSERT_EQ(packed.status, 200) << path;
    EXPECT_EQ(packed.header("Cache-Control"), "public, max-age=31536000, immutable") << path;
    EXPECT_EQ(plain.header("Content-Encoding"), "") << path;
    if (plain.body.size() > 4096) {
      EXPECT_EQ(packed.header("Content-Encoding"), "gzip") << path;
      EXPECT_EQ(packed.header("Vary"), "Accept-Encoding") << path;
      EXPECT_LT(packed.body.size(), plain.body.size() / 2) << path;
      EXPECT_EQ(gunzip(packed.body), plain.body) << path;
    }
    // Refused explicitly: the plain bytes.
    EXPECT_EQ(fetch(p.port(), path, {{"Accept-Encoding", "gzip;q=0, identity"}}).body, plain.body) << path;
  }
  EXPECT_GE(assets, 2u) << "the page names its script and its styles";

  // A reload: the browser keeps the immutable files and revalidates the page, which costs a 304.
  ClientResponse again = fetch(p.port(), "/", {{"Accept-Encoding", "gzip"}, {"If-None-Match", tag}});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  reloadBytes += again.body.size();
  EXPECT_LT(reloadBytes, 5000u);
  // Another tag (an older build's page) gets the page again.
  EXPECT_EQ(fetch(p.port(), "/", {{"If-None-Match", "\"0000000000000000\""}}).status, 200);
}

}  // namespace
}  // namespace vt::e2e
