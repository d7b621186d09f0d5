/*
 * Carries SQL written for SQLite to a PostgreSQL server over libpq and hands the rows back through
 * SQLite-like readers. Fixed scripts go through ExecScript, which translates the text itself; a
 * Statement takes text already in $n form with its parameter count, collects bindings, sends them
 * on the first Step and then walks a result held wholly in client memory. Statements borrow their
 * Connection and write their row count into it. Reset has to come before binding for another run,
 * because Step on a finished statement resets it and clears whatever was bound.
 */
#include "store/pg_db.h"

#include <libpq-fe.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <unistd.h>

namespace tw::store::pg {
namespace {

constexpr Oid kByteaOid = 17;

// The cast keeps bytes above 127 from reaching isalnum as negative values, which would be
// undefined behaviour.
bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// libpq ends its messages with a newline; trimming it lets ResultError put the SQLSTATE on the
// same line. Null becomes an empty string, which ResultError takes as the sign to try its next
// source.
std::string TrimmedMessage(const char* m) {
  std::string s = m != nullptr ? m : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Stands in for libpq's default processor, which prints notices to stderr.
void IgnoreNotice(void*, const char*) {}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string LocalZoneName() {
  // A leading colon is legal in TZ but no part of the zone name: ":Europe/Berlin" gives
  // "Europe/Berlin". An empty TZ counts as unset.
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') return tz[0] == ':' ? tz + 1 : tz;
  char buf[512];
  // readlink writes no closing NUL, so the string below is built from the returned length. A path
  // that is not a link returns -1 and ends at UTC.
  const ssize_t n = ::readlink("/etc/localtime", buf, sizeof buf - 1);
  if (n > 0) {
    const std::string link(buf, size_t(n));
    const size_t at = link.find("zoneinfo/");
    // Skips the 9 characters of "zoneinfo/": "/usr/share/zoneinfo/Europe/Berlin" gives
    // "Europe/Berlin".
    if (at != std::string::npos) return link.substr(at + 9);
  }
  return "UTC";
}

// One pass in which each branch consumes a whole token and copies it, so a `?` inside a literal or
// comment never reaches the parameter branch. "a=? and b='?' and c=?" becomes "a=$1 and b='?' and
// c=$2", with *params set to 2.
std::string TranslateSql(std::string_view sql, int* params) {
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      // A literal or quoted name runs to its closing quote; a doubled quote stays inside.
      size_t j = i + 1;
      while (j < sql.size()) {
        if (sql[j] == c) {
          if (j + 1 < sql.size() && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      // An unterminated literal leaves j at the end of the text; the clamp keeps the slice in
      // range and leaves the syntax error for the server to report.
      const size_t end = std::min(j + 1, sql.size());
      out.append(sql.substr(i, end - i));
      i = end;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      const size_t nl = sql.find('\n', i);
      const size_t end = nl == std::string_view::npos ? sql.size() : nl;
      out.append(sql.substr(i, end - i));
      i = end;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      const size_t close = sql.find("*/", i + 2);
      const size_t end = close == std::string_view::npos ? sql.size() : close + 2;
      out.append(sql.substr(i, end - i));
      i = end;
    } else if (c == '?') {
      out += '$';
      out += std::to_string(++n);
      ++i;
    } else if (IsWordChar(c)) {
      size_t j = i;
      while (j < sql.size() && IsWordChar(sql[j])) ++j;
      // Taking the longest run of word characters means that only the whole word matches: a column
      // called current_timestamp_old is copied unchanged.
      const std::string_view word = sql.substr(i, j - i);
      if (EqualsIgnoringCase(word, "current_timestamp")) {
        // The parentheses make the expression one operand wherever the word stood, and a DEFAULT
        // clause accepts it in that form.
        out += '(';
        out.append(kNowExpr);
        out += ')';
      } else {
        out.append(word);
      }
      i = j;
    } else {
      out += c;
      ++i;
    }
  }
  if (params != nullptr) *params = n;
  return out;
}

bool IsRetryableState(std::string_view sqlstate) {
  return sqlstate == "40001" || sqlstate == "40P01" || sqlstate == "55P03";
}

Status ResultError(const pg_conn* conn, const pg_result* res) {
  std::string message;
  std::string state;
  // The result's own message comes first, then the connection's, then a fixed text, so the error
  // is never blank. Without a result there is no SQLSTATE to add.
  if (res != nullptr) {
    message = TrimmedMessage(PQresultErrorMessage(res));
    const char* s = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    if (s != nullptr) state = s;
  }
  if (message.empty() && conn != nullptr) message = TrimmedMessage(PQerrorMessage(conn));
  if (message.empty()) message = "postgresql: unknown error";
  if (!state.empty()) message += " (SQLSTATE " + state + ")";
  return Status::Error(message);
}

// ---- Connection -------------------------------------------------------------------------------

Status Connection::Open(const std::string& dsn, int lock_timeout_ms, std::unique_ptr<Connection>* out) {
  PGconn* c = PQconnectdb(dsn.c_str());
  // Null means only that libpq could not allocate the object. A refused connection still returns
  // one, which must be finished, and its message has to be copied before that.
  if (c == nullptr) return Status::Error("postgresql: out of memory");
  if (PQstatus(c) != CONNECTION_OK) {
    Status st = Status::Error("postgresql connect: " + TrimmedMessage(PQerrorMessage(c)));
    PQfinish(c);
    return st;
  }
  PQsetNoticeProcessor(c, IgnoreNotice, nullptr);
  // From here the unique_ptr owns the connection, so the early returns below close it; *out is set
  // only once the session is fully prepared.
  std::unique_ptr<Connection> conn(new Connection(c));
  const std::string setup = "set client_min_messages = warning; set lock_timeout = " + std::to_string(lock_timeout_ms);
  if (Status st = conn->ExecScript(setup); !st.ok()) return st;
  // The server process's local time zone, as SQLite's 'localtime' takes it; UTC when PostgreSQL
  // does not know it.
  const std::string zone = LocalZoneName();
  // The zone name is pasted into SQL, so one with a quote or backslash is not tried at all. A
  // rejected name leaves no failed transaction behind, as no block is open yet, and the UTC
  // statement can follow at once.
  if (zone.find_first_of("'\\") != std::string::npos || !conn->ExecScript("set time zone '" + zone + "'").ok()) {
    if (Status st = conn->ExecScript("set time zone 'UTC'"); !st.ok()) return st;
  }
  *out = std::move(conn);
  return Status::OK();
}

// Closing the session makes the server roll back a transaction still open on it.
Connection::~Connection() { PQfinish(conn_); }

Status Connection::ExecScript(std::string_view sql) {
  const std::string text = TranslateSql(sql, nullptr);
  PGresult* res = PQexec(conn_, text.c_str());
  Status st;
  const ExecStatusType s = PQresultStatus(res);
  if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK && s != PGRES_EMPTY_QUERY) st = ResultError(conn_, res);
  if (st.ok()) {
    const char* tuples = PQcmdTuples(res);
    // Commands that report no count, such as create table, give an empty string here, which is
    // stored as 0. After a failure the earlier value stays.
    changes = (tuples != nullptr && *tuples != '\0') ? std::strtoll(tuples, nullptr, 10) : 0;
  }
  PQclear(res);
  return st;
}

Status Connection::Commit() {
  PGresult* res = PQexec(conn_, "COMMIT");
  Status st;
  if (PQresultStatus(res) != PGRES_COMMAND_OK) {
    // PostgreSQL answers COMMIT on a failed transaction with success and the command tag ROLLBACK,
    // so the status alone would hide the lost writes; the tag check below catches it.
    st = ResultError(conn_, res);
  } else if (std::string_view(PQcmdStatus(res)) != "COMMIT") {
    st = Status::Error("transaction rolled back after a failed statement");
  }
  PQclear(res);
  return st;
}

// Any state but idle counts, including the unknown state libpq reports for a bad connection.
bool Connection::InTransaction() const { return PQtransactionStatus(conn_) != PQTRANS_IDLE; }

bool Connection::Broken() const { return PQstatus(conn_) != CONNECTION_OK; }

// ---- Statement --------------------------------------------------------------------------------

Statement::Statement(Connection* conn, std::string sql, int params)
    : conn_(conn),
      sql_(std::move(sql)),
      params_(params),
      values_(size_t(params)),
      is_null_(size_t(params), 1),
      is_binary_(size_t(params), 0) {}

Statement::~Statement() { PQclear(res_); }

// Indexes count from 1, as in SQLite. Only the first binding error is kept, and Step returns it
// until Reset clears it.
void Statement::BindNull(int index) {
  if (index < 1 || index > params_) {
    if (bind_error_.empty()) bind_error_ = "bind: column index out of range";
    return;
  }
  is_null_[size_t(index - 1)] = 1;
}

void Statement::BindText(int index, std::string_view value) {
  if (index < 1 || index > params_) {
    if (bind_error_.empty()) bind_error_ = "bind: column index out of range";
    return;
  }
  // PostgreSQL text cannot hold a NUL byte.
  if (value.find('\0') != std::string_view::npos) {
    if (bind_error_.empty()) bind_error_ = "bind: text holds a NUL byte";
    return;
  }
  // The value is copied, so the caller's buffer need not live until Step.
  values_[size_t(index - 1)].assign(value);
  is_null_[size_t(index - 1)] = 0;
  is_binary_[size_t(index - 1)] = 0;
}

void Statement::BindBlob(int index, std::string_view value) {
  if (index < 1 || index > params_) {
    if (bind_error_.empty()) bind_error_ = "bind: column index out of range";
    return;
  }
  values_[size_t(index - 1)].assign(value);
  is_null_[size_t(index - 1)] = 0;
  // Binary format makes libpq use the stored length, so zero bytes inside the blob survive; text
  // parameters are read up to their NUL instead.
  is_binary_[size_t(index - 1)] = 1;
}

Status Statement::Step(bool* row) {
  *row = false;
  if (!bind_error_.empty()) return Status::Error(bind_error_);
  if (state_ == State::kDone) Reset();  // run again, as SQLite does after its last row
  if (state_ == State::kFresh) {
    const size_t n = static_cast<size_t>(params_);
    std::vector<const char*> values(n);
    std::vector<int> lengths(n);
    std::vector<int> formats(n);
    std::vector<Oid> types(n);
    for (size_t i = 0; i < size_t(params_); ++i) {
      values[i] = is_null_[i] ? nullptr : values_[i].c_str();
      lengths[i] = int(values_[i].size());
      formats[i] = is_binary_[i] ? 1 : 0;
      // Type 0 leaves the server to infer the type from the parameter's place in the statement;
      // blobs name bytea outright.
      types[i] = is_binary_[i] ? kByteaOid : 0;
    }
    PQclear(res_);
    res_ = PQexecParams(conn_->raw(), sql_.c_str(), params_, types.data(), values.data(), lengths.data(),
                        formats.data(), 0);
    const ExecStatusType s = PQresultStatus(res_);
    if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) {
      // The state stays kFresh and the bindings are untouched, so another Step sends the same
      // statement again. The error is built before its result is freed.
      Status st = ResultError(conn_->raw(), res_);
      PQclear(res_);
      res_ = nullptr;
      return st;
    }
    const char* tuples = PQcmdTuples(res_);
    changes_ = (tuples != nullptr && *tuples != '\0') ? std::strtoll(tuples, nullptr, 10) : 0;
    conn_->changes = changes_;
    state_ = State::kRows;
    row_ = -1;
  }
  // The decoded bytea belongs to the row being left; clearing the flags makes Bytes decode afresh
  // for the next one.
  has_decoded_.assign(has_decoded_.size(), 0);
  ++row_;
  // A command without rows has zero tuples, so its first Step already ends here with *row false.
  if (row_ < PQntuples(res_)) {
    *row = true;
    return Status::OK();
  }
  state_ = State::kDone;
  return Status::OK();
}

void Statement::Reset() {
  PQclear(res_);
  res_ = nullptr;
  state_ = State::kFresh;
  row_ = -1;
  for (size_t i = 0; i < size_t(params_); ++i) {
    is_null_[i] = 1;
    values_[i].clear();
  }
  bind_error_.clear();
}

// Gives false for NULL, for a column out of range and when no row is current, so the readers
// answer all of these with 0 or an empty value.
bool Statement::Column(int col, const char** p, int* n) const {
  if (res_ == nullptr || row_ < 0 || row_ >= PQntuples(res_) || col < 0 || col >= PQnfields(res_)) return false;
  if (PQgetisnull(res_, row_, col)) return false;
  *p = PQgetvalue(res_, row_, col);
  *n = PQgetlength(res_, row_, col);
  return true;
}

bool Statement::IsNull(int col) const {
  const char* p = nullptr;
  int n = 0;
  return !Column(col, &p, &n);
}

int64_t Statement::Int(int col) const {
  const char* p = nullptr;
  int n = 0;
  if (!Column(col, &p, &n)) return 0;
  if (n == 1 && (p[0] == 't' || p[0] == 'f')) return p[0] == 't' ? 1 : 0;  // boolean
  int64_t v = 0;
  // Only a full match counts as an integer: "42" is returned directly, while "12.7" stops at the
  // point and goes through strtod to become 12. libpq ends each value with a NUL, which strtod
  // relies on.
  auto [end, ec] = std::from_chars(p, p + n, v);
  if (ec == std::errc() && end == p + n) return v;
  return static_cast<int64_t>(std::strtod(p, nullptr));  // numeric text: truncated as SQLite does
}

double Statement::Double(int col) const {
  const char* p = nullptr;
  int n = 0;
  if (!Column(col, &p, &n)) return 0;
  if (n == 1 && (p[0] == 't' || p[0] == 'f')) return p[0] == 't' ? 1 : 0;
  return std::strtod(p, nullptr);
}

std::string Statement::Text(int col) const {
  const std::string_view b = Bytes(col);
  return std::string(b);
}

// The view points into the result or into decoded_, so it holds only until the next Step or Reset;
// Text makes a copy that outlives both.
std::string_view Statement::Bytes(int col) const {
  const char* p = nullptr;
  int n = 0;
  if (!Column(col, &p, &n)) return {};
  if (PQftype(res_, col) != kByteaOid) return std::string_view(p, size_t(n));
  // Room for every column is made at once, so reading a second bytea column does not move the
  // strings that earlier views point into.
  if (decoded_.size() < size_t(PQnfields(res_))) {
    decoded_.resize(size_t(PQnfields(res_)));
    has_decoded_.resize(size_t(PQnfields(res_)), 0);
  }
  std::string& d = decoded_[size_t(col)];
  if (!has_decoded_[size_t(col)]) {
    d.clear();
    // bytea's text form is hex: \x then two digits a byte.
    if (n >= 2 && p[0] == '\\' && p[1] == 'x') {
      // Two characters of prefix, then two digits a byte: "\x4a6f" has n = 6 and gives the 2 bytes
      // "Jo".
      d.resize(size_t(n - 2) / 2);
      for (size_t i = 0; i < d.size(); ++i) {
        d[i] = static_cast<char>(HexValue(p[2 + 2 * i]) << 4 | HexValue(p[3 + 2 * i]));
      }
    }
    has_decoded_[size_t(col)] = 1;
  }
  return d;
}

}  // namespace tw::store::pg
