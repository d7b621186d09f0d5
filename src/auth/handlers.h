// Request handlers of the accounts routes (registered by routes.cpp). Each binds its body,
// checks the current user where it needs one, runs one data operation and answers once with the
// envelope (HTTP 200).
//
// Each takes the services it uses from `s` (read-only); safe on any number of request threads.
#pragma once

#include "auth/services.h"
#include "http/context.h"

namespace tw::auth {

// POST /api/v1/auth/login (public): client type, then ParamLogin, then Login; data is the token.
// Attempts refused by the guessing back-off, or finding no hashing slot, are answered at once as
// a wrong password, without checking it (s.throttle, s.hashes).
// REQUIRES: s.throttle and s.hashes are set.
void LoginHandler(const Services& s, http::Context& c);
// POST /api/v1/auth/logout (token): confirms; nothing is stored or revoked.
void LogoutHandler(http::Context& c);
// POST /api/v1/auth/publickey (public): data is the public-key PEM text.
void GetPublicKeyHandler(const Services& s, http::Context& c);
// POST /api/v1/auth/changepwd (token): only for the current user (else 10304). The same
// ciphertext in newpwd and confirmnewpwd is refused as an undecryptable field (1099), an empty
// new password with 1001.
void ChangeUserPasswordHandler(const Services& s, http::Context& c);

// POST /api/v1/user/userInfo (token): the current user's info, menus, roles and summary.
void UserInfoHandler(const Services& s, http::Context& c);
// POST /api/v1/user/getmenu (token): the whole built-in menu list.
void GetMenuHandler(http::Context& c);
// POST /api/v1/user/modifyprofile (token): mobile, e-mail and description of the current user.
void ModifyProfileHandler(const Services& s, http::Context& c);

}  // namespace tw::auth
