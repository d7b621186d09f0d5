/*
 * Holds the creation statements of the server's tables in SQLite's form and derives from them what
 * PostgreSQL needs. BuildTables lists the tables in creation order, with two entries left blank
 * for the knowledge module; OrderTables fills those from the module's definitions and refuses a
 * list that does not fit. CreateSqlFor then picks the text for a connection's backend, calling
 * PgCreateSql where a table has no PostgreSQL statement of its own. That conversion works by
 * pattern, so a new table has to keep the spelling used here: quoted names and a separate PRIMARY
 * KEY("..." AUTOINCREMENT) clause.
 */
#include "store/schema.h"

#include <cctype>
#include <regex>
#include <utility>

#include "store/seed.h"

namespace tw::store {
namespace {

// No key column here, so PgCreateSql adds no identity. The mixed-case "isFinish" is why it lowers
// quoted names: PostgreSQL folds an unquoted isFinish to isfinish, which would not match a column
// created with the capital.
constexpr char kSysInfo[] = R"(create table sysinfo (
	"dbid"	bigint,
	"privatekey"	varchar(2048),
	"publickey"	varchar(2048),
	"starttime"	timestamp with time zone,
	"endtime"	timestamp with time zone,
	"dbversion"	varchar(16),
	"isFinish"	boolean DEFAULT false
))";

// SQLite accepts AUTOINCREMENT only on a column declared exactly integer, in any case, and
// PgCreateSql looks for the same word; "int" or "bigint" would break both.
constexpr char kSysRole[] = R"(CREATE TABLE "sysrole" (
	"id"	integer NOT NULL,
	"rolename"	varchar(64) not null,
	"description"	varchar(256),
	"systemflag"	smallint DEFAULT 0,
	"alluserflag"	smallint DEFAULT 0,
	"create_time"	timestamp with time zone DEFAULT current_timestamp,
	"createuserid"	int DEFAULT 0,
	"modify_time"	timestamp with time zone DEFAULT current_timestamp,
	"modifyuserid"	int DEFAULT 0,
	"dr"	smallint DEFAULT 0,
	"ts"	timestamp with time zone DEFAULT current_timestamp,
	PRIMARY KEY("id" AUTOINCREMENT)
))";

constexpr char kSysUser[] = R"(CREATE TABLE "sysuser" (
	"id"	integer NOT NULL,
	"usercode"	varchar(32) NOT NULL,
	"username"	varchar(64) NOT NULL,
	"password"	varchar(64) NOT NULL,
	"mobile"	varchar(32) DEFAULT '',
	"email"	varchar(64) DEFAULT '',
	"isoperator"	smallint DEFAULT 1,
	"op_id"	int DEFAULT 0,
	"file_id"	int DEFAULT 0,
	"dept_id"	int DEFAULT 0,
	"description"	varchar(256) DEFAULT '',
	"gender"	smallint DEFAULT 0,
	"locked"	smallint DEFAULT 0,
	"status"	smallint DEFAULT 0,
	"systemflag"	smallint DEFAULT 0,
	"create_time"	timestamp with time zone DEFAULT current_timestamp,
	"createuserid"	int DEFAULT 0,
	"modify_time"	timestamp with time zone DEFAULT current_timestamp,
	"modifyuserid"	int DEFAULT 0,
	"dr"	smallint DEFAULT 0,
	"ts"	timestamp with time zone DEFAULT current_timestamp,
	PRIMARY KEY("id" AUTOINCREMENT)
))";

constexpr char kSysLoginFault[] = R"(CREATE TABLE "sysloginfault" (
	"id"	integer NOT NULL,
	"user_id"	int DEFAULT 0,
	"usercode"	varchar(32),
	"clientip"	varchar(32),
	"useragent"	varchar(256),
	"type"	smallint DEFAULT 0,
	"ts"	timestamp with time zone DEFAULT current_timestamp,
	PRIMARY KEY("id" AUTOINCREMENT)
))";

// The generated key is autoid, while id is an ordinary number that each insert must supply.
// PgCreateSql therefore takes the identity column from the PRIMARY KEY clause instead of assuming
// "id".
constexpr char kSysMenu[] = R"(CREATE TABLE "sysmenu" (
	"autoid"	INTEGER NOT NULL UNIQUE,
	"id"	integer NOT NULL,
	"fatherid"	int,
	"title"	varchar(64),
	"path"	varchar(256),
	"icon"	varchar(64),
	"component"	varchar(128),
	"selected"	bool DEFAULT false,
	"indeterminate"	bool DEFAULT false,
	"ts"	timestamp with time zone DEFAULT current_timestamp,
	PRIMARY KEY("autoid" AUTOINCREMENT)
))";

constexpr char kSysUserRole[] = R"(CREATE TABLE "sysuserrole" (
	"id"	integer NOT NULL,
	"user_id"	int,
	"role_id"	int,
	"create_time"	timestamp with time zone DEFAULT current_timestamp,
	"createuserid"	int DEFAULT 0,
	"modify_time"	timestamp with time zone DEFAULT current_timestamp,
	"modifyuserid"	int DEFAULT 0,
	"ts"	timestamp with time zone DEFAULT current_timestamp,
	PRIMARY KEY("id" AUTOINCREMENT)
))";

// "indeterminate" has no default, so a row that leaves it out holds NULL, unlike "selected", which
// becomes true.
constexpr char kSysRoleMenu[] = R"(CREATE TABLE "sysrolemenu" (
	"id"	integer NOT NULL,
	"role_id"	int,
	"menu_id"	int,
	"selected"	bool DEFAULT true,
	"indeterminate"	bool,
	"create_time"	timestamp with time zone DEFAULT current_timestamp,
	"createuserid"	int DEFAULT 0,
	"modify_time"	timestamp with time zone DEFAULT current_timestamp,
	"modifyuserid"	int DEFAULT 0,
	"ts"	timestamp with time zone DEFAULT current_timestamp,
	PRIMARY KEY("id" AUTOINCREMENT)
))";

constexpr char kDsParams[] = R"(CREATE TABLE "dsparams" (
	"id"	integer NOT NULL,
	"url"	TEXT DEFAULT '',
	"apikey"	TEXT DEFAULT '',
	"prompt"	TEXT DEFAULT '',
	"isfinish"	bool DEFAULT false,
	"maxtokens"	integer DEFAULT 8192,
	"temperature"	float DEFAULT '0.7',
	"topp"	float DEFAULT '0.8',
	"topk"	integer DEFAULT 50,
	"modify_time"	timestamp with time zone DEFAULT current_timestamp,
	"modifyuserid"	int DEFAULT 0,
	"ts"	timestamp with time zone DEFAULT current_timestamp,
	PRIMARY KEY("id" AUTOINCREMENT)
))";

// On PostgreSQL "freq" becomes double precision, so the two decimals of numeric(6,2) are enforced
// on neither database.
constexpr char kUserDefineWord[] = R"(create table if not exists userdefineword (
	"id"	integer NOT NULL,
	"word"	varchar(256) DEFAULT '',
	"freq"	numeric(6,2) DEFAULT 100.00,
	"pos"	varchar(32) DEFAULT 'nz',
	"create_time"	timestamp with time zone DEFAULT current_timestamp,
	"createuserid"	int DEFAULT 0,
	"modify_time"	timestamp with time zone DEFAULT current_timestamp,
	"modifyuserid"	int DEFAULT 0,
	"dr"	smallint DEFAULT 0,
	"ts"	timestamp with time zone DEFAULT current_timestamp,
	PRIMARY KEY("id" AUTOINCREMENT)
))";

constexpr char kUserDefineStopWord[] = R"(create table if not exists userdefinestopword (
	"id"	integer NOT NULL,
	"stopword"	varchar(256) DEFAULT '',
	"create_time"	timestamp with time zone DEFAULT current_timestamp,
	"createuserid"	int DEFAULT 0,
	"modify_time"	timestamp with time zone DEFAULT current_timestamp,
	"modifyuserid"	int DEFAULT 0,
	"dr"	smallint DEFAULT 0,
	"ts"	timestamp with time zone DEFAULT current_timestamp,
	PRIMARY KEY("id" AUTOINCREMENT)
))";

constexpr char kLandingPage[] = R"(create table if not exists landingpage (
	"sysnamedisp"	varchar(64),
	"introtext"	varchar(256),
	"file_id"	int DEFAULT 0,
	"defaultflag"	int DEFAULT 1,
	"modify_time"	timestamp with time zone DEFAULT current_timestamp,
	"modifyuserid"	int DEFAULT 0,
	"ts"	timestamp with time zone DEFAULT current_timestamp
))";

// The default of "operationdate" is 19 characters, as in "2024-01-31 08:15:00", and fits the
// declared 20. On PostgreSQL the column is text, and the word current_timestamp must still pass
// through TranslateSql to give that same form.
constexpr char kChatLog[] = R"(create table if not exists chatlog (
	"id"	integer NOT NULL,
	"operationdate"	varchar(20) DEFAULT current_timestamp,
	"question"	text DEFAULT '',
	"anwser"	text DEFAULT '',
	"fromip"	text DEFAULT '',
	"starttime"	text DEFAULT '',
	"endtime"	text DEFAULT '',
	"duration"	integer DEFAULT 0,
	"dr"	smallint DEFAULT 0,
	"ts"	timestamp with time zone DEFAULT current_timestamp,
	PRIMARY KEY("id" AUTOINCREMENT)
))";

// Each entry gives name, description, SQLite statement and the function that fills the table. None
// carries a PostgreSQL statement, so these tables depend on PgCreateSql. An empty statement marks
// a place that OrderTables must fill, and the position in this list is the position in the
// creation order.
std::vector<Table> BuildTables() {
  return {
      {"sysinfo", "系统信息表", kSysInfo, initSysInfo},
      {"sysrole", "角色表", kSysRole, initSysrole},
      {"sysuser", "用户表", kSysUser, initSysUser},
      {"sysloginfault", "登录认证失败记录", kSysLoginFault, simpleInitTable},
      {"sysmenu", "系统菜单表", kSysMenu, initSysMenu},
      {"sysuserrole", "用户角色对照表", kSysUserRole, initSysUserRole},
      {"sysrolemenu", "角色权限表", kSysRoleMenu, initSysRoleMenu},
      {"dsparams", "deepseek访问参数表", kDsParams, initDsParams},
      // Defined by the knowledge module (knowledge/tables.h).
      {"knowledge_h", "", "", nullptr},
      {"knowledge_b", "", "", nullptr},
      {"userdefineword", "用户自定义分词库", kUserDefineWord, simpleInitTable},
      {"userdefinestopword", "用户自定义停用词", kUserDefineStopWord, simpleInitTable},
      {"landingpage", "首页内容定义表", kLandingPage, initLandingPage},
      {"chatlog", "对话日志表", kChatLog, simpleInitTable},
  };
}

}  // namespace

// Built on the first call and shared afterwards; C++ makes that initialisation thread-safe. The
// two knowledge entries are still blank here, so code that creates tables needs the list from
// OrderTables.
const std::vector<Table>& Tables() {
  static const std::vector<Table> tables = BuildTables();
  return tables;
}

// Rewrites in three steps: names to lower case, the autoincrement key to an identity column, then
// the column types. The word current_timestamp is left alone for TranslateSql, whose replacement
// is text and so suits the columns that become text here.
std::string PgCreateSql(std::string_view sqlite_sql) {
  std::string s(sqlite_sql);
  // Quoted names to lower case.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '"') continue;
    size_t j = i + 1;
    // Any double quote is taken as the start of a name, so a default value must not contain one.
    // Text in single quotes, such as 'nz', keeps its case.
    for (; j < s.size() && s[j] != '"'; ++j) s[j] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[j])));
    // Leaves i on the closing quote for the loop to step over; otherwise that quote would open a
    // new name and the text between names would be lowered instead.
    i = j;
  }
  static const std::regex key(R"re(PRIMARY KEY\("([a-z_0-9]+)" AUTOINCREMENT\))re", std::regex::icase);
  std::smatch m;
  if (std::regex_search(s, m, key)) {
    // Copied out first because m refers to positions in s, which the next statement replaces.
    const std::string column = m[1].str();
    s = std::string(m.prefix()) + "PRIMARY KEY(\"" + column + "\")" + std::string(m.suffix());
    // The name holds only letters, digits and underscores, so it can stand in a pattern unescaped.
    // Whitespace is matched loosely because the definitions use tabs.
    const std::regex def("(\"" + column + "\"\\s+integer)", std::regex::icase);
    // "id" integer NOT NULL becomes "id" integer GENERATED BY DEFAULT AS IDENTITY NOT NULL. BY
    // DEFAULT, unlike ALWAYS, accepts an insert that brings its own key, which copying existing
    // rows requires.
    s = std::regex_replace(s, def, "$1 GENERATED BY DEFAULT AS IDENTITY", std::regex_constants::format_first_only);
  }
  // SQLite keeps declared lengths and precisions as hints only: text and doubles hold the same.
  static const std::regex stamp("timestamp with time zone|varchar\\(\\d+\\)", std::regex::icase);
  static const std::regex numeric("numeric\\(\\d+,\\d+\\)", std::regex::icase);
  // varchar(64) and the timestamp type both become text, and numeric(6,2) becomes double
  // precision. Types that PostgreSQL shares, such as smallint, bool and float, pass unchanged.
  return std::regex_replace(std::regex_replace(s, stamp, "text"), numeric, "double precision");
}

std::string CreateSqlFor(const Conn& conn, const Table& t) {
  if (conn.backend() == Backend::kSqlite) return t.CreateSQL;
  // A statement written for PostgreSQL wins over the derived one, for tables whose SQLite form the
  // patterns cannot convert.
  return t.PgCreateSQL.empty() ? PgCreateSql(t.CreateSQL) : t.PgCreateSQL;
}

// Works on a copy of the shared list and matches by name, so the order of module_tables does not
// matter: knowledge_b given before knowledge_h still lands after it. On an error *out is left
// empty.
Status OrderTables(const std::vector<Table>& module_tables, std::vector<Table>* out) {
  out->clear();
  std::vector<Table> tables = Tables();
  std::vector<bool> placed(module_tables.size(), false);
  for (Table& t : tables) {
    if (!t.CreateSQL.empty()) continue;
    bool found = false;
    for (size_t i = 0; i < module_tables.size() && !found; ++i) {
      // A definition already placed is skipped, so each one fills at most one entry.
      if (placed[i] || module_tables[i].TableName != t.TableName) continue;
      t = module_tables[i];
      placed[i] = found = true;
    }
    if (!found) return Status::Error("no definition of table " + t.TableName);
    // The module's entry replaces the blank one whole, so it must bring both its statement and its
    // fill function; a gap is reported here, before the list reaches a caller.
    if (t.CreateSQL.empty() || !t.InitFunc) return Status::Error("incomplete definition of table " + t.TableName);
  }
  for (size_t i = 0; i < module_tables.size(); ++i) {
    // Catches a name with no blank entry, a second definition of the same table, and a module
    // table named like one defined above, such as sysuser, which therefore cannot be overridden.
    if (!placed[i]) return Status::Error("table " + module_tables[i].TableName + " has no place in the creation order");
  }
  *out = std::move(tables);
  return Status::OK();
}

}  // namespace tw::store
