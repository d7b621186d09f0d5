/*
 * Writes the first rows of a new database, one function per table. Apart from initSysInfo, which
 * reads its own count, and simpleInitTable, which does nothing, each step asks checkRecord whether
 * its rows are there and inserts only on kNoRows. Steps that write several rows run their body
 * through InTransaction; single inserts go straight to the connection. Failures are logged with
 * the step's own message through Fail and handed back as a Status. The steps share literal ids
 * that must stay in agreement: role 10000 and user 10000 for the administrator, role 10001 for the
 * public role.
 */
#include "store/seed.h"

#include "core/log.h"
#include "store/options.h"

namespace tw::store {
namespace {

// Runs `body` inside one write transaction: commits when it succeeds, rolls back otherwise.
template <class Body>
Status InTransaction(const Conn& conn, std::string_view step, Body body) {
  // tx lives for the whole call, so its destructor rolls back on each return before the commit,
  // and also if the body throws.
  Transaction tx;
  Status st = Transaction::Begin(conn, &tx);
  if (!st.ok()) {
    log::Error(std::string(step) + " begin transaction failed:", {log::Err(st.message())});
    return st;
  }
  st = body();
  // Nothing is logged here because the bodies report their own errors. A body that returns OK
  // early still gets its earlier writes committed.
  if (!st.ok()) return st;  // tx rolls back
  st = tx.Commit();
  if (!st.ok()) log::Error(std::string(step) + " commit failed:", {log::Err(st.message())});
  return st;
}

// Logs `message` with the error and hands the error back.
Status Fail(std::string_view message, const Status& st) {
  log::Error(message, {log::Err(st.message())});
  return st;
}

// Tells the model to answer staff questions as the company's office director from the company
// rules supplied, and to say it does not know when they hold no answer. The adjacent literals join
// into one string, which initDsParams binds as the prompt column.
constexpr char kDefaultPrompt[] =
    "你是公司的办公室主任,负责解释公司的各项制度,你要根据如下公司制度内容回复员工的提问,"
    "如果公司制度内容中没有，请回答不知道.";

}  // namespace

// FatherID 0 marks a top-level entry; otherwise it is the ID of the parent, as 401 and 402 hang
// under 400. The list feeds both sysmenu and the administrator's rights, so their ids agree. An
// entry added here reaches only databases that are not seeded yet, because those steps skip once
// their rows exist.
const std::vector<SystemMenu>& SysFunctionList() {
  static const std::vector<SystemMenu> list = {
      {1, 0, "首页", "/private/dashboard", "Home", "", false, false, "1.0.0"},
      {30, 0, "知识库", "/private/knowledgebase", "KnowledgeIcon", "", false, false, "1.2.0"},
      {400, 0, "自然语言处理", "/private/nlp", "NLPIcon", "", false, false, "1.0.0"},
      {401, 400, "自定义分词", "/private/nlp/word", "", "", false, false, "1.0.0"},
      {402, 400, "自定义停用词", "/private/nlp/stopword", "", "", false, false, "1.0.0"},
      {9100, 0, "设置", "/private/options", "Settings", "", false, false, "1.0.0"},
      {9110, 9100, "AI设置", "/private/options/aisetup", "", "", false, false, "1.0.0"},
      {9130, 9100, "首页定义", "/private/options/landingPageSetup", "", "", false, false, "1.1.0"},
      {9920, 0, "关于", "/private/my/about", "Info", "", false, false, "1.0.0"},
  };
  return list;
}

// Each ID must also stand in SysFunctionList, as 1 and 9920 do, because initSysMenu writes only
// that list and a right on another id would point to no menu row.
const std::vector<SystemMenu>& PublicFunctionList() {
  static const std::vector<SystemMenu> list = {
      {1, 0, "首页", "/private/dashboard", "Home", "", true, false, ""},
      {9920, 0, "关于", "/private/my/about", "Info", "", true, false, ""},
  };
  return list;
}

// The three-way answer keeps a failed query from being taken for an empty table, which would lead
// to a second insert. *error is written only with kFailed, and label serves only the log.
RecordCheck checkRecord(const Conn& conn, const std::string& label, const char* count_sql, Status* error) {
  int64_t count = 0;
  Status st = conn.QueryInt(count_sql, &count);
  if (!st.ok()) {
    log::Error(label + " checkRecord failed", {log::Err(st.message())});
    *error = st;
    return RecordCheck::kFailed;
  }
  if (count > 0) {
    log::Warn(label + " table has already exist data");
    return RecordCheck::kRowsPresent;
  }
  return RecordCheck::kNoRows;
}

Status initSysInfo(const Conn& conn, const SeedOptions& options) {
  int64_t count = 0;
  // count(isfinish) counts only rows whose isfinish is not null. With 0 a row is inserted, with 1
  // the old row is replaced, and above 1 nothing is written.
  Status st = conn.QueryInt("select count(isfinish) from sysinfo", &count);
  if (!st.ok()) return Fail("查询sysinfo表记录数据时出现错误", st);
  if (count > 1) {
    log::Error("sysinfo表中数据数量超过1条");
    return Status::OK();
  }
  // The key pair is made before the write transaction opens, to keep that transaction short.
  std::string private_pem, public_pem;
  // Calling an empty std::function throws, so a missing generator is turned into an error Status;
  // new_id is tested likewise before its call.
  st = options.new_key_pair ? options.new_key_pair(&private_pem, &public_pem)
                            : Status::Error("no key pair generator");
  if (!st.ok()) return Fail("生成rsa key时出错", st);
  if (!options.new_id) return Fail("向sysinfo中插入开始数据时错误", Status::Error("no identifier source"));
  int64_t dbid = options.new_id();

  return InTransaction(conn, "initSysInfo", [&]() -> Status {
    // The delete shares the transaction with the insert below, so a failed insert brings the old
    // row back.
    if (count == 1) {
      // An earlier first start stopped before it finished: start over with a new key pair.
      Status del = conn.Exec("delete from sysinfo");
      if (!del.ok()) return Fail("删除sysinfo系统旧数据时出现错误", del);
    }
    // The start time comes from the database's clock. Columns not named here take their defaults.
    Status ins = conn.Exec(
        "insert into sysinfo(dbid,privatekey,publickey,dbversion,starttime) "
        "values(?,?,?,?,CURRENT_TIMESTAMP)",
        dbid, private_pem, public_pem, kDbVersion);
    if (!ins.ok()) return Fail("向sysinfo中插入开始数据时错误", ins);
    return Status::OK();
  });
}

// The guard looks at role 10000 only: when it exists, role 10001 is not examined. Both roles are
// normally committed together, so one stands for the pair.
Status initSysrole(const Conn& conn, const SeedOptions&) {
  Status err;
  switch (checkRecord(conn, "sysrole sysadmin", "select count(id) as rownum from sysrole where id=10000", &err)) {
    case RecordCheck::kRowsPresent: return Status::OK();
    case RecordCheck::kFailed: return err;
    case RecordCheck::kNoRows: break;
  }
  return InTransaction(conn, "initSysrole", [&]() -> Status {
    Status st = conn.Exec(
        "insert into sysrole(id,rolename,description,systemflag,alluserflag) "
        "values(10000,'systemadmin','系统预置角色',1,0)");
    if (!st.ok()) return Fail("检查角色表中插入预置数据sysadmin出现错误", st);
    Status check_err;
    // This second check runs inside the open transaction. If the public role is already there,
    // returning OK commits the administrator role just inserted; if the query fails, that insert
    // is rolled back.
    switch (checkRecord(conn, "sysrole public", "select count(id) as rownum from sysrole where id=10001", &check_err)) {
      case RecordCheck::kRowsPresent: return Status::OK();
      case RecordCheck::kFailed: return check_err;
      case RecordCheck::kNoRows: break;
    }
    st = conn.Exec(
        "insert into sysrole(id,rolename,description,systemflag,alluserflag) "
        "values(10001,'public','系统预置角色',1,1)");
    if (!st.ok()) return Fail("检查角色表中插入预置数据public出现错误", st);
    return Status::OK();
  });
}

// One insert is atomic by itself, so no explicit transaction is opened.
Status initSysUser(const Conn& conn, const SeedOptions& options) {
  Status err;
  switch (checkRecord(conn, "sysuser", "select count(id) as rownum from sysuser where id=10000", &err)) {
    case RecordCheck::kRowsPresent: return Status::OK();
    case RecordCheck::kFailed: return err;
    case RecordCheck::kNoRows: break;
  }
  // Tested after the guard, so a start on a database that already has the administrator needs no
  // initial password.
  if (options.admin_password.empty()) {
    Status st = Status::Error("initial_admin_password is empty");
    return Fail("配置项initial_admin_password为空，无法创建系统管理员admin", st);
  }
  Stmt stmt;
  Status st = conn.Prepare(
      "insert into sysuser(id,username,password,create_time,description,systemflag,usercode,createuserid) "
      "values(10000,'admin',?,CURRENT_TIMESTAMP,'系统预置',1,'admin',10000)",
      &stmt);
  if (!st.ok()) return Fail("准备向sysuser表中插入预置admin数据时出错", st);
  std::string stored;
  // Only the result of hash_password is bound to the insert, never admin_password itself.
  st = options.hash_password ? options.hash_password(options.admin_password, &stored)
                             : Status::Error("no password hasher");
  if (!st.ok()) return Fail("向sysuser表中插入预置admin数据时出错", st);
  st = stmt.Bind(1, stored).Exec();
  if (!st.ok()) return Fail("向sysuser表中插入预置admin数据时出错", st);
  return Status::OK();
}

// The guard counts all rows, so a single existing menu entry skips the whole list.
Status initSysMenu(const Conn& conn, const SeedOptions&) {
  Status err;
  switch (checkRecord(conn, "sysmenu", "select count(id) as rownum from sysmenu", &err)) {
    case RecordCheck::kRowsPresent: return Status::OK();
    case RecordCheck::kFailed: return err;
    case RecordCheck::kNoRows: break;
  }
  return InTransaction(conn, "initSysMenu", [&]() -> Status {
    Stmt stmt;
    Status st = conn.Prepare(
        "insert into sysmenu(id,fatherid,title,path,icon,component,selected,indeterminate) "
        "values(?,?,?,?,?,?,?,?)",
        &stmt);
    if (!st.ok()) return Fail("准备向sysmenu中插入初始数据时出错", st);
    for (const SystemMenu& m : SysFunctionList()) {
      // The argument order must match the eight columns of the insert; AddFromVersion is not
      // stored. Exec resets the statement and clears its bindings, so one Stmt serves all rows as
      // long as each pass binds every value again.
      st = stmt.BindAll(m.ID, m.FatherID, m.Title, m.Path, m.Icon, m.Component, m.Selected, m.Indeterminate).Exec();
      if (!st.ok()) return Fail("向sysmenu中插入初始数据'" + m.Title + "'时出错", st);
    }
    return Status::OK();
  });
}

// The administrator gets two rows, role 10000 and role 10001, and so also holds the public role's
// rights.
Status initSysUserRole(const Conn& conn, const SeedOptions&) {
  Status err;
  switch (checkRecord(conn, "sysuserrole", "select count(id) as rownum from sysuserrole where user_id=10000", &err)) {
    case RecordCheck::kRowsPresent: return Status::OK();
    case RecordCheck::kFailed: return err;
    case RecordCheck::kNoRows: break;
  }
  return InTransaction(conn, "initSysUserRole", [&]() -> Status {
    Status st = conn.Exec("insert into sysuserrole(user_id,role_id,ts) values(10000,10000,CURRENT_TIMESTAMP)");
    if (!st.ok()) return Fail("向sysuserrole插入系统管理员角色时出错", st);
    st = conn.Exec("insert into sysuserrole(user_id,role_id,ts) values(10000,10001,CURRENT_TIMESTAMP)");
    if (!st.ok()) return Fail("向sysuserrole插入普通用户角色时出错", st);
    return Status::OK();
  });
}

// Writes eleven rows: nine for the administrator from SysFunctionList and two for the public role
// from PublicFunctionList. Only ID and Title are used; selected is the literal true in the SQL,
// whatever the list entry's Selected says.
Status initSysRoleMenu(const Conn& conn, const SeedOptions&) {
  Status err;
  switch (checkRecord(conn, "sysrolemenu", "select count(id) as rownum from sysrolemenu where role_id=10000", &err)) {
    case RecordCheck::kRowsPresent: return Status::OK();
    case RecordCheck::kFailed: return err;
    case RecordCheck::kNoRows: break;
  }
  return InTransaction(conn, "initSysRoleMenu", [&]() -> Status {
    Stmt admin;
    Status st = conn.Prepare(
        "insert into sysrolemenu(role_id,menu_id,selected,indeterminate,ts) "
        "values(10000,?,true,false,CURRENT_TIMESTAMP)",
        &admin);
    if (!st.ok()) return Fail("准备向sysrolemenu中插入sysadmin角色初始数据时错误", st);
    for (const SystemMenu& m : SysFunctionList()) {
      st = admin.Bind(1, m.ID).Exec();
      if (!st.ok()) return Fail("向sysrolemenu中插入sysadmin角色初始数据" + m.Title + "时出错", st);
    }
    // The role id is part of the SQL text, hence a second statement. Both statements are local to
    // the body and are finalized before InTransaction commits.
    Stmt pub;
    st = conn.Prepare(
        "insert into sysrolemenu(role_id,menu_id,selected,indeterminate,ts) "
        "values(10001,?,true,false,CURRENT_TIMESTAMP)",
        &pub);
    if (!st.ok()) return Fail("准备向sysrolemenu中插入public角色初始数据时错误", st);
    for (const SystemMenu& m : PublicFunctionList()) {
      st = pub.Bind(1, m.ID).Exec();
      if (!st.ok()) return Fail("向sysrolemenu中插入public角色初始数据" + m.Title + "时出错", st);
    }
    return Status::OK();
  });
}

Status initDsParams(const Conn& conn, const SeedOptions& options) {
  Status err;
  switch (checkRecord(conn, "dsparams", "select count(id) as rownum from dsparams", &err)) {
    case RecordCheck::kRowsPresent: return Status::OK();
    case RecordCheck::kFailed: return err;
    case RecordCheck::kNoRows: break;
  }
  // An empty configured address falls back to kDefaultProviderBaseUrl, so the row does not start
  // with an empty url.
  std::string url = options.provider_base_url.empty() ? std::string(kDefaultProviderBaseUrl)
                                                      : options.provider_base_url;
  // id 1 is the row that the provider settings read and update.
  Status st = conn.Exec("insert into dsparams(id,url,apikey,prompt) values(1,?,'',?)", url, kDefaultPrompt);
  if (!st.ok()) return Fail("initDsParams insert initvalue failed", st);
  return Status::OK();
}

// The guard's count(file_id) ignores null values; the row below stores 0, which is not null, so
// the next run finds it. modifyuserid 10000 is the administrator's id.
Status initLandingPage(const Conn& conn, const SeedOptions&) {
  Status err;
  switch (checkRecord(conn, "landingpage", "select count(file_id) as rownum from landingpage", &err)) {
    case RecordCheck::kRowsPresent: return Status::OK();
    case RecordCheck::kFailed: return err;
    case RecordCheck::kNoRows: break;
  }
  Status st = conn.Exec(
      "insert into landingpage(sysnamedisp,introtext,file_id,defaultflag,modifyuserid) "
      "values('溪岚AI知识库','让AI为您所用...',0,1,10000)");
  if (!st.ok()) return Fail("landingpage insert initvalue failed", st);
  return Status::OK();
}

// Serves a table that starts without rows: it succeeds and touches neither argument.
Status simpleInitTable(const Conn&, const SeedOptions&) { return Status::OK(); }

}  // namespace tw::store
