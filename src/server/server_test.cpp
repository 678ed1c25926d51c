// The server's own rules without a process: options, texts of the account endpoints, body limits, schema.
#include <gtest/gtest.h>

#include "server/account.h"
#include "server/server.h"
#include "testutil.h"

namespace vt::srv {
namespace {

std::string parse(std::vector<std::string> args, serverOptions& o) {
  std::vector<char*> argv{const_cast<char*>("vantor-server")};
  for (auto& a : args) argv.push_back(a.data());
  return parseServerOptions(static_cast<int>(argv.size()), argv.data(), o);
}

TEST(ServerOptions, ParsesTheCommandLine) {
  serverOptions o;
  EXPECT_EQ(parse({"-data", "/srv/v", "-listen=127.0.0.1:9000", "--threads", "4", "-trust-proxy", "-url",
                   "https://v.example.org/"},
                  o),
            "");
  EXPECT_EQ(o.data, "/srv/v");
  EXPECT_EQ(o.listen, "127.0.0.1:9000");
  EXPECT_EQ(o.threads, 4);
  EXPECT_TRUE(o.trustProxy);
  EXPECT_EQ(o.url, "https://v.example.org");

  struct {
    std::vector<std::string> args;
    std::string error;
  } bad[] = {
      {{"-nope"}, "unknown option -nope"},
      {{"-data"}, "option -data needs a value"},
      {{"-cert", "c.pem"}, "-cert and -key go together"},
      {{"-threads", "0"}, "-threads must be 1 to 256"},
      {{"-threads", "many"}, "-threads needs a number"},
      {{"-smtp", "smtp://mail"}, "-smtp needs -mail-from"},
      {{"stray"}, "unexpected argument stray"},
  };
  for (auto& b : bad) {
    serverOptions x;
    EXPECT_EQ(parse(b.args, x), b.error);
  }
  serverOptions h;
  EXPECT_EQ(parse({"-h"}, h), "help");
}

TEST(ServerAccountTexts, EmailsAndNames) {
  EXPECT_EQ(normEmail("  Anna@Example.COM \n"), "anna@example.com");
  for (const char* ok : {"a@b.c", "first.last+tag@sub.example.org"}) EXPECT_TRUE(validEmail(ok)) << ok;
  for (const char* bad : {"", "plain", "@example.com", "a@", "a@@b.c", "a b@c.d", "a@b..c", "a@.b", "a@b.",
                          "<a@b.c>", "a@b.c, c@d.e", "a\r\n@b.c"}) {
    EXPECT_FALSE(validEmail(bad)) << bad;
  }
  EXPECT_EQ(cleanName("  Max\tVerst\x01 "), "MaxVerst");
  EXPECT_EQ(cleanName(std::string(40, 'x')), std::string(32, 'x'));
  // 32 characters, not 32 bytes, and never half a character.
  std::string umlauts;
  for (int i = 0; i < 40; ++i) umlauts += "\xc3\xa4";
  EXPECT_EQ(cleanName(umlauts).size(), 64u);
  EXPECT_EQ(cleanName(" \x02 "), "");
}

TEST(ServerRoutes, BodyLimitsFollowTheRoutePatterns) {
  Server s;
  s.bodyLimits = {{"/account/sync", 9000}, {"/api/", 500}, {"/api/upload", 20000}};
  EXPECT_EQ(s.bodyLimit("PUT", "/account/sync"), 9000u);
  EXPECT_EQ(s.bodyLimit("PUT", "/account/sync/meta"), kDefaultBody);
  EXPECT_EQ(s.bodyLimit("POST", "/api/upload"), 20000u);
  EXPECT_EQ(s.bodyLimit("POST", "/api/laps/x/valid"), 500u);
  EXPECT_EQ(s.bodyLimit("POST", "/other"), kDefaultBody);
}

TEST(ServerSchema, MigrationsApplyOnceAndANewerDatabaseIsRefused) {
  test::TempHome home;
  std::string where = home.path + "/data";
  {
    auto db = openDatabase(where);
    EXPECT_EQ(db->kind(), "sqlite");
    Lease c = db->acquire();
    EXPECT_EQ(c->query("SELECT COUNT(*), MAX(version) FROM schema_migrations").num(0, 1), schemaVersion());
    c->exec("INSERT INTO accounts (id, email, auth_hash, wrapped_key, created) VALUES ('a', 'a@b.c', 'h', 'w', 1)");
    EXPECT_EQ(c->query("PRAGMA journal_mode").text(0, 0), "wal");
  }
  {
    auto db = openDatabase(where);  // a second start keeps the data and applies nothing again
    Lease c = db->acquire();
    EXPECT_EQ(c->query("SELECT COUNT(*) FROM schema_migrations").num(0, 0), schemaVersion());
    EXPECT_EQ(c->query("SELECT email FROM accounts").text(0, 0), "a@b.c");
    c->exec("INSERT INTO schema_migrations (version, applied) VALUES (?, 0)", {int64_t(schemaVersion() + 1)});
  }
  try {
    openDatabase(where);
    ADD_FAILURE() << "a database of a newer server was opened";
  } catch (const DbError& e) {
    EXPECT_NE(std::string(e.what()).find("newer vantor-server"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(isPostgresAddress("postgres://u@h/db"));
  EXPECT_TRUE(isPostgresAddress("host=/run/postgresql dbname=vantor"));
  EXPECT_FALSE(isPostgresAddress("/var/lib/vantor-server"));
}

}  // namespace
}  // namespace vt::srv
