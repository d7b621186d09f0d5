// Small helpers for network addresses. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tw::http {

// True when s is an IPv4 address in dotted form or an IPv6 address.
bool IsIP(std::string_view s);
// "::ffff:1.2.3.4" -> "1.2.3.4"; other text unchanged.
std::string UnmapIPv4(std::string_view addr);

}  // namespace tw::http

namespace tw::http {

// The shortest path equivalent to p by purely lexical processing, as Go's path.Clean:
// repeated "/" collapsed, "." removed, ".." removes the segment before it ("/.." is "/"),
// no trailing "/" except for "/" itself; "" becomes ".".
std::string CleanPath(std::string_view p);
// The last element of p after trailing slashes are removed ("/a/b/" -> "b"; "/" -> "/").
std::string BasePath(std::string_view p);
// p with characters that may not stand in a URL path percent-encoded ("a b?" -> "a%20b%3F").
std::string EscapePath(std::string_view p);
// s with & < > " ' replaced by HTML entities.
std::string HtmlEscape(std::string_view s);

}  // namespace tw::http
