// Small helpers for network addresses and URL paths, and the address ranges of trusted proxies.
// Pure functions and immutable values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace tw::http {

// True when s is an IPv4 address in dotted form or an IPv6 address.
bool IsIP(std::string_view s);
// "::ffff:1.2.3.4" -> "1.2.3.4"; other text unchanged.
std::string UnmapIPv4(std::string_view addr);

// An IP address in binary form. An IPv4-mapped IPv6 address ("::ffff:1.2.3.4") is held as the
// IPv4 address it maps, so both spellings of one peer compare equal.
struct IPAddress {
  std::array<uint8_t, 16> bytes{};
  uint8_t size = 0;  // 4 or 16; 0 for no address
  bool operator==(const IPAddress&) const = default;
};

// Parses an IPv4 address in dotted form or an IPv6 address (no zone, no brackets, no port).
// Returns false, leaving *out unspecified, when s is neither.
bool ParseIP(std::string_view s, IPAddress* out);
// The address in its canonical text ("1.2.3.4", "2001:db8::1").
std::string FormatIP(const IPAddress& ip);

// A set of addresses and address ranges ("10.0.0.0/8", "::1", "fd00::/8"). An IPv4 entry
// matches IPv4 peers only and an IPv6 entry IPv6 peers only, except that IPv4-mapped entries
// and peers count as IPv4. An empty set contains nothing. Immutable after Parse.
class AddressRanges {
 public:
  // Parses entries of the form "address" or "address/prefix" (prefix 0..32 for IPv4, 0..128 for
  // IPv6; bits past the prefix are ignored). Blanks around an entry are allowed. Fails on the
  // first bad entry, naming it and saying what is wrong; *out is then left as it was.
  static Status Parse(const std::vector<std::string>& entries, AddressRanges* out);

  bool Contains(const IPAddress& ip) const;
  bool empty() const { return ranges_.empty(); }

 private:
  struct Range {
    IPAddress base;  // bits past prefix cleared
    int prefix = 0;
  };
  std::vector<Range> ranges_;
};

// The address of the client of a request that came from peer over the connection:
//   - a peer outside trusted is the client, whatever the headers say;
//   - from a trusted peer, X-Forwarded-For (forwarded_for: every header line of it, joined by
//     ",") is walked from the right, each proxy having appended the address it saw; entries that
//     are themselves trusted are skipped and the first other one is the client; when every entry
//     is trusted, the leftmost is. A list with an entry that is not an IP address is not believed
//     at all (the peer is the client);
//   - from a trusted peer without X-Forwarded-For, X-Real-IP (real_ip) when it is an IP address;
//   - else the peer.
// The result is canonical text (FormatIP); a peer that is not an IP address is returned as given.
std::string ResolveClientIP(std::string_view peer, std::string_view forwarded_for, std::string_view real_ip,
                            const AddressRanges& trusted);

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
