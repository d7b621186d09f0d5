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

void UserInfoHandler(const Services& s, http::Context& c) {
  User user;
  if (!CurrentUserOrAnswer(c, "Get UserID failed", &user.UserID)) return;
  const Status st = GetUserInfoByID(*s.db, *s.persons, &user);
  http::ResponseSuccess(c, st.status(), http::ToJson(user));
}

void GetMenuHandler(http::Context& c) {
  nlohmann::ordered_json menus = nlohmann::ordered_json::array();
  for (const store::SystemMenu& m : store::SysFunctionList()) menus.push_back(http::ToJson(m));
  http::ResponseSuccess(c, StatusOK, std::move(menus));
}

void ModifyProfileHandler(const Services& s, http::Context& c) {
  User user;
  // The trailing blank gives the handler's log text "ModifyProfileHandler  invalid param".
  if (!http::BindOrAnswer(c, "ModifyProfileHandler ", &user)) return;
  int32_t current = 0;
  if (!CurrentUserOrAnswer(c, "ModifyProfileHandler getCurrentUser failed", &current,
                           [&] { return http::ToJson(user); })) {
    return;
  }
  user.ModifyUser.UserID = current;
  const Status st = ModifyProfile(*s.db, &user, s.changes);
  http::ResponseSuccess(c, st.status(), http::ToJson(user));
}

void ChangeUserPasswordHandler(const Services& s, http::Context& c) {
  ParamChangePwd p;
  if (!http::BindOrAnswer(c, "ChangeUserPasswordHandler", &p)) return;
  int32_t current = 0;
  if (!CurrentUserOrAnswer(c, "ChangeUserPasswordHandler getCurrentUser failed", &current,
                           [&] { return http::ToJson(p); })) {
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
  const bool same_ciphertext = p.NewPassword == p.ConfirmNewPwd;
  for (const PasswordField& f : fields) {
    std::string plain;
    Status error;
    switch (DecodePasswordField(*s.rsa, *f.value, &plain, &error)) {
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
    }
    *f.value = std::move(plain);
  }
  // Two real encryptions of the same text always differ (random padding): the same ciphertext in
  // both fields is no client's, and would set the password to whatever it decrypts to.
  if (same_ciphertext) {
    log::Error("ChangeUserPasswordHandler Rsa.Decrypt(p.ConfirmNewPwd) failed",
               {log::Err("confirmnewpwd is the same ciphertext as newpwd")});
    http::ResponseError(c, CodeInternalError);
    return;
  }
  if (p.NewPassword.empty() && p.ConfirmNewPwd.empty()) {  // differing texts answer 10102 below
    log::Error("ChangeUserPasswordHandler invalid param", {log::Err("newpwd is empty")});
    nlohmann::ordered_json msg;
    msg["newpwd"] = "newpwd不能为空";
    http::ResponseErrorWithMsg(c, CodeInvalidParm, std::move(msg));
    return;
  }
  http::ResponseSuccess(c, ChangePassword(*s.db, p).status(), nullptr);
}

}  // namespace tw::auth
