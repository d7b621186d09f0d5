#include "dictionary/udsw_store.h"

#include <utility>

#include "core/log.h"
#include "store/database.h"
#include "store/sqlite_db.h"

namespace tw::dictionary {
namespace {

constexpr char kInsert[] =
    "insert into userdefinestopword (stopword, createuserid) values (?, ?) returning id";
constexpr char kUpdate[] =
    "update userdefinestopword set stopword=?, modifyuserid=?,"
    " modify_time=current_timestamp, ts=current_timestamp where id=? and ts=? and dr=0";
constexpr char kSelectLive[] = "select stopword from userdefinestopword where dr=0 order by id";
constexpr char kSelectList[] =
    "select id, stopword, create_time, createuserid, modify_time, modifyuserid, ts, dr"
    " from userdefinestopword where dr=0 order by ts desc, id desc";

ResStatus CheckNameOn(const store::Conn& conn, const UserDefineStopWord& w) {
  return CheckTextOn(conn, kStopWordTable, "UserDefineStopWord.CheckNameExist", w.stopword, w.id,
                     kStatusUDSWNameExist);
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
  ResStatus rs = AddRow(
      "UserDefineStopWord.Add", [&](const store::Conn& conn) { return CheckNameOn(conn, *this); },
      [&](const store::Conn& conn, int64_t* new_id) {
        return conn.QueryInt(kInsert, new_id, stopword, createuser.UserID);
      },
      &id);
  if (rs != kStatusOK) return rs;
  nlp::AddStopWord(stopword);
  return kStatusOK;
}

ResStatus UserDefineStopWord::Edit() {
  std::string stored;
  ResStatus rs = EditRow(
      kStopWordTable, "UserDefineStopWord.Edit", {id, ts}, kUpdate,
      [&](const store::Conn& conn) { return CheckNameOn(conn, *this); },
      [&](store::Stmt& update) { update.BindAll(stopword, modifyuser.UserID, id, ts); }, &stored);
  if (rs != kStatusOK) return rs;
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
