#include "http/net_util.h"

#include <arpa/inet.h>

#include <strings.h>

#include <cctype>
#include <vector>

namespace tw::http {

bool IsIP(std::string_view s) {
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

}  // namespace tw::http

namespace tw::http {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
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
