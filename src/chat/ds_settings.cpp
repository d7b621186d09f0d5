/*
 * Moves the provider settings between the dsparams row and the snapshot in memory. Load lets
 * ReadRow fill a private record and swaps it in under mu_ after the whole read has succeeded, so a
 * failed read leaves readers undisturbed. Modify settles which key to store with the help of the
 * snapshot, seals it, updates the row, announces the change and finally goes through Load, so what
 * it publishes is what the database returned.
 */
#include "chat/ds_settings.h"

#include <utility>

#include "core/log.h"
#include "store/change_feed.h"
#include "store/sqlite_db.h"

namespace tw::chat {

// The fixed run of stars does not betray the key's length, and the minimum keeps at least eight
// characters hidden: a key of 12 shows its last 4, a key of 11 gives stars alone.
std::string MaskKey(std::string_view key) {
  if (key.empty()) return "";
  std::string out(8, '*');
  if (key.size() >= 12) out.append(key.substr(key.size() - 4));
  return out;
}

DsSettings::DsSettings(store::Pool& db, std::string_view signing_key)
    : db_(db), sealer_(signing_key), current_(std::make_shared<const DsStatus>()) {}

std::shared_ptr<const DsStatus> DsSettings::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return current_;
}

Status DsSettings::ReadRow(DsStatus* out) const {
  store::Conn conn;
  Status st = db_.Acquire(&conn);
  if (!st.ok()) return st;
  store::Stmt row;
  bool found = false;
  st = conn.QueryRow(
      "select url,apikey,prompt,isfinish,maxtokens,temperature,topp,topk,modify_time,modifyuserid,ts "
      "from dsparams limit 1",
      &row, &found);
  if (!st.ok()) return st;
  if (!found) return Status::Error("sql: no rows in result set");
  // The indexes follow the select list: 3 to 7 are isfinish to topk, 9 is modifyuserid.
  for (int col : {3, 4, 5, 6, 7, 9}) {
    if (row.IsNull(col)) return Status::Error("sql: NULL in a numeric column of dsparams");
  }
  out->Url = row.Text(0);
  const std::string stored_key = row.Text(1);
  out->Prompt = row.Text(2);
  out->IsFinish = row.Int(3) != 0;
  out->MaxTokens = row.Int(4);
  out->Temperature = float(row.Double(5));
  out->TopP = float(row.Double(6));
  const int64_t topk = row.Int(7);
  // Checked before the cast, which would wrap silently: 40000 would become -25536.
  if (topk < INT16_MIN || topk > INT16_MAX) return Status::Error("sql: topk does not fit int16");
  out->TopK = int16_t(topk);
  out->ModifyDate = row.Text(8);
  out->ModifyUser = auth::Person{};
  out->ModifyUser.UserID = int32_t(row.Int(9));
  out->Ts = row.Text(10);
  // The failure stays inside this branch, so the other settings of the row still take effect.
  if (Status open = sealer_.Open(stored_key, &out->ApiKey); !open.ok()) {
    log::Warn("InitDsClient stored apikey unreadable, enter the key again:", {log::Err(open.message())});
    out->ApiKey.clear();
  }
  return Status::OK();
}

Status DsSettings::Load() {
  auto fresh = std::make_shared<DsStatus>();
  Status st = ReadRow(fresh.get());
  if (!st.ok()) return log::Failed("InitDsClient db.QueryRow failed", st);
  std::lock_guard<std::mutex> lock(mu_);
  current_ = std::move(fresh);
  return Status::OK();
}

Status DsSettings::Modify(const DsStatus& rec, int32_t user_id) {
  constexpr std::string_view kFailed = "DsStatus.Modify db.Exec failed";
  const std::shared_ptr<const DsStatus> in_force = Snapshot();
  // A form sent back without touching the key carries its mask; without this test the stars
  // themselves would be sealed and stored as the key.
  const bool keep = !in_force->ApiKey.empty() && rec.ApiKey == MaskKey(in_force->ApiKey);
  std::string sealed;
  if (Status st = sealer_.Seal(keep ? in_force->ApiKey : rec.ApiKey, &sealed); !st.ok()) {
    return log::Failed(kFailed, st);
  }
  int64_t changed = 0;
  {
    store::Conn conn;
    Status st = db_.Acquire(&conn);
    if (!st.ok()) return log::Failed(kFailed, st);
    store::Stmt stmt;
    st = conn.Prepare(
        "update dsparams set url=?,apikey=?,prompt=?,isfinish=true,temperature=?,"
        "modify_time=current_timestamp,ts=current_timestamp,modifyuserid=? where id=1 and ts=?",
        &stmt);
    if (st.ok()) {
      // The values follow the order of the question marks; rec.Ts comes last, for the where clause
      // that lets the update through only on an unchanged row.
      stmt.BindAll(rec.Url, sealed, rec.Prompt, http::Float32Value(rec.Temperature), user_id, rec.Ts);
      st = stmt.Exec(&changed);
    }
    if (!st.ok()) return log::Failed(kFailed, st);
    // One statement, committed on its own: the notice follows it on the same connection.
    stmt = store::Stmt();
    // The save stands either way; a lost notice leaves the other servers on the old settings.
    if (changed != 0 && (st = store::Announce(changes_, conn, "ds"), !st.ok())) {
      log::Warn("DsStatus.Modify announce failed", {log::Err(st.message())});
    }
  }
  if (changed == 0) return Status::Refused(StatusOtherEdit);
  // The block above has ended, so its connection is out of scope before ReadRow acquires one of
  // its own.
  Load();  // logs its own failure; the result stays 0
  return Status::OK();
}

}  // namespace tw::chat
