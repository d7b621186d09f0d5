// The login back-off's failure counts in a table of the database that several servers share
// (PostgreSQL), so that failures on one server throttle the account and the address on every
// server. The rules are the GuessThrottle's own: kFreeFailures free failures, then DelayAfter's
// window from the latest failure or admitted attempt, counts forgotten after kForgetAfter. Times
// are the database server's clock, the one clock every server sees.
//
// Table loginbackoff: key ("a:<account>" or "i:<address>"), failures, last_failure and
// last_admitted (milliseconds since the epoch). An admission reads both keys' rows FOR UPDATE and
// starts their next windows in the same transaction, so two servers cannot both pass one window.
// A database failure is logged (WARN) and lets the attempt through: each server's own counts
// still apply, and a login needs the database anyway.
//
// Thread safety: any number of threads (each call leases its own connection).
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "auth/guess_throttle.h"
#include "core/status.h"

namespace tw::store { class Pool; }

namespace tw::auth {

class DbGuessCounts : public SharedGuessCounts {
 public:
  // Creates the table when missing. `db` outlives the counts.
  static Status Open(store::Pool& db, std::unique_ptr<DbGuessCounts>* out);

  bool Admit(std::string_view account, std::string_view address) override;
  void Failed(std::string_view account, std::string_view address) override;
  void Succeeded(std::string_view account) override;

 private:
  explicit DbGuessCounts(store::Pool& db) : db_(db) {}
  Status TryAdmit(std::string_view account, std::string_view address, bool* admitted);
  Status Fail(std::string_view key);

  store::Pool& db_;
  std::atomic<unsigned> failures_{0};  // every so many, forgotten rows are removed
};

}  // namespace tw::auth
