// The services built at start-up, in start-up order, handed to each module when its routes are
// registered (`RegisterXRoutes(v1, app)`); handlers capture what they use. Nothing here is
// process-wide: main.cpp owns every service and keeps it alive until the server has stopped, and a
// test builds exactly the services it needs.
//
// Pointers, not references, so that a test may leave out what its module does not touch; a
// module dereferences only the services its routes need. The pointees are safe for concurrent use
// (each says how in its own header); the App value itself is read-only once serving starts.
#pragma once

namespace tw {
namespace config { struct AppConfig; }
namespace snowflake { class Generator; }
namespace store { class Pool; class ByteCache; }
namespace auth { class Rsa; class TokenCodec; }
namespace nlp { class Embedder; class Segmenter; class TextSplitter; }
namespace platform { class MemoryRelease; }

struct App {
  const config::AppConfig* conf = nullptr;
  snowflake::Generator* ids = nullptr;       // identifier generator
  store::Pool* db = nullptr;                 // connection pool of tidewell.db
  const auth::Rsa* rsa = nullptr;            // the key pair of password transport
  const auth::TokenCodec* tokens = nullptr;  // signs and checks access tokens, built once
  store::ByteCache* persons = nullptr;       // person cache
  const nlp::Embedder* embedder = nullptr;
  nlp::Segmenter* segmenter = nullptr;
  const nlp::TextSplitter* splitter = nullptr;
  const platform::MemoryRelease* memory = nullptr;  // heap trim after large documents; may be null
};

}  // namespace tw
