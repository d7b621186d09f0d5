// The framing checks of a request head: whether the body's extent is stated in one way only,
// and whether each header line has a form every reader takes the same way.
//
// A request whose length could be read two ways (Content-Length beside Transfer-Encoding,
// Content-Length values that differ or are not plain decimal digits, a transfer coding other
// than "chunked", a header name with a blank before its colon) is where a proxy in front and
// this server could disagree about where the next request starts; such a request is refused
// with 400 and its connection closed. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace httplib {
struct Request;
}

namespace tw::http {

// "" when the framing headers of req are sound; else a short reason for the log and tests.
std::string_view FramingFault(const httplib::Request& req);

// The check of one raw header line as it came off the wire, line end removed (a bare LF line
// end is a fault the caller finds itself): "" when sound, else a short reason. A sound line is
// a field name of token characters, its colon right after it, and a value; for Content-Length
// the value is one or more decimal digits (a comma list of them allowed), for
// Transfer-Encoding it is not empty. Lines that begin with a blank (obsolete folding) and lines
// without a colon are faults. Header values are otherwise not looked at.
std::string_view HeaderLineFault(std::string_view line);

// How many bytes of a header line HeaderLineFault needs to see: a line is kept to this length
// while the head is read, and a Content-Length or Transfer-Encoding line, or a name, longer
// than that is a fault.
inline constexpr size_t kHeaderLineCheckBytes = 1024;

}  // namespace tw::http
