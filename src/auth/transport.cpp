/*
 * Turns one transported password field into text: base64 decoding, a check for empty bytes, then
 * RSA decryption. When decryption fails, a keyed hash of the ciphertext takes the plaintext's
 * place, so the caller holds a value to compare either way.
 */
#include "auth/transport.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <optional>

#include "auth/base64.h"

namespace tw::auth {
namespace {

// Label that separates the stand-in derivation from any other use of the key digest.
constexpr std::string_view kStandInLabel = "tidewell password stand-in v1";

// HMAC-SHA256(SHA256(private key PEM), label || ciphertext) as hexadecimal text.
std::string StandIn(const Rsa& rsa, std::string_view ciphertext) {
  unsigned char key[EVP_MAX_MD_SIZE];
  unsigned int key_len = 0;
  const std::string& pem = rsa.private_pem();
  // Hashing the PEM gives a 32-byte HMAC key whatever the length of the PEM text.
  EVP_Digest(pem.data(), pem.size(), key, &key_len, EVP_sha256(), nullptr);
  std::string input(kStandInLabel);
  input.append(ciphertext);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), key, int(key_len), reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac,
       &mac_len);
  return HexLower(mac, mac_len);
}

}  // namespace

TransportOutcome DecodePasswordField(const Rsa& rsa, std::string_view base64_text, std::string* password,
                                     Status* error) {
  std::optional<std::string> bytes = Base64Decode(base64_text);
  if (!bytes) {
    *error = Status::Error("illegal base64 data");
    return TransportOutcome::kNotBase64;
  }
  if (bytes->empty()) {
    *error = Status::Error("rsa decrypt: empty ciphertext");
    return TransportOutcome::kUnusable;
  }
  // Decrypt receives the decoded bytes, and the same bytes feed StandIn on failure.
  Status st = rsa.Decrypt(*bytes, password);
  if (!st.ok()) {
    *error = st;
    *password = StandIn(rsa, *bytes);
    return TransportOutcome::kRejected;
  }
  return TransportOutcome::kOk;
}

}  // namespace tw::auth
