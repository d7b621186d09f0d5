/*
 * Checks the headers that decide where an HTTP/1.1 request body ends, and the form of single
 * header lines. FramingFault judges the headers of a parsed request, HeaderLineFault one raw line.
 * Both return a short text naming the first fault found, or an empty one when they find none. The
 * texts are literals, so the result stays valid after the request or line is gone.
 */
#include "http/framing.h"

#include <strings.h>

#include <string>

#include <httplib.h>

namespace tw::http {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

// The characters of a field name ("token" of HTTP/1.1).
bool IsTokenChar(char ch) {
  if ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
}

bool NameIs(std::string_view name, std::string_view want) {
  return name.size() == want.size() && strncasecmp(name.data(), want.data(), want.size()) == 0;
}

// Each item of a comma-separated Content-Length value is plain decimal digits.
bool LengthListSound(std::string_view value) {
  for (;;) {
    const size_t comma = value.find(',');
    // An empty item fails IsDigits, so "5," is refused.
    if (!IsDigits(Trim(value.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string_view FramingFault(const httplib::Request& req) {
  const auto lengths = req.headers.equal_range("Content-Length");
  const auto codings = req.headers.equal_range("Transfer-Encoding");
  const bool has_length = lengths.first != lengths.second;
  const bool has_coding = codings.first != codings.second;
  if (has_length && has_coding) return "Content-Length and Transfer-Encoding together";
  if (has_coding) {
    // One header naming exactly one coding: chunked.
    const std::string_view coding = Trim(codings.first->second);
    // next is valid here because has_coding means there is at least one header. A list such as
    // "gzip, chunked" fails on its length, 13 against 7.
    if (std::next(codings.first) != codings.second || coding.size() != 7 ||
        strncasecmp(coding.data(), "chunked", 7) != 0) {
      return "Transfer-Encoding other than chunked";
    }
  }
  // Every Content-Length value, each header also read as a comma-separated list, is decimal
  // digits and says the same.
  std::string_view first;
  bool seen = false;
  for (auto it = lengths.first; it != lengths.second; ++it) {
    std::string_view rest = it->second;
    for (;;) {
      const size_t comma = rest.find(',');
      const std::string_view item = Trim(rest.substr(0, comma));
      if (!IsDigits(item)) return "Content-Length that is not decimal digits";
      if (!seen) {
        first = item;
        seen = true;
      } else if (item != first) {
        // Items are compared as text, not as numbers: "5, 5" passes, while "5" and "05" conflict.
        return "conflicting Content-Length values";
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return "";
}

std::string_view HeaderLineFault(std::string_view line) {
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) return "folded header line";
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    // A line that fills the caller's limit may have been cut before its colon, so it is reported
    // by length and not as lacking one.
    return line.size() >= kHeaderLineCheckBytes ? "header name too long" : "header line without a colon";
  }
  if (colon >= kHeaderLineCheckBytes) return "header name too long";
  const std::string_view name = line.substr(0, colon);
  if (name.empty()) return "empty header name";
  for (char ch : name) {
    // White space is no token character, so "Content-Length : 5" is refused here; NameIs below
    // would not recognise that name as a framing header.
    if (!IsTokenChar(ch)) return "header name with a character outside a token";
  }
  const std::string_view value = line.substr(colon + 1);
  const bool length = NameIs(name, "Content-Length");
  if (length || NameIs(name, "Transfer-Encoding")) {
    // The caller keeps kHeaderLineCheckBytes of a line: a framing value cut there is unreadable.
    if (line.size() >= kHeaderLineCheckBytes) return "framing header too long";
    if (Trim(value).empty()) return "empty framing header";
    // "5, 6" passes this check, which tests the items only for digits; FramingFault compares their
    // values.
    if (length && !LengthListSound(value)) return "Content-Length that is not decimal digits";
  }
  return "";
}

}  // namespace tw::http
