// Data operations of users against a real seeded database: person summaries and their cache,
// user info, the profile change under its optimistic lock, and the password change.
#include "auth/user.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "auth/password.h"
#include "store/cache.h"
#include "store/database.h"

namespace tw::auth {
namespace {

class UserStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tidewell-user-store-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    store::InitOptions options;
    options.db_path = dir_ + "/tidewell.db";
    options.vec_library = TIDEWELL_VEC0_PATH;
    options.seed.admin_password = "Adm1n";
    options.seed.new_id = [] { return int64_t{7000000000001}; };
    ASSERT_TRUE(store::Init(options).ok());
    ASSERT_TRUE(store::cache::Init(std::chrono::seconds(7200)).ok());
  }
  static void TearDownTestSuite() {
    store::cache::Close();
    store::Close();
    std::filesystem::remove_all(dir_);
  }

  static void Exec(const std::string& sql) {
    store::Conn conn;
    ASSERT_TRUE(store::Db().Acquire(&conn).ok());
    Status st = conn.ExecScript(sql.c_str());
    ASSERT_TRUE(st.ok()) << sql << ": " << st.message();
  }
  static std::string Text(const std::string& sql) {
    store::Conn conn;
    EXPECT_TRUE(store::Db().Acquire(&conn).ok());
    store::Stmt row;
    bool found = false;
    EXPECT_TRUE(conn.QueryRow(sql, &row, &found).ok());
    return found ? row.Text(0) : "<no row>";
  }

  static std::string dir_;
};
std::string UserStoreTest::dir_;

TEST_F(UserStoreTest, PersonSummaryIsReadOnceThenServedFromTheCache) {
  // A deleted user with the nullable columns left null still has a summary.
  Exec("insert into sysuser(id,usercode,username,password,description,gender,dr,mobile) "
       "values(501,'u501','Wang','x',null,null,1,'139')");
  Person p;
  p.UserID = 501;
  ASSERT_EQ(GetPersonInfoByID(&p), http::StatusOK);
  EXPECT_EQ(p.UserCode, "u501");
  EXPECT_EQ(p.Username, "Wang");
  EXPECT_EQ(p.Description, "");
  EXPECT_EQ(p.Gender, 0);
  EXPECT_EQ(p.Dr, 1);
  EXPECT_EQ(p.Mobile, "139");
  EXPECT_FALSE(p.CreateDate.empty());

  // Changes behind the cache's back are not seen until the entry expires.
  Exec("update sysuser set username='Li', mobile='150' where id=501");
  Person again;
  again.UserID = 501;
  ASSERT_EQ(GetPersonInfoByID(&again), http::StatusOK);
  EXPECT_EQ(again.Username, "Wang");
  EXPECT_EQ(again.Mobile, "139");
  EXPECT_EQ(http::ToJson(again), http::ToJson(p));

  Person nobody;
  nobody.UserID = 999999;
  EXPECT_EQ(GetPersonInfoByID(&nobody), http::StatusUserNotExist);
  bool found = true;
  std::string bytes;
  ASSERT_TRUE(store::cache::Get(store::cache::kPerson, 999999, &found, &bytes).ok());
  EXPECT_FALSE(found);
}

TEST_F(UserStoreTest, UserInfoListsMenusAndRolesOrNullWhenThereAreNone) {
  User admin;
  admin.UserID = 10000;
  ASSERT_EQ(GetUserInfoByID(&admin), http::StatusOK);
  ASSERT_TRUE(admin.MenuList.has_value());
  std::vector<int32_t> ids;
  for (const SystemMenu& m : *admin.MenuList) ids.push_back(m.ID);
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 30, 400, 401, 402, 9100, 9110, 9130, 9920}));
  ASSERT_TRUE(admin.Roles.has_value());
  ASSERT_EQ(admin.Roles->size(), 2u);
  EXPECT_EQ((*admin.Roles)[0].Name, "systemadmin");
  EXPECT_EQ((*admin.Roles)[1].AllUserFlag, 1);
  EXPECT_EQ(admin.Password, "");
  EXPECT_EQ(admin.PersonInfo.UserCode, "admin");
  EXPECT_EQ(admin.CreateUser.UserID, 10000);

  // A menu granted through two roles is listed once.
  Exec("insert into sysuser(id,usercode,username,password) values(502,'u502','n','x')");
  Exec("insert into sysuserrole(user_id,role_id) values(502,10001)");
  Exec("insert into sysrole(id,rolename) values(502,'extra')");
  Exec("insert into sysuserrole(user_id,role_id) values(502,502)");
  Exec("insert into sysrolemenu(role_id,menu_id) values(502,1)");
  User two_roles;
  two_roles.UserID = 502;
  ASSERT_EQ(GetUserInfoByID(&two_roles), http::StatusOK);
  ASSERT_TRUE(two_roles.MenuList.has_value());
  EXPECT_EQ(two_roles.MenuList->size(), 2u);  // 1 and 9920

  Exec("insert into sysuser(id,usercode,username,password) values(503,'u503','n','x')");
  User no_roles;
  no_roles.UserID = 503;
  ASSERT_EQ(GetUserInfoByID(&no_roles), http::StatusOK);
  nlohmann::ordered_json j = http::ToJson(no_roles);
  EXPECT_TRUE(j["menulist"].is_null());
  EXPECT_TRUE(j["roles"].is_null());

  User missing;
  missing.UserID = 999998;
  EXPECT_EQ(GetUserInfoByID(&missing), http::StatusUserNotExist);
}

TEST_F(UserStoreTest, ProfileChangeIsGuardedByTsAndTouchesOnlyItsColumns) {
  Exec("insert into sysuser(id,usercode,username,password,gender,ts) "
       "values(510,'u510','Zhao','x',2,'2025-01-01 00:00:00')");
  Exec("insert into sysuser(id,usercode,username,password,ts) values(511,'u511','Qian','x','2025-01-01 00:00:00')");
  User u;
  u.UserID = 510;
  u.Username = "Renamed";
  u.Gender = 1;
  u.Mobile = "1'); drop table sysuser; --";
  u.Email = "a@b.c";
  u.Description = "x' or '1'='1";
  u.Ts = "2025-01-01 00:00:00";

  User other = u;  // another user's id: refused before anything is written
  other.UserID = 511;
  other.ModifyUser.UserID = 510;
  EXPECT_EQ(ModifyProfile(&other), http::StatusProfileOnlySelf);

  User stale = u;
  stale.ModifyUser.UserID = 510;
  stale.Ts = "2024-12-31 23:59:59";
  EXPECT_EQ(ModifyProfile(&stale), http::StatusOtherEdit);
  EXPECT_EQ(Text("select mobile from sysuser where id=510"), "");

  u.ModifyUser.UserID = 510;
  ASSERT_EQ(ModifyProfile(&u), http::StatusOK);
  EXPECT_NE(u.Ts, "2025-01-01 00:00:00");
  EXPECT_EQ(u.Ts, Text("select ts from sysuser where id=510"));
  EXPECT_EQ(u.ModifyDate, Text("select modify_time from sysuser where id=510"));
  EXPECT_EQ(Text("select mobile from sysuser where id=510"), "1'); drop table sysuser; --");
  EXPECT_EQ(Text("select description from sysuser where id=510"), "x' or '1'='1");
  EXPECT_EQ(Text("select username||'/'||gender||'/'||modifyuserid from sysuser where id=510"), "Zhao/2/510");
  EXPECT_EQ(Text("select mobile from sysuser where id=511"), "");

  // A deleted user's profile cannot change.
  Exec("update sysuser set dr=1 where id=510");
  User deleted = u;
  EXPECT_EQ(ModifyProfile(&deleted), http::StatusOtherEdit);
}

TEST_F(UserStoreTest, PasswordChangeChecksInOrderAndWritesOnlyThePassword) {
  std::string stored;
  ASSERT_TRUE(HashPassword("old-pw", &stored).ok());
  Exec("insert into sysuser(id,usercode,username,password,ts,modify_time) values(520,'u520','n','" + stored +
       "','2025-01-01 00:00:00','2025-01-01 00:00:00')");
  ParamChangePwd p;
  p.UserID = 999997;  // unknown, but differing new passwords are refused before any read
  p.Password = "old-pw";
  p.NewPassword = "new-pw";
  p.ConfirmNewPwd = "new-PW";
  EXPECT_EQ(ChangePassword(p), http::StatusPasswordDisaccord);
  p.ConfirmNewPwd = "new-pw";
  EXPECT_EQ(ChangePassword(p), http::StatusUserNotExist);
  p.UserID = 520;
  p.Password = "OLD-pw";
  EXPECT_EQ(ChangePassword(p), http::StatusInvalidPassword);
  EXPECT_EQ(Text("select password from sysuser where id=520"), stored);
  p.Password = "old-pw";
  ASSERT_EQ(ChangePassword(p), http::StatusOK);
  std::string now = Text("select password from sysuser where id=520");
  EXPECT_TRUE(VerifyPassword("new-pw", now).match);
  EXPECT_FALSE(VerifyPassword("old-pw", now).match);
  EXPECT_EQ(now.rfind("pbkdf2-sha256$600000$", 0), 0u);
  EXPECT_EQ(Text("select ts||'|'||modify_time from sysuser where id=520"), "2025-01-01 00:00:00|2025-01-01 00:00:00");
}

}  // namespace
}  // namespace tw::auth
