// SQL and checks of a login.
#include "auth/login.h"

#include <cstdint>

#include "auth/password.h"
#include "auth/token.h"
#include "auth/transport.h"
#include "auth/user.h"
#include "core/log.h"
#include "core/snowflake.h"
#include "store/sqlite_db.h"

namespace tw::auth {
namespace {

ResStatus Fail(std::string_view message, const Status& st, Status* error) {
  log::Error(message, {log::Err(st.message())});
  if (error != nullptr) *error = st;
  return StatusInternalError;
}

struct LoginRow {
  int32_t id = 0;
  std::string password;
  int64_t status = 0;
  int64_t locked = 0;
};

// Reads the live operator with that login name; *found tells whether there is one.
Status ReadLoginRow(store::Pool& db, std::string_view user_code, LoginRow* out, bool* found) {
  store::Conn conn;
  Status st = db.Acquire(&conn);
  if (!st.ok()) return st;
  store::Stmt row;
  st = conn.QueryRow("select id,password,status,locked from sysuser where usercode = ? and dr=0 and isoperator=1 limit 1",
                     &row, found, user_code);
  if (!st.ok() || !*found) return st;
  out->id = int32_t(row.Int(0));
  out->password = row.Text(1);
  out->status = row.Int(2);
  out->locked = row.Int(3);
  return Status::OK();
}

// Replaces a legacy stored value by the current form. A failure is logged and the login goes on;
// the next login tries again.
void UpgradeLegacyPassword(store::Pool& db, int32_t user_id, std::string_view password) {
  std::string hashed;
  Status st = HashPassword(password, &hashed);
  if (st.ok()) {
    store::Conn conn;
    st = db.Acquire(&conn);
    if (st.ok()) st = conn.Exec("update sysuser set password=? where id=?", hashed, user_id);
  }
  if (!st.ok()) log::Error("Login upgrade legacy password failed:", {log::Err(st.message())});
}

// The answer of a refused attempt: what a wrong password gets, found without the password.
ResStatus RefuseLogin(store::Pool& db, std::string_view user_code, Status* error) {
  LoginRow user;
  bool found = false;
  Status st = ReadLoginRow(db, user_code, &user, &found);
  if (!st.ok()) return Fail("Login query user information failed:", st, error);
  return found ? StatusInvalidPassword : StatusUserNotExist;
}

}  // namespace

ResStatus Login(const App& app, const ParamLogin& p, std::string* token, Status* error, PasswordCheck* check) {
  token->clear();
  PasswordCheck unlimited;
  if (check == nullptr) check = &unlimited;
  check->compared = false;
  if (check->refuse) return RefuseLogin(*app.db, p.UserCode, error);
  std::string password;
  Status decode_error;
  TransportOutcome outcome = DecodePasswordField(*app.rsa, p.Password, &password, &decode_error);
  if (outcome == TransportOutcome::kNotBase64) {
    return Fail("Login base64.StdEncoding.DecodeString failed", decode_error, error);
  }
  if (outcome == TransportOutcome::kUnusable) return Fail("Login Rsa.Decrypt failed", decode_error, error);
  // A block with bad padding has decrypted to its stand-in, which cannot match: the answer, the
  // work done and the log are those of a wrong password.

  LoginRow user;
  bool found = false;
  Status st = ReadLoginRow(*app.db, p.UserCode, &user, &found);
  if (!st.ok()) return Fail("Login query user information failed:", st, error);
  if (!found) return StatusUserNotExist;

  {
    // The slot is held through the upgrade of a legacy value, which hashes once more.
    HashGate::Slot slot;
    if (check->gate != nullptr && !(slot = check->gate->Acquire())) return StatusInvalidPassword;
    VerifyResult verified = VerifyPassword(password, user.password);
    check->compared = true;
    if (!verified.match) return StatusInvalidPassword;
    if (user.status != 0) return StatusUserDisabled;
    if (user.locked != 0) return StatusUserLocked;
    if (verified.legacy) UpgradeLegacyPassword(*app.db, user.id, password);
  }

  const std::string token_id = std::to_string(app.ids->Next());
  int64_t expires_at = 0;
  st = app.tokens->GenToken(user.id, p.UserCode, token_id, token, &expires_at);
  if (!st.ok()) {
    token->clear();
    return Fail("Login GenToken failed", st, error);
  }

  Person person;
  person.UserID = user.id;
  ResStatus s = GetPersonInfoByID(*app.db, *app.persons, &person, error);
  if (s == StatusOK) log::Info("login Success", {log::Str("user:", p.UserCode)});
  return s;
}

}  // namespace tw::auth
