#pragma once
// The account routes of the local server: /api/sync signs in and out, registers, manages the second
// factor, the public name and the sessions, and runs sync; /api/sync/get relays a narrow set of reads
// (and three marking requests) to the account lap store and the community pages with the account token,
// so that the page never needs the token for them.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace vt {

class Router;
struct HttpRequest;
struct HttpResponse;

// Whether a request comes from one of the program's own windows on this PC (it may set the window's
// cookie on the reply). The account token goes only to such requests; src/app hands the check over.
using ownWindowCheck = std::function<bool(HttpResponse& res, const HttpRequest& req)>;

// The two routes and the account's background tasks.
void registerVTRoutes(Router& r, ownWindowCheck ownWindow);
// Only the two routes (tests). Without a check no request receives the token.
void registerAccountRoutes(Router& r, ownWindowCheck ownWindow);

// The public name: for kind "iracing" the iRacing display name; otherwise `nick` cleaned (control
// characters other than line feed removed, blanks trimmed, at most 32 characters) with kind "nick".
struct publicNameT {
  std::string name, kind, error;
};
publicNameT publicName(const std::string& kind, const std::string& nick);

// Where the iRacing display name comes from (the iRacing account sets this): the name, or nullopt with
// the error text.
void setIracingNameSource(std::function<std::optional<std::string>(std::string* err)> fn);
// Where the "name" action's anonymous choice goes (the community store sets this).
void setCommunityAnonSink(std::function<void(bool anon)> fn);
// The clock of the second-factor wait (tests).
void setAccountClock(std::function<std::chrono::steady_clock::time_point()> fn);

}  // namespace vt
