// Data operations of users against a real seeded database: person summaries and their cache,
// user info, the profile change under its optimistic lock, the password change, and what a login
// spends on the password.
#include "auth/user.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

#include "auth/services.h"
#include "auth/base64.h"
#include "rsa_test_util.h"
#include "auth/login.h"
#include "auth/password.h"
#include "auth/store_hooks.h"
#include "knowledge/tables.h"
#include "auth/token.h"
#include "core/snowflake.h"
#include "store/cache.h"
#include "store/database.h"
#include "store_test_util.h"

namespace tw::auth {
namespace {

// Each test gets a new seeded database file, its own pool and an empty person cache.
class UserStoreTest : public ::testing::Test {
 protected:
  // The hooks and table definitions go into the options before Init, which takes them from there.
  // A failed ASSERT here keeps the test body from running on a missing pool.
  void SetUp() override {
    store::InitOptions options;
    options.db_path = dir_.File("tidewell.db");
    options.vec_library = TIDEWELL_VEC0_PATH;
    // The login cases encrypt this same password, so the two must change together.
    options.seed.admin_password = "Adm1n";
    options.seed.new_id = [] { return int64_t{7000000000001}; };
    UseAccountHooks(&options, &rsa_);
    knowledge::UseKnowledgeTables(&options);
    ASSERT_TRUE(store::Init(options, &db_).ok());
  }

  // Runs the SQL text as it stands, without bound values. A failed ASSERT leaves only this helper
  // and the calling test goes on, so later failures may follow from the first.
  void Exec(const std::string& sql) {
    store::Conn conn;
    ASSERT_TRUE(db_->Acquire(&conn).ok());
    Status st = conn.ExecScript(sql.c_str());
    ASSERT_TRUE(st.ok()) << sql << ": " << st.message();
  }
  // First column of the first row. A missing row gives a marker instead of an empty string, so a
  // check against "" also proves that the row exists. The statement is declared after the
  // connection and is therefore destroyed before it.
  std::string Text(const std::string& sql) {
    store::Conn conn;
    EXPECT_TRUE(db_->Acquire(&conn).ok());
    store::Stmt row;
    bool found = false;
    EXPECT_TRUE(conn.QueryRow(sql, &row, &found).ok());
    return found ? row.Text(0) : "<no row>";
  }

  // Members are destroyed in reverse order, so the pool goes before the key its hooks were given
  // and before the directory that holds its file.
  store::testing::TempDir dir_;
  Rsa rsa_;
  std::unique_ptr<store::Pool> db_;
  // Two hours is far longer than a test runs, so no entry expires between two reads.
  store::ByteCache persons_{std::chrono::seconds(7200)};
};

TEST_F(UserStoreTest, PersonSummaryIsReadOnceThenServedFromTheCache) {
  // A deleted user with the nullable columns left null still has a summary.
  Exec("insert into sysuser(id,usercode,username,password,description,gender,dr,mobile) "
       "values(501,'u501','Wang','x',null,null,1,'139')");
  Person p;
  p.UserID = 501;
  ASSERT_EQ(GetPersonInfoByID(*db_, persons_, &p).status(), StatusOK);
  EXPECT_EQ(p.UserCode, "u501");
  EXPECT_EQ(p.Username, "Wang");
  // A null description reads as an empty string and a null gender as 0.
  EXPECT_EQ(p.Description, "");
  EXPECT_EQ(p.Gender, 0);
  EXPECT_EQ(p.Dr, 1);
  EXPECT_EQ(p.Mobile, "139");
  EXPECT_FALSE(p.CreateDate.empty());

  // Changes behind the cache's back are not seen until the entry expires.
  Exec("update sysuser set username='Li', mobile='150' where id=501");
  // A new object, so that the old values can come only from the cache and not from what the first
  // call left in p.
  Person again;
  again.UserID = 501;
  ASSERT_EQ(GetPersonInfoByID(*db_, persons_, &again).status(), StatusOK);
  EXPECT_EQ(again.Username, "Wang");
  EXPECT_EQ(again.Mobile, "139");
  EXPECT_EQ(record::ToJson(again), record::ToJson(p));

  Person nobody;
  nobody.UserID = 999999;
  EXPECT_EQ(GetPersonInfoByID(*db_, persons_, &nobody).status(), StatusUserNotExist);
  // An unknown id leaves no entry behind, so a later call for it goes to the database again.
  std::string bytes;
  EXPECT_FALSE(persons_.Get(store::cache::Key(store::cache::kPerson, 999999), &bytes));
}

TEST_F(UserStoreTest, UserInfoListsMenusAndRolesOrNullWhenThereAreNone) {
  User admin;
  admin.UserID = 10000;
  ASSERT_EQ(GetUserInfoByID(*db_, persons_, &admin).status(), StatusOK);
  ASSERT_TRUE(admin.MenuList.has_value());
  std::vector<int32_t> ids;
  for (const SystemMenu& m : *admin.MenuList) ids.push_back(m.ID);
  // Vector equality makes the order part of the check, not just the set of ids.
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 30, 400, 401, 402, 9100, 9110, 9130, 9920}));
  ASSERT_TRUE(admin.Roles.has_value());
  ASSERT_EQ(admin.Roles->size(), 2u);
  EXPECT_EQ((*admin.Roles)[0].Name, "systemadmin");
  EXPECT_EQ((*admin.Roles)[1].AllUserFlag, 1);
  // The stored hash is not handed out with the user info.
  EXPECT_EQ(admin.Password, "");
  EXPECT_EQ(admin.PersonInfo.UserCode, "admin");
  EXPECT_EQ(admin.CreateUser.UserID, 10000);

  // A menu granted through two roles is listed once.
  Exec("insert into sysuser(id,usercode,username,password) values(502,'u502','n','x')");
  Exec("insert into sysuserrole(user_id,role_id) values(502,10001)");
  Exec("insert into sysrole(id,rolename) values(502,'extra')");
  Exec("insert into sysuserrole(user_id,role_id) values(502,502)");
  Exec("insert into sysrolemenu(role_id,menu_id) values(502,1)");
  // Role 10001 brings menus 1 and 9920 and the extra role brings 1 again: three grants, two menus.
  User two_roles;
  two_roles.UserID = 502;
  ASSERT_EQ(GetUserInfoByID(*db_, persons_, &two_roles).status(), StatusOK);
  ASSERT_TRUE(two_roles.MenuList.has_value());
  EXPECT_EQ(two_roles.MenuList->size(), 2u);  // 1 and 9920

  Exec("insert into sysuser(id,usercode,username,password) values(503,'u503','n','x')");
  User no_roles;
  no_roles.UserID = 503;
  ASSERT_EQ(GetUserInfoByID(*db_, persons_, &no_roles).status(), StatusOK);
  // Checked in the JSON because the difference shows there: a user without roles gets null for
  // both lists, not an empty array.
  nlohmann::ordered_json j = record::ToJson(no_roles);
  EXPECT_TRUE(j["menulist"].is_null());
  EXPECT_TRUE(j["roles"].is_null());

  User missing;
  missing.UserID = 999998;
  EXPECT_EQ(GetUserInfoByID(*db_, persons_, &missing).status(), StatusUserNotExist);
}

TEST_F(UserStoreTest, ProfileChangeIsGuardedByTsAndTouchesOnlyItsColumns) {
  // Name and gender differ from what the change below sends, so the final check can tell whether
  // they were written.
  Exec("insert into sysuser(id,usercode,username,password,gender,ts) "
       "values(510,'u510','Zhao','x',2,'2025-01-01 00:00:00')");
  Exec("insert into sysuser(id,usercode,username,password,ts) values(511,'u511','Qian','x','2025-01-01 00:00:00')");
  User u;
  u.UserID = 510;
  u.Username = "Renamed";
  u.Gender = 1;
  // The quotes in this and the description have to come back unchanged, which shows that the
  // values reach the statement as data and not as SQL.
  u.Mobile = "1'); drop table sysuser; --";
  u.Email = "a@b.c";
  u.Description = "x' or '1'='1";
  u.Ts = "2025-01-01 00:00:00";

  User other = u;  // another user's id: refused before anything is written
  // Row 511 has the same ts as the one sent, so a version mismatch cannot be the cause of the
  // refusal.
  other.UserID = 511;
  other.ModifyUser.UserID = 510;
  EXPECT_EQ(ModifyProfile(*db_, &other).status(), StatusProfileOnlySelf);

  User stale = u;
  stale.ModifyUser.UserID = 510;
  // One second older than the row; the test is for the same version, with no tolerance.
  stale.Ts = "2024-12-31 23:59:59";
  EXPECT_EQ(ModifyProfile(*db_, &stale).status(), StatusOtherEdit);
  EXPECT_EQ(Text("select mobile from sysuser where id=510"), "");

  u.ModifyUser.UserID = 510;
  ASSERT_EQ(ModifyProfile(*db_, &u).status(), StatusOK);
  // The call writes the new ts and modify time back into its argument, so the caller can edit
  // again without reloading.
  EXPECT_NE(u.Ts, "2025-01-01 00:00:00");
  EXPECT_EQ(u.Ts, Text("select ts from sysuser where id=510"));
  EXPECT_EQ(u.ModifyDate, Text("select modify_time from sysuser where id=510"));
  EXPECT_EQ(Text("select mobile from sysuser where id=510"), "1'); drop table sysuser; --");
  EXPECT_EQ(Text("select description from sysuser where id=510"), "x' or '1'='1");
  // The sent name "Renamed" and gender 1 were ignored, while the editor's id was recorded.
  EXPECT_EQ(Text("select username||'/'||gender||'/'||modifyuserid from sysuser where id=510"), "Zhao/2/510");
  EXPECT_EQ(Text("select mobile from sysuser where id=511"), "");

  // A deleted user's profile cannot change.
  Exec("update sysuser set dr=1 where id=510");
  // The copy carries the ts just returned and the statement above sets only dr, so it is the
  // deletion that refuses the change.
  User deleted = u;
  EXPECT_EQ(ModifyProfile(*db_, &deleted).status(), StatusOtherEdit);
}

TEST_F(UserStoreTest, PasswordChangeChecksInOrderAndWritesOnlyThePassword) {
  std::string stored;
  ASSERT_TRUE(HashPassword("old-pw", &stored).ok());
  // The fixed times give the last check known values to compare with.
  Exec("insert into sysuser(id,usercode,username,password,ts,modify_time) values(520,'u520','n','" + stored +
       "','2025-01-01 00:00:00','2025-01-01 00:00:00')");
  ParamChangePwd p;
  p.UserID = 999997;  // unknown, but differing new passwords are refused before any read
  p.Password = "old-pw";
  p.NewPassword = "new-pw";
  p.ConfirmNewPwd = "new-PW";
  EXPECT_EQ(ChangePassword(*db_, p).status(), StatusPasswordDisaccord);
  p.ConfirmNewPwd = "new-pw";
  // With the new passwords now equal, the same unknown id gets as far as the lookup.
  EXPECT_EQ(ChangePassword(*db_, p).status(), StatusUserNotExist);
  p.UserID = 520;
  // Differs from the stored password in case only.
  p.Password = "OLD-pw";
  EXPECT_EQ(ChangePassword(*db_, p).status(), StatusInvalidPassword);
  EXPECT_EQ(Text("select password from sysuser where id=520"), stored);
  p.Password = "old-pw";
  ASSERT_EQ(ChangePassword(*db_, p).status(), StatusOK);
  std::string now = Text("select password from sysuser where id=520");
  EXPECT_TRUE(VerifyPassword("new-pw", now).match);
  EXPECT_FALSE(VerifyPassword("old-pw", now).match);
  // rfind with position 0 can match only at the start, so this tests the prefix: a new hash names
  // its algorithm and its 600000 iterations.
  EXPECT_EQ(now.rfind("pbkdf2-sha256$600000$", 0), 0u);
  // The profile change is guarded by ts, so leaving it alone means that a profile loaded before
  // the password change can still be saved after it.
  EXPECT_EQ(Text("select ts||'|'||modify_time from sysuser where id=520"), "2025-01-01 00:00:00|2025-01-01 00:00:00");
}


TEST_F(UserStoreTest, LoginRefusedOrWithoutAHashingSlotAnswersAsAWrongPasswordWithoutCheckingIt) {
  std::unique_ptr<snowflake::Generator> ids;
  ASSERT_TRUE(snowflake::Init("2025-01-01", 1, &ids).ok());
  const TokenCodec tokens(std::string(32, 'k'));
  // Holds plain pointers to the locals and members set below, all of which have to outlive the
  // logins.
  Services app;
  app.ids = ids.get();
  app.db = db_.get();
  app.rsa = &rsa_;
  app.tokens = &tokens;
  app.persons = &persons_;
  HashGate full(1, 0);
  // Held until the test ends. Letting go of it earlier would free the slot, and the cases that
  // expect none would then check the password.
  HashGate::Slot taken = full.Acquire();
  // Set up like the full gate but with its slot free. The first two cases both use it and both
  // expect a comparison, so the first has to give the slot back for the second to pass.
  HashGate free_gate(1, 0);

  // refuse and gate go into the login; status and compared are what has to come out. The same
  // StatusInvalidPassword covers a wrong password, a refusal and a full gate, so only compared
  // tells whether the password was really checked.
  const struct {
    const char* name;
    const char* usercode;
    std::string password;  // transported form
    bool refuse;
    HashGate* gate;
    ResStatus status;
    bool compared;
  } cases[] = {
      {"checked", "admin", EncryptForTransport(rsa_, "Adm1n"), false, &free_gate, StatusOK, true},
      {"checked, wrong", "admin", EncryptForTransport(rsa_, "nope"), false, &free_gate, StatusInvalidPassword, true},
      {"refused: the right password fails", "admin", EncryptForTransport(rsa_, "Adm1n"), true, &free_gate,
       StatusInvalidPassword, false},
      {"refused: not even decoded", "admin", "not base64!", true, nullptr, StatusInvalidPassword, false},
      {"refused: an unknown name as ever", "nobody", EncryptForTransport(rsa_, "Adm1n"), true, nullptr, StatusUserNotExist,
       false},
      {"no hashing slot: the right password fails", "admin", EncryptForTransport(rsa_, "Adm1n"), false, &full,
       StatusInvalidPassword, false},
      {"no hashing slot needed for an unknown name", "nobody", EncryptForTransport(rsa_, "Adm1n"), false, &full,
       StatusUserNotExist, false},
  };
  for (const auto& c : cases) {
    ParamLogin p;
    p.UserCode = c.usercode;
    p.Password = c.password;
    PasswordCheck check;
    check.refuse = c.refuse;
    check.gate = c.gate;
    // Starts as the opposite of the expected value, so a login that forgets to set it fails the
    // case.
    check.compared = !c.compared;  // overwritten
    // A failed login has to clear the token, not just leave it unset; with an empty start that
    // would go unnoticed.
    std::string token = "left over";
    EXPECT_EQ(Login(app, p, &token, &check).status(), c.status) << c.name;
    EXPECT_EQ(check.compared, c.compared) << c.name;
    EXPECT_EQ(token.empty(), c.status != StatusOK) << c.name;
  }
  // The slot of a check is given back.
  EXPECT_TRUE(free_gate.Acquire());
}

}  // namespace
}  // namespace tw::auth
