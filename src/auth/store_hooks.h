// What the database start-up takes from the accounts module: the key-pair generator and the
// password hasher of the seed, and the loading of the stored key pair. The store calls them
// through InitOptions and so needs nothing of this module.
#pragma once

#include "auth/rsa_key.h"
#include "store/database.h"

namespace tw::auth {

// Fills options->seed.new_key_pair (GenRsaKey with kRsaKeyBits), options->seed.hash_password
// (HashPassword) and options->load_key_pair, which parses the stored pair into *key_pair.
// REQUIRES: key_pair outlives store::Init.
void UseAccountHooks(store::InitOptions* options, Rsa* key_pair);

}  // namespace tw::auth
