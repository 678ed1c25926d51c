#pragma once
// The route table: a pattern without a trailing "/" matches that path exactly; a pattern ending in "/"
// matches every path below it; the longest matching pattern wins; "/" catches everything else.
#include <map>
#include <string>

#include "core/http.h"

namespace vt {

class Router {
 public:
  void handle(const std::string& pattern, Handler h);
  // The handler for `path`, or nullptr when nothing matches.
  const Handler* match(const std::string& path) const;
  // Dispatches a request; 404 "404 page not found" when nothing matches.
  void serve(const HttpRequest& req, HttpResponse& res) const;

 private:
  std::map<std::string, Handler> exact_;
  std::map<std::string, Handler> prefix_;  // patterns ending in "/"
};

}  // namespace vt
