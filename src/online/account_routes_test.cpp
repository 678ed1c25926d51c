// The account routes: sign-in with and without a second factor, registration's checks, the actions that
// change the record, and the relay's narrow set of paths.
#include "core/profiles.h"
#include "online/account_routes.h"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "online/cloud.h"
#include "online/fake_account_test.h"
#include "online/service.h"
#include "online/sync.h"
#include "online/vtcrypto.h"

namespace vt {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::call;

std::string euros(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "€";
  return s;
}

const std::string kOwnWindow(64, 'w');

class AccountRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    setCommunityURLSource([this] { return server.url(); });
    setProfileReload(nullptr);
    setAccountClock([this] { return clock; });
    loadCloud();
    // The program's own window is played by one cookie value; the real check is the app's.
    registerAccountRoutes(router, [](HttpResponse&, const HttpRequest& req) { return req.cookie("gn_lt") == kOwnWindow; });
  }
  void TearDown() override {
    setCommunityURLSource(nullptr);
    setAccountClock(nullptr);
    setCommunityAnonSink(nullptr);
    loadCloudFrom("");
  }

  HttpResponse post(const json& body) { return call(router, "POST", "/api/sync", body.dump()); }
  json postOK(const json& body) {
    HttpResponse r = post(body);
    EXPECT_EQ(r.status, 200) << body.dump() << " → " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  std::string postErr(const json& body) {
    HttpResponse r = post(body);
    EXPECT_EQ(r.status, 400) << body.dump() << " → " << r.body;
    return json::parse(r.body, nullptr, false).value("error", "<no error>");
  }
  size_t requests() { return server.http().seen().size(); }
  json reg(const std::string& email, const std::string& pw) {
    return {{"action", "register"}, {"email", email}, {"password", pw}, {"nick", "Fast Driver"}, {"lang", "en"}};
  }
  // Waits for the first push that follows a registration.
  bool firstPushDone() {
    return test::eventually([] { return accountSnapshot().version > 0; });
  }

  testing::onlineHome home;
  testing::fakeAccountServer server;
  Router router;
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
};

TEST_F(AccountRoutes, RegistrationChecksComeBeforeAnyRequest) {
  const struct {
    json body;
    const char* error;
  } table[] = {
      {reg("not-an-address", "long enough password"), "write a valid email"},
      {reg("two@@example.com", "long enough password"), "write a valid email"},
      {reg("Bob <bob@example.com>", "long enough password"), "write a valid email"},
      {reg("me@example.com", "ninechars"), "use at least 10 characters for the password"},
      {reg("me@example.com", "ñandúñand"), "use at least 10 characters for the password"},
      {reg("me@example.com", std::string(201, 'x')), "password too long"},
      {reg("me@example.com", euros(67)), "password too long"},  // 67 characters, 201 bytes
      {json{{"action", "register"}, {"email", "me@example.com"}, {"password", "long enough password"}, {"nick", " \t "}},
       "choose a nickname"},
      {json{{"action", "register"}, {"email", "me@example.com"}, {"password", "long enough password"},
            {"nameKind", "iracing"}},
       "connect your iRacing account first to use your iRacing name"},
  };
  for (const auto& c : table) EXPECT_EQ(postErr(c.body), c.error) << c.body.dump();
  EXPECT_EQ(requests(), 0u);
}

TEST_F(AccountRoutes, RegisterSignsInAndPushesFirst) {
  // Ten letters, several of them two bytes long: ten characters, within 200 bytes.
  json st = postOK(reg("  New.Driver@Example.com ", "ñandúñandú"));
  EXPECT_EQ(st["signedIn"], true);
  EXPECT_EQ(st["email"], "new.driver@example.com");
  EXPECT_EQ(st["display"], "Fast Driver");
  EXPECT_EQ(st["nameKind"], "nick");
  ASSERT_TRUE(firstPushDone());

  auto seen = server.http().seen();
  json body = json::parse(seen.at(0).body);
  EXPECT_EQ(seen[0].target, "/account/register");
  EXPECT_EQ(seen[0].auth, "");
  EXPECT_EQ(body["email"], "new.driver@example.com");
  EXPECT_EQ(body["auth"], deriveKeys("new.driver@example.com", "ñandúñandú").auth);
  EXPECT_EQ(body["lang"], "en");
  EXPECT_FALSE(body["device"].get<std::string>().empty());
  EXPECT_EQ(body.dump().find("ñandú"), std::string::npos) << "the password never leaves the PC";
  // The wrapped key opens with the wrapping key to the data key kept on this PC.
  std::string err;
  auto opened = openAES(deriveKeys("new.driver@example.com", "ñandúñandú").wrap, body["wrappedKey"].get<std::string>(), &err);
  ASSERT_TRUE(opened) << err;
  EXPECT_EQ(hexLower(*opened), accountSnapshot().dataKey);

  EXPECT_EQ(postErr(reg("new.driver@example.com", "ñandúñandú")), "this email already has an account");
}

TEST_F(AccountRoutes, SecondFactorSignIn) {
  postOK(reg("me@example.com", "long enough password"));
  ASSERT_TRUE(firstPushDone());
  {
    std::lock_guard lock(server.mu);
    server.users["me@example.com"].twoFactor = true;
  }
  postOK({{"action", "logout"}});
  EXPECT_EQ(accountSnapshot().token, "");

  EXPECT_EQ(postErr({{"action", "login2fa"}, {"code", "123456"}}), "sign in again");
  EXPECT_EQ(postErr({{"action", "login"}, {"email", "me@example.com"}, {"password", "wrong password!"}}),
            "wrong email or password");

  json r = postOK({{"action", "login"}, {"email", "ME@example.com"}, {"password", "long enough password"}});
  EXPECT_EQ(r, json({{"twoFactor", true}}));
  EXPECT_EQ(accountSnapshot().token, "");
  EXPECT_EQ(postErr({{"action", "login2fa"}, {"code", "000000"}}), "wrong code");
  // A wrong code keeps the sign-in waiting; after 300 s it is gone without a request.
  clock += 301s;
  size_t before = requests();
  EXPECT_EQ(postErr({{"action", "login2fa"}, {"code", "123456"}}), "sign in again");
  EXPECT_EQ(requests(), before);

  postOK({{"action", "login"}, {"email", "me@example.com"}, {"password", "long enough password"}});
  clock += 299s;
  json st = postOK({{"action", "login2fa"}, {"code", " 123456 "}});
  EXPECT_EQ(st["signedIn"], true);
  EXPECT_EQ(st["email"], "me@example.com");
  EXPECT_EQ(st["conflict"], true) << "the account already holds data";
  std::string lastCode;
  for (const auto& r : server.http().seen()) {
    if (r.target == "/account/login/2fa") lastCode = json::parse(r.body).value("code", "");
  }
  EXPECT_EQ(lastCode, "123456") << "the code is sent trimmed";
  EXPECT_EQ(postErr({{"action", "login2fa"}, {"code", "123456"}}), "sign in again") << "used once";
}

TEST_F(AccountRoutes, AccountActions) {
  postOK(reg("me@example.com", "long enough password"));
  ASSERT_TRUE(firstPushDone());
  const std::string dataKeyHex = accountSnapshot().dataKey;

  // Password change: the same data key, wrapped anew under the new password.
  EXPECT_EQ(postErr({{"action", "password"}, {"password", "long enough password"}, {"newPassword", "short"}}),
            "use at least 10 characters for the password");
  EXPECT_EQ(postErr({{"action", "password"}, {"password", "not my password"}, {"newPassword", "a new long password"}}),
            "wrong password");
  postOK({{"action", "password"}, {"password", "long enough password"}, {"newPassword", "a new long password"}});
  std::string err;
  std::string wrapped;
  {
    std::lock_guard lock(server.mu);
    wrapped = server.users["me@example.com"].wrappedKey;
  }
  auto opened = openAES(deriveKeys("me@example.com", "a new long password").wrap, wrapped, &err);
  ASSERT_TRUE(opened) << err;
  EXPECT_EQ(hexLower(*opened), dataKeyHex);

  // Public name, with the anonymous choice handed to the community settings.
  std::optional<bool> anon;
  setCommunityAnonSink([&](bool a) { anon = a; });
  json st = postOK({{"action", "name"}, {"nick", "  Quick\x01 Nick  "}, {"anon", true}});
  EXPECT_EQ(st["display"], "Quick Nick");
  EXPECT_EQ(anon, std::optional<bool>(true));
  EXPECT_EQ(json::parse(server.http().seen().back().body)["anon"], true);
  anon.reset();
  postOK({{"action", "name"}, {"nick", std::string(40, 'n')}});
  EXPECT_EQ(accountSnapshot().display, std::string(32, 'n'));
  EXPECT_FALSE(anon) << "no anon given, nothing handed on";
  EXPECT_FALSE(json::parse(server.http().seen().back().body).contains("anon"));

  // Second factor: setup shows a QR code, enable gives the recovery codes, disable needs password and code.
  json setup = postOK({{"action", "2fa-setup"}, {"password", "a new long password"}});
  EXPECT_EQ(setup["secret"], "JBSWY3DPEHPK3PXP");
  std::string qr = setup["qr"];
  ASSERT_EQ(qr.rfind("data:image/png;base64,", 0), 0u);
  std::string png = base64Decode(qr.substr(22)).value_or("");
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  auto be32 = [&](size_t at) {
    return (uint8_t(png[at]) << 24) | (uint8_t(png[at + 1]) << 16) | (uint8_t(png[at + 2]) << 8) | uint8_t(png[at + 3]);
  };
  EXPECT_EQ(be32(16), 320u);
  EXPECT_EQ(be32(20), 320u);
  EXPECT_EQ(postErr({{"action", "2fa-enable"}, {"code", "999999"}}), "wrong code");
  EXPECT_FALSE(accountSnapshot().twoFactor);
  json en = postOK({{"action", "2fa-enable"}, {"code", "123456"}});
  EXPECT_EQ(en, json({{"ok", true}, {"codes", {"aaaa-bbbb", "cccc-dddd"}}}));
  EXPECT_TRUE(accountSnapshot().twoFactor);
  EXPECT_EQ(postErr({{"action", "2fa-disable"}, {"password", "a new long password"}, {"code", "1"}}), "wrong code");
  EXPECT_TRUE(accountSnapshot().twoFactor) << "a refused disable changes nothing";
  postOK({{"action", "2fa-disable"}, {"password", "a new long password"}, {"code", "123456"}});
  EXPECT_FALSE(accountSnapshot().twoFactor);

  // Switches kept on this PC.
  postOK({{"action", "autosync"}, {"on", false}});
  EXPECT_FALSE(accountSnapshot().autoSync);
  json sessions = postOK({{"action", "sessions"}});
  EXPECT_EQ(sessions[0]["id"], "s1");
  EXPECT_EQ(postErr({{"action", "nope"}}), "unknown action");
  EXPECT_EQ(call(router, "POST", "/api/sync", "{oops").status, 400);
  EXPECT_EQ(call(router, "POST", "/api/sync", json{{"action", "name"}, {"nick", std::string(9000, 'x')}}.dump()).status, 400);

  // Delete needs the password; a refusal keeps the record.
  EXPECT_EQ(postErr({{"action", "delete"}, {"password", "long enough password"}}), "wrong password");
  EXPECT_EQ(accountSnapshot().email, "me@example.com");
  postOK({{"action", "delete"}, {"password", "a new long password"}});
  EXPECT_EQ(accountSnapshot().email, "");
  EXPECT_EQ(server.users.count("me@example.com"), 0u);
}

TEST_F(AccountRoutes, LogoutEmptiesTheRecordEvenOffline) {
  {
    std::lock_guard lock(accountMu());
    accountLocked().token = "tok-x";
    accountLocked().email = "me@example.com";
    accountLocked().dataKey = std::string(64, 'a');
  }
  setCommunityURLSource([] { return std::string("http://127.0.0.1:1"); });
  json st = postOK({{"action", "logout"}});
  EXPECT_EQ(st["signedIn"], false);
  EXPECT_EQ(accountSnapshot().dataKey, "");
}

TEST_F(AccountRoutes, LapsSwitchStopsAccountUploads) {
  {
    std::lock_guard lock(accountMu());
    accountLocked().token = "tok-x";
  }
  cloudSession s;
  s.id = "s1";
  cloudLap l;
  l.id = "s1-1";
  queueLap(s, l);
  EXPECT_EQ(cloudSnapshot().outbox.size(), 1u);
  json st = postOK({{"action", "laps"}, {"on", false}});
  EXPECT_EQ(st["lapsToAccount"], false);
  l.id = "s1-2";
  queueLap(s, l);
  EXPECT_EQ(cloudSnapshot().outbox.at(0).laps.size(), 1u);
}

TEST_F(AccountRoutes, TheTokenGoesOnlyToTheProgramsOwnWindows) {
  {
    std::lock_guard lock(accountMu());
    accountLocked().token = "tok-secret";
  }
  HttpResponse r = call(router, "GET", "/api/sync?embed=1");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body.find("tok-secret"), std::string::npos);
  r = call(router, "GET", "/api/sync?embed=1", "", {{"Cookie", "gn_lt=" + std::string(64, '0')}});
  EXPECT_EQ(r.status, 403);
  r = call(router, "GET", "/api/sync?embed=1", "", {{"Cookie", "gn_lt=" + kOwnWindow}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body), json({{"server", server.url()}, {"token", "tok-secret"}}));
  // Without a check handed over, no request is the program's own window.
  Router unchecked;
  registerAccountRoutes(unchecked, nullptr);
  EXPECT_EQ(call(unchecked, "GET", "/api/sync?embed=1", "", {{"Cookie", "gn_lt=" + kOwnWindow}}).status, 403);
  // The plain status never holds it.
  r = call(router, "GET", "/api/sync");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("tok-secret"), std::string::npos);
}

TEST_F(AccountRoutes, RelayPaths) {
  auto relay = [&](const std::string& method, const std::string& p, const std::string& body = "") {
    return call(router, method, "/api/sync/get?p=" + queryEscape(p), body);
  };
  EXPECT_EQ(relay("GET", "/api/sessions").status, 401);
  EXPECT_EQ(json::parse(relay("GET", "/api/sessions").body)["error"], "sign in with your Vantor account");
  {
    std::lock_guard lock(accountMu());
    accountLocked().token = "tok-x";
  }
  server.tokens["tok-x"] = "me@example.com";
  server.users["me@example.com"] = {"u1", "a", "", "Me"};

  const struct {
    const char* method;
    const char* p;
    bool allowed;
  } table[] = {
      {"GET", "/api/sessions", true},
      {"GET", "/api/sessions/abc?limit=5", true},
      {"GET", "/api/laps/l1", true},
      {"GET", "/api/bests?track=1", true},
      {"GET", "/community/laps?car=1", true},
      {"POST", "/api/laps/l1/valid", true},
      {"POST", "/api/sessions/s1/validate", true},
      {"POST", "/api/sessions/s1/incidents", true},
      {"POST", "/api/bests", false},
      {"POST", "/api/sessions", false},
      {"POST", "/api/laps/l1", false},
      {"GET", "/account/me", false},
      {"GET", "/api/upload", false},
      {"GET", "/api/laps/../../account/me", false},
      {"GET", "/api/laps/%2e%2e/account/me", false},
      {"DELETE", "/api/laps/l1", false},
      {"GET", "", false},
  };
  for (const auto& c : table) {
    HttpResponse r = relay(c.method, c.p, R"({"valid":false})");
    if (!c.allowed) {
      EXPECT_EQ(r.status, 400) << c.method << " " << c.p;
      EXPECT_EQ(json::parse(r.body)["error"], "not available");
      continue;
    }
    ASSERT_EQ(r.status, 200) << c.method << " " << c.p << " " << r.body;
    json echo = json::parse(r.body);
    EXPECT_EQ(echo["path"], c.p);
    EXPECT_EQ(echo["method"], c.method);
    EXPECT_EQ(server.http().seen().back().auth, "Bearer tok-x");
    if (std::string(c.method) == "POST") {
      EXPECT_EQ(echo["body"], R"({"valid":false})");
    }
  }
  // A POST body that is not an object goes on as an empty object; a failed request answers 502.
  EXPECT_EQ(json::parse(relay("POST", "/api/laps/l1/valid", "[1,2]").body)["body"], "{}");
  setCommunityURLSource([] { return std::string("http://127.0.0.1:1"); });
  HttpResponse r = relay("GET", "/api/sessions");
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(json::parse(r.body)["error"].get<std::string>().find("could not reach the Vantor server"), std::string::npos);
}

TEST(PublicName, Rules) {
  EXPECT_EQ(publicName("nick", "  Ana  ").name, "Ana");
  EXPECT_EQ(publicName("anything", "Ana").kind, "nick");
  EXPECT_EQ(publicName("nick", "línea\nnueva").name, "línea\nnueva");
  EXPECT_EQ(publicName("nick", std::string(31, 'a') + "ñb").name, std::string(31, 'a') + "ñ");
  setIracingNameSource([](std::string*) { return std::optional<std::string>("Real Name"); });
  publicNameT p = publicName("iracing", "ignored");
  EXPECT_EQ(p.name, "Real Name");
  EXPECT_EQ(p.kind, "iracing");
  setIracingNameSource(nullptr);
}

}  // namespace
}  // namespace vt
