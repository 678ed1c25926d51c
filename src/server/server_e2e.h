#pragma once
// Helpers of the server's end-to-end tests: build/vantor-server started on loopback with a database of its
// own (an SQLite folder, or a fresh database in the PostgreSQL test cluster), and a small JSON client.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "core/http_client.h"
#include "server/crypto.h"
#include "server/db.h"
#include "testutil.h"

namespace vt::srv::e2e {

using json = nlohmann::json;

struct reply {
  int status = 0;
  json body;
  std::string raw;
  std::string error() const { return body.is_object() ? body.value("error", "") : ""; }
};

// Where the database of one test lives, for one or more server processes.
class database {
 public:
  // "sqlite" or "postgres". For PostgreSQL, `available()` is false when the test cluster is not running.
  explicit database(const std::string& kind) : kind_(kind) {
    if (kind == "sqlite") {
      where_ = home_.path + "/data";
      return;
    }
    std::ifstream f(std::string(VANTOR_PGTEST_DIR) + "/conninfo");
    std::string base;
    std::getline(f, base);
    if (base.empty()) return;
    admin_ = base;
    name_ = "t_" + randomHex(6);
    if (!adminExec("CREATE DATABASE " + name_)) {
      name_.clear();
      return;
    }
    where_ = base.substr(0, base.find("dbname=")) + "dbname=" + name_;
  }
  ~database() {
    if (!name_.empty()) adminExec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }
  bool available() const { return !where_.empty(); }
  const std::string& where() const { return where_; }
  const std::string& kind() const { return kind_; }
  const test::TempHome& home() const { return home_; }

  // Opens the database directly (to look at it, or to age a record).
  std::unique_ptr<Db> open() const { return kind_ == "sqlite" ? openDatabase(where_) : openPostgres(where_); }

  // Every byte the database keeps, to look for secrets: the SQLite files, or a dump of every table.
  std::string allBytes() const {
    std::string out;
    if (kind_ == "sqlite") {
      for (const char* f : {"/vantor.db", "/vantor.db-wal"}) {
        std::ifstream in(where_ + f, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        out += ss.str();
      }
      return out;
    }
    auto db = open();
    Lease c = db->acquire();
    Rows t = c->query("SELECT tablename FROM pg_tables WHERE schemaname = 'public'");
    for (size_t i = 0; i < t.size(); ++i) {
      Rows r = c->query("SELECT CAST(x.* AS TEXT) FROM " + t.text(i, 0) + " x");
      for (auto& row : r.rows) out += row[0].value_or("") + "\n";
    }
    return out;
  }

 private:
  bool adminExec(const std::string& sql) {
    PGconn* c = PQconnectdb(admin_.c_str());
    bool ok = PQstatus(c) == CONNECTION_OK;
    if (ok) {
      PGresult* r = PQexec(c, sql.c_str());
      ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
    }
    PQfinish(c);
    return ok;
  }
  std::string kind_, where_, admin_, name_;
  test::TempHome home_;
};

// One vantor-server process.
class server {
 public:
  // With `quiet`, no line per request: nobody reads the pipe of a test server, and a full pipe would
  // stall its log.
  server(const database& db, std::vector<std::string> extra = {}, bool quiet = true) {
    std::vector<std::string> args{"-data", db.where(), "-listen", "127.0.0.1:0"};
    if (quiet) args.push_back("-quiet");
    args.insert(args.end(), extra.begin(), extra.end());
    proc = test::Child::start(VANTOR_SERVER_EXE, args, db.home());
    std::string out = proc.readUntil("\"msg\":\"listening\"", 20000);
    size_t p = out.find("\"port\":");
    if (p == std::string::npos) {
      ADD_FAILURE() << "server did not start: " << out;
      return;
    }
    port = std::stoi(out.substr(p + 7));
    scheme = std::find(extra.begin(), extra.end(), "-cert") != extra.end() ? "https" : "http";
    base = scheme + "://127.0.0.1:" + std::to_string(port);
  }

  reply call(const std::string& method, const std::string& path, const json& body = nullptr,
             const std::string& token = "") const {
    return raw(method, path, body.is_null() ? std::string() : body.dump(), token);
  }

  reply raw(const std::string& method, const std::string& path, const std::string& body,
            const std::string& token = "") const {
    ClientRequest req;
    req.method = method;
    req.url = base + path;
    req.body = body;
    req.headers = {{"Content-Type", "application/json"}};
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    req.timeoutMs = 30000;
    ClientResponse r = httpDo(req);
    reply out;
    out.status = r.status;
    out.raw = r.body;
    out.body = json::parse(r.body, nullptr, false);
    return out;
  }

  // Stops the process with SIGTERM and returns its exit status.
  int stop() {
    proc.kill(SIGTERM);
    return proc.wait(40000);
  }

  test::Child proc;
  int port = 0;
  std::string scheme, base;
};

// A credential as the PC derives it (64 hexadecimal digits); distinct per seed.
inline std::string credential(const std::string& seed) { return sha256Hex("cred:" + seed); }
// A wrapped data key as the PC sends it: Base64 of 60 bytes.
inline std::string wrappedKey() { return base64(randomBytes(60)); }

struct account {
  std::string email, auth, token, id, wrapped;
  json login;
};

inline account registerAccount(const server& s, const std::string& email, const std::string& password = "pw",
                                const std::string& display = "Driver") {
  account a;
  a.email = email;
  a.auth = credential(email + "/" + password);
  a.wrapped = wrappedKey();
  reply r = s.call("POST", "/account/register",
                   {{"email", email}, {"auth", a.auth}, {"wrappedKey", a.wrapped}, {"display", display},
                    {"nameKind", "nick"}, {"device", "test-pc"}, {"lang", "en"}});
  EXPECT_EQ(r.status, 200) << r.raw;
  a.login = r.body;
  if (r.body.is_object()) {
    a.token = r.body.value("token", "");
    a.id = r.body.value("id", "");
  }
  return a;
}

// The backends every end-to-end test runs on.
class onBackends : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_.emplace(GetParam());
    if (!db_->available()) {
      GTEST_SKIP() << "PostgreSQL test cluster not running (ctest starts it with scripts/pgtest.sh; "
                      "PostgreSQL must be installed)";
    }
  }
  database& db() { return *db_; }
  std::optional<database> db_;
};

inline std::string backendName(const ::testing::TestParamInfo<std::string>& i) { return i.param; }

}  // namespace vt::srv::e2e
