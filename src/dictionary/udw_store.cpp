#include "dictionary/udw_store.h"

#include <cmath>
#include <utility>

#include "core/log.h"
#include "store/database.h"
#include "store/sqlite_db.h"

namespace tw::dictionary {
namespace {

constexpr char kCountSameWord[] =
    "select count(id) from userdefineword where dr=0 and word=? and id<>?";
constexpr char kInsert[] =
    "insert into userdefineword (word, freq, pos, createuserid) values (?, ?, ?, ?) returning id";
constexpr char kSelectStored[] = "select word from userdefineword where id=? and ts=? and dr=0";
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
Status CheckFreq(double freq) {
  if (!std::isfinite(freq)) return Status::Error("frequency is not a finite number");
  if (freq > 0 && !std::isfinite(nlp::ProcessSegmenter().total_freq() + freq)) {
    return Status::Error("frequency is too large");
  }
  return Status::OK();
}

ResStatus CheckNameOn(const store::Conn& conn, const UserDefineWord& w) {
  int64_t n = 0;
  if (Status st = conn.QueryInt(kCountSameWord, &n, w.word, w.id); !st.ok()) {
    log::Error("UserDefineWord.CheckNameExist db.QueryRow failed", {log::Err(st.message())});
    return kStatusServerError;
  }
  return n > 0 ? kStatusUDWNameExist : kStatusOK;
}

ResStatus LogAddDictFailure(const Status& st) {
  log::Error("UserDefineWord.AddDict failed", {log::Err(st.message())});
  return kStatusServerError;
}

}  // namespace

ResStatus UserDefineWord::AddDict() const {
  if (Status st = nlp::AddDictWord(word, freq, pos); !st.ok()) return LogAddDictFailure(st);
  return kStatusOK;
}

ResStatus UserDefineWord::CheckNameExist() const {
  store::Conn conn;
  if (Status st = store::Db().Acquire(&conn); !st.ok()) {
    log::Error("UserDefineWord.CheckNameExist db.QueryRow failed", {log::Err(st.message())});
    return kStatusServerError;
  }
  return CheckNameOn(conn, *this);
}

ResStatus UserDefineWord::Add() {
  if (Status st = CheckFreq(freq); !st.ok()) return LogAddDictFailure(st);
  store::Conn conn;
  store::Transaction tx;
  Status st = store::Db().Acquire(&conn);
  if (st.ok()) st = store::Transaction::Begin(conn, &tx);
  if (!st.ok()) {
    log::Error("UserDefineWord.Add db.begin failed", {log::Err(st.message())});
    return kStatusServerError;
  }
  // The name check and the insert share the write transaction, so two adds of the same word
  // arriving together cannot both pass the check.
  if (ResStatus rs = CheckNameOn(conn, *this); rs != kStatusOK) return rs;
  int64_t new_id = 0;
  st = conn.QueryInt(kInsert, &new_id, word, freq, pos, createuser.UserID);
  if (st.ok()) st = tx.Commit();
  if (!st.ok()) {
    log::Error("UserDefineWord.Add  db.QueryRow failed", {log::Err(st.message())});
    return kStatusServerError;
  }
  id = static_cast<int32_t>(new_id);
  return AddDict();
}

ResStatus UserDefineWord::Edit() {
  if (Status st = CheckFreq(freq); !st.ok()) return LogAddDictFailure(st);
  store::Conn conn;
  store::Transaction tx;
  Status st = store::Db().Acquire(&conn);
  if (st.ok()) st = store::Transaction::Begin(conn, &tx);
  if (!st.ok()) {
    log::Error("UserDefineWord.Edit db.begin failed", {log::Err(st.message())});
    return kStatusServerError;
  }
  if (ResStatus rs = CheckNameOn(conn, *this); rs != kStatusOK) return rs;

  // The stored word of the row as the client read it. No such row means someone changed or
  // deleted it since: the ordinary optimistic-lock outcome.
  std::string stored;
  {
    store::Stmt stmt;
    bool found = false;
    if (st = conn.QueryRow(kSelectStored, &stmt, &found, id, ts); !st.ok()) {
      log::Error("UserDefineWord.Edit db.QueryRow(sqlOld) failed", {log::Err(st.message())});
      return kStatusServerError;
    }
    if (!found) {
      log::Info("UserDefineWord.Edit failed,Other user are Editing");
      return kStatusOtherEdit;
    }
    stored = stmt.Text(0);
  }

  store::Stmt update;
  if (st = conn.Prepare(kUpdate, &update); !st.ok()) {
    log::Error("UserDefineWord.Edit db.Prepare failed", {log::Err(st.message())});
    return kStatusServerError;
  }
  int64_t changed = 0;
  update.BindAll(word, freq, pos, modifyuser.UserID, id, ts);
  if (st = update.Exec(&changed); !st.ok()) {
    log::Error("UserDefineWord.Edit stmt.exec failed", {log::Err(st.message())});
    return kStatusServerError;
  }
  if (changed == 0) {
    log::Info("UserDefineWord.Edit failed,Other user are Editing");
    return kStatusOtherEdit;
  }
  update = store::Stmt();
  if (st = tx.Commit(); !st.ok()) {
    log::Error("UserDefineWord.Edit tx.Commit failed", {log::Err(st.message())});
    return kStatusServerError;
  }
  // One step, so that no cut sees the word missing in between.
  if (st = nlp::ReplaceDictWord(stored, word, freq, pos); !st.ok()) return LogAddDictFailure(st);
  return kStatusOK;
}

ResStatus UserDefineWord::Delete() {
  std::string stored;
  ResStatus rs = SoftDeleteRow(kWordTable, "UserDefineWord.Delete", modifyuser.UserID, {id, ts}, &stored);
  if (rs != kStatusOK) return rs;
  nlp::RemoveDictWord(stored);
  return kStatusOK;
}

Status InitUDW(nlp::Segmenter& seg) {
  store::Conn conn;
  store::Stmt stmt;
  Status st = store::Db().Acquire(&conn);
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

Status InitUDW() { return InitUDW(nlp::ProcessSegmenter()); }

ResStatus GetUDWList(std::vector<UserDefineWord>* out) {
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
  return ListRows<UserDefineWord>(kSelectList, "GetUDWList", read, out);
}

ResStatus DeleteUDWs(const std::vector<UserDefineWord>& words, int32_t userid) {
  std::vector<RowVersion> rows;
  rows.reserve(words.size());
  for (const UserDefineWord& w : words) rows.push_back({w.id, w.ts});
  std::vector<std::string> stored;
  ResStatus rs = SoftDeleteRows(kWordTable, "DeleteUDWs", userid, rows, &stored);
  if (rs != kStatusOK) return rs;
  for (const std::string& word : stored) nlp::RemoveDictWord(word);
  return kStatusOK;
}

}  // namespace tw::dictionary
