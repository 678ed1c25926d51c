// Second factor, sign-in limits, expired tokens and what the database keeps, on a real server.
#include <ctime>

#include "server/server_e2e.h"

namespace vt::srv::e2e {
namespace {

using SecondFactorE2E = onBackends;

int64_t stepNow() { return totpStep(static_cast<int64_t>(std::time(nullptr))); }

std::string codeFor(const std::string& b32, int64_t step) { return totpCode(unbase32(b32).value_or(""), step); }

TEST_P(SecondFactorE2E, TotpAndRecoveryCodesSignInOnceEach) {
  server s(db());
  account a = registerAccount(s, "totp@example.com");

  EXPECT_EQ(s.call("POST", "/account/2fa/setup", {{"auth", credential("nope")}}, a.token).status, 403);
  reply setup = s.call("POST", "/account/2fa/setup", {{"auth", a.auth}}, a.token);
  ASSERT_EQ(setup.status, 200) << setup.raw;
  std::string secret = setup.body.value("secret", "");
  ASSERT_EQ(unbase32(secret).value_or("").size(), 20u);
  EXPECT_EQ(setup.body.value("url", "").rfind("otpauth://totp/Vantor:totp%40example.com?secret=" + secret, 0), 0u);

  // Until it is enabled, sign-in needs no second factor.
  EXPECT_EQ(s.call("POST", "/account/login", {{"email", a.email}, {"auth", a.auth}}).body.value("twoFactor", true),
            false);
  int64_t st = stepNow();
  std::string wrongCode = codeFor(secret, st) == "000000" ? "000001" : "000000";
  reply bad = s.call("POST", "/account/2fa/enable", {{"code", wrongCode}}, a.token);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.error(), "wrong code");
  reply en = s.call("POST", "/account/2fa/enable", {{"code", codeFor(secret, st)}}, a.token);
  ASSERT_EQ(en.status, 200) << en.raw;
  ASSERT_EQ(en.body["codes"].size(), 10u);
  std::vector<std::string> codes = en.body["codes"];
  reply me = s.call("GET", "/account/me", nullptr, a.token);
  EXPECT_EQ(me.body["twoFactor"], true);
  EXPECT_EQ(me.body["recoveryLeft"], 10);

  // Password right: the second step is due.
  reply first = s.call("POST", "/account/login", {{"email", a.email}, {"auth", a.auth}, {"device", "pc2"}});
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body["twoFactor"], true);
  EXPECT_FALSE(first.body.contains("token"));
  std::string pending = first.body.value("pending", "");
  // The code that enabled the factor was used: it cannot sign in.
  reply replay = s.call("POST", "/account/login/2fa", {{"pending", pending}, {"code", codeFor(secret, st)}});
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(replay.error(), "wrong code");
  // The next step's code (one step of clock drift) is taken, once.
  std::string next = codeFor(secret, st + 1);
  reply in = s.call("POST", "/account/login/2fa", {{"pending", pending}, {"code", " " + next + " "}});
  ASSERT_EQ(in.status, 200) << in.raw;
  EXPECT_EQ(in.body["twoFactor"], true);
  EXPECT_EQ(in.body["wrappedKey"], a.wrapped);
  EXPECT_EQ(s.call("GET", "/account/me", nullptr, in.body.value("token", "")).status, 200);
  EXPECT_EQ(s.call("POST", "/account/login/2fa", {{"pending", pending}, {"code", next}}).status, 401)
      << "a pending sign-in gives one session";
  std::string pending2 = s.call("POST", "/account/login", {{"email", a.email}, {"auth", a.auth}}).body["pending"];
  reply again = s.call("POST", "/account/login/2fa", {{"pending", pending2}, {"code", next}});
  EXPECT_EQ(again.status, 401) << "a used code is not taken twice";

  // A recovery code, typed in capitals without dashes, works once.
  std::string rc = codes[3];
  std::string typed;
  for (char c : rc) {
    if (c != '-') typed += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  reply viaCode = s.call("POST", "/account/login/2fa", {{"pending", pending2}, {"code", typed}});
  ASSERT_EQ(viaCode.status, 200) << viaCode.raw;
  std::string pending3 = s.call("POST", "/account/login", {{"email", a.email}, {"auth", a.auth}}).body["pending"];
  EXPECT_EQ(s.call("POST", "/account/login/2fa", {{"pending", pending3}, {"code", rc}}).status, 401);
  EXPECT_EQ(s.call("GET", "/account/me", nullptr, a.token).body["recoveryLeft"], 9);

  // An unknown pending handle.
  EXPECT_EQ(s.call("POST", "/account/login/2fa", {{"pending", std::string(64, 'a')}, {"code", next}}).error(),
            "sign in again");

  // Switching it off needs the password and a code.
  EXPECT_EQ(s.call("POST", "/account/2fa/disable", {{"auth", a.auth}, {"code", "123"}}, a.token).status, 400);
  EXPECT_EQ(s.call("POST", "/account/2fa/disable", {{"auth", credential("x")}, {"code", codes[0]}}, a.token).status,
            403);
  EXPECT_EQ(s.call("GET", "/account/me", nullptr, a.token).body["twoFactor"], true);
  EXPECT_EQ(s.call("POST", "/account/2fa/disable", {{"auth", a.auth}, {"code", codes[0]}}, a.token).status, 200);
  reply plain = s.call("POST", "/account/login", {{"email", a.email}, {"auth", a.auth}});
  EXPECT_TRUE(plain.body.contains("token"));
  EXPECT_EQ(s.call("GET", "/account/me", nullptr, a.token).body["recoveryLeft"], 0);
}

TEST_P(SecondFactorE2E, PendingSignInEndsAfterFiveWrongCodes) {
  server s(db());
  account a = registerAccount(s, "five@example.com");
  std::string secret = s.call("POST", "/account/2fa/setup", {{"auth", a.auth}}, a.token).body["secret"];
  ASSERT_EQ(s.call("POST", "/account/2fa/enable", {{"code", codeFor(secret, stepNow())}}, a.token).status, 200);
  std::string pending = s.call("POST", "/account/login", {{"email", a.email}, {"auth", a.auth}}).body["pending"];
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(s.call("POST", "/account/login/2fa", {{"pending", pending}, {"code", "abcdef"}}).error(), "wrong code");
  }
  reply after = s.call("POST", "/account/login/2fa", {{"pending", pending}, {"code", codeFor(secret, stepNow() + 1)}});
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.error(), "sign in again");
}

TEST_P(SecondFactorE2E, PasswordChangeKeepsTheSecondFactor) {
  server s(db());
  account a = registerAccount(s, "keep@example.com");
  std::string secret = s.call("POST", "/account/2fa/setup", {{"auth", a.auth}}, a.token).body["secret"];
  int64_t st = stepNow();
  ASSERT_EQ(s.call("POST", "/account/2fa/enable", {{"code", codeFor(secret, st)}}, a.token).status, 200);
  std::string newAuth = credential("keep/new");
  ASSERT_EQ(s.call("POST", "/account/password", {{"auth", a.auth}, {"newAuth", newAuth}, {"wrappedKey", wrappedKey()}},
                   a.token)
                .status,
            200);
  reply login = s.call("POST", "/account/login", {{"email", a.email}, {"auth", newAuth}});
  ASSERT_EQ(login.body["twoFactor"], true);
  reply in = s.call("POST", "/account/login/2fa", {{"pending", login.body["pending"]}, {"code", codeFor(secret, st + 1)}});
  EXPECT_EQ(in.status, 200) << in.raw;
}

TEST_P(SecondFactorE2E, SignInLimitsPerAccountAndPerAddress) {
  server s(db());
  account a = registerAccount(s, "limit@example.com");
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(s.call("POST", "/account/login", {{"email", a.email}, {"auth", credential("guess" + std::to_string(i))}})
                  .status,
              401);
  }
  reply locked = s.call("POST", "/account/login", {{"email", a.email}, {"auth", a.auth}});
  EXPECT_EQ(locked.status, 429) << "the right password waits too, once the account is over its limit";
  EXPECT_NE(locked.error().find("too many"), std::string::npos);
  // The account's existing sessions go on working.
  EXPECT_EQ(s.call("GET", "/account/me", nullptr, a.token).status, 200);
  // Guessing further accounts from the same address stops at the address limit.
  int refused = 0;
  for (int i = 0; i < 25; ++i) {
    int st = s.call("POST", "/account/login", {{"email", "x" + std::to_string(i) + "@example.com"}, {"auth", a.auth}})
                 .status;
    if (st == 429) ++refused;
  }
  EXPECT_GT(refused, 0);
  account b = registerAccount(s, "limit2@example.com");
  EXPECT_EQ(s.call("POST", "/account/login", {{"email", b.email}, {"auth", b.auth}}).status, 429)
      << "this address is over its limit";
}

TEST_P(SecondFactorE2E, ExpiredAndUnknownTokensAreRefused) {
  server s(db());
  account a = registerAccount(s, "old@example.com");
  ASSERT_EQ(s.call("PUT", "/account/sync", {{"blob", base64("x")}, {"base", 0}}, a.token).status, 200);
  {
    auto dbh = db().open();
    Lease c = dbh->acquire();
    // Last used 181 days ago.
    int64_t longAgo = static_cast<int64_t>(std::time(nullptr)) * 1000 - 181LL * 24 * 3600 * 1000;
    c->exec("UPDATE sessions SET last_seen = ? WHERE account = ?", {longAgo, a.id});
  }
  for (const std::string& t : {a.token, std::string(64, 'f'), std::string("not-a-token"), std::string(300, 'a')}) {
    reply r = s.call("GET", "/account/sync", nullptr, t);
    EXPECT_EQ(r.status, 401) << t;
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(s.call("PUT", "/account/sync", {{"blob", base64("y")}, {"base", 1}}, t).status, 401);
    EXPECT_EQ(s.call("GET", "/api/sessions", nullptr, t).status, 401);
  }
  EXPECT_EQ(s.call("GET", "/account/me").error(), "sign in first");
  reply in = s.call("POST", "/account/login", {{"email", a.email}, {"auth", a.auth}});
  reply got = s.call("GET", "/account/sync", nullptr, in.body.value("token", ""));
  EXPECT_EQ(got.body["version"], 1);
  EXPECT_EQ(got.body["blob"], base64("x"));
}

TEST_P(SecondFactorE2E, TheDatabaseHoldsNoSecretInTheClear) {
  server s(db());
  account a = registerAccount(s, "secret@example.com");
  std::string secret = s.call("POST", "/account/2fa/setup", {{"auth", a.auth}}, a.token).body["secret"];
  reply en = s.call("POST", "/account/2fa/enable", {{"code", codeFor(secret, stepNow())}}, a.token);
  ASSERT_EQ(en.status, 200);
  std::string pending = s.call("POST", "/account/login", {{"email", a.email}, {"auth", a.auth}}).body["pending"];
  reply key = s.call("POST", "/account/keys", {{"role", "viewer"}}, a.token);
  ASSERT_EQ(key.status, 200);
  std::string sealedBundle = base64("sealed bundle bytes " + randomHex(16));
  ASSERT_EQ(s.call("PUT", "/account/sync", {{"blob", sealedBundle}, {"base", 0}}, a.token).status, 200);
  EXPECT_EQ(s.stop(), 0);

  std::string bytes = db().allBytes();
  ASSERT_GT(bytes.size(), 1000u);
  EXPECT_NE(bytes.find("secret@example.com"), std::string::npos) << "the dump does show stored texts";
  EXPECT_NE(bytes.find(sealedBundle), std::string::npos) << "the sealed blob is stored as it came";
  std::vector<std::pair<std::string, std::string>> secrets{
      {"credential", a.auth}, {"token", a.token}, {"pending handle", pending},
      {"totp secret", secret}, {"totp secret bytes", unbase32(secret).value_or("?")}, {"lap key", key.body["key"]}};
  for (std::string c : en.body["codes"]) {
    secrets.emplace_back("recovery code", c);
    std::string bare;
    for (char ch : c) if (ch != '-') bare += ch;
    secrets.emplace_back("recovery code", bare);
  }
  for (auto& [what, value] : secrets) {
    EXPECT_EQ(bytes.find(value), std::string::npos) << what << " stored in the clear";
  }
}

INSTANTIATE_TEST_SUITE_P(Db, SecondFactorE2E, ::testing::Values("sqlite", "postgres"), backendName);

}  // namespace
}  // namespace vt::srv::e2e
