// The framing check of a request head: whether the body's extent is stated in one way only.
//
// A request whose length could be read two ways (Content-Length beside Transfer-Encoding,
// Content-Length values that differ, a transfer coding other than "chunked") is where a proxy
// in front and this server could disagree about where the next request starts; such a request
// is refused with 400 and its connection closed. Pure function; safe from any thread.
#pragma once

#include <string_view>

namespace httplib {
struct Request;
}

namespace tw::http {

// "" when the framing headers of req are sound; else a short reason for the log and tests.
std::string_view FramingFault(const httplib::Request& req);

}  // namespace tw::http
