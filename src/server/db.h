#pragma once
// The server's storage: one small interface over an SQL database, with two implementations: SQLite (one
// file in the data folder, the default) and PostgreSQL (a connection string; several server processes may
// share it). Statements are written once, with "?" placeholders, in the SQL both understand.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vt::srv {

using Value = std::variant<std::nullptr_t, int64_t, double, std::string>;
using Params = std::vector<Value>;

// The rows a statement yielded; every value in its text form, NULL as nullopt.
struct Rows {
  std::vector<std::vector<std::optional<std::string>>> rows;

  size_t size() const { return rows.size(); }
  bool empty() const { return rows.empty(); }
  bool isNull(size_t r, size_t c) const { return !rows.at(r).at(c).has_value(); }
  const std::string& text(size_t r, size_t c) const;
  int64_t num(size_t r, size_t c) const;
  double real(size_t r, size_t c) const;
};

struct DbError : std::runtime_error {
  explicit DbError(const std::string& msg, bool retry = false) : std::runtime_error(msg), retryable(retry) {}
  bool retryable;  // a busy database or a serialisation failure: the transaction may be run again
};

// One connection; used by one thread at a time.
class Conn {
 public:
  virtual ~Conn() = default;
  // One statement; the rows it yields (SELECT, or RETURNING).
  virtual Rows query(std::string_view sql, const Params& params = {}) = 0;
  // One statement; the number of rows it changed.
  virtual int64_t exec(std::string_view sql, const Params& params = {}) = 0;
  // Several statements without parameters (the migrations).
  virtual void script(std::string_view sql) = 0;
  // A transaction that will write (SQLite takes the write lock at once, so two writers never deadlock).
  virtual void begin() = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;
  // The connection was lost; the pool drops it instead of lending it again.
  virtual bool broken() const { return false; }
};

class Db;

// A connection lent from the pool; it goes back when the lease ends.
class Lease {
 public:
  Lease(Db* db, std::unique_ptr<Conn> c) : db_(db), c_(std::move(c)) {}
  Lease(Lease&& o) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease();
  Conn& operator*() { return *c_; }
  Conn* operator->() { return c_.get(); }

 private:
  Db* db_;
  std::unique_ptr<Conn> c_;
};

class Db {
 public:
  virtual ~Db() = default;
  // "sqlite" or "postgres".
  virtual std::string kind() const = 0;
  // Lends a connection (opening one when none is free).
  Lease acquire();
  // Runs `fn` holding the database-wide lock that keeps two processes from migrating at once.
  virtual void withMigrationLock(const std::function<void(Conn&)>& fn) = 0;

 protected:
  virtual std::unique_ptr<Conn> open() = 0;

 private:
  friend class Lease;
  void giveBack(std::unique_ptr<Conn> c);
  struct Pool;
  std::shared_ptr<Pool> pool_ = makePool();
  static std::shared_ptr<Pool> makePool();
};

// Opens the database named by `where`: a PostgreSQL connection string ("postgres://…", "postgresql://…"
// or libpq's "key=value" form), else a folder that holds the SQLite file "vantor.db" (made on first
// start). Applies the schema's migrations. Throws DbError.
std::unique_ptr<Db> openDatabase(const std::string& where);

// True when `where` names a PostgreSQL database rather than a folder.
bool isPostgresAddress(const std::string& where);

std::unique_ptr<Db> openSqlite(const std::string& file);
std::unique_ptr<Db> openPostgres(const std::string& conninfo);

// Brings the schema up to date (numbered migrations, each applied once, in order). Returns the version.
int migrate(Db& db);
// The newest schema version this build knows.
int schemaVersion();

// Runs `fn(conn)` in a write transaction; commits when it returns, rolls back when it throws. A busy or
// serialisation failure runs it again (a few times).
template <class F>
auto inTx(Db& db, F&& fn) -> decltype(fn(std::declval<Conn&>())) {
  for (int attempt = 0;; ++attempt) {
    Lease c = db.acquire();
    try {
      c->begin();
      if constexpr (std::is_void_v<decltype(fn(*c))>) {
        fn(*c);
        c->commit();
        return;
      } else {
        auto out = fn(*c);
        c->commit();
        return out;
      }
    } catch (const DbError& e) {
      try {
        c->rollback();
      } catch (...) {
      }
      if (!e.retryable || attempt >= 4) throw;
    } catch (...) {
      try {
        c->rollback();
      } catch (...) {
      }
      throw;
    }
  }
}

}  // namespace vt::srv
