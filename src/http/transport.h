// Hands a finished Context to cpp-httplib: status, headers and body, or a chunked stream.
// Internal to the http module.
#pragma once

#include <memory>

#include "http/context.h"

namespace httplib {
struct Response;
}

namespace tw::http {

// Copies the answer of ctx into res. For a streamed answer res gets a chunked content provider
// that keeps ctx alive, runs the stream body (faults go to ctx's stream fault handler) and,
// when the answer is done or dropped, runs ctx's stream-end hooks.
void WriteAnswer(std::shared_ptr<Context> ctx, httplib::Response& res);

}  // namespace tw::http
