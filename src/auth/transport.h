// Transport decoding of password fields (base64, then RSA PKCS#1 v1.5 with the server's key)
// without a padding oracle.
//
// A ciphertext whose padding does not check out is not reported to the caller as a distinct
// outcome it could answer differently: the field decodes to a stand-in password derived from the
// ciphertext under a key only the server holds (HMAC-SHA256 keyed by a digest of the private
// key), so the caller goes on exactly as for a password that decrypted to the wrong text, and a
// client can never tell valid padding from invalid. The same ciphertext always gives the same
// stand-in. Only format faults that carry no secret (text that is not base64, an empty
// ciphertext) are reported as such.
//
// Reads the key pair only; safe on any number of threads.
#pragma once

#include <string>
#include <string_view>

#include "auth/rsa_key.h"
#include "core/status.h"

namespace tw::auth {

enum class TransportOutcome {
  kOk,          // *password holds the plaintext
  kNotBase64,   // the text is not standard padded base64
  kUnusable,    // the ciphertext is empty
  kRejected,    // decryption failed: *password holds the stand-in; log the error, answer as usual
};

// Decodes one transported field with the server's key pair. *error receives the failure for
// the log (nothing on kOk).
TransportOutcome DecodePasswordField(const Rsa& rsa, std::string_view base64_text, std::string* password,
                                     Status* error);

}  // namespace tw::auth
