// Limits and time-outs of the HTTP transport, in one place.
#pragma once

#include <chrono>
#include <cstddef>

namespace tw::http {

// Request bodies. Every route has a body limit: kDefaultBodyBytes unless its group or the route
// itself names another (router.h, BodyLimit). A body above its route's limit is refused with 413
// before it is read (declared length) or as soon as the limit is passed (chunked), and the
// connection is closed. kMaxBodyBytes caps every route's limit (ServerOptions::max_body_bytes).
//
// 64 KiB is far above any record of the API (logins, profiles, dictionary words, settings); the
// JSON tree of a body takes up to about 24 times its size, so this bounds what one request can
// make the server hold. Routes that carry documents take kDocumentBodyBytes: a 20 MB manual with
// room for its JSON escapes (a document is one string, so its tree is about the body's size).
inline constexpr size_t kDefaultBodyBytes = size_t{64} * 1024;
inline constexpr size_t kDocumentBodyBytes = size_t{48} * 1024 * 1024;
inline constexpr size_t kMaxBodyBytes = size_t{64} * 1024 * 1024;
// What a chunked body may cost on the wire beyond its bytes (chunk-size lines, extensions,
// trailers): reading stops at twice the body limit plus this, so no framing line grows without
// bound.
inline constexpr size_t kBodyFramingSlackBytes = size_t{64} * 1024;

// Largest request line plus headers, and most header lines; beyond either the request gets 431
// and the connection closes. Each header line costs about 110 bytes of parsed record however
// short it is: without the line cap a 1 MiB head of "a:b" lines became 23 MB.
inline constexpr size_t kMaxHeaderBytes = size_t{1} * 1024 * 1024;
inline constexpr size_t kMaxHeaderLines = 100;

// The whole request head (request line and headers) must arrive within this time of its first
// byte, however slowly it trickles in; a late head gets 408 (or, inside the request line, a
// closed connection). For HTTPS the handshake of a new connection must end within the same time
// of the client's first bytes.
inline constexpr std::chrono::seconds kHeadDeadline{10};

// A request body must arrive at a minimum rate: within the longer of kBodyMinTime and its
// length at kBodyMinRate bytes a second, from the end of its head (a chunked body's length is
// what has arrived so far, so it must keep up the rate). A late body gets 408 and the connection
// closes. A 48 MB document may take 12.8 minutes.
inline constexpr std::chrono::seconds kBodyMinTime{10};
inline constexpr size_t kBodyMinRate = size_t{64} * 1024;

// Longest wait for the next bytes of a request, and for the client to take answer bytes.
inline constexpr std::chrono::seconds kReadTimeout{30};
inline constexpr std::chrono::seconds kWriteTimeout{30};

// How long an idle keep-alive connection (or a new one before its first bytes) is kept open
// for a next request. An idle connection holds no worker: it waits in the idle poller
// (idle_poller.h) and goes to a worker when bytes arrive; shutdown closes idle connections at
// once whatever this says.
inline constexpr std::chrono::seconds kKeepAliveIdle{5};
// Requests served on one connection before it is closed.
inline constexpr size_t kKeepAliveMaxRequests = 100;

// Worker threads: one per connection with a request in progress (a streamed answer holds its
// thread until it ends). The pool starts with kMinWorkers and grows on demand up to
// kMaxWorkers; requests beyond that wait for a free worker. A worker above kMinWorkers that has
// had nothing to do for kWorkerIdleExit ends, so the pool shrinks back after a crowd.
inline constexpr size_t kMinWorkers = 8;
inline constexpr size_t kMaxWorkers = 256;
inline constexpr std::chrono::seconds kWorkerIdleExit{30};

// Open connections from one peer address (the socket's, never a forwarded-for header). A
// connection beyond the cap is answered 429 (plain HTTP) or closed (HTTPS) by the accepting
// thread at once, without taking a worker. Loopback peers are not capped (ServerOptions): a
// reverse proxy on the same machine brings every user's connections from one loopback address.
inline constexpr size_t kMaxConnectionsPerAddress = 64;

// Connections the system completes and queues before the server accepts them (the system's own
// cap, net.core.somaxconn, applies on top).
inline constexpr int kListenBacklog = 1024;

// How often the idle poller looks whether the server is stopping.
inline constexpr std::chrono::milliseconds kIdlePollSlice{50};

}  // namespace tw::http
