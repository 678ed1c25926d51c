// The Garage 61 link and relay against a loopback Garage 61.
#include "online/garage61.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "access/test_support.h"
#include "core/config.h"
#include "core/dates.h"
#include "core/jsonio.h"
#include "core/profiles.h"
#include "core/router.h"
#include "fake_garage61.h"
#include "core/secrets.h"
#include "platform/keystore.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Runs the real handlers through a Router against a fake service. home_ is declared first because
// dir_ is read from it, and so that it is destroyed after the other members.
class Garage61 : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::forgetProtectionKeys();
    // The profile comes before loadG61, which reads its file from the active profile's folder, and
    // the service address must be set before a test makes a request.
    initProfiles();
    ASSERT_EQ(updateServices(json{{"garage61", g61_.apiURL()}}), "");
    g61::loadG61();
    g61::registerG61Routes(router_);
  }

  HttpResponse call(const std::string& method, const std::string& target, const std::string& body = "") {
    HttpRequest q;
    q.method = method;
    q.target = target;
    size_t qm = target.find('?');
    // Only the path is decoded and the query stays raw. The split comes first, so
    // "/api/g61/me%3Fx=1" has no query and reaches the handler as the path "/api/g61/me?x=1".
    q.path = urlDecode(target.substr(0, qm), false);
    if (qm != std::string::npos) q.rawQuery = target.substr(qm + 1);
    q.body = body;
    q.remoteAddr = "127.0.0.1:5000";
    HttpResponse res;
    router_.serve(q, res);
    return res;
  }
  // Connects through the token route, which itself asks the fake service for "me". Tests that
  // count requests have to clear the record afterwards.
  void link() { ASSERT_EQ(call("POST", "/api/g61/token", json{{"token", g61_.token}}.dump()).status, 200); }

  testing::configHome home_;  // XDG_CONFIG_HOME inside it, no session bus; undone when it goes
  const std::string dir_ = home_.path;
  test::fakeGarage61 g61_;
  Router router_;
};

TEST_F(Garage61, TokenIsCheckedTrimmedAndStoredProtected) {
  EXPECT_EQ(call("GET", "/api/g61/token").status, 405);
  HttpResponse bad = call("POST", "/api/g61/token", R"({"token":"g61_pat_wrong"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json::parse(bad.body)["error"], "Garage 61 did not accept this token");
  // A refused token must not leave a file behind.
  EXPECT_FALSE(fs::exists(g61::linkPath()));

  // The blanks and the line break must be gone both from the check and from the stored token.
  HttpResponse ok = call("POST", "/api/g61/token", json{{"token", "  " + g61_.token + "\n"}}.dump());
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(json::parse(ok.body)["user"]["slug"], "alex-driver");
  auto text = readSecret(g61::linkPath());
  ASSERT_TRUE(text);
  json file = json::parse(*text);
  EXPECT_EQ(file["token"], g61_.token);
  // When it was saved, as RFC 3339 with the computer's own offset ("+02:00" rather than "Z").
  const std::string saved = file["saved"].get<std::string>();
  EXPECT_TRUE(dates::parseRFC3339(saved)) << saved;
  // Ten characters of date, the "T", eight of time and six of offset make 25, which puts the sign
  // at index 19 and the offset's colon at 22. A "Z" would give 20.
  ASSERT_EQ(saved.size(), 25u) << saved;
  EXPECT_TRUE((saved[19] == '+' || saved[19] == '-') && saved[22] == ':') << saved;
  // readFile sees the raw bytes, unlike readSecret above, so the token must not stand in the file
  // as plain text.
  EXPECT_EQ(readFile(g61::linkPath()).value_or("").find(g61_.token), std::string::npos);

  // Loaded again (a restart): the user object is fetched once, on the first status.
  g61::loadG61();
  g61_.service().clear();
  EXPECT_EQ(json::parse(call("GET", "/api/g61/status").body)["user"]["firstName"], "Alex");
  // The second status has to be answered from the stored user, which is why the count below stays
  // at 1.
  call("GET", "/api/g61/status");
  EXPECT_EQ(g61_.service().count("/api/v1/me"), 1u);

  // An empty token disconnects and removes the file.
  HttpResponse off = call("POST", "/api/g61/token", R"({"token":""})");
  EXPECT_EQ(json::parse(off.body)["connected"], false);
  EXPECT_FALSE(fs::exists(g61::linkPath()));
}

TEST_F(Garage61, UnreachableServiceIsATransportError) {
  // Port 1 on the loopback address stands for a service that cannot be reached.
  ASSERT_EQ(updateServices(json{{"garage61", "http://127.0.0.1:1/api/v1/"}}), "");
  HttpResponse r = call("POST", "/api/g61/token", json{{"token", g61_.token}}.dump());
  // g61Get reports a failed transfer as 502, but the token route answers each failed check with
  // 400 and keeps the error text.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body)["error"], "could not reach Garage 61");
}

TEST_F(Garage61, RelayServesOnlyJSON) {
  EXPECT_EQ(call("GET", "/api/g61/laps").status, 401) << "not connected";
  link();
  // An empty error means that Garage 61's status and JSON pass through, even for a 404. A 200 that
  // is not JSON must turn into 502, and the last two cases must surface as failed transfers.
  struct relayCase {
    const char* target;
    int status;
    const char* error;  // "" when the reply is Garage 61's own JSON
  } cases[] = {
      {"/api/g61/laps?cars=67&limit=10", 200, ""},
      {"/api/g61/missing", 404, ""},
      {"/api/g61/notype", 200, ""},
      {"/api/g61/page", 502, "Garage 61 sent a reply that is not JSON (HTTP 200)"},
      {"/api/g61/laps/lap1/csv", 502, "Garage 61 sent a reply that is not JSON (HTTP 200)"},
      {"/api/g61/busy", 429, "Garage 61 asks to slow down, try again in a minute"},
      {"/api/g61/loop", 502, "could not reach Garage 61"},
      {"/api/g61/cut", 502, "could not reach Garage 61"},
  };
  for (auto& c : cases) {
    HttpResponse r = call("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << c.target;
    json j = json::parse(r.body, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << c.target;
    // Tests the first character, so the body's error is compared only where a text is expected.
    if (*c.error) {
      EXPECT_EQ(j["error"], c.error) << c.target;
    }
  }
  json laps = json::parse(call("GET", "/api/g61/laps?cars=67&limit=10").body);
  EXPECT_EQ(laps["total"], 2);
  EXPECT_EQ(laps["query"], "cars=67&limit=10") << "the query goes through as it came";
  EXPECT_EQ(call("GET", "/api/g61/laps").header("X-Content-Type-Options"), "nosniff");
}

TEST_F(Garage61, BadRelayPathsNeverReachTheService) {
  link();
  // Drops the request made by link(), so the zero below counts just the refused calls.
  g61_.service().clear();
  // In turn: an empty path, a plain "..", a ".." beside encoded slashes, and an encoded question
  // mark that is a real one after decoding.
  for (const char* t : {"/api/g61/", "/api/g61/../me", "/api/g61/laps/..%2F..%2Fx", "/api/g61/me%3Fx=1"}) {
    EXPECT_EQ(call("GET", t).status, 400) << t;
  }
  EXPECT_EQ(g61_.service().requests().size(), 0u);
}

}  // namespace
}  // namespace vt
