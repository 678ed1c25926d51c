/*
 * Checks the HTTP helpers and the router without opening a socket: requests and responses are
 * plain objects filled in by hand, and the tests read the results back. The JSON and error tests
 * pin exact bodies, closing line feed included. The router test sends a table of paths through one
 * set of routes, then asks a router that has none.
 */
#include "core/http.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/router.h"

namespace vt {
namespace {

TEST(WriteJSON, SortedKeysEscapesAndLineFeed) {
  HttpResponse res;
  res.status = 201;
  // Keys must come out in byte order at both levels, so the capital puts Alpha before mid and
  // zeta.
  writeJSON(res, nlohmann::json{{"zeta", 1}, {"Alpha", "<b>&</b>"}, {"mid", {{"y", 0.1}, {"x", nullptr}}}});
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(res.body,
            "{\"Alpha\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\",\"mid\":{\"x\":null,\"y\":0.1},\"zeta\":1}\n");
}

TEST(WriteJSON, InvalidUTF8DoesNotThrow) {
  HttpResponse res;
  // The byte 0xff never occurs in UTF-8, and the JSON library's default dump throws on it.
  writeJSON(res, nlohmann::json{{"name", std::string("ab\xff")}});
  EXPECT_EQ(res.body.back(), '\n');
}

TEST(HttpError, PlainText) {
  HttpResponse res;
  httpError(res, 403, "only from this PC");
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.body, "only from this PC\n");
}

TEST(Request, QueryCookiesAndHeaders) {
  HttpRequest r;
  // A bare flag counts as present, and %zz is no valid escape, so it must stay as written.
  r.rawQuery = "a=1&b=x%20y&b=second&plus=a+b&flag&bad=%zz";
  // Header names match in any case, and of the two gn_lt cookies the first, abc, must win.
  r.headers = {{"cookie", "gn_lt=abc; other=\"q\""}, {"Cookie", "gn_lt=later"}, {"X-Thing", "v"}};
  EXPECT_EQ(r.query("a"), "1");
  EXPECT_EQ(r.query("b"), "x y");
  EXPECT_EQ(r.query("plus"), "a b");
  EXPECT_TRUE(r.hasQuery("flag"));
  EXPECT_FALSE(r.hasQuery("none"));
  EXPECT_EQ(r.query("bad"), "%zz");
  bool found = false;
  EXPECT_EQ(r.cookie("gn_lt", &found), "abc");
  EXPECT_TRUE(found);
  EXPECT_EQ(r.cookie("other"), "q");
  r.cookie("missing", &found);
  EXPECT_FALSE(found);
  EXPECT_EQ(r.header("x-thing"), "v");
}

TEST(Router, MatchingRule) {
  Router r;
  auto tag = [](const char* t) { return [t](const HttpRequest&, HttpResponse& res) { res.body = t; }; };
  r.handle("/", tag("root"));
  r.handle("/api/info", tag("info"));
  r.handle("/api/iracing/", tag("iracing"));
  r.handle("/api/iracing/data/", tag("data"));
  r.handle("/api/voicepack/", tag("vp"));
  // A pattern ending in a slash takes its whole subtree and the longest one wins, so
  // /api/iracing/data/z gives data. Without that slash only the exact path matches: /api/info/
  // falls to root.
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/api/info", "info"},          {"/api/info/", "root"},          {"/api/infox", "root"},
      {"/api/iracing/", "iracing"},   {"/api/iracing/x/y", "iracing"}, {"/api/iracing/data/z", "data"},
      {"/api/iracing", "root"},       {"/", "root"},                   {"/assets/app.js", "root"},
      {"/api/voicepack/a", "vp"},
  };
  for (auto& c : cases) {
    HttpRequest req;
    req.path = c.path;
    HttpResponse res;
    r.serve(req, res);
    EXPECT_EQ(res.body, c.want) << c.path;
  }
  Router empty;
  HttpRequest req;
  req.path = "/x";
  HttpResponse res;
  empty.serve(req, res);
  EXPECT_EQ(res.status, 404);
}

TEST(ContentType, ByExtension) {
  EXPECT_EQ(contentTypeFor("assets/index-abc.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(contentTypeFor("manifest.webmanifest"), "application/manifest+json");
  EXPECT_EQ(contentTypeFor("a/B.PNG"), "image/png");
  EXPECT_EQ(contentTypeFor("server.json"), "application/json");
  // The dot belongs to the folder, so there is no extension and the fallback type applies.
  EXPECT_EQ(contentTypeFor("dir.v1/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace vt
