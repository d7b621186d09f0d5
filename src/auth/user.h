// Users as the accounts handlers see them: the user-info answer, the menu entries, the profile change and the
// password change, with their data operations (SQL in user_store.cpp).
//
// Records are plain values (one request's own copies). The data operations lease a connection
// from the pool they are given and may run on any number of request threads at once; the person
// cache they use locks itself.
//
// Every data operation returns the operation's ResStatus: 0 on success, an expected outcome
// (10001 row changed by someone else, 10100 no such user, ...) or 90902/90900 when the database
// failed, in which case the failure has been logged and, when `error` is given, copied there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/person.h"
#include "core/record_json.h"
#include "core/result_codes.h"
#include "core/status.h"
#include "store/seed.h"

namespace tw::store { class ChangeFeed; }

namespace tw::auth {

// One menu entry of the web front end (the built-in list is store::SysFunctionList()).
using SystemMenu = store::SystemMenu;

// One role; the accounts code fills only id, name, description, systemflag and alluserflag.
struct Role {
  int32_t ID = 0;
  std::string Name;
  std::string Description;
  int16_t SystemFlag = 0;
  int16_t AllUserFlag = 0;
  std::optional<std::vector<Person>> Member;  // null when empty
  int32_t UsedRoleMenu = 0;
  int32_t UsedUserRole = 0;
  std::string CreateDate;
  Person CreateUser;
  std::string ModifyDate;
  Person ModifyUser;
  int16_t Dr = 0;
  std::string Ts;

  static constexpr std::string_view kRecordName = "Role";
  template <class V>
  static void Fields(V& v) {
    v("id", &Role::ID);
    v("name", &Role::Name);
    v("description", &Role::Description);
    v("systemflag", &Role::SystemFlag);
    v("alluserflag", &Role::AllUserFlag);
    v("member", &Role::Member);
    v("usedrolemenu", &Role::UsedRoleMenu);
    v("useduserrole", &Role::UsedUserRole);
    v("createdate", &Role::CreateDate);
    v("createuser", &Role::CreateUser);
    v("modifydate", &Role::ModifyDate);
    v("modifyuser", &Role::ModifyUser);
    v("dr", &Role::Dr);
    v("ts", &Role::Ts);
  }
};

// The user-info answer and the profile change request.
struct User {
  int32_t UserID = 0;
  std::string UserCode;
  std::string Username;
  std::string Password;  // never filled from the database
  std::string Mobile;
  std::string Email;
  int16_t IsOperator = 0;
  std::string Description;
  int16_t Gender = 0;
  int16_t Locked = 0;
  int16_t Status = 0;  // not read; the person summary carries the stored status
  int16_t SystemFlag = 0;
  std::optional<std::vector<SystemMenu>> MenuList;  // null when the user has no entries
  std::optional<std::vector<Role>> Roles;           // null when the user has no roles
  auth::Person PersonInfo;  // the user's own summary
  std::string CreateDate;
  auth::Person CreateUser;  // only id filled
  std::string ModifyDate;
  auth::Person ModifyUser;  // only id filled; the profile change sets it to the current user
  int16_t Dr = 0;
  std::string Ts;

  static constexpr std::string_view kRecordName = "User";
  template <class V>
  static void Fields(V& v) {
    v("id", &User::UserID);
    v("code", &User::UserCode);
    v("name", &User::Username);
    v("password", &User::Password);
    v("mobile", &User::Mobile);
    v("email", &User::Email);
    v("isoperator", &User::IsOperator);
    v("description", &User::Description);
    v("gender", &User::Gender);
    v("locked", &User::Locked);
    v("status", &User::Status);
    v("systemflag", &User::SystemFlag);
    v("menulist", &User::MenuList);
    v("roles", &User::Roles);
    v("person", &User::PersonInfo);
    v("createdate", &User::CreateDate);
    v("createuser", &User::CreateUser);
    v("modifydate", &User::ModifyDate);
    v("modifyuser", &User::ModifyUser);
    v("dr", &User::Dr);
    v("ts", &User::Ts);
  }
};

// The password change request; the three password fields arrive in transported form and are
// replaced by their plaintexts before ChangePassword runs.
struct ParamChangePwd {
  int32_t UserID = 0;
  std::string UserCode;
  std::string UserName;
  std::string Password;
  std::string NewPassword;
  std::string ConfirmNewPwd;

  static constexpr std::string_view kRecordName = "ParamChangePwd";
  template <class V>
  static void Fields(V& v) {
    v("id", &ParamChangePwd::UserID, record::kRequired);
    v("code", &ParamChangePwd::UserCode);
    v("name", &ParamChangePwd::UserName);
    v("password", &ParamChangePwd::Password, record::kRequired);
    v("newpwd", &ParamChangePwd::NewPassword, record::kRequired);
    v("confirmnewpwd", &ParamChangePwd::ConfirmNewPwd);
  }
};

// Fills the user-info answer of user->UserID: its sysuser row, menu entries, roles and own
// summary. Stops at the first status other than 0, leaving what was filled so far.
Status GetUserInfoByID(store::Pool& db, store::ByteCache& persons, User* user);
// The menu entries granted to the user through any of its roles, once each, ascending id.
Status GetUserMenusByID(store::Pool& db, User* user);
// The user's roles, ascending id.
Status GetUserRolesByID(store::Pool& db, User* user);

// Stores mobile, email and description of user->UserID, which must be the current user
// (user->ModifyUser.UserID; else 10304), guarded by user->Ts (10001 when the row changed, was
// deleted or does not exist). On success user->ModifyDate, Ts and ModifyUser.UserID hold the
// row's new values. The person cache is left as it is.
// A saved change announces "person:<id>" on `changes` (null: none): the other servers on the
// database drop that summary from their person cache.
Status ModifyProfile(store::Pool& db, User* user, const store::ChangeFeed* changes = nullptr);

// Changes the password of p.UserID after checking the old one. The fields hold plaintexts.
// 10102 when the new passwords differ (nothing read), 10100 for an unknown id, 10101 for a
// wrong old password. Writes the current stored form; ts and modify_time stay.
Status ChangePassword(store::Pool& db, const ParamChangePwd& p);

}  // namespace tw::auth
