// The process-wide middleware every request passes, in chain order: RequestLogger,
// PanicRecovery, Cors.
//
// Stateless between requests; safe to run on any number of request threads at once.
#pragma once

#include <exception>
#include <string>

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

// When the request has an Origin header, sets the six CORS answer headers. An OPTIONS request
// ends here with status 200 and an empty body; others continue.
void Cors(Context& c);

// The recovery step itself, for a fault caught elsewhere.
void RecoverFromFault(Context& c, std::exception_ptr fault);

// The text of a fault: what() of a std::exception, else "unknown exception".
std::string FaultText(std::exception_ptr fault);

}  // namespace tw::http
