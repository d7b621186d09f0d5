#include "dictionary/word_table.h"

#include <utility>

#include "core/log.h"
#include "store/cache.h"
#include "store/sqlite_db.h"

namespace tw::dictionary {
namespace {

// The soft delete of one row, reading back the text it held. The table and column names are
// fixed names from WordTable; every value is a bound parameter.
std::string SoftDeleteSql(const WordTable& t) {
  return std::string("update ") + t.table +
         " set dr=1, modifyuserid=?, modify_time=current_timestamp, ts=current_timestamp"
         " where id=? and dr=0 and ts=? returning " + t.text_column;
}

// Runs the prepared soft delete for one row: *found tells whether a row changed, *stored gets
// its text. The statement is stepped to its end and reset, so its change is complete.
Status RunSoftDelete(store::Stmt& stmt, int32_t userid, const RowVersion& row, bool* found,
                     std::string* stored) {
  stmt.BindAll(userid, row.id, row.ts);
  bool has_row = false;
  Status st = stmt.Step(&has_row);
  *found = has_row;
  if (st.ok() && has_row) {
    *stored = stmt.Text(0);
    bool more = false;
    st = stmt.Step(&more);  // to the end: an id matches one row at most
  }
  stmt.Reset();
  return st;
}

// Leases a connection and begins a write transaction on it; logs `name` + " db.begin failed"
// when that fails.
Status BeginWrite(store::Pool& db, const std::string& name, store::Conn* conn, store::Transaction* tx) {
  Status st = db.Acquire(conn);
  if (st.ok()) st = store::Transaction::Begin(*conn, tx);
  if (!st.ok()) return log::Failed(name + " db.begin failed", st);
  return st;
}

}  // namespace

Status CheckTextOn(const store::Conn& conn, const WordTable& t, std::string_view op,
                      const std::string& text, int32_t id, ResStatus exists) {
  const std::string sql = std::string("select count(id) from ") + t.table + " where dr=0 and " +
                          t.text_column + "=? and id<>?";
  int64_t n = 0;
  if (Status st = conn.QueryInt(sql, &n, text, id); !st.ok()) {
    return log::Failed(std::string(op) + " db.QueryRow failed", st);
  }
  return n > 0 ? Status::Refused(exists) : Status::OK();
}

Status AddRow(store::Pool& db, const WordTable& t, std::string_view op,
                 const std::function<Status(const store::Conn&)>& check,
                 const std::function<Status(const store::Conn&, int64_t*)>& insert, int32_t* id,
                 const store::ChangeFeed* changes) {
  const std::string name(op);
  store::Conn conn;
  store::Transaction tx;
  if (Status st = BeginWrite(db, name, &conn, &tx); !st.ok()) return st;
  if (Status rs = check(conn); !rs.ok()) return rs;
  int64_t new_id = 0;
  Status st = insert(conn, &new_id);
  if (st.ok()) st = store::Announce(changes, conn, t.notice);
  if (st.ok()) st = tx.Commit();
  if (!st.ok()) {
    return log::Failed(name + "  db.QueryRow failed", st);
  }
  *id = static_cast<int32_t>(new_id);
  return Status::OK();
}

Status EditRow(store::Pool& db, const WordTable& t, std::string_view op, const RowVersion& row,
                  const char* update_sql,
                  const std::function<Status(const store::Conn&)>& check,
                  const std::function<void(store::Stmt&)>& bind, std::string* stored,
                  const store::ChangeFeed* changes) {
  const std::string name(op);
  store::Conn conn;
  store::Transaction tx;
  if (Status st = BeginWrite(db, name, &conn, &tx); !st.ok()) return st;
  if (Status rs = check(conn); !rs.ok()) return rs;
  Status st;

  // The stored text of the row as the client read it. No such row means someone changed or
  // deleted it since: the ordinary optimistic-lock outcome.
  std::string text;
  {
    const std::string sql = std::string("select ") + t.text_column + " from " + t.table +
                            " where id=? and ts=? and dr=0";
    store::Stmt stmt;
    bool found = false;
    if (st = conn.QueryRow(sql, &stmt, &found, row.id, row.ts); !st.ok()) {
      return log::Failed(name + " db.QueryRow(sqlOld) failed", st);
    }
    if (!found) {
      log::Info(name + " failed,Other user are Editing");
      return Status::Refused(StatusOtherEdit);
    }
    text = stmt.Text(0);
  }

  store::Stmt update;
  if (st = conn.Prepare(update_sql, &update); !st.ok()) {
    return log::Failed(name + " db.Prepare failed", st);
  }
  int64_t changed = 0;
  bind(update);
  if (st = update.Exec(&changed); !st.ok()) {
    return log::Failed(name + " stmt.exec failed", st);
  }
  if (changed == 0) {
    log::Info(name + " failed,Other user are Editing");
    return Status::Refused(StatusOtherEdit);
  }
  update = store::Stmt();  // a statement left open would keep the commit from finishing
  if (st = store::Announce(changes, conn, t.notice); !st.ok()) {
    return log::Failed(name + " stmt.exec failed", st);
  }
  if (st = tx.Commit(); !st.ok()) {
    return log::Failed(name + " tx.Commit failed", st);
  }
  *stored = std::move(text);
  return Status::OK();
}

Status SoftDeleteRow(store::Pool& db, const WordTable& t, std::string_view op, int32_t userid,
                        const RowVersion& row, std::string* stored, const store::ChangeFeed* changes) {
  const std::string name(op);
  store::Conn conn;
  store::Stmt stmt;
  Status st = db.Acquire(&conn);
  if (st.ok()) st = conn.Prepare(SoftDeleteSql(t), &stmt);
  if (!st.ok()) {
    return log::Failed(name + " db.Prepare failed", st);
  }
  bool found = false;
  std::string text;
  st = RunSoftDelete(stmt, userid, row, &found, &text);
  if (!st.ok()) {
    return log::Failed(name + " stmt.exec failed", st);
  }
  if (!found) return Status::Refused(StatusOtherEdit);
  // One statement, committed on its own: the notice follows it on the same connection.
  stmt = store::Stmt();
  if (st = store::Announce(changes, conn, t.notice); !st.ok()) {
    return log::Failed(name + " stmt.exec failed", st);
  }
  *stored = std::move(text);
  return Status::OK();
}

Status SoftDeleteRows(store::Pool& db, const WordTable& t, std::string_view op, int32_t userid,
                         const std::vector<RowVersion>& rows, std::vector<std::string>* stored,
                         const store::ChangeFeed* changes) {
  const std::string name(op);
  store::Conn conn;
  store::Transaction tx;
  if (Status st = BeginWrite(db, name, &conn, &tx); !st.ok()) return st;
  Status st;
  store::Stmt stmt;
  if (st = conn.Prepare(SoftDeleteSql(t), &stmt); !st.ok()) {
    return log::Failed(name + " tx.Prepare failed", st);  // the transaction rolls back as it goes out of scope
  }
  std::vector<std::string> texts;
  texts.reserve(rows.size());
  for (const RowVersion& row : rows) {
    bool found = false;
    std::string text;
    if (st = RunSoftDelete(stmt, userid, row, &found, &text); !st.ok()) {
      return log::Failed(name + " stmt.exec failed", st);
    }
    if (!found) {
      log::Info(name + " other edit");
      return Status::Refused(StatusOtherEdit);
    }
    texts.push_back(std::move(text));
  }
  stmt = store::Stmt();  // a statement left open would keep the commit from finishing
  if (st = store::Announce(changes, conn, t.notice); !st.ok()) {
    return log::Failed(name + " stmt.exec failed", st);
  }
  if (st = tx.Commit(); !st.ok()) {
    return log::Failed(name + " tx.Commit failed", st);
  }
  *stored = std::move(texts);
  return Status::OK();
}

Status FillPerson(store::Pool& db, store::ByteCache& persons, int32_t id, auth::Person* p) {
  if (id <= 0) return Status::OK();
  p->UserID = id;
  return auth::GetPersonInfoByID(db, persons, p);
}

Status ReadListRows(store::Pool& db, const char* sql, std::string_view op,
                       const std::function<void(const store::Stmt&)>& read_row) {
  store::Conn conn;
  store::Stmt stmt;
  Status st = db.Acquire(&conn);
  if (st.ok()) st = conn.Prepare(sql, &stmt);
  if (!st.ok()) {
    return log::Failed(std::string(op) + " db.Query failed", st);
  }
  for (;;) {
    bool row = false;
    if (st = stmt.Step(&row); !st.ok()) {
      return log::Failed(std::string(op) + " rows.Scan failed", st);
    }
    if (!row) return Status::OK();
    read_row(stmt);
  }
}

}  // namespace tw::dictionary
