/*
 * Handlers wrapped around the routes: request logging, recovery from exceptions, cross-origin
 * answers and fixed security headers. RequestLogger, PanicRecovery and Cors run the rest of the
 * chain through c.Next(), so their order matters: an exception that passes through RequestLogger
 * leaves no entry, hence PanicRecovery belongs inside it. A stream can go on after the chain has
 * returned, so the first two leave a function on the Context for that time. Origins are compared
 * in one canonical form, made the same way for the configured list and for the request.
 */
#include "http/middleware.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "core/log.h"

namespace tw::http {
namespace {

constexpr int kMaxStackFrames = 64;

// "#0 module(function+0x12) [0x...]" lines of the current thread, function names demangled.
std::string StackTrace() {
  void* frames[kMaxStackFrames];
  const int n = backtrace(frames, kMaxStackFrames);
  // The symbols come as one malloc'ed block, so a single free releases them. When that allocation
  // fails the pointer is null and each frame is written as "?".
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string line = symbols ? symbols.get()[i] : "?";
    const size_t open = line.find('(');
    const size_t plus = line.find('+', open == std::string::npos ? 0 : open);
    // Needs at least one character between "(" and "+": "app(_Z3foov+0x12)" becomes
    // "app(foo()+0x12)", while "app(+0x12)" has no name and stays as it is.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      const std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      std::unique_ptr<char, void (*)(void*)> name(
          abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
      if (status == 0 && name) line = line.substr(0, open + 1) + name.get() + line.substr(plus);
    }
    out += "#" + std::to_string(i) + " " + line + "\n";
  }
  return out;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 0x7F can be as plain char.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return s;
}

// One line per error, numbered from 01; an empty list gives an empty text.
std::string ErrorsText(const std::vector<std::string>& errors) {
  std::string out;
  char num[32];
  for (size_t i = 0; i < errors.size(); ++i) {
    std::snprintf(num, sizeof(num), "%02zu", i + 1);
    out += "Error #" + std::string(num) + ": " + errors[i] + "\n";
  }
  return out;
}

// Scripts only from this server and never inline; styles from this server plus the <style>
// elements the component library injects at run time; pictures also as data: addresses (small
// images are inlined by the build); calls only to this server; no plug-ins, no <base>, forms
// only to this server, and no page of any origin may frame ours.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; "
    "frame-ancestors 'none'";

constexpr std::pair<std::string_view, std::string_view> kSecurityHeaders[] = {
    {"Content-Security-Policy", kContentSecurityPolicy},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "same-origin"},
};

// Bounds the work spent on an Origin header, which the client chooses.
constexpr size_t kMaxOriginChars = 512;

bool IsHostChar(char ch) {
  return std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' || ch == '_';
}

// An origin in the form compared: scheme and host in lower case, the scheme's default port
// dropped. False when text is not "http(s)://host[:port]" with nothing after.
bool CanonicalOrigin(std::string_view text, std::string* out) {
  if (text.empty() || text.size() > kMaxOriginChars) return false;
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = Lower(std::string(text.substr(0, sep)));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = text.substr(sep + 3);
  std::string_view host;
  // An IPv6 host has colons of its own, so it is cut at "]" and not at the first ":". The brackets
  // stay in host, but inet_pton gets the address without them.
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(0, close + 1);
    const std::string inner(rest.substr(1, close - 1));
    unsigned char buf[16];
    if (inet_pton(AF_INET6, inner.c_str(), buf) != 1) return false;
    rest.remove_prefix(close + 1);
  } else {
    host = rest.substr(0, rest.find(':'));
    if (host.empty() || !std::all_of(host.begin(), host.end(), IsHostChar)) return false;
    rest.remove_prefix(host.size());
  }
  // What is left is "" or ":port".
  int port_number = 0;
  const bool has_port = !rest.empty();
  if (has_port) {
    // Safe before the test for ":" because rest is not empty here. That test matters after a
    // bracketed host, where "[::1]x" leaves "x". At most five digits keep port_number within
    // 99999, far from overflow.
    const std::string_view port = rest.substr(1);
    if (!rest.starts_with(':') || port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      return false;
    }
    for (char ch : port) port_number = port_number * 10 + (ch - '0');
    if (port_number < 1 || port_number > 65535) return false;
  }
  *out = scheme + "://" + Lower(std::string(host));
  const bool default_port = !has_port || (scheme == "http" && port_number == 80) ||
                            (scheme == "https" && port_number == 443);
  if (!default_port) *out += ":" + std::to_string(port_number);
  return true;
}

}  // namespace

// Rethrowing is how the type behind an exception_ptr is found. REQUIRES: fault is not null.
std::string FaultText(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void RequestLogger(Context& c) {
  const auto start = std::chrono::steady_clock::now();
  // Path and query are copied before the chain runs, so the entry shows them as they were on
  // arrival.
  const std::string path = c.path();
  const std::string query = c.raw_query();
  c.Next();
  // Holds c by reference and the rest by value, because it may run after this function has
  // returned; c must still exist then. The cost is taken when the entry is written, not when it is
  // set up.
  auto write_entry = [&c, start, path, query] {
    const auto cost = std::chrono::steady_clock::now() - start;
    log::Info(path, {log::Int("status", c.status()), log::Str("method", c.method()),
                     log::Str("path", path), log::Str("query", query), log::Str("ip", c.ClientIP()),
                     log::Str("user-agent", c.Header("User-Agent")), log::Str("errors", ErrorsText(c.errors())),
                     log::Dur("cost", std::chrono::duration_cast<std::chrono::nanoseconds>(cost)),
                     log::Int("size", c.size())});
  };
  if (c.streaming()) {
    c.OnStreamEnd(std::move(write_entry));
  } else {
    write_entry();
  }
}

void RecoverFromFault(Context& c, std::exception_ptr fault) {
  const std::string text = FaultText(fault);
  const std::string lower = Lower(text);
  // The client is gone, recognised by the error text in lower case. No status is set, as nobody
  // would read it, and the log entry carries no stack.
  if (lower.find("broken pipe") != std::string::npos ||
      lower.find("connection reset by peer") != std::string::npos) {
    log::Error(c.path(), {log::Err(text), log::Str("request", c.DumpRequest())});
    c.AddError(text);
    c.Abort();
    return;
  }
  log::Error("[Recovery from panic]",
             {log::Err(text), log::Str("request", c.DumpRequest()), log::Str("stack", StackTrace())});
  if (c.stream_started()) {
    // The headers of the stream are out already; the stream just ends.
    c.Abort();
    return;
  }
  // Drops what a handler had already put into the body, so that it is not sent under the 500.
  c.ClearBody();
  c.AbortWithStatus(500);
}

void PanicRecovery(Context& c) {
  // Set before c.Next(), so that it is in place for whatever stream a handler starts; the catch
  // below covers only the time until Next returns.
  c.stream_fault_handler = RecoverFromFault;
  try {
    c.Next();
  } catch (...) {
    RecoverFromFault(c, std::current_exception());
  }
}

// All or nothing: the list is built aside, and the first bad entry returns an error with *out
// unchanged.
Status CorsOrigins::Parse(const std::vector<std::string>& entries, CorsOrigins* out) {
  CorsOrigins parsed;
  for (const std::string& entry : entries) {
    std::string canonical;
    if (!CanonicalOrigin(entry, &canonical)) {
      return Status::Error("cors_origins: \"" + entry +
                           "\" is not a web origin (scheme://host[:port] with scheme http or https and "
                           "nothing after the host or port, e.g. https://portal.example.org)");
    }
    parsed.origins_.push_back(std::move(canonical));
  }
  *out = std::move(parsed);
  return Status::OK();
}

// An empty list allows no origin. The text "null", which browsers send for opaque origins, has no
// "://" and is refused as well.
bool CorsOrigins::Allows(std::string_view origin) const {
  if (origins_.empty()) return false;
  std::string canonical;
  if (!CanonicalOrigin(origin, &canonical)) return false;
  return std::find(origins_.begin(), origins_.end(), canonical) != origins_.end();
}

void Cors(const CorsOrigins& allowed, Context& c) {
  // Set even when the request has no Origin or a refused one: the answer depends on that header,
  // and a cache must not hand one origin's copy to another.
  if (!allowed.empty()) c.SetHeader("Vary", "Origin");
  const std::string origin = c.Header("Origin");
  if (!origin.empty() && allowed.Allows(origin)) {
    // Echoes the header as it was sent, not the canonical form, because the browser compares it
    // with its own text. A "*" would not do, since browsers reject it together with credentials.
    c.SetHeader("Access-Control-Allow-Origin", origin);
    c.SetHeader("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE,UPDATE");
    c.SetHeader("Access-Control-Allow-Headers",
                "Content-Type, Content-Length, Authorization, Accept, X-Requested-With");
    c.SetHeader("Access-Control-Expose-Headers",
                "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers");
    c.SetHeader("Access-Control-Max-Age", "172800");
    c.SetHeader("Access-Control-Allow-Credentials", "true");
  }
  // Answered here for any origin, and later handlers do not run. For a refused origin the missing
  // Access-Control headers are what make the browser block the call.
  if (c.method() == "OPTIONS") {
    c.AbortWithStatus(200);
    return;
  }
  c.Next();
}

// Calls neither Next nor Abort, so it can be used wherever headers may still be set.
void SetSecurityHeaders(Context& c) {
  for (const auto& [name, value] : kSecurityHeaders) c.SetHeader(name, value);
}

// The span points at a constant table with static storage, so it stays valid for the life of the
// program.
std::span<const std::pair<std::string_view, std::string_view>> SecurityHeaders() { return kSecurityHeaders; }

}  // namespace tw::http
