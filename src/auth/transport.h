// Transport decoding of password fields (base64, then RSA PKCS#1 v1.5 with the server's key)
// without a padding oracle.
//
// A ciphertext whose padding does not check out is not reported as a distinct outcome a caller
// could answer or log differently: Rsa::Decrypt turns each such block into a stand-in fixed by a
// secret only the server holds (implicit rejection), so the caller goes on exactly as for a
// password that decrypted to the wrong text, and a client can never tell valid padding from
// invalid, by the answer, its timing or the log. The same ciphertext always gives the same
// stand-in. Only format faults that carry no secret (text that is not base64, an empty
// ciphertext, more than kMaxTransportBlocks blocks) are reported as such.
//
// Reads the key pair only; safe on any number of threads.
#pragma once

#include <string>
#include <string_view>

#include "auth/rsa_key.h"
#include "core/status.h"

namespace tw::auth {

enum class TransportOutcome {
  kOk,          // *password holds the plaintext (or the stand-in of a block with bad padding)
  kNotBase64,   // the text is not standard padded base64
  kUnusable,    // the ciphertext is empty or has more than kMaxTransportBlocks blocks
};

// Decodes one transported field with the server's key pair. *error receives the failure for
// the log (nothing on kOk).
TransportOutcome DecodePasswordField(const Rsa& rsa, std::string_view base64_text, std::string* password,
                                     Status* error);

}  // namespace tw::auth
