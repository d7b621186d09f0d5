#include "dictionary/udsw_store.h"

#include <utility>

#include "core/log.h"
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
                     StatusUDSWNameExist);
}

}  // namespace

ResStatus UserDefineStopWord::CheckNameExist(store::Pool& db) const {
  store::Conn conn;
  if (Status st = db.Acquire(&conn); !st.ok()) {
    log::Error("UserDefineStopWord.CheckNameExist db.QueryRow failed", {log::Err(st.message())});
    return StatusInternalError;
  }
  return CheckNameOn(conn, *this);
}

ResStatus UserDefineStopWord::Add(const App& app) {
  ResStatus rs = AddRow(
      *app.db, "UserDefineStopWord.Add", [&](const store::Conn& conn) { return CheckNameOn(conn, *this); },
      [&](const store::Conn& conn, int64_t* new_id) {
        return conn.QueryInt(kInsert, new_id, stopword, createuser.UserID);
      },
      &id);
  if (rs != StatusOK) return rs;
  app.segmenter->AddStopWord(stopword);
  return StatusOK;
}

ResStatus UserDefineStopWord::Edit(const App& app) {
  std::string stored;
  ResStatus rs = EditRow(
      *app.db, kStopWordTable, "UserDefineStopWord.Edit", {id, ts}, kUpdate,
      [&](const store::Conn& conn) { return CheckNameOn(conn, *this); },
      [&](store::Stmt& update) { update.BindAll(stopword, modifyuser.UserID, id, ts); }, &stored);
  if (rs != StatusOK) return rs;
  if (stored != stopword) {
    app.segmenter->RemoveStopWord(stored);
    app.segmenter->AddStopWord(stopword);
  }
  return StatusOK;
}

ResStatus UserDefineStopWord::Delete(const App& app) {
  std::string stored;
  ResStatus rs = SoftDeleteRow(*app.db, kStopWordTable, "UserDefineStopWord.Delete", modifyuser.UserID,
                               {id, ts}, &stored);
  if (rs != StatusOK) return rs;
  app.segmenter->RemoveStopWord(stored);
  return StatusOK;
}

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

ResStatus GetUDSWList(const App& app, std::vector<UserDefineStopWord>* out) {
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
  return ListRows<UserDefineStopWord>(*app.db, *app.persons, kSelectList, "GetUDSWList", read, out);
}

ResStatus DeleteUDSWs(const App& app, const std::vector<UserDefineStopWord>& words, int32_t userid) {
  std::vector<RowVersion> rows;
  rows.reserve(words.size());
  for (const UserDefineStopWord& w : words) rows.push_back({w.id, w.ts});
  std::vector<std::string> stored;
  ResStatus rs = SoftDeleteRows(*app.db, kStopWordTable, "DeleteUDSWs", userid, rows, &stored);
  if (rs != StatusOK) return rs;
  for (const std::string& text : stored) app.segmenter->RemoveStopWord(text);
  return StatusOK;
}

}  // namespace tw::dictionary
