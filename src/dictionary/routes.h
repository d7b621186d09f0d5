// Routes of the users' own segmentation words and stop words.
#pragma once

#include "http/router.h"

namespace tw::store { class Pool; class ByteCache; class ChangeFeed; }
namespace tw::nlp { class Segmenter; }
namespace tw::auth { class TokenCodec; }
namespace tw::knowledge { class SectionRecut; }

namespace tw::dictionary {

// What the dictionary routes use; main.cpp builds each and keeps it alive until the server has
// stopped.
struct Services {
  store::Pool* db = nullptr;
  store::ByteCache* persons = nullptr;     // person cache
  nlp::Segmenter* segmenter = nullptr;     // kept in step with the live rows
  const auth::TokenCodec* tokens = nullptr;
  // Re-cuts the stored sections' keyword rows after a change of the words or stop words changed
  // the segmenter; null: no re-cut.
  knowledge::SectionRecut* recut = nullptr;
  // Announces each change to the other servers on the database; null: none.
  const store::ChangeFeed* changes = nullptr;
};

// Registers the udw group under v1 ("/api/v1"). The handlers keep a copy of `s`; the services
// it points to must outlive the router.
void RegisterUdwRoutes(http::RouterGroup& v1, const Services& s);
// Registers the udsw group under v1.
void RegisterUdswRoutes(http::RouterGroup& v1, const Services& s);

}  // namespace tw::dictionary
