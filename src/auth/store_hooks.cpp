/*
 * Fills the store's start-up options with three callbacks. The first two hold no state; the last
 * captures the pointer, so *key_pair is filled when the store calls it, not when this function
 * returns.
 */
#include "auth/store_hooks.h"

#include <utility>

#include "auth/password.h"

namespace tw::auth {

void UseAccountHooks(store::InitOptions* options, Rsa* key_pair) {
  options->seed.new_key_pair = [](std::string* private_pem, std::string* public_pem) {
    return GenRsaKey(kRsaKeyBits, private_pem, public_pem);
  };
  options->seed.hash_password = [](std::string_view password, std::string* stored) {
    return HashPassword(password, stored);
  };
  options->load_key_pair = [key_pair](std::string private_pem, std::string public_pem) {
    return Rsa::Load(std::move(private_pem), std::move(public_pem), key_pair);
  };
}

}  // namespace tw::auth
