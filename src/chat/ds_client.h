// The HTTP client of every call to the LLM provider, on libcurl.
//
// One DsClient is built at start-up and shared by all requests. Each exchange runs on the
// caller's thread (curl's easy interface: no thread per call, no polling); its easy handle comes
// from a pool of idle handles, each of which keeps its open connection for the next exchange, so
// connections to the provider are reused across requests and threads. The handles share the DNS
// and TLS session caches through a share handle (not the connection cache: libcurl's shared
// connection cache is not safe across threads).
//
// Settings of every exchange: overall limit `timeout_seconds` (0 = none) covering connect,
// request, wait and the whole body; connect (TLS handshake included) limit 90 s; TCP keep-alive
// every 90 s; TCP_NODELAY, and every piece received acknowledged at once (TCP_QUICKACK), so a
// provider that holds small writes back until acknowledged (Nagle) does not delay the answer; at most 100 idle connections (one per idle handle), each closed after 90 s idle; HTTP/1.1 only; TLS
// peer and host verified; proxies from the environment (http_proxy, https_proxy, all_proxy,
// no_proxy); trusted authorities from the system store, or from SSL_CERT_FILE / SSL_CERT_DIR when
// set (an internal authority of a local model server); no "Expect: 100-continue" (the wait for it is capped at 5 s should a server ask).
// Every request carries the hop header of provider_address.h, so that a provider address leading
// back to this server is refused there instead of asking itself again.
//
// Thread safety: Do may run on any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace tw::chat {

struct DsRequest {
  std::string method = "POST";  // "POST" or "GET"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  // Whole-exchange limit of this request; 0 leaves the client's. When both are set the shorter
  // one applies.
  std::chrono::milliseconds time_limit{0};
};

// What the caller does with the answer as it arrives.
struct DsAnswer {
  // Called once when the final status line and headers have arrived. Returning false closes
  // the body unread.
  std::function<bool(int status)> on_response;
  // Called with each piece of the body. Returning false stops reading.
  std::function<bool(std::string_view piece)> on_body;
};

// The outcome of one exchange.
struct DsResult {
  bool responded = false;  // the status and headers arrived
  int status = 0;          // the HTTP status when responded
  bool stopped = false;    // a callback asked to stop
  Status error;            // transport failure (before or during the body); OK otherwise
};

// What the answer path and the dashboard ask of the provider's HTTP client: one exchange, run
// on the caller's thread. DsClient is the one used; a test hands in a fake.
class ProviderClient {
 public:
  virtual ~ProviderClient() = default;
  // Runs one exchange to its end (or until a callback stops it) on the calling thread.
  virtual DsResult Do(const DsRequest& req, const DsAnswer& answer) = 0;
};

class DsClient final : public ProviderClient {
 public:
  // REQUIRES: libcurl's global set-up has run (main does it first thing).
  explicit DsClient(int64_t timeout_seconds);
  ~DsClient() override;
  DsClient(const DsClient&) = delete;
  DsClient& operator=(const DsClient&) = delete;

  // Checks that url can be sent to: an absolute address that parses. Fails with the parser's
  // message otherwise.
  static Status ParseUrl(const std::string& url);

  DsResult Do(const DsRequest& req, const DsAnswer& answer) override;

 private:
  struct Handle;  // an easy handle and the socket of its connection
  Handle* TakeHandle();
  void ReturnHandle(Handle* handle);

  const int64_t timeout_seconds_;
  std::string ca_file_;  // SSL_CERT_FILE, read once
  std::string ca_dir_;   // SSL_CERT_DIR
  void* share_ = nullptr;  // CURLSH*
  std::mutex share_mu_[8];  // one per curl_lock_data kind
  std::mutex idle_mu_;
  std::vector<Handle*> idle_;  // owned, guarded by idle_mu_
  friend struct ShareLocks;
};

}  // namespace tw::chat
