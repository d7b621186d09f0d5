/*
 * Turns address text into a binary form that can be masked and compared, and uses it to choose the
 * client address of a proxied request. AddressRanges::Parse masks the base of each configured
 * range once; Contains masks a candidate in the same way and compares, so ResolveClientIP can test
 * first the peer and then the forwarded hops against one set. The path and escaping functions
 * further down work on text alone and share nothing with the address code but the file. No call
 * leaves state behind for the next.
 */
#include "http/net_util.h"

#include <arpa/inet.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

namespace tw::http {

bool IsIP(std::string_view s) {
  // inet_pton reads a NUL-terminated string, which a view does not promise, hence the copy below;
  // this bound keeps that copy small.
  if (s.empty() || s.size() > 64) return false;
  const std::string text(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

std::string UnmapIPv4(std::string_view addr) {
  constexpr std::string_view kPrefix = "::ffff:";
  if (addr.size() > kPrefix.size() && strncasecmp(addr.data(), kPrefix.data(), kPrefix.size()) == 0) {
    std::string_view rest = addr.substr(kPrefix.size());
    unsigned char buf[4];
    if (inet_pton(AF_INET, std::string(rest).c_str(), buf) == 1) return std::string(rest);
  }
  return std::string(addr);
}

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The longest text an address may have: a full IPv6 address with an IPv4 tail is 45 characters.
constexpr size_t kMaxAddressChars = 64;

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsMapped(const uint8_t* v6) { return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), v6); }

// Clears the bits of ip past prefix.
void MaskTo(IPAddress* ip, int prefix) {
  // keep is how many leading bits of byte i survive. For prefix 20 on an IPv4 address it runs 8,
  // 8, 4, 0, and the low byte of 0xff00 >> keep gives the masks ff, ff, f0, 00. The clamp covers
  // bytes wholly inside or wholly past the prefix.
  for (int i = 0; i < ip->size; ++i) {
    const int keep = std::clamp(prefix - 8 * i, 0, 8);
    ip->bytes[static_cast<size_t>(i)] &= static_cast<uint8_t>(0xff00 >> keep);
  }
}

}  // namespace

bool ParseIP(std::string_view s, IPAddress* out) {
  if (s.empty() || s.size() > kMaxAddressChars) return false;
  const std::string text(s);
  *out = IPAddress{};
  // The reset above matters for IPv4: only four bytes are filled here, and IPAddress equality
  // compares all sixteen, so the rest must be zero.
  if (inet_pton(AF_INET, text.c_str(), out->bytes.data()) == 1) {
    out->size = 4;
    return true;
  }
  uint8_t v6[16];
  if (inet_pton(AF_INET6, text.c_str(), v6) != 1) return false;
  if (IsMapped(v6)) {
    std::copy(v6 + 12, v6 + 16, out->bytes.begin());
    out->size = 4;
  } else {
    std::copy(v6, v6 + 16, out->bytes.begin());
    out->size = 16;
  }
  return true;
}

std::string FormatIP(const IPAddress& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  // An address with no value (size 0) formats as empty text instead of being read as IPv6.
  if (ip.size != 4 && ip.size != 16) return "";
  if (inet_ntop(ip.size == 4 ? AF_INET : AF_INET6, ip.bytes.data(), buf, sizeof(buf)) == nullptr) return "";
  return buf;
}

Status AddressRanges::Parse(const std::vector<std::string>& entries, AddressRanges* out) {
  // Ranges are collected in a local and moved to *out only after the last entry has passed, so an
  // early return changes nothing for the caller.
  AddressRanges parsed;
  for (const std::string& raw : entries) {
    const std::string_view entry = TrimBlanks(raw);
    auto bad = [&raw](std::string_view why) {
      return Status::Error("trusted_proxies: \"" + raw + "\" " + std::string(why));
    };
    const size_t slash = entry.find('/');
    Range r;
    if (!ParseIP(entry.substr(0, slash), &r.base)) {
      return bad("is not an IP address or an address/prefix range (e.g. 10.0.0.0/8, fd00::/8)");
    }
    // A mapped IPv6 range ("::ffff:10.0.0.0/104") is held as the IPv4 range it maps.
    const bool mapped_v6 = r.base.size == 4 && entry.substr(0, slash).find(':') != std::string_view::npos;
    // The allowed prefix follows the way the address was written, not the way it is stored: a
    // mapped entry is held in 4 bytes but still counts its prefix out of 128.
    const int max_prefix = r.base.size == 4 && !mapped_v6 ? 32 : 128;
    // Without a "/" the prefix is the full length, 32 or 128, so the entry matches a single
    // address.
    r.prefix = r.base.size * 8;
    if (slash != std::string_view::npos) {
      const std::string_view digits = entry.substr(slash + 1);
      int prefix = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
      // from_chars accepts a minus sign for an int, so the digits-only test is what rejects "/-1".
      // The end test rejects trailing text such as "/8x".
      if (digits.empty() || digits.size() > 3 || ec != std::errc() || end != digits.data() + digits.size() ||
          !std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) ||
          prefix > max_prefix) {
        return bad("has a bad prefix length (0 to " + std::to_string(max_prefix) + " after the \"/\")");
      }
      if (mapped_v6) {
        // The first 96 bits are the mapped prefix itself. "/104" becomes 8 on the IPv4 form;
        // anything below 96 would turn negative here and would reach beyond the IPv4 addresses.
        if (prefix < 96) return bad("has a prefix shorter than /96 on an IPv4-mapped address");
        prefix -= 96;
      }
      r.prefix = prefix;
    }
    MaskTo(&r.base, r.prefix);
    parsed.ranges_.push_back(r);
  }
  *out = std::move(parsed);
  return Status::OK();
}

bool AddressRanges::Contains(const IPAddress& ip) const {
  for (const Range& r : ranges_) {
    if (r.base.size != ip.size) continue;
    IPAddress masked = ip;
    MaskTo(&masked, r.prefix);
    if (masked == r.base) return true;
  }
  return false;
}

std::string ResolveClientIP(std::string_view peer, std::string_view forwarded_for, std::string_view real_ip,
                            const AddressRanges& trusted) {
  IPAddress peer_ip;
  if (!ParseIP(peer, &peer_ip)) return std::string(peer);
  const std::string peer_text = FormatIP(peer_ip);
  if (!trusted.Contains(peer_ip)) return peer_text;

  forwarded_for = TrimBlanks(forwarded_for);
  if (!forwarded_for.empty()) {
    // The whole list is parsed before the walk starts, so one bad entry discards it even when it
    // stands left of the hop that would have been chosen. An empty item, as after a trailing
    // comma, counts as bad.
    std::vector<IPAddress> hops;
    size_t start = 0;
    while (true) {
      const size_t comma = forwarded_for.find(',', start);
      const std::string_view item = TrimBlanks(forwarded_for.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      IPAddress ip;
      if (!ParseIP(item, &ip)) return peer_text;  // a list we cannot read is no evidence
      hops.push_back(ip);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
      if (!trusted.Contains(*it)) return FormatIP(*it);
    }
    return FormatIP(hops.front());
  }
  IPAddress real;
  if (ParseIP(TrimBlanks(real_ip), &real)) return FormatIP(real);
  return peer_text;
}

}  // namespace tw::http

namespace tw::http {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound is inclusive so that i may equal p.size() after a trailing "/"; that last segment is
  // empty and skipped. After the final segment i is p.size() + 1 and the loop ends.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      // A ".." cancels a real segment but not an earlier kept "..". With nothing to cancel it is
      // dropped in a rooted path and kept in a relative one: "/a/../../b" gives "/b", "a/../../b"
      // gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // Reached when a relative path cancels out entirely, as "a/.." does.
  if (out.empty()) return ".";
  return out;
}

std::string BasePath(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  const size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p = p.substr(slash + 1);
  return p.empty() ? "/" : std::string(p);
}

std::string EscapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned because isalnum is undefined for negative values and ch >> 4
  // indexes kHex. UTF-8 text is escaped byte by byte. "%" is not in the kept set, so text that is
  // already escaped is escaped again: "%20" becomes "%2520".
  for (unsigned char ch : p) {
    const bool keep = std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~' || ch == '/' ||
                      ch == '$' || ch == '&' || ch == '+' || ch == ',' || ch == ':' || ch == ';' ||
                      ch == '=' || ch == '@' || ch == '!' || ch == '\'' || ch == '(' || ch == ')' || ch == '*';
    if (keep) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 0xF]);
    }
  }
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    // Each input character is handled once, so the "&" of an entity just written is not escaped
    // again. Both quote characters are covered, so the result can stand in an attribute quoted
    // either way.
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(ch);
    }
  }
  return out;
}

}  // namespace tw::http
