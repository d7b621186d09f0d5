#include "auth/transport.h"

#include <optional>

#include "auth/base64.h"

namespace tw::auth {

TransportOutcome DecodePasswordField(const Rsa& rsa, std::string_view base64_text, std::string* password,
                                     Status* error) {
  // Anything longer than the largest accepted ciphertext is refused before it is decoded.
  if (base64_text.size() > (kMaxTransportBlocks * rsa.block_size() + 2) / 3 * 4) {
    *error = Status::Error("rsa decrypt: more than " + std::to_string(kMaxTransportBlocks) + " blocks");
    return TransportOutcome::kUnusable;
  }
  std::optional<std::string> bytes = Base64Decode(base64_text);
  if (!bytes) {
    *error = Status::Error("illegal base64 data");
    return TransportOutcome::kNotBase64;
  }
  if (Status st = rsa.Decrypt(*bytes, password); !st.ok()) {
    *error = st;
    return TransportOutcome::kUnusable;
  }
  return TransportOutcome::kOk;
}

}  // namespace tw::auth
