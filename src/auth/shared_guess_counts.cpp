// The login back-off's failure counts shared through the database (shared_guess_counts.h).
#include "auth/shared_guess_counts.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/log.h"
#include "store/database.h"
#include "store/sqlite_db.h"

namespace tw::auth {
namespace {

// The database server's clock in milliseconds since the epoch.
#define TW_NOW_MS "(extract(epoch from clock_timestamp())*1000)::bigint"

// The primary key on `key` is what the "on conflict(key)" clause of kFailSql relies on.
constexpr char kCreateSql[] =
    "create table if not exists loginbackoff(key text primary key, failures integer not null, "
    "last_failure bigint not null, last_admitted bigint not null)";
// clock_timestamp() keeps moving inside a transaction, whereas now() would stay at the
// transaction's start.
constexpr char kNowSql[] = "select " TW_NOW_MS;
// A key without a row returns nothing and locks nothing; it has no recorded failures to throttle.
constexpr char kReadSql[] = "select key, failures, last_failure, last_admitted from loginbackoff "
                            "where key=? or key=? for update";
constexpr char kAdmitSql[] = "update loginbackoff set last_admitted=? where key=?";
// A count left alone for kForgetAfter starts again from one.
constexpr char kFailSql[] =
    "insert into loginbackoff(key, failures, last_failure, last_admitted) values(?, 1, " TW_NOW_MS ", 0) "
    "on conflict(key) do update set "
    "failures = case when excluded.last_failure - loginbackoff.last_failure > ? then 1 "
    "else loginbackoff.failures + 1 end, "
    "last_admitted = case when excluded.last_failure - loginbackoff.last_failure > ? then 0 "
    "else loginbackoff.last_admitted end, "
    "last_failure = excluded.last_failure";
constexpr char kForgetSql[] = "delete from loginbackoff where last_failure < " TW_NOW_MS " - ?";
constexpr char kSucceedSql[] = "delete from loginbackoff where key=?";
// Forgotten rows are removed after this many failures.
constexpr unsigned kForgetEvery = 100;

// In milliseconds because the table's times are; the same limit decides when a row is ignored,
// restarted or deleted.
const int64_t kForgetMs = std::chrono::duration_cast<std::chrono::milliseconds>(GuessThrottle::kForgetAfter).count();

// The prefixes keep an account and an address with the same text in separate rows: "x" becomes
// "a:x" or "i:x".
std::string AccountKey(std::string_view account) { return "a:" + std::string(account); }
std::string AddressKey(std::string_view address) { return "i:" + std::string(address); }

}  // namespace

Status DbGuessCounts::Open(store::Pool& db, std::unique_ptr<DbGuessCounts>* out) {
  store::Conn conn;
  Status st = db.Acquire(&conn);
  if (st.ok()) st = store::EnsureSchema(conn, kCreateSql);
  if (!st.ok()) return st;
  // The constructor is private, so std::make_unique cannot be used here.
  out->reset(new DbGuessCounts(db));
  return Status::OK();
}

// Reads the rows of both keys under lock, refuses if either window is still open, and otherwise
// starts the next window of each throttled key. A refused attempt writes nothing, so retrying
// early does not lengthen the wait.
Status DbGuessCounts::TryAdmit(std::string_view account, std::string_view address, bool* admitted) {
  *admitted = true;
  if (account.empty() && address.empty()) return Status::OK();
  // An absent part is bound as an empty key, which matches no row written here because stored keys
  // carry a prefix.
  const std::string keys[2] = {account.empty() ? std::string() : AccountKey(account),
                               address.empty() ? std::string() : AddressKey(address)};
  store::Conn conn;
  store::Transaction tx;
  Status st = db_.Acquire(&conn);
  if (st.ok()) st = store::Transaction::Begin(conn, &tx, /*immediate=*/false);
  int64_t now = 0;
  // Taken before the rows are locked, so waiting for another server's lock can only make it older,
  // which errs towards refusing the attempt.
  if (st.ok()) st = conn.QueryInt(kNowSql, &now);
  if (!st.ok()) return st;
  std::vector<std::string> throttled;  // keys whose next window starts with this attempt
  {
    store::Stmt q;
    if (st = conn.Prepare(kReadSql, &q); !st.ok()) return st;
    q.BindAll(keys[0], keys[1]);
    for (bool row = true;;) {
      if (st = q.Step(&row); !st.ok()) return st;
      if (!row) break;
      const int failures = static_cast<int>(q.Int(1));
      const int64_t last_failure = q.Int(2);
      const int64_t last_admitted = q.Int(3);
      // A stale row is only skipped here; the next failure restarts it from one, or the periodic
      // delete removes it.
      if (now - last_failure > kForgetMs) continue;
      const int64_t delay = GuessThrottle::DelayAfter(failures).count();
      // Still within the free failures: the key neither blocks the attempt nor gets an admission
      // time.
      if (delay == 0) continue;
      // The window runs from the later of the two times. With last_failure 10000, last_admitted
      // 12000 and a delay of 4000, an attempt at 15999 is refused and one at 16000 passes.
      if (now < std::max(last_failure, last_admitted) + delay) *admitted = false;
      throttled.push_back(q.Text(0));
    }
  }
  if (*admitted) {
    for (const std::string& key : throttled) {
      if (st = conn.Exec(kAdmitSql, now, key); !st.ok()) return st;
    }
  }
  return tx.Commit();
}

bool DbGuessCounts::Admit(std::string_view account, std::string_view address) {
  bool admitted = true;
  if (Status st = TryAdmit(account, address, &admitted); !st.ok()) {
    log::Warn("login back-off: shared counts not read:", {log::Err(st.message())});
    // Returned whatever TryAdmit had put in `admitted` before it failed.
    return true;
  }
  return admitted;
}

Status DbGuessCounts::Fail(std::string_view key) {
  store::Conn conn;
  Status st = db_.Acquire(&conn);
  // kForgetMs is bound twice, once for each case expression. If the previous failure is older than
  // that, the count becomes 1 and last_admitted 0; otherwise a count of 6 becomes 7 and
  // last_admitted is kept.
  if (st.ok()) st = conn.Exec(kFailSql, std::string(key), kForgetMs, kForgetMs);
  return st;
}

void DbGuessCounts::Failed(std::string_view account, std::string_view address) {
  Status st;
  if (!account.empty()) st = Fail(AccountKey(account));
  if (st.ok() && !address.empty()) st = Fail(AddressKey(address));
  // fetch_add returns the value before the addition, so the clean-up runs when it reads 99, 199
  // and so on, that is on every 100th call whose writes succeeded. The counter is this object's
  // own, not shared between servers.
  if (st.ok() && failures_.fetch_add(1, std::memory_order_relaxed) % kForgetEvery == kForgetEvery - 1) {
    store::Conn conn;
    st = db_.Acquire(&conn);
    if (st.ok()) st = conn.Exec(kForgetSql, kForgetMs);
  }
  if (!st.ok()) log::Warn("login back-off: shared count not written:", {log::Err(st.message())});
}

// Clears the account's row only. The address keeps its count, so a successful login to one account
// does not reset failures made from that address against others.
void DbGuessCounts::Succeeded(std::string_view account) {
  if (account.empty()) return;
  store::Conn conn;
  Status st = db_.Acquire(&conn);
  if (st.ok()) st = conn.Exec(kSucceedSql, AccountKey(account));
  if (!st.ok()) log::Warn("login back-off: shared count not cleared:", {log::Err(st.message())});
}

}  // namespace tw::auth
