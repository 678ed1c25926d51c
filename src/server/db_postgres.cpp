// The PostgreSQL implementation of the storage interface (libpq): "?" placeholders become "$1", "$2", …;
// each connection prepares a statement once and runs it by name afterwards.
#include <libpq-fe.h>

#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "server/db.h"

namespace vt::srv {

namespace {

// "?" → "$n", leaving quoted texts and identifiers alone.
std::string numberPlaceholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  char quote = 0;
  for (char ch : sql) {
    if (quote) {
      if (ch == quote) quote = 0;
      out += ch;
    } else if (ch == '\'' || ch == '"') {
      quote = ch;
      out += ch;
    } else if (ch == '?') {
      out += '$';
      out += std::to_string(++n);
    } else {
      out += ch;
    }
  }
  return out;
}

class PgConn final : public Conn {
 public:
  explicit PgConn(const std::string& conninfo) {
    pg_ = PQconnectdb(conninfo.c_str());
    if (PQstatus(pg_) != CONNECTION_OK) {
      std::string msg = PQerrorMessage(pg_);
      while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
      PQfinish(pg_);
      pg_ = nullptr;
      throw DbError("could not connect to PostgreSQL: " + msg);
    }
    PQsetNoticeProcessor(pg_, [](void*, const char*) {}, nullptr);
    script("SET client_min_messages = warning");
  }
  ~PgConn() override { PQfinish(pg_); }

  Rows query(std::string_view sql, const Params& params) override {
    PGresult* r = run(sql, params);
    Rows out;
    int rows = PQntuples(r), cols = PQnfields(r);
    out.rows.resize(rows);
    for (int i = 0; i < rows; ++i) {
      auto& row = out.rows[i];
      row.reserve(cols);
      for (int j = 0; j < cols; ++j) {
        if (PQgetisnull(r, i, j)) {
          row.emplace_back(std::nullopt);
        } else {
          row.emplace_back(std::string(PQgetvalue(r, i, j), static_cast<size_t>(PQgetlength(r, i, j))));
        }
      }
    }
    PQclear(r);
    return out;
  }

  int64_t exec(std::string_view sql, const Params& params) override {
    PGresult* r = run(sql, params);
    const char* n = PQcmdTuples(r);
    int64_t changed = (n && *n) ? std::strtoll(n, nullptr, 10) : 0;
    PQclear(r);
    return changed;
  }

  void script(std::string_view sql) override {
    std::string s(sql);
    PGresult* r = PQexec(pg_, s.c_str());
    check(r);
    PQclear(r);
  }

  void begin() override { script("BEGIN"); }
  void commit() override { script("COMMIT"); }
  void rollback() override {
    if (PQtransactionStatus(pg_) != PQTRANS_IDLE) script("ROLLBACK");
  }
  bool broken() const override { return PQstatus(pg_) != CONNECTION_OK; }

 private:
  PGresult* run(std::string_view sql, const Params& params) {
    std::string key(sql);
    auto it = names_.find(key);
    if (it == names_.end()) {
      std::string name = "s" + std::to_string(names_.size() + 1);
      PGresult* r = PQprepare(pg_, name.c_str(), numberPlaceholders(sql).c_str(), 0, nullptr);
      check(r);
      PQclear(r);
      it = names_.emplace(std::move(key), std::move(name)).first;
    }
    // Every value travels as text; the server reads it as the column's type.
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    for (size_t i = 0; i < params.size(); ++i) {
      const Value& v = params[i];
      if (auto* n = std::get_if<int64_t>(&v)) {
        texts[i] = std::to_string(*n);
      } else if (auto* d = std::get_if<double>(&v)) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.17g", *d);
        texts[i] = buf;
      } else if (auto* s = std::get_if<std::string>(&v)) {
        values[i] = s->c_str();
        continue;
      } else {
        continue;  // NULL
      }
      values[i] = texts[i].c_str();
    }
    PGresult* r = PQexecPrepared(pg_, it->second.c_str(), static_cast<int>(params.size()), values.data(), nullptr,
                                 nullptr, 0);
    check(r);
    return r;
  }

  void check(PGresult* r) {
    ExecStatusType st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return;
    std::string msg = r ? PQresultErrorMessage(r) : PQerrorMessage(pg_);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    // Serialisation failures and deadlocks may succeed when the transaction runs again.
    bool retry = state && (std::strcmp(state, "40001") == 0 || std::strcmp(state, "40P01") == 0);
    if (r) PQclear(r);
    if (PQstatus(pg_) != CONNECTION_OK) names_.clear();
    throw DbError(msg.empty() ? "database error" : msg, retry);
  }

  PGconn* pg_ = nullptr;
  std::unordered_map<std::string, std::string> names_;
};

class PgDb final : public Db {
 public:
  explicit PgDb(std::string conninfo) : conninfo_(std::move(conninfo)) { acquire(); }
  std::string kind() const override { return "postgres"; }

  void withMigrationLock(const std::function<void(Conn&)>& fn) override {
    Lease c = acquire();
    // A session-level advisory lock: a second process starting at the same time waits here.
    c->script("SELECT pg_advisory_lock(7270815)");
    try {
      fn(*c);
    } catch (...) {
      try {
        c->script("SELECT pg_advisory_unlock(7270815)");
      } catch (...) {
      }
      throw;
    }
    c->script("SELECT pg_advisory_unlock(7270815)");
  }

 protected:
  std::unique_ptr<Conn> open() override { return std::make_unique<PgConn>(conninfo_); }

 private:
  std::string conninfo_;
};

}  // namespace

std::unique_ptr<Db> openPostgres(const std::string& conninfo) { return std::make_unique<PgDb>(conninfo); }

}  // namespace vt::srv
