#include "dictionary/udsw_store.h"

#include <utility>

#include "core/log.h"
#include "store/database.h"
#include "store/sqlite_db.h"

namespace tw::dictionary {
namespace {

constexpr char kCountSameText[] =
    "select count(id) from userdefinestopword where dr=0 and stopword=? and id<>?";
constexpr char kInsert[] =
    "insert into userdefinestopword (stopword, createuserid) values (?, ?) returning id";
constexpr char kSelectStored[] =
    "select stopword from userdefinestopword where id=? and ts=? and dr=0";
constexpr char kUpdate[] =
    "update userdefinestopword set stopword=?, modifyuserid=?,"
    " modify_time=current_timestamp, ts=current_timestamp where id=? and ts=? and dr=0";
constexpr char kSelectLive[] = "select stopword from userdefinestopword where dr=0 order by id";
constexpr char kSelectList[] =
    "select id, stopword, create_time, createuserid, modify_time, modifyuserid, ts, dr"
    " from userdefinestopword where dr=0 order by ts desc, id desc";

ResStatus CheckNameOn(const store::Conn& conn, const UserDefineStopWord& w) {
  int64_t n = 0;
  if (Status st = conn.QueryInt(kCountSameText, &n, w.stopword, w.id); !st.ok()) {
    log::Error("UserDefineStopWord.CheckNameExist db.QueryRow failed", {log::Err(st.message())});
    return kStatusServerError;
  }
  return n > 0 ? kStatusUDSWNameExist : kStatusOK;
}

}  // namespace

ResStatus UserDefineStopWord::CheckNameExist() const {
  store::Conn conn;
  if (Status st = store::Db().Acquire(&conn); !st.ok()) {
    log::Error("UserDefineStopWord.CheckNameExist db.QueryRow failed", {log::Err(st.message())});
    return kStatusServerError;
  }
  return CheckNameOn(conn, *this);
}

ResStatus UserDefineStopWord::Add() {
  store::Conn conn;
  store::Transaction tx;
  Status st = store::Db().Acquire(&conn);
  if (st.ok()) st = store::Transaction::Begin(conn, &tx);
  if (!st.ok()) {
    log::Error("UserDefineStopWord.Add db.begin failed", {log::Err(st.message())});
    return kStatusServerError;
  }
  // The name check and the insert share the write transaction, so two adds of the same text
  // arriving together cannot both pass the check.
  if (ResStatus rs = CheckNameOn(conn, *this); rs != kStatusOK) return rs;
  int64_t new_id = 0;
  st = conn.QueryInt(kInsert, &new_id, stopword, createuser.UserID);
  if (st.ok()) st = tx.Commit();
  if (!st.ok()) {
    log::Error("UserDefineStopWord.Add  db.QueryRow failed", {log::Err(st.message())});
    return kStatusServerError;
  }
  id = static_cast<int32_t>(new_id);
  nlp::AddStopWord(stopword);
  return kStatusOK;
}

ResStatus UserDefineStopWord::Edit() {
  store::Conn conn;
  store::Transaction tx;
  Status st = store::Db().Acquire(&conn);
  if (st.ok()) st = store::Transaction::Begin(conn, &tx);
  if (!st.ok()) {
    log::Error("UserDefineStopWord.Edit db.begin failed", {log::Err(st.message())});
    return kStatusServerError;
  }
  if (ResStatus rs = CheckNameOn(conn, *this); rs != kStatusOK) return rs;

  // The stored text of the row as the client read it. No such row means someone changed or
  // deleted it since: the ordinary optimistic-lock outcome.
  std::string stored;
  {
    store::Stmt stmt;
    bool found = false;
    if (st = conn.QueryRow(kSelectStored, &stmt, &found, id, ts); !st.ok()) {
      log::Error("UserDefineStopWord.Edit db.QueryRow(sqlOld) failed", {log::Err(st.message())});
      return kStatusServerError;
    }
    if (!found) {
      log::Info("UserDefineStopWord.Edit failed,Other user are Editing");
      return kStatusOtherEdit;
    }
    stored = stmt.Text(0);
  }

  store::Stmt update;
  if (st = conn.Prepare(kUpdate, &update); !st.ok()) {
    log::Error("UserDefineStopWord.Edit db.Prepare failed", {log::Err(st.message())});
    return kStatusServerError;
  }
  int64_t changed = 0;
  update.BindAll(stopword, modifyuser.UserID, id, ts);
  if (st = update.Exec(&changed); !st.ok()) {
    log::Error("UserDefineStopWord.Edit stmt.exec failed", {log::Err(st.message())});
    return kStatusServerError;
  }
  if (changed == 0) {
    log::Info("UserDefineStopWord.Edit failed,Other user are Editing");
    return kStatusOtherEdit;
  }
  update = store::Stmt();
  if (st = tx.Commit(); !st.ok()) {
    log::Error("UserDefineStopWord.Edit tx.Commit failed", {log::Err(st.message())});
    return kStatusServerError;
  }
  if (stored != stopword) {
    nlp::RemoveStopWord(stored);
    nlp::AddStopWord(stopword);
  }
  return kStatusOK;
}

ResStatus UserDefineStopWord::Delete() {
  std::string stored;
  ResStatus rs =
      SoftDeleteRow(kStopWordTable, "UserDefineStopWord.Delete", modifyuser.UserID, {id, ts}, &stored);
  if (rs != kStatusOK) return rs;
  nlp::RemoveStopWord(stored);
  return kStatusOK;
}

Status InitUDSW(nlp::Segmenter& seg) {
  store::Conn conn;
  store::Stmt stmt;
  Status st = store::Db().Acquire(&conn);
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

Status InitUDSW() { return InitUDSW(nlp::ProcessSegmenter()); }

ResStatus GetUDSWList(std::vector<UserDefineStopWord>* out) {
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
  return ListRows<UserDefineStopWord>(kSelectList, "GetUDSWList", read, out);
}

ResStatus DeleteUDSWs(const std::vector<UserDefineStopWord>& words, int32_t userid) {
  std::vector<RowVersion> rows;
  rows.reserve(words.size());
  for (const UserDefineStopWord& w : words) rows.push_back({w.id, w.ts});
  std::vector<std::string> stored;
  ResStatus rs = SoftDeleteRows(kStopWordTable, "DeleteUDSWs", userid, rows, &stored);
  if (rs != kStatusOK) return rs;
  for (const std::string& text : stored) nlp::RemoveStopWord(text);
  return kStatusOK;
}

}  // namespace tw::dictionary
