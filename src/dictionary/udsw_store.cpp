/*
 * Keeps table userdefinestopword and the segmenter's stop-word set in step. A write goes through
 * the shared row helpers, to which this code hands its SQL, name check and bound values; the set
 * is touched only after the helper returns OK. Edits and deletes take out the text read back from
 * the row, so the set follows the table and not the request. InitUDSW fills the set from the live
 * rows, and GetUDSWList only reads.
 */
#include "dictionary/udsw_store.h"

#include <utility>

#include "core/log.h"
#include "store/sqlite_db.h"

namespace tw::dictionary {
namespace {

constexpr char kInsert[] =
    "insert into userdefinestopword (stopword, createuserid) values (?, ?) returning id";
// The placeholders are bound by position in Edit: stopword, modifier, id, ts. A row that is
// deleted or has a newer ts matches nothing, and EditRow turns zero changed rows into
// StatusOtherEdit.
constexpr char kUpdate[] =
    "update userdefinestopword set stopword=?, modifyuserid=?,"
    " modify_time=current_timestamp, ts=current_timestamp where id=? and ts=? and dr=0";
constexpr char kSelectLive[] = "select stopword from userdefinestopword where dr=0 order by id";
constexpr char kSelectList[] =
    "select id, stopword, create_time, createuserid, modify_time, modifyuserid, ts, dr"
    " from userdefinestopword where dr=0 order by ts desc, id desc";

// Passing w.id leaves the row itself out of the count: when row 7 is edited and keeps its text,
// the count is 0 and the edit goes on.
Status CheckNameOn(const store::Conn& conn, const UserDefineStopWord& w) {
  return CheckTextOn(conn, kStopWordTable, "UserDefineStopWord.CheckNameExist", w.stopword, w.id,
                     StatusUDSWNameExist);
}

}  // namespace

// Leases its own connection, while Add and Edit run the same check on their transaction's
// connection, so that check and write belong together.
Status UserDefineStopWord::CheckNameExist(store::Pool& db) const {
  store::Conn conn;
  if (Status st = db.Acquire(&conn); !st.ok()) {
    return log::Failed("UserDefineStopWord.CheckNameExist db.QueryRow failed", st);
  }
  return CheckNameOn(conn, *this);
}

Status UserDefineStopWord::Add(store::Pool& db, nlp::Segmenter& seg, const store::ChangeFeed* changes) {
  Status rs = AddRow(
      db, kStopWordTable, "UserDefineStopWord.Add", [&](const store::Conn& conn) { return CheckNameOn(conn, *this); },
      [&](const store::Conn& conn, int64_t* new_id) {
        return conn.QueryInt(kInsert, new_id, stopword, createuser.UserID);
      },
      &id, changes);
  if (!rs.ok()) return rs;
  seg.AddStopWord(stopword);
  return Status::OK();
}

Status UserDefineStopWord::Edit(store::Pool& db, nlp::Segmenter& seg, const store::ChangeFeed* changes) {
  std::string stored;
  Status rs = EditRow(
      db, kStopWordTable, "UserDefineStopWord.Edit", {id, ts}, kUpdate,
      [&](const store::Conn& conn) { return CheckNameOn(conn, *this); },
      [&](store::Stmt& update) { update.BindAll(stopword, modifyuser.UserID, id, ts); }, &stored,
      changes);
  if (!rs.ok()) return rs;
  // With the text unchanged there is nothing to swap. Otherwise the old text must go, or it would
  // go on acting as a stop word with no live row behind it.
  if (stored != stopword) {
    seg.RemoveStopWord(stored);
    seg.AddStopWord(stopword);
  }
  return Status::OK();
}

Status UserDefineStopWord::Delete(store::Pool& db, nlp::Segmenter& seg, const store::ChangeFeed* changes) {
  std::string stored;
  Status rs = SoftDeleteRow(db, kStopWordTable, "UserDefineStopWord.Delete", modifyuser.UserID,
                               {id, ts}, &stored, changes);
  if (!rs.ok()) return rs;
  seg.RemoveStopWord(stored);
  return Status::OK();
}

// A failure part-way leaves the words added so far in the set.
Status InitUDSW(store::Pool& db, nlp::Segmenter& seg) {
  store::Conn conn;
  store::Stmt stmt;
  Status st = db.Acquire(&conn);
  if (st.ok()) st = conn.Prepare(kSelectLive, &stmt);
  if (!st.ok()) {
    log::Error("InitUDSW db.Query failed", {log::Err(st.message())});
    return st;
  }
  for (;;) {
    bool row = false;
    if (st = stmt.Step(&row); !st.ok()) {
      log::Error("InitUDSW rows.Scan failed", {log::Err(st.message())});
      return st;
    }
    if (!row) break;
    seg.AddStopWord(stmt.Text(0));
  }
  log::Info("userdefinestopword init success...");
  return Status::OK();
}

Status GetUDSWList(store::Pool& db, store::ByteCache& persons, std::vector<UserDefineStopWord>* out) {
  // Columns are read by position, so these indexes must follow the column order of kSelectList.
  auto read = [](const store::Stmt& stmt, UserDefineStopWord* w) {
    w->id = static_cast<int32_t>(stmt.Int(0));
    w->stopword = stmt.Text(1);
    w->createdate = stmt.Text(2);
    w->createuser.UserID = static_cast<int32_t>(stmt.Int(3));
    w->modifydate = stmt.Text(4);
    w->modifyuser.UserID = static_cast<int32_t>(stmt.Int(5));
    w->ts = stmt.Text(6);
    w->dr = static_cast<int16_t>(stmt.Int(7));
  };
  return ListRows<UserDefineStopWord>(db, persons, kSelectList, "GetUDSWList", read, out);
}

Status DeleteUDSWs(store::Pool& db, nlp::Segmenter& seg, const std::vector<UserDefineStopWord>& words,
                   int32_t userid, const store::ChangeFeed* changes) {
  std::vector<RowVersion> rows;
  rows.reserve(words.size());
  // Only id and ts are taken from each entry; its text and modifyuser are not read.
  for (const UserDefineStopWord& w : words) rows.push_back({w.id, w.ts});
  std::vector<std::string> stored;
  Status rs = SoftDeleteRows(db, kStopWordTable, "DeleteUDSWs", userid, rows, &stored, changes);
  if (!rs.ok()) return rs;
  for (const std::string& text : stored) seg.RemoveStopWord(text);
  return Status::OK();
}

}  // namespace tw::dictionary
