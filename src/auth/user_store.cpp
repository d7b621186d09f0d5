// SQL of users: person summaries, user info, menus, roles, profile and password changes.
#include <utility>

#include "auth/password.h"
#include "auth/user.h"
#include "core/log.h"
#include "core/record_json.h"
#include "store/cache.h"
#include "store/change_feed.h"
#include "store/sqlite_db.h"

namespace tw::auth {
namespace {

// A failure of the password change answers 90900 whatever the step.
Status Unknown(const Status& st) { return Status::Error(StatusErrorUnknow, st.message()); }

// Encodes for the cache; text that is not UTF-8 (written outside the server) is replaced.
std::string PersonBytes(const Person& p) {
  // The default strict handler would throw on invalid UTF-8. The -1 writes compact JSON without
  // line breaks.
  return record::ToJson(p).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// Read-through lookup: person->UserID is the input, a cache hit answers without a connection, and
// a miss reads sysuser and stores the result. Only rows that were found are cached, so an unknown
// id goes to the database on each call.
Status GetPersonInfoByID(store::Pool& db, store::ByteCache& cache, Person* person) {
  const std::string key = store::cache::Key(store::cache::kPerson, person->UserID);
  std::string bytes;
  if (cache.Get(key, &bytes)) {
    // Decoded into a local first, so *person keeps its contents when the cached text does not
    // parse.
    Person cached;
    record::BindResult r = record::BindJSON(bytes, &cached);
    if (!r.ok()) return log::Failed("GetPersonInfoByID json.Unmarshal failed", Status::Error(r.error));
    *person = std::move(cached);
    return Status::OK();
  }

  store::Conn conn;
  store::Stmt row;
  bool found = false;
  Status st = db.QueryRow(
      &conn,
      "select usercode,username,isoperator,description,mobile,email,gender,systemflag,status,create_time,"
      "ts,dr from sysuser where id=?",
      &row, &found, person->UserID);
  if (!st.ok()) return log::Failed("dap.GetPersonInfoByID failed", st);
  // An expected outcome: returned without log::Failed, unlike the query failure above.
  if (!found) return Status::Refused(StatusUserNotExist);
  person->UserCode = row.Text(0);
  person->Username = row.Text(1);
  person->IsOperator = int16_t(row.Int(2));
  person->Description = row.Text(3);  // null reads as ""
  person->Mobile = row.Text(4);
  person->Email = row.Text(5);
  person->Gender = int16_t(row.Int(6));  // null reads as 0
  person->SystemFlag = int16_t(row.Int(7));
  person->Status = int16_t(row.Int(8));
  person->CreateDate = row.Text(9);
  person->Ts = row.Text(10);
  person->Dr = int16_t(row.Int(11));
  // Must come after the last field is filled, because later hits return exactly what is stored
  // here.
  cache.Set(key, PersonBytes(*person));
  return Status::OK();
}

Status GetUserInfoByID(store::Pool& db, store::ByteCache& persons, User* user) {
  {
    // This block ends the lease before the calls below, which each take a connection of their own;
    // without it one request would hold two at once. The statement is declared after the
    // connection and so is destroyed before it.
    store::Conn conn;
    store::Stmt row;
    bool found = false;
    Status st = db.QueryRow(
        &conn,
        "select usercode,username,mobile,email,isoperator,description,gender,locked,systemflag,create_time,"
        "createuserid,modify_time,modifyuserid,ts,dr from sysuser where id=?",
        &row, &found, user->UserID);
    if (!st.ok()) return log::Failed("dap.GetUserInfoByID failed", st);
    if (!found) return Status::Refused(StatusUserNotExist);
    user->UserCode = row.Text(0);
    user->Username = row.Text(1);
    user->Mobile = row.Text(2);
    user->Email = row.Text(3);
    user->IsOperator = int16_t(row.Int(4));
    user->Description = row.Text(5);
    user->Gender = int16_t(row.Int(6));
    user->Locked = int16_t(row.Int(7));
    user->SystemFlag = int16_t(row.Int(8));
    user->CreateDate = row.Text(9);
    user->CreateUser.UserID = int32_t(row.Int(10));
    user->ModifyDate = row.Text(11);
    user->ModifyUser.UserID = int32_t(row.Int(12));
    user->Ts = row.Text(13);
    user->Dr = int16_t(row.Int(14));
  }
  // Menus, roles and summary run in this order, and the first status that is not OK is returned
  // unchanged, since the callee has already logged what needs logging.
  Status s = GetUserMenusByID(db, user);
  if (!s.ok()) return s;
  s = GetUserRolesByID(db, user);
  if (!s.ok()) return s;
  user->PersonInfo.UserID = user->UserID;
  // For an id of 0 or below the summary keeps just the id set above, and neither cache nor
  // database is asked for it.
  if (user->UserID > 0) {
    s = GetPersonInfoByID(db, persons, &user->PersonInfo);
    if (!s.ok()) return s;
  }
  return Status::OK();
}

// Nested "in" selects take the place of joins, so the outer select visits sysmenu once per entry:
// if roles 1 and 2 both grant menu 5, menu 5 still comes back as one row.
Status GetUserMenusByID(store::Pool& db, User* user) {
  store::Conn conn;
  Status st = db.Acquire(&conn);
  if (!st.ok()) return log::Failed("User.GetUserMenusByID db.Query failed", st);
  store::Stmt rows;
  st = conn.Prepare(
      "select id,fatherid, title,path,icon,component from sysmenu where id in (select menu_id from "
      "sysrolemenu where role_id in (select role_id from sysuserrole where user_id=?)) order by id",
      &rows);
  if (!st.ok()) return log::Failed("User.GetUserMenusByID db.Query failed", st);
  // Parameters count from 1, while the result columns read below count from 0.
  rows.Bind(1, user->UserID);
  std::vector<SystemMenu> menus;
  // Step reports errors through its status and the end of the rows through the flag, so the status
  // is tested first. Entries gather in a local vector, and an error halfway leaves user->MenuList
  // as it was.
  for (bool row = true;;) {
    st = rows.Step(&row);
    if (!st.ok()) return log::Failed("User.GetUserMenusByID rows.Next() failed", st);
    if (!row) break;
    SystemMenu m;
    m.ID = int32_t(rows.Int(0));
    m.FatherID = int32_t(rows.Int(1));
    m.Title = rows.Text(2);
    m.Path = rows.Text(3);
    m.Icon = rows.Text(4);
    m.Component = rows.Text(5);
    menus.push_back(std::move(m));
  }
  if (menus.empty()) {
    // Also drops a list the caller may have passed in, so the field reflects only the database.
    user->MenuList.reset();
  } else {
    user->MenuList = std::move(menus);
  }
  return Status::OK();
}

// Works like GetUserMenusByID, with one level of nesting fewer. Five columns are selected; the
// remaining Role fields keep their defaults, so Member stays null.
Status GetUserRolesByID(store::Pool& db, User* user) {
  store::Conn conn;
  Status st = db.Acquire(&conn);
  if (!st.ok()) return log::Failed("User.GetUserRoleByID db.Query faield", st);
  store::Stmt rows;
  st = conn.Prepare(
      "select id,rolename,description,systemflag,alluserflag from sysrole where id in (select role_id from "
      "sysuserrole where user_id = ?) order by id",
      &rows);
  if (!st.ok()) return log::Failed("User.GetUserRoleByID db.Query faield", st);
  rows.Bind(1, user->UserID);
  std::vector<Role> roles;
  for (bool row = true;;) {
    st = rows.Step(&row);
    if (!st.ok()) return log::Failed("User.GetUserRoleByID rows.next() failed", st);
    if (!row) break;
    Role r;
    r.ID = int32_t(rows.Int(0));
    r.Name = rows.Text(1);
    r.Description = rows.Text(2);
    r.SystemFlag = int16_t(rows.Int(3));
    r.AllUserFlag = int16_t(rows.Int(4));
    roles.push_back(std::move(r));
  }
  if (roles.empty()) {
    user->Roles.reset();
  } else {
    user->Roles = std::move(roles);
  }
  return Status::OK();
}

// Optimistic locking in a single statement: the where clause compares ts and the same update
// replaces it. If two editors both loaded ts 10:00:00 and the first saves at 10:05:00, the second
// still sends 10:00:00, matches no row and gets StatusOtherEdit.
Status ModifyProfile(store::Pool& db, User* user, const store::ChangeFeed* changes) {
  // Compares the id in the request with the one the caller put in ModifyUser, before any database
  // work. The caller must therefore set ModifyUser itself and not leave the value that came with
  // the request.
  if (user->UserID != user->ModifyUser.UserID) return Status::Refused(StatusProfileOnlySelf);
  bool found = false;
  store::RowStamp stamp;
  const Status st = db.UpdateStamped(
      "update sysuser set mobile=?,email=?,description=?,modify_time=current_timestamp,"
      "ts=current_timestamp,modifyuserid=? where id=? and dr=0 and ts=? "
      "returning modify_time,ts,modifyuserid",
      &found, &stamp, user->Mobile, user->Email, user->Description, user->ModifyUser.UserID, user->UserID,
      user->Ts);
  if (!st.ok()) return log::Failed("User.ModityProfile db.QueryRow failed", st);
  if (!found) return Status::Refused(StatusOtherEdit);
  // Handing back the new ts lets the client save again without reloading; with the old one its
  // next save would be refused.
  user->ModifyDate = std::move(stamp.modify_date);
  user->Ts = std::move(stamp.ts);
  user->ModifyUser.UserID = stamp.modifier;
  if (changes != nullptr) {
    // The update committed on its own: the notice follows it. The save stands either way.
    store::Conn conn;
    // One status carries both steps: if no connection is available, Announce is skipped and the
    // single warning below reports the first failure.
    Status sent = db.Acquire(&conn);
    if (sent.ok()) sent = store::Announce(changes, conn, store::cache::Key(store::cache::kPerson, user->UserID));
    if (!sent.ok()) log::Warn("User.ModityProfile announce failed", {log::Err(sent.message())});
  }
  return Status::OK();
}

// Works in the order compare, read, verify, hash, write, so each refusal comes before the costlier
// steps and nothing is written until the old password has matched. Database and hashing failures
// pass through Unknown, which keeps the message but replaces the status.
Status ChangePassword(store::Pool& db, const ParamChangePwd& p) {
  if (p.NewPassword != p.ConfirmNewPwd) return Status::Refused(StatusPasswordDisaccord);
  std::string stored;
  {
    // The lease ends before the slow hashing below so that no lock or connection waits on it.
    store::Conn conn;
    Status st = db.Acquire(&conn);
    if (!st.ok()) return log::Failed("ChangePassword查询用户信息失败:", Unknown(st));
    store::Stmt row;
    bool found = false;
    st = conn.QueryRow("select password from sysuser where id = ?", &row, &found, p.UserID);
    if (!st.ok()) return log::Failed("ChangePassword查询用户信息失败:", Unknown(st));
    if (!found) {
      return log::Failed("ChangePassword查询用户信息失败:",
                         Status::Error(StatusUserNotExist, "sql: no rows in result set"));
    }
    // Copied out because the statement and its connection end with this block.
    stored = row.Text(0);
  }
  if (!VerifyPassword(p.Password, stored).match) {
    log::Info("ChangePassword旧密码错误");
    return Status::Refused(StatusInvalidPassword);
  }
  std::string hashed;
  // Hashed before the second lease is taken, again so that no connection is held meanwhile.
  Status st = HashPassword(p.NewPassword, &hashed);
  if (!st.ok()) return log::Failed("ChangePassword update exec failed:", Unknown(st));

  store::Conn conn;
  st = db.Acquire(&conn);
  if (!st.ok()) return log::Failed("ChangePassword update prepare failed:", Unknown(st));
  store::Stmt update;
  // Since ts is not touched, a profile form loaded before the password change can still be saved
  // afterwards: ModifyProfile's ts comparison still matches.
  st = conn.Prepare("update sysuser set password=? where id=?", &update);
  if (!st.ok()) return log::Failed("ChangePassword update prepare failed:", Unknown(st));
  update.BindAll(hashed, p.UserID);
  st = update.Exec();
  if (!st.ok()) return log::Failed("ChangePassword update exec failed:", Unknown(st));
  return Status::OK();
}

}  // namespace tw::auth
