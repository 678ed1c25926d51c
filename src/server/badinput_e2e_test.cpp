// Bad input to every endpoint of a real server: malformed JSON, wrong types, oversized bodies, missing,
// unknown and foreign tokens. Each gets a 4xx reply with {"error": …} and leaves the database as it was.
#include "server/server_e2e.h"

namespace vt::srv::e2e {
namespace {

using BadInputE2E = onBackends;

// Everything a refused request could have changed.
std::string snapshot(const database& d) {
  auto db = d.open();
  Lease c = db->acquire();
  std::string out;
  for (const char* t : {"accounts", "sessions", "sync_blobs", "laps", "lap_sessions", "lap_keys", "recovery_codes",
                        "pending_logins", "mail_tokens"}) {
    out += std::string(t) + "=" + c->query(std::string("SELECT COUNT(*) FROM ") + t).text(0, 0) + "\n";
  }
  Rows a = c->query("SELECT id, email, auth_hash, wrapped_key, display, name_kind, anon, admin, verified, totp_on, "
                    "totp_secret, totp_setup FROM accounts ORDER BY id");
  for (auto& row : a.rows) {
    for (auto& v : row) out += v.value_or("NULL") + "|";
    out += "\n";
  }
  Rows s = c->query("SELECT account, version, blob FROM sync_blobs ORDER BY account");
  for (auto& row : s.rows) out += row[0].value_or("") + row[1].value_or("") + row[2].value_or("") + "\n";
  Rows l = c->query("SELECT id, valid, inc FROM laps ORDER BY id");
  for (auto& row : l.rows) out += row[0].value_or("") + row[1].value_or("") + row[2].value_or("") + "\n";
  Rows k = c->query("SELECT id FROM sessions ORDER BY id");
  for (auto& row : k.rows) out += row[0].value_or("") + "\n";
  return out;
}

// A value of another JSON type than `v`.
json wrongType(const json& v) {
  if (v.is_string()) return 7;
  if (v.is_boolean()) return "yes";
  if (v.is_number()) return "1";
  return "x";
}

struct endpoint {
  std::string method, path;
  bool token;
  json good;  // a well-formed body (sent only with a missing or wrong token)
  uint64_t limit = 64 * 1024;
};

TEST_P(BadInputE2E, EveryEndpointRefusesBadInputAndChangesNothing) {
  server s(db());
  account a = registerAccount(s, "bad@example.com");
  account other = registerAccount(s, "bad-other@example.com");
  ASSERT_EQ(s.call("PUT", "/account/sync", {{"blob", base64("kept")}, {"base", 0}}, a.token).status, 200);
  json sess{{"id", "ir-1-0"}, {"started", 1}, {"track", "Spa"}, {"car", "MX-5"}};
  json lap{{"id", "ir-1-0-1"}, {"n", 1}, {"time", 100.5}, {"valid", true}};
  ASSERT_EQ(s.call("POST", "/api/upload", {{"session", sess}, {"laps", json::array({lap})}}, a.token).status, 200);
  std::string otherSession = s.call("GET", "/account/sessions", nullptr, other.token).body["sessions"][0]["id"];
  std::string before = snapshot(db());

  const std::string auth = credential("whatever"), w = wrappedKey();
  std::vector<endpoint> eps{
      {"POST", "/account/register", false,
       {{"email", "new@example.com"}, {"auth", auth}, {"wrappedKey", w}, {"display", "N"}, {"nameKind", "nick"},
        {"device", "pc"}, {"lang", "en"}}},
      {"POST", "/account/login", false, {{"email", a.email}, {"auth", a.auth}, {"device", "pc"}}},
      {"POST", "/account/login/2fa", false, {{"pending", std::string(64, 'a')}, {"code", "123456"}}},
      {"POST", "/account/logout", true, json::object()},
      {"POST", "/account/delete", true, {{"auth", a.auth}}},
      {"POST", "/account/password", true, {{"auth", a.auth}, {"newAuth", auth}, {"wrappedKey", w}}},
      {"POST", "/account/me", true, {{"display", "New name"}, {"nameKind", "nick"}, {"anon", true}}},
      {"POST", "/account/sessions/revoke", true, {{"id", otherSession}}},
      {"POST", "/account/verify/resend", true, {{"email", a.email}, {"lang", "en"}}},
      {"POST", "/account/mail/test", true, {{"email", a.email}, {"lang", "en"}}},
      {"POST", "/account/2fa/setup", true, {{"auth", a.auth}}},
      {"POST", "/account/2fa/enable", true, {{"code", "123456"}}},
      {"POST", "/account/2fa/disable", true, {{"auth", a.auth}, {"code", "123456"}}},
      {"POST", "/account/keys", true, {{"role", "writer"}, {"label", "x"}}},
      {"POST", "/account/keys/revoke", true, {{"id", "abc"}}},
      {"PUT", "/account/sync", true, {{"blob", base64("replaced")}, {"base", 1}, {"force", true}}, 8388608 + 65536},
      {"POST", "/api/upload", true, {{"session", sess}, {"laps", json::array({lap})}}, 16 * 1024 * 1024},
      {"POST", "/api/laps/ir-1-0-1/valid", true, {{"valid", false}}},
      {"POST", "/api/sessions/ir-1-0/validate", true, {{"valid", false}}},
      {"POST", "/api/sessions/ir-1-0/incidents", true, {{"laps", json::array({json{{"n", 1}, {"inc", 4}}})}}},
  };
  auto expectRefused = [&](const reply& r, int status, const std::string& what) {
    EXPECT_EQ(r.status, status) << what << ": " << r.raw;
    EXPECT_TRUE(r.body.is_object() && r.body["error"].is_string() && !r.error().empty()) << what << ": " << r.raw;
  };
  for (const auto& ep : eps) {
    std::string tok = ep.token ? a.token : "";
    std::string name = ep.method + " " + ep.path;
    expectRefused(s.raw(ep.method, ep.path, "{\"email\": ", tok), 400, name + " malformed");
    expectRefused(s.raw(ep.method, ep.path, "[1, 2]", tok), 400, name + " array");
    expectRefused(s.raw(ep.method, ep.path, "\"text\"", tok), 400, name + " text");
    for (auto& [k, v] : ep.good.items()) {
      json body = ep.good;
      body[k] = wrongType(v);
      expectRefused(s.call(ep.method, ep.path, body, tok), 400, name + " with " + k + " of a wrong type");
    }
    expectRefused(s.raw(ep.method, ep.path, std::string(ep.limit + 1, ' '), tok), 413, name + " oversized");
    if (ep.token) {
      expectRefused(s.call(ep.method, ep.path, ep.good), 401, name + " without a token");
      expectRefused(s.call(ep.method, ep.path, ep.good, std::string(64, '0')), 401, name + " unknown token");
    }
  }
  // Wrong types inside the records of an upload, and identifiers the store does not take.
  std::vector<json> badItems{
      {{"session", sess}, {"laps", json::array({json{{"id", "ir-1-0-2"}, {"n", 2}, {"time", "fast"}}})}},
      {{"session", sess}, {"laps", json::array({json{{"id", "ir-1-0-2"}, {"n", 2.5}, {"time", 1.0}}})}},
      {{"session", sess}, {"laps", json::array({json{{"id", "a/b"}, {"n", 2}, {"time", 1.0}}})}},
      {{"session", sess}, {"laps", json::array({json{{"id", "ir-1-0-2"}, {"n", 2}, {"time", 1.0}, {"trace", 3}}})}},
      {{"session", {{"id", ""}}}, {"laps", json::array()}},
      {{"session", sess}, {"laps", json::array({1})}},
      {{"session", sess}, {"laps", json(std::vector<json>(51, lap))}},
  };
  for (const auto& it : badItems) expectRefused(s.call("POST", "/api/upload", it, a.token), 400, it.dump().substr(0, 120));
  // Other endpoints' rules.
  expectRefused(s.call("PUT", "/account/sync", {{"blob", "not base64!"}, {"base", 1}}, a.token), 400, "blob");
  expectRefused(s.call("PUT", "/account/sync", {{"blob", base64("x")}, {"base", -1}}, a.token), 400, "base");
  expectRefused(s.call("PUT", "/account/sync", {{"blob", base64("x")}}, a.token), 400, "no base");
  expectRefused(s.call("POST", "/account/register",
                       {{"email", "no-at-sign"}, {"auth", auth}, {"wrappedKey", w}, {"display", "N"}}),
                400, "email");
  expectRefused(s.call("POST", "/account/register",
                       {{"email", "x@example.com"}, {"auth", "ABC"}, {"wrappedKey", w}, {"display", "N"}}),
                400, "auth");
  expectRefused(s.call("POST", "/account/register",
                       {{"email", "x@example.com"}, {"auth", auth}, {"wrappedKey", base64("short")}, {"display", "N"}}),
                400, "wrappedKey");
  expectRefused(s.call("POST", "/account/register",
                       {{"email", "x@example.com"}, {"auth", auth}, {"wrappedKey", w}, {"display", " \x02 "}}),
                400, "display");
  expectRefused(s.call("POST", "/account/me", {{"display", "x"}, {"nameKind", "other"}}, a.token), 400, "nameKind");
  expectRefused(s.call("GET", "/account/login"), 405, "GET login");
  expectRefused(s.call("DELETE", "/account/sync", nullptr, a.token), 405, "DELETE sync");
  expectRefused(s.call("GET", "/nothing/here"), 404, "unknown path");
  expectRefused(s.call("POST", "/api/sessions/ir-1-0/unknown", json::object(), a.token), 404, "unknown action");
  expectRefused(s.call("GET", "/api/sessions?limit=many", nullptr, a.token), 400, "limit");
  // Read endpoints without a valid token.
  for (std::string p : {"/account/me", "/account/sessions", "/account/sync", "/account/sync/meta", "/account/keys",
                        "/api/me", "/api/sessions", "/api/sessions/ir-1-0", "/api/laps/ir-1-0-1", "/api/bests"}) {
    expectRefused(s.call("GET", p), 401, p + " without a token");
    expectRefused(s.call("GET", p, nullptr, "0123"), 401, p + " unknown token");
  }
  // A raw request that is not HTTP at all.
  std::string garbage = test::rawExchange(s.port, "\x16\x03\x01 hello\r\n\r\n");
  EXPECT_NE(garbage.find("400"), std::string::npos) << garbage;

  EXPECT_EQ(snapshot(db()), before);
  EXPECT_EQ(s.call("GET", "/health").status, 200);
}

INSTANTIATE_TEST_SUITE_P(Db, BadInputE2E, ::testing::Values("sqlite", "postgres"), backendName);

}  // namespace
}  // namespace vt::srv::e2e
