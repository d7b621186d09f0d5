/*
 * Keeps table userdefineword and the segmenter's dictionary in step. Add and Edit first ask the
 * segmenter whether it would take the word, then write the row through the shared helpers, and
 * change the dictionary only once the helper returns OK. Edit, Delete and DeleteUDWs use the text
 * read back from the row to find the entry to replace or remove. InitUDW loads the live rows into
 * the dictionary, and GetUDWList only reads.
 */
#include "dictionary/udw_store.h"

#include <utility>

#include "core/log.h"
#include "store/sqlite_db.h"

namespace tw::dictionary {
namespace {

constexpr char kInsert[] =
    "insert into userdefineword (word, freq, pos, createuserid) values (?, ?, ?, ?) returning id";
// Bound by position in Edit: word, freq, pos, modifier, id, ts. The ts condition makes an update
// from an outdated copy change zero rows, which EditRow reports as StatusOtherEdit.
constexpr char kUpdate[] =
    "update userdefineword set word=?, freq=?, pos=?, modifyuserid=?,"
    " modify_time=current_timestamp, ts=current_timestamp where id=? and ts=? and dr=0";
constexpr char kSelectLive[] = "select id, word, freq, pos from userdefineword where dr=0 order by id";
constexpr char kSelectList[] =
    "select id, word, freq, pos, create_time, createuserid, modify_time, modifyuserid, ts, dr"
    " from userdefineword where dr=0 order by ts desc, id desc";

// The row's own id is left out of the count, so an edit that changes only freq or pos does not
// clash with itself.
Status CheckNameOn(const store::Conn& conn, const UserDefineWord& w) {
  return CheckTextOn(conn, kWordTable, "UserDefineWord.CheckNameExist", w.word, w.id, StatusUDWNameExist);
}

Status LogAddDictFailure(const Status& st) {
  return log::Failed("UserDefineWord.AddDict failed", st);
}

}  // namespace

Status UserDefineWord::AddDict(nlp::Segmenter& seg) const {
  if (Status st = seg.AddDictWord(word, freq, pos); !st.ok()) return LogAddDictFailure(st);
  return Status::OK();
}

Status UserDefineWord::CheckNameExist(store::Pool& db) const {
  store::Conn conn;
  if (Status st = db.Acquire(&conn); !st.ok()) {
    return log::Failed("UserDefineWord.CheckNameExist db.QueryRow failed", st);
  }
  return CheckNameOn(conn, *this);
}

Status UserDefineWord::Add(store::Pool& db, nlp::Segmenter& seg, const store::ChangeFeed* changes) {
  // Asked before the transaction begins: a refusal found only after the commit would leave a live
  // row that the dictionary doesn't hold.
  if (Status st = seg.CheckDictWord(word, freq); !st.ok()) return LogAddDictFailure(st);
  Status rs = AddRow(
      db, kWordTable, "UserDefineWord.Add", [&](const store::Conn& conn) { return CheckNameOn(conn, *this); },
      [&](const store::Conn& conn, int64_t* new_id) {
        return conn.QueryInt(kInsert, new_id, word, freq, pos, createuser.UserID);
      },
      &id, changes);
  if (!rs.ok()) return rs;
  // The row is committed and id is set by now, so a failure returned from here does not undo the
  // insert.
  return AddDict(seg);
}

Status UserDefineWord::Edit(store::Pool& db, nlp::Segmenter& seg, const store::ChangeFeed* changes) {
  // Same order as in Add, and for the same reason: the update can't be taken back once EditRow has
  // returned.
  if (Status st = seg.CheckDictWord(word, freq); !st.ok()) return LogAddDictFailure(st);
  std::string stored;
  Status rs = EditRow(
      db, kWordTable, "UserDefineWord.Edit", {id, ts}, kUpdate,
      [&](const store::Conn& conn) { return CheckNameOn(conn, *this); },
      [&](store::Stmt& update) { update.BindAll(word, freq, pos, modifyuser.UserID, id, ts); }, &stored,
      changes);
  if (!rs.ok()) return rs;
  // One step, so that no cut sees the word missing in between.
  if (Status st = seg.ReplaceDictWord(stored, word, freq, pos); !st.ok()) return LogAddDictFailure(st);
  return Status::OK();
}

Status UserDefineWord::Delete(store::Pool& db, nlp::Segmenter& seg, const store::ChangeFeed* changes) {
  std::string stored;
  Status rs =
      SoftDeleteRow(db, kWordTable, "UserDefineWord.Delete", modifyuser.UserID, {id, ts}, &stored, changes);
  if (!rs.ok()) return rs;
  // Uses the row's own text: if the request carries id 4 with some other word, what leaves the
  // dictionary is still the word row 4 held.
  seg.RemoveDictWord(stored);
  return Status::OK();
}

// Rows go in one at a time, so a failure part-way leaves the earlier words in the dictionary.
Status InitUDW(store::Pool& db, nlp::Segmenter& seg) {
  store::Conn conn;
  store::Stmt stmt;
  Status st = db.Acquire(&conn);
  if (st.ok()) st = conn.Prepare(kSelectLive, &stmt);
  if (!st.ok()) {
    log::Error("InitUDW db.Query failed", {log::Err(st.message())});
    return st;
  }
  for (;;) {
    bool row = false;
    if (st = stmt.Step(&row); !st.ok()) {
      log::Error("InitUDW rows.Scan failed", {log::Err(st.message())});
      return st;
    }
    if (!row) break;
    const std::string word = stmt.Text(1);
    // A word stored before lengths were checked is left out of the dictionary, not the start-up.
    if (Status length = nlp::CheckDictWordLength(word); !length.ok()) {
      log::Warn("InitUDW skipped an over-long word",
                {log::Int("id", stmt.Int(0)), log::Err(length.message())});
      continue;
    }
    // Unlike an over-long word, which is skipped above, a refusal here ends the loading and is
    // returned to the caller.
    if (st = seg.AddDictWord(word, stmt.Double(2), stmt.Text(3)); !st.ok()) {
      log::Error("UserDefineWord.AddDict failed", {log::Err(st.message())});
      return st;
    }
  }
  log::Info("userdefineword init success...");
  return Status::OK();
}

Status GetUDWList(store::Pool& db, store::ByteCache& persons, std::vector<UserDefineWord>* out) {
  // The indexes follow the column order of kSelectList, which differs from kSelectLive; a column
  // added in the middle shifts those after it.
  auto read = [](const store::Stmt& stmt, UserDefineWord* w) {
    w->id = static_cast<int32_t>(stmt.Int(0));
    w->word = stmt.Text(1);
    w->freq = stmt.Double(2);
    w->pos = stmt.Text(3);
    w->createdate = stmt.Text(4);
    w->createuser.UserID = static_cast<int32_t>(stmt.Int(5));
    w->modifydate = stmt.Text(6);
    w->modifyuser.UserID = static_cast<int32_t>(stmt.Int(7));
    w->ts = stmt.Text(8);
    w->dr = static_cast<int16_t>(stmt.Int(9));
  };
  return ListRows<UserDefineWord>(db, persons, kSelectList, "GetUDWList", read, out);
}

Status DeleteUDWs(store::Pool& db, nlp::Segmenter& seg, const std::vector<UserDefineWord>& words, int32_t userid,
                  const store::ChangeFeed* changes) {
  std::vector<RowVersion> rows;
  rows.reserve(words.size());
  for (const UserDefineWord& w : words) rows.push_back({w.id, w.ts});
  std::vector<std::string> stored;
  Status rs = SoftDeleteRows(db, kWordTable, "DeleteUDWs", userid, rows, &stored, changes);
  // On any failure stored is still empty and no word is removed, matching the rolled-back
  // transaction.
  if (!rs.ok()) return rs;
  for (const std::string& word : stored) seg.RemoveDictWord(word);
  return Status::OK();
}

}  // namespace tw::dictionary
