// The web application under /app/: the same built files the program carries, so that a phone or any
// browser can open the page from the server itself and use it without a PC (it then answers its own
// /api/… calls from the account's sealed data and watches the PC's live data through the relay).
#include <string_view>

#include "core/embedded.h"
#include "server/server.h"

namespace vt::srv {

namespace {

void serveFile(const HttpRequest& req, HttpResponse& res, std::string_view rel) {
  needMethod(req, {"GET", "HEAD"});
  if (rel.empty()) rel = "index.html";
  const EmbeddedFile* f = findEmbedded(rel);
  if (!f) fail(404, "not found");
  serveEmbedded(req, res, *f, rel);
  if (req.method == "HEAD") res.body.clear();
}

}  // namespace

void registerWebAppRoutes(Router& r, Server& s) {
  addRoute(r, s, "/app", [](const HttpRequest& req, HttpResponse& res) {
    needMethod(req, {"GET", "HEAD"});
    // The page's files are addressed relative to its folder: it must be opened as /app/.
    res.status = 301;
    res.setHeader("Location", "/app/" + (req.rawQuery.empty() ? std::string() : "?" + req.rawQuery));
  }, 0);
  addRoute(r, s, "/app/", [](const HttpRequest& req, HttpResponse& res) {
    serveFile(req, res, std::string_view(req.path).substr(5));
  }, 0);
}

}  // namespace vt::srv
