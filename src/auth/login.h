// Login: the request record and the data operation that checks a user's password and issues
// an access token.
//
// Login may run on any number of request threads at once; it uses the services it is given: the
// pool, the key pair and the token codec (read-only), the identifier generator and the person
// cache (both lock themselves).
#pragma once

#include <string>
#include <string_view>

#include "core/record_json.h"
#include "core/result_codes.h"
#include "core/status.h"

namespace tw::auth {

struct ParamLogin {
  std::string UserCode;
  std::string Password;  // transported form
  // Set by the handler whatever the body holds; nothing stores them.
  std::string ClientIP;
  std::string ClientType;
  std::string UserAgent;

  static constexpr std::string_view kRecordName = "ParamLogin";
  template <class V>
  static void Fields(V& v) {
    v("usercode", &ParamLogin::UserCode, record::kRequired);
    v("password", &ParamLogin::Password, record::kRequired);
    v("clientip", &ParamLogin::ClientIP);
    v("clientType", &ParamLogin::ClientType);
    v("useragent", &ParamLogin::UserAgent);
  }
};

class HashGate;
struct Services;

// What one login may spend on its password, and what it spent.
struct PasswordCheck {
  // In: the server-wide cap on password hashing; null for none. Without a slot the password is
  // not checked and the login is answered as a wrong password.
  HashGate* gate = nullptr;
  // In: answer as a wrong password would be answered (10100 for a name no live operator has),
  // without decrypting or checking the password: an attempt the guessing back-off refuses.
  bool refuse = false;
  // Out: whether the password was compared with the stored value.
  bool compared = false;
};

// Checks the login name and password and issues a token. Statuses: 0 (with *token), 10100 no
// live operator of that name, 10101 wrong password, 10103 disabled, 10104 locked (both only after
// a right password), 90902 a password that is not base64, an empty one or one of more than
// kMaxTransportBlocks RSA blocks, or a database/token failure. A block with bad padding
// decrypts to a stand-in (rsa_key.h) and so counts as a wrong password, logged as one. A right password in the legacy
// form is rewritten in the current form. When the final summary lookup fails its status is
// returned together with the token. `check` (may be null) limits and reports the password work.
Status Login(const Services& s, const ParamLogin& p, std::string* token, PasswordCheck* check = nullptr);

}  // namespace tw::auth
