// SQL and checks of a login.
#include "auth/login.h"

#include <cstdint>

#include "auth/password.h"
#include "auth/rsa_key.h"
#include "auth/services.h"
#include "auth/token.h"
#include "auth/transport.h"
#include "auth/user.h"
#include "core/log.h"
#include "core/snowflake.h"
#include "store/sqlite_db.h"

namespace tw::auth {
namespace {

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
Status RefuseLogin(store::Pool& db, std::string_view user_code) {
  LoginRow user;
  bool found = false;
  Status st = ReadLoginRow(db, user_code, &user, &found);
  if (!st.ok()) return log::Failed("Login query user information failed:", st);
  return Status::Refused(found ? StatusInvalidPassword : StatusUserNotExist);
}

}  // namespace

Status Login(const Services& s, const ParamLogin& p, std::string* token, PasswordCheck* check) {
  token->clear();
  PasswordCheck unlimited;
  if (check == nullptr) check = &unlimited;
  check->compared = false;
  if (check->refuse) return RefuseLogin(*s.db, p.UserCode);
  std::string password;
  Status decode_error;
  TransportOutcome outcome = DecodePasswordField(*s.rsa, p.Password, &password, &decode_error);
  if (outcome == TransportOutcome::kNotBase64) {
    return log::Failed("Login base64.StdEncoding.DecodeString failed", decode_error);
  }
  if (outcome == TransportOutcome::kUnusable) return log::Failed("Login Rsa.Decrypt failed", decode_error);
  // A block with bad padding has decrypted to its stand-in, which cannot match: the answer, the
  // work done and the log are those of a wrong password.

  LoginRow user;
  bool found = false;
  Status st = ReadLoginRow(*s.db, p.UserCode, &user, &found);
  if (!st.ok()) return log::Failed("Login query user information failed:", st);
  if (!found) return Status::Refused(StatusUserNotExist);

  {
    // The slot is held through the upgrade of a legacy value, which hashes once more.
    HashGate::Slot slot;
    if (check->gate != nullptr && !(slot = check->gate->Acquire())) return Status::Refused(StatusInvalidPassword);
    VerifyResult verified = VerifyPassword(password, user.password);
    check->compared = true;
    if (!verified.match) return Status::Refused(StatusInvalidPassword);
    if (user.status != 0) return Status::Refused(StatusUserDisabled);
    if (user.locked != 0) return Status::Refused(StatusUserLocked);
    if (verified.legacy) UpgradeLegacyPassword(*s.db, user.id, password);
  }

  const std::string token_id = std::to_string(s.ids->Next());
  int64_t expires_at = 0;
  st = s.tokens->GenToken(user.id, p.UserCode, token_id, token, &expires_at);
  if (!st.ok()) {
    token->clear();
    return log::Failed("Login GenToken failed", st);
  }

  Person person;
  person.UserID = user.id;
  st = GetPersonInfoByID(*s.db, *s.persons, &person);
  if (st.ok()) log::Info("login Success", {log::Str("user:", p.UserCode)});
  return st;
}

}  // namespace tw::auth
