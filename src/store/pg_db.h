// The PostgreSQL side of the data layer (sqlite_db.h): one libpq connection, and a statement run
// through libpq's extended protocol. The Pool, Conn, Stmt and Transaction of sqlite_db.h hold
// these when the pool was made for PostgreSQL; nothing else uses them directly.
//
// SQL is written once, in the form SQLite takes. Prepare turns it into PostgreSQL's form
// (TranslateSql): `?` parameters become $1..$n and CURRENT_TIMESTAMP becomes the same
// "YYYY-MM-DD HH:MM:SS" UTC text SQLite gives, so text timestamp columns read alike on both.
// Values are sent as text of unknown type (the server types them by their place, as SQLite's
// loose typing would take them), blobs as binary bytea; results come back as text, bytea as its
// hex form, decoded by the readers.
//
// Thread safety: a Connection and its statements belong to one thread at a time (the lease's).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

struct pg_conn;
struct pg_result;

namespace tw::store::pg {

// The SQL text PostgreSQL runs for SQLite-form `sql`: every `?` outside string literals, quoted
// names and comments numbered $1, $2, ... in order (*params receives how many), and the word
// CURRENT_TIMESTAMP (any case) replaced by kNowExpr.
std::string TranslateSql(std::string_view sql, int* params);

// CURRENT_TIMESTAMP as SQLite writes it: UTC, to the second, as text.
inline constexpr std::string_view kNowExpr =
    "to_char(statement_timestamp() at time zone 'UTC','YYYY-MM-DD HH24:MI:SS')";

// The time zone of this process as PostgreSQL names it: $TZ, else the zone /etc/localtime links
// to, else UTC.
std::string LocalZoneName();

// SQLSTATEs after which trying again later may succeed: a serialisation failure, a deadlock and
// a lock that was not granted within the lock timeout.
bool IsRetryableState(std::string_view sqlstate);

class Connection {
 public:
  // Connects to `dsn` (a libpq connection string or URI) and sets the session: this process's
  // time zone (LocalZoneName; UTC when the server knows no such zone), `lock_timeout_ms` as the
  // longest wait for a lock, notices not printed.
  static Status Open(const std::string& dsn, int lock_timeout_ms, std::unique_ptr<Connection>* out);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs fixed SQL text (may hold several statements) through the simple protocol; the text is
  // translated as TranslateSql does, and must hold no `?`.
  Status ExecScript(std::string_view sql);
  // Commits the open transaction. A transaction that a failed statement spoilt is rolled back by
  // the server instead, which is an error here.
  Status Commit();
  // True inside a transaction block (open or failed).
  bool InTransaction() const;
  // True once the connection to the server is lost.
  bool Broken() const;
  pg_conn* raw() const { return conn_; }

  // Rows changed by the latest statement run on this connection.
  int64_t changes = 0;

 private:
  explicit Connection(pg_conn* conn) : conn_(conn) {}
  pg_conn* conn_;
};

// The error of a failed result or connection, with its SQLSTATE: "message (SQLSTATE xxxxx)".
Status ResultError(const pg_conn* conn, const pg_result* res);

class Statement {
 public:
  Statement(Connection* conn, std::string sql, int params);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void BindNull(int index);
  void BindText(int index, std::string_view value);
  void BindBlob(int index, std::string_view value);
  // A binding error is kept and returned by Step.
  const std::string& bind_error() const { return bind_error_; }

  // Runs the statement on the first call after a Reset (or after its rows ran out), then moves
  // through its rows.
  Status Step(bool* row);
  // Drops the result and the bindings.
  void Reset();
  int64_t changes() const { return changes_; }

  bool IsNull(int col) const;
  int64_t Int(int col) const;
  double Double(int col) const;
  std::string Text(int col) const;
  // Bytes of the column: a bytea column decoded, any other column's text as it is.
  std::string_view Bytes(int col) const;

 private:
  enum class State { kFresh, kRows, kDone };
  bool Column(int col, const char** p, int* n) const;

  Connection* conn_;
  std::string sql_;
  int params_;
  std::vector<std::string> values_;
  std::vector<char> is_null_;
  std::vector<char> is_binary_;
  std::string bind_error_;
  pg_result* res_ = nullptr;
  State state_ = State::kFresh;
  int row_ = -1;
  int64_t changes_ = 0;
  // Decoded bytea values of the current row, by column (filled on first read).
  mutable std::vector<std::string> decoded_;
  mutable std::vector<char> has_decoded_;
};

}  // namespace tw::store::pg
