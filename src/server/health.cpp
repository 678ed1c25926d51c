// The health route, for load balancers and service monitors.
#include "server/server.h"

namespace vt::srv {

void registerHealthRoutes(Router& r, Server& s) {
  addRoute(r, s, "/health", [&s](const HttpRequest& req, HttpResponse& res) {
    needMethod(req, {"GET", "HEAD"});
    bool dbOK = true;
    std::string err;
    try {
      Lease c = s.db->acquire();
      c->query("SELECT 1");
    } catch (const std::exception& e) {
      dbOK = false;
      err = e.what();
    }
    json out{{"ok", dbOK && !s.draining}, {"db", s.db->kind()}, {"schema", schemaVersion()}, {"mail", s.mail()}};
    if (!dbOK) out["error"] = "database not reachable";
    if (s.draining) out["stopping"] = true;
    res.status = dbOK && !s.draining ? 200 : 503;
    writeJSON(res, out);
  });
}

}  // namespace vt::srv
