// The process-wide middleware every request passes, in chain order: RequestLogger,
// PanicRecovery, Cors; and the security headers the router puts on every answer.
//
// Stateless between requests; safe to run on any number of request threads at once.
#pragma once

#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/status.h"
#include "http/context.h"

namespace tw::http {

// Runs the rest of the chain, then writes one INFO entry whose message is the path, with the
// fields status, method, path, query, ip, user-agent, errors ("Error #01: text\n" per error),
// cost and size (-1 when nothing was written). For a streamed answer the entry is written when
// the stream has ended.
void RequestLogger(Context& c);

// Runs the rest of the chain and catches any exception escaping it (std::exception or anything
// else). A broken client connection ("broken pipe", "connection reset by peer" in the text) is
// logged at ERROR under the path with `error` and `request`, recorded on the request and the
// chain aborted. Any other fault is logged at ERROR "[Recovery from panic]" with `error`,
// `request` (request line and headers, Authorization masked) and `stack`, and answered with
// status 500 and an empty body. The server keeps serving. Also guards stream bodies.
void PanicRecovery(Context& c);

// The web origins (scheme://host[:port]) whose pages may read answers across origins.
// Immutable after Parse; safe to share between threads.
class CorsOrigins {
 public:
  // Parses entries such as "https://portal.example.org" or "http://10.0.0.5:3000": scheme http
  // or https, a host name, IPv4 address or bracketed IPv6 address, an optional port, nothing
  // after (no path, not even "/"). Scheme and host compare without regard to case and a default
  // port (80, 443) is the same as none. Fails on the first bad entry, naming it; *out is then
  // left as it was.
  static Status Parse(const std::vector<std::string>& entries, CorsOrigins* out);

  // True when origin (an Origin header's value) is one of the listed origins.
  bool Allows(std::string_view origin) const;
  bool empty() const { return origins_.empty(); }

 private:
  std::vector<std::string> origins_;  // canonical form: lower case, default port dropped
};

// CORS for the listed origins. When the request's Origin is listed, sets the six CORS answer
// headers (Access-Control-Allow-Origin echoes it, credentials allowed); any other Origin gets
// none of them. When the list is not empty every answer carries "Vary: Origin", since its
// headers then depend on it. An OPTIONS request ends here with status 200 and an empty body,
// whatever its Origin (a browser refuses the preflight of an unlisted origin itself, for want of
// the headers); others continue.
void Cors(const CorsOrigins& allowed, Context& c);

// The headers every answer of the router carries, set before its chain runs: a Content-Security-
// Policy the built front end keeps to (scripts and styles from this server only, with the style
// elements its component library injects at run time; no framing, plug-ins or foreign forms),
// X-Content-Type-Options, X-Frame-Options and Referrer-Policy.
void SetSecurityHeaders(Context& c);
// The same headers as (name, value) pairs, for answers the transport makes without the router.
std::span<const std::pair<std::string_view, std::string_view>> SecurityHeaders();

// The recovery step itself, for a fault caught elsewhere.
void RecoverFromFault(Context& c, std::exception_ptr fault);

// The text of a fault: what() of a std::exception, else "unknown exception".
std::string FaultText(std::exception_ptr fault);

}  // namespace tw::http
