/*
 * Stands in for a remote login and data service, so that a client's login, token renewal and
 * downloads can be tested locally. Requests arrive at handle() through svc_, which passes token
 * posts to token() and serves the rest by path. A grant that succeeds ends in issue(), which
 * replaces both tokens, and the data calls accept only the latest access token. Apart from the
 * categories list, a known data call returns just a link to this same server, so the document
 * takes a second request. Tests steer failures through the public fields: the atomic ones may
 * change while requests run, the plain ones are read without a lock and should be set beforehand.
 */
#pragma once
// iRacing's OAuth token endpoint and data API as the tests meet them: form posts to /oauth2/token with
// the "password_limited" and "refresh_token" grants and masked secrets, bearer calls below /data/ that
// answer with a signed download link, documents behind the links (one of them chunked, its chunks on the
// download store, which may fail now and then as S3 does).
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "core/http.h"
#include "fake_service.h"

namespace vt::test {

// The mask is the Base64 text of SHA-256 over the secret followed by the lower-cased id. The case
// of the id therefore does not matter, while the case of the secret does.
inline std::string irMask(const std::string& secret, const std::string& id) {
  std::string lower;
  for (char c : id) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string data = secret + lower;
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  // The 32 digest bytes become 44 Base64 characters plus a terminating zero, 45 bytes in all. The
  // returned length n leaves out the zero.
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, md, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

class fakeIracing {
 public:
  // What the refresh grant answers; `hang` holds the answer back until releaseRefresh().
  enum class refreshMode { ok, rejected, down, hang };

  // The token endpoint expects clientSecret masked with clientId and password masked with
  // username, so changing an id changes the mask a client has to send.
  std::string clientId = "vantor-test";
  std::string clientSecret = "client-secret-1";
  std::string username = "driver@example.com";
  std::string password = "correct horse";
  // Only reported to the client as expires_in; no clock here ends a token. To get a 401 from the
  // data API, use revokeAccess() or expireAccess.
  int accessLife = 600;
  bool refuseScope = false;  // answer a login that asks for a scope with invalid_scope
  std::atomic<refreshMode> refresh{refreshMode::ok};
  // Counts each request to the token path, refused ones included. refreshCalls counts only refresh
  // grants that passed the form and client checks.
  std::atomic<int> tokenCalls{0};
  std::atomic<int> refreshCalls{0};
  std::atomic<bool> expireAccess{false};  // every bearer call answers 401 (the access token is revoked)
  std::atomic<int> chunkFailures{0};      // the next so many downloads of the second chunk answer 503

  // The access token issued last is revoked (401 from the data API); tokens issued later are good.
  void revokeAccess() {
    // access_ itself stays as it is, so data calls with it fail in isRevoked() until issue() hands
    // out a token with a new serial number.
    std::lock_guard lock(mu_);
    revoked_.insert(access_);
  }
  // Lets a held refresh answer (and every later one: the mode goes back to ok).
  void releaseRefresh() {
    // The mode changes under the mutex so that the change cannot fall between the waiter's test of
    // its condition and its going to sleep, which would lose the wake-up.
    std::lock_guard lock(mu_);
    refresh = refreshMode::ok;
    held_.notify_all();
  }

  fakeIracing() : svc_([this](const fakeRequest& r) { return handle(r); }) {}
  ~fakeIracing() { releaseRefresh(); }  // a held refresh must not keep the server from stopping

  std::string base() const { return svc_.base(); }
  std::string tokenURL() const { return base() + "/oauth2/token"; }
  std::string dataURL() const { return base() + "/data/"; }
  fakeService& service() { return svc_; }
  // Returns a copy made under the lock, since a grant may replace the string at the same time.
  std::string currentAccess() {
    std::lock_guard lock(mu_);
    return access_;
  }
  std::string currentRefresh() {
    std::lock_guard lock(mu_);
    return refresh_;
  }

  static nlohmann::json memberInfo() {
    using nlohmann::json;
    auto lic = [](int catId, const char* cat, const char* name, int level, double sr, int ir, const char* group,
                  const char* color) {
      return json{{"category_id", catId}, {"category", cat},       {"category_name", name},
                  {"license_level", level}, {"safety_rating", sr}, {"irating", ir},
                  {"group_name", group},   {"color", color},       {"cpi", 45.2}};
    };
    // In nlohmann's brace syntax a list made up of pairs that start with a string becomes an
    // object, so "licenses" is keyed by category and is not an array. The iRatings 2143 and 1710
    // agree with the newest sports car and formula results in recentRaces().
    return json{{"cust_id", 123456},
                {"display_name", "Alex Driver"},
                {"member_since", "2019-03-11"},
                {"club_name", "Iberia"},
                {"licenses",
                 {{"oval", lic(1, "oval", "Oval", 10, 2.87, 1380, "Class D", "fe9b00")},
                  {"sports_car", lic(5, "sports_car", "Sports Car", 18, 3.41, 2143, "Class A", "0153db")},
                  {"formula_car", lic(6, "formula_car", "Formula Car", 14, 2.55, 1710, "Class B", "00c702")},
                  {"dirt_oval", lic(3, "dirt_oval", "Dirt Oval", 2, 2.5, 1350, "Rookie", "fc0706")}}}};
  }

  static nlohmann::json recentRaces() {
    using nlohmann::json;
    auto race = [](long long sub, const char* series, const char* track, int start, int fin, int inc, int oldIr,
                   int newIr, const char* when) {
      return json{{"subsession_id", sub},  {"series_name", series},      {"track", {{"track_id", 1}, {"track_name", track}}},
                  {"start_position", start}, {"finish_position", fin},  {"incidents", inc},
                  {"oldi_rating", oldIr},  {"newi_rating", newIr},      {"session_start_time", when},
                  {"laps", 18},            {"strength_of_field", 2210}, {"car_id", 67}};
    };
    // Newest first. The ratings of the two MX-5 races join up: 2093 to 2101, then 2101 to 2143.
    // The last track name holds angle brackets, which HTML output has to escape to show them as
    // text.
    return json{{"cust_id", 123456},
                {"races",
                 {race(70000001, "Global Mazda MX-5 Cup", "Okayama International Circuit", 7, 3, 2, 2101, 2143,
                       "2026-09-12T18:00:00Z"),
                  race(70000002, "Formula Vee", "Lime Rock Park", 4, 9, 8, 1755, 1710, "2026-09-10T20:15:00Z"),
                  race(70000003, "Global Mazda MX-5 Cup", "Summit Point Raceway <Jefferson>", 12, 12, 0, 2093, 2101,
                       "2026-09-08T19:30:00Z")}}};
  }

  static nlohmann::json seasons() {
    using nlohmann::json;
    // The track id follows the week number, not the track: Lime Rock Park is 101 in week 1 of the
    // first season and 100 in week 0 of the second.
    auto week = [](int n, const char* track, const char* config, const char* start) {
      return json{{"race_week_num", n},
                  {"start_date", start},
                  {"track", {{"track_id", 100 + n}, {"track_name", track}, {"config_name", config}}}};
    };
    return json::array(
        {json{{"season_id", 5001},
              {"series_id", 139},
              {"season_name", "Global Mazda MX-5 Cup - 2026 Season 4"},
              {"series_name", "Global Mazda MX-5 Cup"},
              {"active", true},
              {"official", true},
              {"license_group", 1},
              {"fixed_setup", true},
              {"schedules",
               {week(0, "Okayama International Circuit", "Full Course", "2026-09-09"),
                week(1, "Lime Rock Park", "Grand Prix", "2026-09-16"),
                week(2, "Summit Point Raceway", "Jefferson Circuit", "2026-09-23")}}},
         json{{"season_id", 5002},
              {"series_id", 74},
              {"season_name", "Formula Vee - 2026 Season 4"},
              {"series_name", "Formula Vee"},
              {"active", true},
              {"official", true},
              {"license_group", 1},
              {"fixed_setup", true},
              {"schedules", {week(0, "Lime Rock Park", "Classic", "2026-09-09"), week(1, "Oulton Park", "International", "2026-09-16")}}}});
  }

 private:
  fakeReply handle(const fakeRequest& r) {
    using nlohmann::json;
    if (r.path == "/oauth2/token") return token(r);
    if (r.path.rfind("/data/", 0) == 0) {
      std::string auth = r.header("Authorization");
      // The order matters: substr(7) would throw on a header shorter than "Bearer ", but such a
      // header already fails the comparison before it. Since only the latest token compares equal,
      // a new grant also shuts out the one before it.
      if (expireAccess || auth != "Bearer " + currentAccess() || isRevoked(auth.substr(7))) {
        return fakeReply::json(401, R"({"error":"Unauthorized","note":"the access token is not valid"})");
      }
      std::string ep = r.path.substr(6);
      // Expiry and signature are fixed text. The /s3/ branch checks neither them nor a bearer
      // token.
      auto link = [&](const std::string& doc) {
        return fakeReply::json(200, json{{"link", base() + "/s3/" + doc + "?X-Amz-Expires=3600&X-Amz-Signature=abc123"},
                                         {"expires", "2026-09-14T12:00:00.000Z"}}.dump());
      };
      if (ep == "member/info") return link("member_info.json");
      if (ep == "stats/member_recent_races") return link("recent_races.json");
      if (ep == "series/seasons") return link("seasons.json");
      if (ep == "results/search_series") return link("search_series.json");
      if (ep == "constants/categories") {
        // A small document answered directly, gzip-compressed and chunked on the wire.
        fakeReply f = fakeReply::json(200, R"([{"label":"Oval","value":1},{"label":"Road","value":2}])");
        f.gzip = true;
        f.chunked = true;
        f.piece = 7;
        return f;
      }
      return fakeReply::json(404, R"({"error":"Not Found"})");
    }
    if (r.path.rfind("/s3/", 0) == 0) {
      std::string doc = r.path.substr(4);
      fakeReply f;
      // The JSON documents go out as a generic binary type, so a client cannot rely on
      // Content-Type to recognise them.
      f.headers = {{"Content-Type", "application/octet-stream"}, {"x-amz-request-id", "TESTREQ1"}};
      if (doc == "member_info.json") f.body = memberInfo().dump();
      else if (doc == "recent_races.json") f.body = recentRaces().dump();
      else if (doc == "seasons.json") f.body = seasons().dump();
      else if (doc == "search_series.json") {
        // The client forms each address from base_download_url and a file name. The chunks hold 2,
        // 1 and 1 rows, so rows divided by chunk_size gives 2 although there are 3 files to fetch.
        f.body = json{{"type", "search_series"},
                      {"data",
                       {{"success", true},
                        {"chunk_info",
                         {{"chunk_size", 2},
                          {"num_chunks", 3},
                          {"rows", 4},
                          {"base_download_url", base() + "/s3/chunks/"},
                          {"chunk_file_names", {"c0.json", "c1.json", "c2.json"}}}}}}}
                     .dump();
      } else if (doc == "chunks/c0.json") f.body = R"([{"subsession_id":1},{"subsession_id":2}])";
      else if (doc == "chunks/c1.json") {
        // fetch_sub returns the value before the subtraction. With 2 set, two downloads see 2 and
        // 1 and get 503, and the third sees 0 and succeeds.
        if (chunkFailures.fetch_sub(1) > 0) {
          return fakeReply::make(503, {{"Content-Type", "application/xml"}},
                                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>SlowDown</Code>"
                                 "<Message>Please reduce your request rate.</Message></Error>");
        }
        // The successful download has just taken the counter to -1; this puts it back to zero so
        // that it does not sink further with each download.
        chunkFailures = 0;
        f.body = R"([{"subsession_id":3}])";
      }
      else if (doc == "chunks/c2.json") {
        f.body = R"([{"subsession_id":4}])";
        f.chunked = true;
        f.piece = 5;
      } else {
        // An unknown document gets a 403 with an XML body, so the client meets an error that is
        // not JSON.
        return fakeReply::make(403, {{"Content-Type", "application/xml"}},
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>AccessDenied</Code></Error>");
      }
      return f;
    }
    return fakeReply::html(404, "<html><body>Not Found</body></html>");
  }

  fakeReply token(const fakeRequest& r) {
    using nlohmann::json;
    ++tokenCalls;
    std::string grant, cid, secret, user, pass, rt, scope;
    bool hasScope = false;
    for (auto& [k, v] : parseQuery(r.body)) {
      if (k == "grant_type") grant = v;
      if (k == "client_id") cid = v;
      if (k == "client_secret") secret = v;
      if (k == "username") user = v;
      if (k == "password") pass = v;
      if (k == "refresh_token") rt = v;
      if (k == "scope") {
        scope = v;
        // Kept apart from the value so that an empty scope parameter still counts as asking for
        // one.
        hasScope = true;
      }
    }
    if (r.method != "POST" || r.header("Content-Type").find("application/x-www-form-urlencoded") == std::string::npos) {
      return fakeReply::json(400, R"({"error":"invalid_request"})");
    }
    if (cid != clientId || secret != irMask(clientSecret, clientId)) {
      return fakeReply::json(401, R"({"error":"invalid_client","error_description":"client authentication failed"})");
    }
    if (grant == "password_limited") {
      // Tested before the user name and password, so a login with a scope is refused here even if
      // its password is wrong. The same login without a scope goes on to the password check.
      if (refuseScope && hasScope) {
        return fakeReply::json(400, R"({"error":"invalid_scope","error_description":"scope iracing.auth is not allowed for this client"})");
      }
      if (user != username || pass != irMask(password, username)) {
        return fakeReply::json(400, R"({"error":"invalid_grant","error_description":"invalid username or password"})");
      }
      return issue();
    }
    if (grant == "refresh_token") {
      // Raised before the wait below, so a test can tell from the counter that a refresh has
      // arrived and is being held.
      ++refreshCalls;
      if (refresh == refreshMode::hang) {
        // The wait gives up mu_ while it sleeps, so the other calls go on. The block ends before
        // currentRefresh() and issue(), which lock the same non-recursive mutex and would
        // otherwise deadlock.
        std::unique_lock lock(mu_);
        held_.wait(lock, [&] { return refresh != refreshMode::hang; });
      }
      // The mode is read afresh after the wait. The hang case is reached only if the mode was set
      // to hang after the test above, and then answers like down.
      switch (refresh.load()) {
        case refreshMode::hang:
        case refreshMode::down:
          return fakeReply::html(503, "<html><head><title>503 Service Unavailable</title></head><body>down</body></html>");
        case refreshMode::rejected:
          return fakeReply::json(400, R"({"error":"invalid_grant","error_description":"refresh token expired"})");
        case refreshMode::ok:
          break;
      }
      // Each refresh token works once: using RT-1 issues RT-2, and a second use of RT-1 gets
      // invalid_grant.
      if (rt != currentRefresh()) return fakeReply::json(400, R"({"error":"invalid_grant"})");
      return issue();
    }
    return fakeReply::json(400, R"({"error":"unsupported_grant_type"})");
  }

  // Both tokens change under one lock and share a serial number, AT-1 with RT-1 first. Numbers do
  // not repeat, so an entry in revoked_ cannot hit a later token.
  fakeReply issue() {
    using nlohmann::json;
    std::lock_guard lock(mu_);
    ++serial_;
    access_ = "AT-" + std::to_string(serial_);
    refresh_ = "RT-" + std::to_string(serial_);
    fakeReply f = fakeReply::json(200, json{{"access_token", access_},
                                            {"token_type", "Bearer"},
                                            {"expires_in", accessLife},
                                            {"refresh_token", refresh_},
                                            {"refresh_token_expires_in", 604800},
                                            {"scope", "iracing.auth"}}
                                           .dump());
    f.headers.emplace_back("Cache-Control", "no-store");
    return f;
  }

  // Takes mu_ itself, so it must not be called with the lock held.
  bool isRevoked(const std::string& token) {
    std::lock_guard lock(mu_);
    return revoked_.count(token) > 0;
  }

  std::mutex mu_;
  std::condition_variable held_;
  std::set<std::string> revoked_;
  int serial_ = 0;
  std::string access_ = "none", refresh_ = "none";
  // Declared last so that it is built after the state its handler uses and destroyed before it.
  fakeService svc_;
};

}  // namespace vt::test
