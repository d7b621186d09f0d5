// What the account routes and the login use; main.cpp builds every one and keeps it alive until
// the server has stopped. Each pointee is safe for concurrent use (its own header says how).
#pragma once

namespace tw::store { class Pool; class ByteCache; class ChangeFeed; }
namespace tw::snowflake { class Generator; }

namespace tw::auth {

class Rsa;
class TokenCodec;
class GuessThrottle;
class HashGate;

struct Services {
  store::Pool* db = nullptr;
  store::ByteCache* persons = nullptr;   // person cache
  const Rsa* rsa = nullptr;              // the key pair of password transport
  const TokenCodec* tokens = nullptr;    // signs and checks access tokens
  snowflake::Generator* ids = nullptr;   // token identifiers
  GuessThrottle* throttle = nullptr;     // back-off per account and address, turns per account
  HashGate* hashes = nullptr;            // cap on password hashing at once
  // Announces changes of a person's summary to the other servers on the database (they drop it
  // from their person cache); null: none.
  const store::ChangeFeed* changes = nullptr;
};

}  // namespace tw::auth
