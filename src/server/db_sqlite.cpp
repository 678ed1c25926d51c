// The SQLite implementation of the storage interface: one database file in WAL mode, one connection per
// thread that is using it, prepared statements kept per connection.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <unordered_map>

#include "server/db.h"

namespace vt::srv {

namespace {

class SqliteConn final : public Conn {
 public:
  explicit SqliteConn(const std::string& file) {
    int rc = sqlite3_open_v2(file.c_str(), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close(db_);
      db_ = nullptr;
      throw DbError("could not open " + file + ": " + msg);
    }
    // A writer waits for another instead of failing at once.
    sqlite3_busy_timeout(db_, 10000);
    script("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
  }

  ~SqliteConn() override {
    for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
    sqlite3_close(db_);
  }

  Rows query(std::string_view sql, const Params& params) override {
    sqlite3_stmt* st = prepare(sql, params);
    Rows out;
    for (;;) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) {
        int n = sqlite3_column_count(st);
        auto& row = out.rows.emplace_back();
        row.reserve(n);
        for (int i = 0; i < n; ++i) {
          if (sqlite3_column_type(st, i) == SQLITE_NULL) {
            row.emplace_back(std::nullopt);
          } else {
            auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
            row.emplace_back(std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, i))));
          }
        }
        continue;
      }
      finish(st);
      if (rc != SQLITE_DONE) fail(rc);
      return out;
    }
  }

  int64_t exec(std::string_view sql, const Params& params) override {
    sqlite3_stmt* st = prepare(sql, params);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    finish(st);
    if (rc != SQLITE_DONE) fail(rc);
    return sqlite3_changes64(db_);
  }

  void script(std::string_view sql) override {
    std::string s(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      std::string msg = err ? err : sqlite3_errstr(rc);
      sqlite3_free(err);
      throw DbError(msg, isBusy(rc));
    }
  }

  void begin() override { script("BEGIN IMMEDIATE"); }
  void commit() override { script("COMMIT"); }
  void rollback() override {
    if (!sqlite3_get_autocommit(db_)) script("ROLLBACK");
  }

 private:
  static bool isBusy(int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

  [[noreturn]] void fail(int rc) { throw DbError(sqlite3_errmsg(db_), isBusy(rc)); }

  sqlite3_stmt* prepare(std::string_view sql, const Params& params) {
    sqlite3_stmt* st = nullptr;
    auto it = stmts_.find(std::string(sql));
    if (it != stmts_.end()) {
      st = it->second;
    } else {
      int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                                  nullptr);
      if (rc != SQLITE_OK) fail(rc);
      stmts_.emplace(std::string(sql), st);
    }
    for (size_t i = 0; i < params.size(); ++i) {
      int idx = static_cast<int>(i + 1);
      const Value& v = params[i];
      int rc = SQLITE_OK;
      if (std::holds_alternative<std::nullptr_t>(v)) {
        rc = sqlite3_bind_null(st, idx);
      } else if (auto* n = std::get_if<int64_t>(&v)) {
        rc = sqlite3_bind_int64(st, idx, *n);
      } else if (auto* d = std::get_if<double>(&v)) {
        rc = sqlite3_bind_double(st, idx, *d);
      } else {
        const auto& s = std::get<std::string>(v);
        // The parameters outlive the statement's run (finish() clears the bindings).
        rc = sqlite3_bind_text64(st, idx, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
      }
      if (rc != SQLITE_OK) {
        finish(st);
        fail(rc);
      }
    }
    return st;
  }

  static void finish(sqlite3_stmt* st) {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> stmts_;
};

class SqliteDb final : public Db {
 public:
  explicit SqliteDb(std::string file) : file_(std::move(file)) {
    // Opening once here reports a bad path at start and creates the file (owner-only).
    int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    acquire();
  }
  std::string kind() const override { return "sqlite"; }

  void withMigrationLock(const std::function<void(Conn&)>& fn) override {
    // Two processes started at once on the same file take turns (an advisory lock beside SQLite's own).
    int fd = ::open((file_ + "-migrate").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::flock(fd, LOCK_EX);
    try {
      Lease c = acquire();
      fn(*c);
    } catch (...) {
      if (fd >= 0) ::close(fd);
      throw;
    }
    if (fd >= 0) ::close(fd);
  }

 protected:
  std::unique_ptr<Conn> open() override { return std::make_unique<SqliteConn>(file_); }

 private:
  std::string file_;
};

}  // namespace

std::unique_ptr<Db> openSqlite(const std::string& file) { return std::make_unique<SqliteDb>(file); }

}  // namespace vt::srv
