#include "server/db.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace vt::srv {

namespace {

// The schema, one entry per version. A released entry never changes: a change to the schema is a new
// entry at the end. The SQL is the common ground of SQLite and PostgreSQL (integers as BIGINT, flags as
// INTEGER 0/1, reals as DOUBLE PRECISION, texts as TEXT).
const char* const kMigrations[] = {
    // 1: accounts, their sessions and second factor, sync and the lap store.
    R"SQL(
CREATE TABLE accounts (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  auth_hash TEXT NOT NULL,
  wrapped_key TEXT NOT NULL,
  display TEXT NOT NULL DEFAULT '',
  name_kind TEXT NOT NULL DEFAULT 'nick',
  anon INTEGER NOT NULL DEFAULT 0,
  lang TEXT NOT NULL DEFAULT '',
  admin INTEGER NOT NULL DEFAULT 0,
  verified INTEGER NOT NULL DEFAULT 0,
  totp_on INTEGER NOT NULL DEFAULT 0,
  totp_secret TEXT NOT NULL DEFAULT '',
  totp_setup TEXT NOT NULL DEFAULT '',
  totp_setup_auth TEXT NOT NULL DEFAULT '',
  totp_last BIGINT NOT NULL DEFAULT 0,
  created BIGINT NOT NULL
);
CREATE TABLE sessions (
  id TEXT PRIMARY KEY,
  token_hash TEXT NOT NULL UNIQUE,
  account TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  device TEXT NOT NULL DEFAULT '',
  ip TEXT NOT NULL DEFAULT '',
  created BIGINT NOT NULL,
  last_seen BIGINT NOT NULL
);
CREATE INDEX sessions_account ON sessions(account);
CREATE TABLE recovery_codes (
  account TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  code_hash TEXT NOT NULL,
  PRIMARY KEY (account, code_hash)
);
CREATE TABLE pending_logins (
  id_hash TEXT PRIMARY KEY,
  account TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  secret TEXT NOT NULL,
  device TEXT NOT NULL DEFAULT '',
  tries INTEGER NOT NULL DEFAULT 0,
  created BIGINT NOT NULL
);
CREATE TABLE attempts (
  k TEXT NOT NULL,
  at BIGINT NOT NULL
);
CREATE INDEX attempts_k ON attempts(k, at);
CREATE TABLE mail_tokens (
  token_hash TEXT PRIMARY KEY,
  account TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  email TEXT NOT NULL,
  created BIGINT NOT NULL
);
CREATE TABLE sync_blobs (
  account TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
  version BIGINT NOT NULL,
  blob TEXT NOT NULL,
  updated BIGINT NOT NULL
);
CREATE TABLE lap_keys (
  id TEXT PRIMARY KEY,
  key_hash TEXT NOT NULL UNIQUE,
  account TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  created BIGINT NOT NULL
);
CREATE TABLE lap_sessions (
  owner TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  id TEXT NOT NULL,
  started BIGINT NOT NULL,
  game TEXT NOT NULL DEFAULT '',
  data TEXT NOT NULL,
  created BIGINT NOT NULL,
  PRIMARY KEY (owner, id)
);
CREATE INDEX lap_sessions_started ON lap_sessions(owner, started);
CREATE TABLE laps (
  owner TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  n INTEGER NOT NULL,
  time DOUBLE PRECISION NOT NULL,
  valid INTEGER NOT NULL,
  pit INTEGER NOT NULL,
  inc INTEGER NOT NULL,
  summary TEXT NOT NULL,
  data TEXT NOT NULL,
  created BIGINT NOT NULL,
  PRIMARY KEY (owner, id)
);
CREATE INDEX laps_session ON laps(owner, session_id);
)SQL",
};

constexpr int kVersions = static_cast<int>(sizeof(kMigrations) / sizeof(kMigrations[0]));

}  // namespace

const std::string& Rows::text(size_t r, size_t c) const {
  static const std::string empty;
  const auto& v = rows.at(r).at(c);
  return v ? *v : empty;
}

int64_t Rows::num(size_t r, size_t c) const {
  const auto& v = rows.at(r).at(c);
  return v ? std::strtoll(v->c_str(), nullptr, 10) : 0;
}

double Rows::real(size_t r, size_t c) const {
  const auto& v = rows.at(r).at(c);
  return v ? std::strtod(v->c_str(), nullptr) : 0;
}

struct Db::Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Conn>> idle;
};

std::shared_ptr<Db::Pool> Db::makePool() { return std::make_shared<Pool>(); }

Lease Db::acquire() {
  {
    std::lock_guard lock(pool_->mu);
    if (!pool_->idle.empty()) {
      auto c = std::move(pool_->idle.back());
      pool_->idle.pop_back();
      return Lease(this, std::move(c));
    }
  }
  return Lease(this, open());
}

void Db::giveBack(std::unique_ptr<Conn> c) {
  if (!c || c->broken()) return;
  std::lock_guard lock(pool_->mu);
  // A few idle connections are kept; more would only hold memory (and PostgreSQL backends).
  if (pool_->idle.size() < 16) pool_->idle.push_back(std::move(c));
}

Lease::~Lease() {
  if (db_ && c_) db_->giveBack(std::move(c_));
}

bool isPostgresAddress(const std::string& where) {
  if (where.rfind("postgres://", 0) == 0 || where.rfind("postgresql://", 0) == 0) return true;
  // libpq's keyword form: "host=/tmp dbname=vantor user=…".
  for (const char* k : {"dbname=", "host=", "service=", "user="}) {
    if (where.find(k) != std::string::npos) return true;
  }
  return false;
}

std::unique_ptr<Db> openDatabase(const std::string& where) {
  std::unique_ptr<Db> db;
  if (isPostgresAddress(where)) {
    db = openPostgres(where);
  } else {
    std::error_code ec;
    std::filesystem::create_directories(where, ec);
    if (ec) throw DbError("could not create the data folder " + where + ": " + ec.message());
    std::filesystem::permissions(where, std::filesystem::perms::owner_all, ec);
    db = openSqlite((std::filesystem::path(where) / "vantor.db").string());
  }
  migrate(*db);
  return db;
}

int schemaVersion() { return kVersions; }

int migrate(Db& db) {
  int version = 0;
  db.withMigrationLock([&](Conn& c) {
    c.script("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, applied BIGINT NOT NULL)");
    Rows r = c.query("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
    version = static_cast<int>(r.num(0, 0));
    if (version > kVersions) {
      throw DbError("the database was made by a newer vantor-server (schema " + std::to_string(version) +
                    ", this build knows " + std::to_string(kVersions) + ")");
    }
    for (int v = version + 1; v <= kVersions; ++v) {
      c.begin();
      try {
        c.script(kMigrations[v - 1]);
        auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
        c.exec("INSERT INTO schema_migrations (version, applied) VALUES (?, ?)",
               {int64_t(v), int64_t(now)});
        c.commit();
      } catch (...) {
        c.rollback();
        throw;
      }
      version = v;
    }
  });
  return version;
}

}  // namespace vt::srv
