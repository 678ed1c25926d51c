// The account and sync endpoints of a real vantor-server over loopback, on SQLite and on PostgreSQL.
#include <argon2.h>

#include <thread>

#include "server/server_e2e.h"

namespace vt::srv::e2e {
namespace {

using AccountE2E = onBackends;

TEST_P(AccountE2E, RegisterSignInSessionsAndSignOut) {
  server s(db());
  account first = registerAccount(s, "First@Example.com ");
  EXPECT_EQ(first.login.value("admin", false), true) << "the first account administers the server";
  EXPECT_EQ(first.login.value("wrappedKey", ""), first.wrapped);
  EXPECT_EQ(first.login.value("display", ""), "Driver");
  EXPECT_FALSE(first.login.contains("mailed")) << "a server without mail says nothing about mails";
  account second = registerAccount(s, "second@example.com");
  EXPECT_EQ(second.login.value("admin", true), false);

  // The same address again, typed differently, is refused.
  reply dup = s.call("POST", "/account/register",
                     {{"email", "FIRST@example.com"}, {"auth", credential("x")}, {"wrappedKey", wrappedKey()},
                      {"display", "Other"}});
  EXPECT_EQ(dup.status, 409);
  EXPECT_NE(dup.error().find("already registered"), std::string::npos);

  reply bad = s.call("POST", "/account/login", {{"email", "first@example.com"}, {"auth", credential("wrong")}});
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.error(), "wrong email or password");
  reply nobody = s.call("POST", "/account/login", {{"email", "nobody@example.com"}, {"auth", first.auth}});
  EXPECT_EQ(nobody.status, 401);
  EXPECT_EQ(nobody.error(), "wrong email or password");

  reply in = s.call("POST", "/account/login",
                    {{"email", "first@example.com"}, {"auth", first.auth}, {"device", "laptop"}});
  ASSERT_EQ(in.status, 200) << in.raw;
  std::string token2 = in.body.value("token", "");
  EXPECT_EQ(in.body.value("id", ""), first.id);
  EXPECT_EQ(in.body.value("wrappedKey", ""), first.wrapped);
  EXPECT_NE(token2, first.token);
  EXPECT_FALSE(in.body.contains("mailed"));

  reply me = s.call("GET", "/account/me", nullptr, token2);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.body["id"], first.id);
  EXPECT_EQ(me.body["email"], "first@example.com");
  EXPECT_EQ(me.body["admin"], true);
  EXPECT_EQ(me.body["mail"], false);
  EXPECT_EQ(me.body["twoFactor"], false);
  EXPECT_EQ(me.body["recoveryLeft"], 0);

  reply name = s.call("POST", "/account/me", {{"display", "  Fast\x01 Eddie  "}, {"nameKind", "nick"}, {"anon", true}},
                      token2);
  ASSERT_EQ(name.status, 200) << name.raw;
  EXPECT_EQ(name.body["display"], "Fast Eddie");
  EXPECT_EQ(name.body["anon"], true);

  reply list = s.call("GET", "/account/sessions", nullptr, token2);
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body["sessions"].size(), 2u);
  std::string other;
  for (auto& x : list.body["sessions"]) {
    if (x["current"] == true) EXPECT_EQ(x["device"], "laptop");
    else other = x["id"];
  }
  ASSERT_FALSE(other.empty());
  EXPECT_EQ(s.call("POST", "/account/sessions/revoke", {{"id", other}}, token2).status, 200);
  EXPECT_EQ(s.call("GET", "/account/me", nullptr, first.token).status, 401) << "a revoked session ends";
  // Another account's session cannot be revoked.
  reply theirs = s.call("GET", "/account/sessions", nullptr, second.token);
  std::string theirID = theirs.body["sessions"][0]["id"];
  EXPECT_EQ(s.call("POST", "/account/sessions/revoke", {{"id", theirID}}, token2).status, 404);
  EXPECT_EQ(s.call("GET", "/account/me", nullptr, second.token).status, 200);

  EXPECT_EQ(s.call("POST", "/account/logout", json::object(), token2).status, 200);
  reply after = s.call("GET", "/account/me", nullptr, token2);
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.error(), "sign in again");
  EXPECT_EQ(s.stop(), 0);
}

TEST_P(AccountE2E, SyncKeepsVersionsAndRefusesAStaleBase) {
  server s(db());
  account a = registerAccount(s, "sync@example.com");
  reply meta = s.call("GET", "/account/sync/meta", nullptr, a.token);
  ASSERT_EQ(meta.status, 200);
  EXPECT_EQ(meta.body["version"], 0);
  reply empty = s.call("GET", "/account/sync", nullptr, a.token);
  EXPECT_EQ(empty.body["version"], 0);
  EXPECT_EQ(empty.body["blob"], "");

  std::string b1 = base64("first sealed bundle"), b2 = base64("second sealed bundle"), b3 = base64("third");
  reply p1 = s.call("PUT", "/account/sync", {{"blob", b1}, {"base", 0}}, a.token);
  ASSERT_EQ(p1.status, 200) << p1.raw;
  EXPECT_EQ(p1.body["version"], 1);

  // A second device that never pulled still believes in version 0.
  reply stale = s.call("PUT", "/account/sync", {{"blob", b2}, {"base", 0}}, a.token);
  EXPECT_EQ(stale.status, 409);
  EXPECT_NE(stale.error().find("conflict"), std::string::npos);
  reply ahead = s.call("PUT", "/account/sync", {{"blob", b2}, {"base", 7}}, a.token);
  EXPECT_EQ(ahead.status, 409);
  EXPECT_NE(ahead.error().find("conflict"), std::string::npos);
  reply got = s.call("GET", "/account/sync", nullptr, a.token);
  EXPECT_EQ(got.body["version"], 1);
  EXPECT_EQ(got.body["blob"], b1) << "a refused push changes nothing";

  reply p2 = s.call("PUT", "/account/sync", {{"blob", b2}, {"base", 1}}, a.token);
  ASSERT_EQ(p2.status, 200);
  EXPECT_EQ(p2.body["version"], 2);
  reply forced = s.call("PUT", "/account/sync", {{"blob", b3}, {"base", 0}, {"force", true}}, a.token);
  ASSERT_EQ(forced.status, 200);
  EXPECT_EQ(forced.body["version"], 3);
  got = s.call("GET", "/account/sync", nullptr, a.token);
  EXPECT_EQ(got.body["blob"], b3);
  meta = s.call("GET", "/account/sync/meta", nullptr, a.token);
  EXPECT_EQ(meta.body["version"], 3);
  EXPECT_EQ(meta.body["size"], b3.size());

  // Another account sees its own, empty store.
  account b = registerAccount(s, "other@example.com");
  EXPECT_EQ(s.call("GET", "/account/sync", nullptr, b.token).body["version"], 0);

  // The largest blob the PC sends (8388608 characters) is taken; one more is refused with 413.
  std::string big(8388608, 'A');
  reply full = s.call("PUT", "/account/sync", {{"blob", big}, {"base", 3}}, a.token);
  EXPECT_EQ(full.status, 200) << full.raw;
  reply over = s.call("PUT", "/account/sync", {{"blob", big + "AAAA"}, {"base", 4}}, a.token);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(s.call("GET", "/account/sync/meta", nullptr, a.token).body["version"], 4);
}

TEST_P(AccountE2E, PasswordChangeSignsOutOtherDevicesAndKeepsTheData) {
  server s(db());
  account a = registerAccount(s, "pw@example.com", "old");
  reply other = s.call("POST", "/account/login", {{"email", a.email}, {"auth", a.auth}});
  std::string otherToken = other.body.value("token", "");
  ASSERT_EQ(s.call("PUT", "/account/sync", {{"blob", base64("data")}, {"base", 0}}, a.token).status, 200);

  std::string newAuth = credential("pw@example.com/new"), rewrapped = wrappedKey();
  reply wrong = s.call("POST", "/account/password",
                       {{"auth", credential("nope")}, {"newAuth", newAuth}, {"wrappedKey", rewrapped}}, a.token);
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.error(), "wrong password");
  EXPECT_EQ(s.call("GET", "/account/me", nullptr, otherToken).status, 200) << "a refused change changes nothing";

  reply ok = s.call("POST", "/account/password", {{"auth", a.auth}, {"newAuth", newAuth}, {"wrappedKey", rewrapped}},
                    a.token);
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(s.call("GET", "/account/me", nullptr, a.token).status, 200) << "this device stays signed in";
  EXPECT_EQ(s.call("GET", "/account/me", nullptr, otherToken).status, 401) << "other devices sign in again";
  EXPECT_EQ(s.call("POST", "/account/login", {{"email", a.email}, {"auth", a.auth}}).status, 401);
  reply again = s.call("POST", "/account/login", {{"email", a.email}, {"auth", newAuth}});
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.body["wrappedKey"], rewrapped);
  reply got = s.call("GET", "/account/sync", nullptr, again.body.value("token", ""));
  EXPECT_EQ(got.body["blob"], base64("data"));
}

// An account stored before the hash cost was raised: it still signs in, and from then on its hash is at
// today's cost.
TEST_P(AccountE2E, AnOlderCheaperHashSignsInAndIsStoredAgainAtTodaysCost) {
  server s(db());
  account a = registerAccount(s, "old-hash@example.com");
  auto storedHash = [&] {
    auto store = db().open();
    Lease c = store->acquire();
    Rows r = c->query("SELECT auth_hash FROM accounts WHERE id = ?", {a.id});
    return r.size() == 1 ? r.text(0, 0) : std::string();
  };
  EXPECT_NE(storedHash().find("$m=19456,t=2,p=1$"), std::string::npos) << storedHash();

  const std::string salt = "0123456789abcdef";
  std::string cheap(argon2_encodedlen(2, 8192, 1, salt.size(), 32, Argon2_id), '\0');
  ASSERT_EQ(argon2id_hash_encoded(2, 8192, 1, a.auth.data(), a.auth.size(), salt.data(), salt.size(), 32,
                                  cheap.data(), cheap.size()),
            ARGON2_OK);
  cheap.resize(cheap.find('\0'));
  {
    auto store = db().open();
    Lease c = store->acquire();
    c->exec("UPDATE accounts SET auth_hash = ? WHERE id = ?", {cheap, a.id});
  }
  EXPECT_EQ(s.call("POST", "/account/login", {{"email", a.email}, {"auth", credential("wrong")}}).status, 401);
  EXPECT_EQ(storedHash(), cheap) << "a failed sign-in changes nothing";
  ASSERT_EQ(s.call("POST", "/account/login", {{"email", a.email}, {"auth", a.auth}}).status, 200);
  std::string now = storedHash();
  EXPECT_NE(now, cheap);
  EXPECT_NE(now.find("$m=19456,t=2,p=1$"), std::string::npos) << now;
  EXPECT_EQ(s.call("POST", "/account/login", {{"email", a.email}, {"auth", a.auth}}).status, 200);
}

TEST_P(AccountE2E, DeleteNeedsThePasswordAndRemovesEverything) {
  server s(db());
  account a = registerAccount(s, "gone@example.com");
  ASSERT_EQ(s.call("PUT", "/account/sync", {{"blob", base64("x")}, {"base", 0}}, a.token).status, 200);
  reply wrong = s.call("POST", "/account/delete", {{"auth", credential("nope")}}, a.token);
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(s.call("GET", "/account/sync/meta", nullptr, a.token).body["version"], 1);
  EXPECT_EQ(s.call("POST", "/account/delete", {{"auth", a.auth}}, a.token).status, 200);
  EXPECT_EQ(s.call("GET", "/account/me", nullptr, a.token).status, 401);
  EXPECT_EQ(s.call("POST", "/account/login", {{"email", a.email}, {"auth", a.auth}}).status, 401);
  // The address can be registered anew, with nothing of the old account.
  account b = registerAccount(s, "gone@example.com");
  EXPECT_EQ(s.call("GET", "/account/sync/meta", nullptr, b.token).body["version"], 0);
  auto dbh = db().open();
  Lease c = dbh->acquire();
  EXPECT_EQ(c->query("SELECT COUNT(*) FROM sync_blobs").num(0, 0), 0);
  EXPECT_EQ(c->query("SELECT COUNT(*) FROM sessions WHERE account = ?", {a.id}).num(0, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Db, AccountE2E, ::testing::Values("sqlite", "postgres"), backendName);

}  // namespace
}  // namespace vt::srv::e2e
