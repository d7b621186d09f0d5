// Stored password forms.
//
// current: "pbkdf2-sha256$<iterations>$<salt: 32 lowercase hex>$<key: 64 lowercase hex>", made by
//          HashPassword with PBKDF2-HMAC-SHA256 over the UTF-8 bytes of the password.
// legacy:  hex of the password's bytes followed by a fixed 32-digit tail; found only in old
//          databases, accepted by VerifyPassword and never written.
//
// Pure functions over OpenSSL; safe from any thread without locks. Both cost one PBKDF2 run
// (600000 HMAC rounds for values written now) and run on the caller's thread.
#pragma once

#include <string>
#include <string_view>

#include "core/status.h"

namespace tw::auth {

inline constexpr std::string_view kPasswordTag = "pbkdf2-sha256";
// Iteration count of newly written values; older values carry their own count.
inline constexpr int kPbkdf2Iterations = 600000;
inline constexpr size_t kSaltBytes = 16;
inline constexpr size_t kDerivedKeyBytes = 32;
// Length of the fixed tail of a legacy value, in hexadecimal digits.
inline constexpr size_t kLegacyTailDigits = 32;

// Writes the current form of `password` into *stored. Fails only when the secure random source
// fails; *stored is then unchanged.
Status HashPassword(std::string_view password, std::string* stored);

struct VerifyResult {
  bool match = false;
  bool legacy = false;  // the stored text has the legacy layout (set whether or not it matched)
};

// Checks `password` against a stored text of either form. A text with the current tag that does
// not split into four readable fields never matches; anything that is neither form never matches.
VerifyResult VerifyPassword(std::string_view password, std::string_view stored);

}  // namespace tw::auth
