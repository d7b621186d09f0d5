// Protection of the provider's API key at rest: AES-256-GCM under a key derived with HKDF-SHA256
// from the token signing key, which lives in config.yaml and never in the database file.
//
// A sealed value is the text "enc:v1:" followed by the Base64 of nonce (12 bytes), ciphertext
// and tag (16 bytes). Values without that prefix were stored before sealing existed and are read
// as they are.
//
// Immutable after construction; safe from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/status.h"

namespace tw::chat {

class KeySealer {
 public:
  // `signing_key`: the bytes of token_signing_key.
  explicit KeySealer(std::string_view signing_key);

  // The sealed form of plain (a fresh random nonce each call); "" for "".
  Status Seal(std::string_view plain, std::string* sealed) const;
  // The plain key of a stored value: an unsealed value as it is, a sealed one decrypted. Fails
  // when a sealed value does not decrypt (the signing key changed, or the text was damaged).
  Status Open(std::string_view stored, std::string* plain) const;

  static bool IsSealed(std::string_view stored);

 private:
  std::array<unsigned char, 32> key_{};
  bool key_ok_ = false;
};

}  // namespace tw::chat
