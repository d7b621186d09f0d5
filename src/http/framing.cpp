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
    if (std::next(codings.first) != codings.second || coding.size() != 7 ||
        strncasecmp(coding.data(), "chunked", 7) != 0) {
      return "Transfer-Encoding other than chunked";
    }
  }
  // Every Content-Length value, each header also read as a comma-separated list, says the same.
  std::string_view first;
  bool seen = false;
  for (auto it = lengths.first; it != lengths.second; ++it) {
    std::string_view rest = it->second;
    for (;;) {
      const size_t comma = rest.find(',');
      const std::string_view item = Trim(rest.substr(0, comma));
      if (!seen) {
        first = item;
        seen = true;
      } else if (item != first) {
        return "conflicting Content-Length values";
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return "";
}

}  // namespace tw::http
