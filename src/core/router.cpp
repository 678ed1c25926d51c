/*
 * Keeps handlers in two maps, exact paths and prefixes, and serves each request with the longest
 * pattern that fits its path.
 */
#include "core/router.h"

namespace vt {

void Router::handle(const std::string& pattern, Handler h) {
  if (!pattern.empty() && pattern.back() == '/') {
    prefix_[pattern] = std::move(h);
  } else {
    exact_[pattern] = std::move(h);
  }
}

const Handler* Router::match(const std::string& path) const {
  const Handler* best = nullptr;
  size_t bestLen = 0;
  if (auto it = exact_.find(path); it != exact_.end()) {
    best = &it->second;
    bestLen = it->first.size();
  }
  for (auto& [p, h] : prefix_) {
    // An exact hit is as long as the path itself, so no prefix can beat it; "/a/" does not match
    // "/a".
    if (p.size() > bestLen && path.compare(0, p.size(), p) == 0) {
      best = &h;
      bestLen = p.size();
    }
  }
  return best;
}

void Router::serve(const HttpRequest& req, HttpResponse& res) const {
  if (const Handler* h = match(req.path)) {
    (*h)(req, res);
  } else {
    httpError(res, 404, "404 page not found");
  }
}

}  // namespace vt
