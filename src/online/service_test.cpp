// Requests to the product's server: where they go, what they carry, and how failures read.
#include "online/service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/http_client.h"
#include "core/jsonio.h"
#include "online/online_test_support.h"

namespace vt {
namespace {

using json = nlohmann::json;

// The fake server answers by path, so one handler covers an error with a JSON text, an error
// without one, a large body and a plain success.
TEST(Service, RequestsAndTheirErrors) {
  testing::onlineHome home;
  testing::fakeServer server([](const HttpRequest& req, HttpResponse& res) {
    if (req.path == "/account/fail") {
      res.status = 409;
      res.body = R"({"error":"conflict: newer data"})";
    } else if (req.path == "/community/bare") {
      res.status = 500;
      res.body = "<html>oops</html>";
    } else if (req.path == "/big") {
      res.body = std::string(3000, 'x');
    } else {
      res.status = 204;
    }
  });

  // With neither a source nor an address from a profile the base is empty, and the request ends
  // before anything reaches the network.
  setCommunityURLSource(nullptr);
  commReply r = commRequest("GET", "/x", std::nullopt, "");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "the community server is not set up yet");
  EXPECT_TRUE(server.seen().empty());

  // Spaces around the address and both trailing slashes are removed, so base and path join with
  // exactly one "/".
  setCommunityURLSource([&] { return "  " + server.url() + "//  "; });
  EXPECT_EQ(commBase(), server.url());

  {
    // The block releases accountMu before the request goes out; the token set here is the one the
    // request must carry.
    std::lock_guard lock(accountMu());
    accountLocked().token = "acct";
  }
  r = vtCall("POST", "/ok", json{{"a", 1}}.dump());
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 204);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/account/ok");
  EXPECT_EQ(seen[0].auth, "Bearer acct");
  EXPECT_EQ(seen[0].body, R"({"a":1})");

  r = vtCall("GET", "/fail", std::nullopt);
  EXPECT_EQ(r.error, "conflict: newer data");
  EXPECT_EQ(r.status, 409);
  // The HTML body has no "error" member to quote, so the text falls back to the status number.
  r = commCall("GET", "/bare", std::nullopt, false);
  EXPECT_EQ(r.error, "the server answered HTTP 500");
  EXPECT_EQ(server.seen().back().auth, "") << "no token without auth";
  r = commCall("GET", "/bare", std::nullopt, true);
  EXPECT_EQ(server.seen().back().auth, "Bearer acct") << "the account's token is the community token";

  {
    std::lock_guard lock(accountMu());
    accountLocked().token.clear();
  }
  // The equal count shows that a missing token is refused on this PC, without a request.
  size_t before = server.seen().size();
  EXPECT_EQ(commCall("GET", "/me", std::nullopt, true).error, "not registered");
  EXPECT_EQ(server.seen().size(), before);

  // Nothing is expected to listen on port 1, so the connection fails. Only the start of the text
  // is compared because the rest depends on the system.
  setCommunityURLSource([] { return std::string("http://127.0.0.1:1"); });
  r = commRequest("GET", "/x", std::nullopt, "");
  EXPECT_EQ(r.error.rfind("could not reach the Vantor server: ", 0), 0u) << r.error;
  setCommunityURLSource(nullptr);

  // A reply larger than the caller's limit is not read to its end.
  ClientRequest req;
  req.url = server.url() + "/big";
  req.maxBody = 1000;
  ClientResponse big = httpDo(req);
  EXPECT_EQ(big.error, "reply too large");
  // The limit is inclusive: 3000 bytes pass with a limit of 3000, while 1000 was too small for the
  // same body.
  req.maxBody = 3000;
  EXPECT_EQ(httpDo(req).body.size(), 3000u);
}

TEST(Service, TheAddressComesFromTheProfilesCommunitySettings) {
  testing::onlineHome home;
  setCommunityURLSource(nullptr);
  const std::string file = home.profile() + "/community.json";
  std::filesystem::create_directories(home.profile());
  ASSERT_EQ(saveJSON(file, json{{"url", " https://vantor.example.org/ "}, {"alias", "x"}}), "");
  loadServiceSettings();
  EXPECT_EQ(commBase(), "https://vantor.example.org");
  // A source set by the community store takes over.
  setCommunityURLSource([] { return std::string("https://other.example.org"); });
  EXPECT_EQ(commBase(), "https://other.example.org");
  setCommunityURLSource(nullptr);
  std::filesystem::remove(file);
  // Loading again without the file drops the address read earlier, so the built-in default
  // applies.
  loadServiceSettings();
  EXPECT_EQ(commBase(), defaultServiceURL());
}

TEST(Service, MembersMatchWithoutRegardToCase) {
  // "version2" sits beside "Version" to show that the whole name must match, not just its
  // beginning.
  json j = json::parse(R"({"WrappedKey":"k","twofactor":true,"Version":7,"version2":1,"Admin":"yes"})");
  EXPECT_EQ(foldText(j, "wrappedKey"), "k");
  EXPECT_TRUE(foldBool(j, "twoFactor"));
  EXPECT_EQ(foldInt(j, "version"), 7);
  EXPECT_FALSE(foldBool(j, "admin")) << "a text is not a boolean";
  // The optional is empty here, which tells an absent member from one that is present and false.
  EXPECT_FALSE(foldOptBool(j, "mailed"));
  EXPECT_EQ(foldText(json::array(), "x"), "");
}

}  // namespace
}  // namespace vt
