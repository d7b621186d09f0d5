#include "dictionary/udw_store.h"

#include <cmath>
#include <utility>

#include "core/log.h"
#include "store/sqlite_db.h"

namespace tw::dictionary {
namespace {

constexpr char kInsert[] =
    "insert into userdefineword (word, freq, pos, createuserid) values (?, ?, ?, ?) returning id";
constexpr char kUpdate[] =
    "update userdefineword set word=?, freq=?, pos=?, modifyuserid=?,"
    " modify_time=current_timestamp, ts=current_timestamp where id=? and ts=? and dr=0";
constexpr char kSelectLive[] = "select id, word, freq, pos from userdefineword where dr=0 order by id";
constexpr char kSelectList[] =
    "select id, word, freq, pos, create_time, createuserid, modify_time, modifyuserid, ts, dr"
    " from userdefineword where dr=0 order by ts desc, id desc";

// Whether the segmenter will take the frequency: it refuses a value that is not finite or that
// would make its total frequency overflow. Checked before writing, so that no row is stored
// that the segmenter (now, or at the next start-up's replay) would refuse.
Status CheckFreq(const nlp::Segmenter& seg, double freq) {
  if (!std::isfinite(freq)) return Status::Error("frequency is not a finite number");
  if (freq > 0 && !std::isfinite(seg.total_freq() + freq)) {
    return Status::Error("frequency is too large");
  }
  return Status::OK();
}

ResStatus CheckNameOn(const store::Conn& conn, const UserDefineWord& w) {
  return CheckTextOn(conn, kWordTable, "UserDefineWord.CheckNameExist", w.word, w.id, StatusUDWNameExist);
}

ResStatus LogAddDictFailure(const Status& st) {
  log::Error("UserDefineWord.AddDict failed", {log::Err(st.message())});
  return StatusInternalError;
}

}  // namespace

ResStatus UserDefineWord::AddDict(nlp::Segmenter& seg) const {
  if (Status st = seg.AddDictWord(word, freq, pos); !st.ok()) return LogAddDictFailure(st);
  return StatusOK;
}

ResStatus UserDefineWord::CheckNameExist(store::Pool& db) const {
  store::Conn conn;
  if (Status st = db.Acquire(&conn); !st.ok()) {
    log::Error("UserDefineWord.CheckNameExist db.QueryRow failed", {log::Err(st.message())});
    return StatusInternalError;
  }
  return CheckNameOn(conn, *this);
}

ResStatus UserDefineWord::Add(const App& app) {
  if (Status st = CheckFreq(*app.segmenter, freq); !st.ok()) return LogAddDictFailure(st);
  ResStatus rs = AddRow(
      *app.db, "UserDefineWord.Add", [&](const store::Conn& conn) { return CheckNameOn(conn, *this); },
      [&](const store::Conn& conn, int64_t* new_id) {
        return conn.QueryInt(kInsert, new_id, word, freq, pos, createuser.UserID);
      },
      &id);
  if (rs != StatusOK) return rs;
  return AddDict(*app.segmenter);
}

ResStatus UserDefineWord::Edit(const App& app) {
  if (Status st = CheckFreq(*app.segmenter, freq); !st.ok()) return LogAddDictFailure(st);
  std::string stored;
  ResStatus rs = EditRow(
      *app.db, kWordTable, "UserDefineWord.Edit", {id, ts}, kUpdate,
      [&](const store::Conn& conn) { return CheckNameOn(conn, *this); },
      [&](store::Stmt& update) { update.BindAll(word, freq, pos, modifyuser.UserID, id, ts); }, &stored);
  if (rs != StatusOK) return rs;
  // One step, so that no cut sees the word missing in between.
  if (Status st = app.segmenter->ReplaceDictWord(stored, word, freq, pos); !st.ok()) return LogAddDictFailure(st);
  return StatusOK;
}

ResStatus UserDefineWord::Delete(const App& app) {
  std::string stored;
  ResStatus rs =
      SoftDeleteRow(*app.db, kWordTable, "UserDefineWord.Delete", modifyuser.UserID, {id, ts}, &stored);
  if (rs != StatusOK) return rs;
  app.segmenter->RemoveDictWord(stored);
  return StatusOK;
}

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
    if (st = seg.AddDictWord(word, stmt.Double(2), stmt.Text(3)); !st.ok()) {
      log::Error("UserDefineWord.AddDict failed", {log::Err(st.message())});
      return st;
    }
  }
  log::Info("userdefineword init success...");
  return Status::OK();
}

ResStatus GetUDWList(const App& app, std::vector<UserDefineWord>* out) {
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
  return ListRows<UserDefineWord>(*app.db, *app.persons, kSelectList, "GetUDWList", read, out);
}

ResStatus DeleteUDWs(const App& app, const std::vector<UserDefineWord>& words, int32_t userid) {
  std::vector<RowVersion> rows;
  rows.reserve(words.size());
  for (const UserDefineWord& w : words) rows.push_back({w.id, w.ts});
  std::vector<std::string> stored;
  ResStatus rs = SoftDeleteRows(*app.db, kWordTable, "DeleteUDWs", userid, rows, &stored);
  if (rs != StatusOK) return rs;
  for (const std::string& word : stored) app.segmenter->RemoveDictWord(word);
  return StatusOK;
}

}  // namespace tw::dictionary
