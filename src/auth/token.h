// Access tokens: JSON Web Tokens signed with HMAC, written by hand over OpenSSL.
//
// Issued tokens are HS256 with the header {"alg":"HS256","typ":"JWT"} and the claims in the
// order userid, usercode, aud, exp, jti, iat, iss, nbf, sub (empty registered claims left out).
// Checking accepts HS256, HS384 and HS512 under the configured key and nothing else.
//
// Thread safety: TokenCodec is immutable after construction and may be used on any number of
// threads at once. Start-up builds the server's one codec from token_signing_key.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace tw::auth {

// Lifetime of an issued token.
inline constexpr int64_t kTokenLifetimeSeconds = 2 * 60 * 60;
// Issuer written into every token.
inline constexpr std::string_view kTokenIssuer = "tidewell";

// The token payload. Registered claims hold their zero value when absent.
struct MyClaims {
  int32_t userid = 0;
  std::string usercode;
  std::vector<std::string> aud;  // a JSON string or list of strings; empty when absent
  int64_t exp = 0;               // Unix seconds; 0 when absent (never expires)
  std::string jti;
  int64_t iat = 0;
  std::string iss;
  int64_t nbf = 0;
  std::string sub;
};

// Unix seconds now; replaceable for tests.
using UnixClock = std::function<int64_t()>;
int64_t SystemUnixSeconds();

class TokenCodec {
 public:
  // `key`: the signing key's bytes (UTF-8 of token_signing_key). `clock`: the time source.
  explicit TokenCodec(std::string key, UnixClock clock = SystemUnixSeconds);

  // Issues a token for the user that expires kTokenLifetimeSeconds from now. On failure logs
  // "GenToken sign token failed" with the error.
  Status GenToken(int32_t user_id, std::string_view user_code, std::string_view token_id,
                  std::string* token, int64_t* expires_at) const;

  // Checks a token: three base64url parts, JSON header and payload that fit MyClaims, an HS256/
  // HS384/HS512 signature valid under the key, exp not before now, iat and nbf not after now.
  // Any failure returns an error (the text is for the log; callers answer all faults alike) and
  // leaves *claims unspecified. Logs nothing.
  Status ParseToken(std::string_view token, MyClaims* claims) const;

  // Signs arbitrary header and payload JSON texts with the named HMAC algorithm ("HS256",
  // "HS384", "HS512"). For tests and tools that need tokens the server would never issue.
  Status SignRaw(std::string_view header_json, std::string_view payload_json, std::string_view alg,
                 std::string* token) const;

 private:
  std::string key_;
  UnixClock clock_;
};

}  // namespace tw::auth
