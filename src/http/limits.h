// Limits and time-outs of the HTTP transport, in one place.
#pragma once

#include <chrono>
#include <cstddef>

namespace tw::http {

// Largest request body accepted. A larger one is refused with 413 before it is read (declared
// length) or as soon as the limit is passed (chunked), and the connection is closed. Knowledge
// documents are the largest bodies; 64 MiB is far above any real one.
inline constexpr size_t kMaxBodyBytes = size_t{64} * 1024 * 1024;

// Largest request line plus headers; beyond it the request gets 431 and the connection closes.
inline constexpr size_t kMaxHeaderBytes = size_t{1} * 1024 * 1024;

// Longest wait for the next bytes of a request, and for the client to take answer bytes.
inline constexpr std::chrono::seconds kReadTimeout{30};
inline constexpr std::chrono::seconds kWriteTimeout{30};

// How long an idle keep-alive connection is kept open for a next request. An idle connection
// holds a worker thread; shutdown closes idle connections at once whatever this says.
inline constexpr std::chrono::seconds kKeepAliveIdle{5};
// Requests served on one connection before it is closed.
inline constexpr size_t kKeepAliveMaxRequests = 100;

// Worker threads: one per open connection (a streamed answer holds its thread until it ends).
// The pool starts with kMinWorkers and grows on demand up to kMaxWorkers; connections beyond
// that wait for a free worker.
inline constexpr size_t kMinWorkers = 8;
inline constexpr size_t kMaxWorkers = 256;

// How often an idle connection looks whether the server is stopping.
inline constexpr std::chrono::milliseconds kIdlePollSlice{50};

}  // namespace tw::http
