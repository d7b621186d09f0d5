// Handlers of the user info, menus, profile and password change.
#include <string>

#include "auth/middleware.h"
#include "auth/handlers.h"
#include "auth/transport.h"
#include "auth/user.h"
#include "core/log.h"
#include "http/binding.h"
#include "http/envelope.h"
#include "store/seed.h"

namespace tw::auth {
namespace {

// One transported field of a password change, with the log texts of its two steps.
struct PasswordField {
  std::string* value;
  const char* base64_failed;
  const char* decrypt_failed;
};

}  // namespace

void UserInfoHandler(const App& app, http::Context& c) {
  User user;
  Status st = GetCurrentUser(c, &user.UserID);
  if (!st.ok()) {
    log::Error("Get UserID failed", {log::Err(st.message())});
    http::ResponseError(c, CodeInternalError);
    return;
  }
  ResStatus status = GetUserInfoByID(*app.db, *app.persons, &user);
  http::ResponseSuccess(c, status, http::ToJson(user));
}

void GetMenuHandler(http::Context& c) {
  nlohmann::ordered_json menus = nlohmann::ordered_json::array();
  for (const store::SystemMenu& m : store::SysFunctionList()) menus.push_back(http::ToJson(m));
  http::ResponseSuccess(c, StatusOK, std::move(menus));
}

void ModifyProfileHandler(const App& app, http::Context& c) {
  User user;
  // The trailing blank gives the handler's log text "ModifyProfileHandler  invalid param".
  if (!http::BindOrAnswer(c, "ModifyProfileHandler ", &user)) return;
  int32_t current = 0;
  Status st = GetCurrentUser(c, &current);
  if (!st.ok()) {
    log::Error("ModifyProfileHandler getCurrentUser failed", {log::Err(st.message())});
    http::ResponseErrorWithMsg(c, CodeInternalError, http::ToJson(user));
    return;
  }
  user.ModifyUser.UserID = current;
  ResStatus status = ModifyProfile(*app.db, &user);
  http::ResponseSuccess(c, status, http::ToJson(user));
}

void ChangeUserPasswordHandler(const App& app, http::Context& c) {
  ParamChangePwd p;
  if (!http::BindOrAnswer(c, "ChangeUserPasswordHandler", &p)) return;
  int32_t current = 0;
  Status st = GetCurrentUser(c, &current);
  if (!st.ok()) {
    log::Error("ChangeUserPasswordHandler getCurrentUser failed", {log::Err(st.message())});
    http::ResponseErrorWithMsg(c, CodeInternalError, http::ToJson(p));
    return;
  }
  // A user changes only their own password; nothing is decrypted or read for anyone else.
  if (p.UserID != current) {
    http::ResponseSuccess(c, StatusProfileOnlySelf, nullptr);
    return;
  }
  const PasswordField fields[] = {
      {&p.Password, "ChangeUserPasswordHandler base64.StdEncoding.DecodeString(p.Password) failed",
       "ChangeUserPasswordHandler Rsa.Decrypt(p.Password) failed"},
      {&p.NewPassword, "ChangeUserPasswordHandler base64.StdEncoding.DecodeString(p.NewPassword) failed",
       "ChangeUserPasswordHandler Rsa.Decrypt(p.NewPassword) failed"},
      {&p.ConfirmNewPwd, "ChangeUserPasswordHandler base64.StdEncoding.DecodeString(p.ConfirmNewPwd)",
       "ChangeUserPasswordHandler Rsa.Decrypt(p.ConfirmNewPwd) failed"},
  };
  for (const PasswordField& f : fields) {
    std::string plain;
    Status error;
    switch (DecodePasswordField(*app.rsa, *f.value, &plain, &error)) {
      case TransportOutcome::kOk:
        break;
      case TransportOutcome::kNotBase64:
        log::Error(f.base64_failed, {log::Err(error.message())});
        http::ResponseError(c, CodeInternalError);
        return;
      case TransportOutcome::kUnusable:
        log::Error(f.decrypt_failed, {log::Err(error.message())});
        http::ResponseError(c, CodeInternalError);
        return;
      case TransportOutcome::kRejected:
        // Goes on with the stand-in: the answer must not tell whether the padding was valid.
        log::Error(f.decrypt_failed, {log::Err(error.message())});
        break;
    }
    *f.value = std::move(plain);
  }
  ResStatus status = ChangePassword(*app.db, p);
  http::ResponseSuccess(c, status, nullptr);
}

}  // namespace tw::auth
