// The web application under /app/: the page and its files as the program carries them, /app sent to
// /app/ with its query, and only the embedded files (anything else, or another method, refused).
#include <string>

#include <gtest/gtest.h>

#include "core/embedded.h"
#include "core/router.h"
#include "server/server.h"

namespace vt::srv {
namespace {

struct webApp {
  webApp() { registerWebAppRoutes(router, s); }
  HttpResponse call(const std::string& method, const std::string& path, const std::string& query = "") {
    HttpRequest q;
    q.method = method;
    q.path = path;
    q.rawQuery = query;
    q.target = path + (query.empty() ? "" : "?" + query);
    HttpResponse res;
    const Handler* h = router.match(path);
    if (!h) {
      res.status = 404;
      return res;
    }
    try {
      (*h)(q, res);
    } catch (const apiError& e) {
      res.status = e.status;
    }
    return res;
  }
  Server s;
  Router router;
};

TEST(ServerWebApp, ServesTheEmbeddedPageAndItsFilesOnly) {
  webApp w;
  HttpResponse index = w.call("GET", "/app/");
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.header("Content-Type").rfind("text/html", 0), 0u);
  EXPECT_NE(index.body.find("./assets/"), std::string::npos);  // the page's files are relative to /app/
  // Standards mode: a browser given the page without its doctype line draws it in quirks mode.
  EXPECT_EQ(index.body.rfind("<!doctype html>\n<", 0), 0u);
  EXPECT_EQ(w.call("GET", "/app/index.html").body, index.body);

  const EmbeddedFile* script = nullptr;
  for (const EmbeddedFile* f = embeddedFiles(); f->path; ++f) {
    std::string p = f->path;
    if (p.size() > 3 && p.compare(p.size() - 3, 3, ".js") == 0) script = f;
  }
  ASSERT_NE(script, nullptr);
  HttpResponse js = w.call("GET", std::string("/app/") + script->path);
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, std::string(script->data, script->size));
  EXPECT_NE(js.header("Content-Type").find("javascript"), std::string::npos);
  EXPECT_EQ(js.header("X-Content-Type-Options"), "nosniff");
  HttpResponse head = w.call("HEAD", "/app/");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());

  HttpResponse bare = w.call("GET", "/app", "companion=1");
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.header("Location"), "/app/?companion=1");

  for (const char* path : {"/app/missing.js", "/app/../server.json", "/app//index.html", "/app/assets/"}) {
    EXPECT_EQ(w.call("GET", path).status, 404) << path;
  }
  EXPECT_EQ(w.call("POST", "/app/").status, 405);
  EXPECT_EQ(w.call("GET", "/apps").status, 404);
}

}  // namespace
}  // namespace vt::srv
