#pragma once
// The request guard: every request passes here before it reaches the route table. It sets the security
// headers, refuses unknown host names and state-changing requests from other web sites, sends devices
// that have not paired to the pairing page, and confines tunnel visitors to the read-only engineer view.
#include <string_view>

#include "core/http.h"

namespace vt {

// Is this request from one of the program's own windows? A valid ticket in the query (`lt`) sets the
// local cookie `gn_lt` on the reply; otherwise the request's `gn_lt` cookie must equal the local cookie
// value (compared in constant time).
bool localWindow(HttpResponse& res, const HttpRequest& req);

// Whether a Host header value names this server: an IP address, "localhost", a plain computer name, a
// local-network suffix, the tunnel domain, or this computer's fully qualified name (its name, a dot and
// its own DNS domain).
bool hostAllowed(std::string_view host);
// The same rule with the computer's name and DNS domain given.
bool hostAllowedAs(std::string_view host, std::string_view computer, std::string_view dnsDomain);

// The guard's checks, made on a request's header lines before its body is read: true when the request may
// go on to the route table; otherwise the refusal is in `res`. Sets the security headers (and the cookies
// of a ticket or a share key) on `res` either way.
bool admitRequest(const HttpRequest& req, HttpResponse& res);

// The guard around `next` (the route table): admitRequest, then `next` when admitted.
void guard(const HttpRequest& req, HttpResponse& res, const Handler& next);

}  // namespace vt
