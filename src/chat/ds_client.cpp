#include "chat/ds_client.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "chat/provider_address.h"

namespace tw::chat {

constexpr long kConnectTimeoutS = 90;
constexpr long kKeepAliveS = 90;
// Each pooled handle keeps its own connection (libcurl's shared connection cache is not safe
// across threads), so the idle handles bound the idle connections.
constexpr long kConnsPerHandle = 1;
constexpr long kIdleConnMaxAgeS = 90;
constexpr long kExpectContinueMs = 5000;
constexpr size_t kMaxIdleHandles = 100;  // at most 100 idle connections

struct ShareLocks {
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<DsClient*>(user)->share_mu_[size_t(data) % 8].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<DsClient*>(user)->share_mu_[size_t(data) % 8].unlock();
  }
};

namespace {

struct Exchange {
  const curl_socket_t* sock;  // the connection's socket, or CURL_SOCKET_BAD
  const DsAnswer* answer;
  DsResult* result;
  int line_status = 0;
};

// Acknowledges what the provider sent at once instead of after the delayed-ACK timer (40 ms or
// more on Linux). A provider that writes its headers and then each small piece of the answer
// without TCP_NODELAY (cpp-httplib's default, so llama.cpp's llama-server; Python's
// http.server) holds every piece back until the previous one is acknowledged, and a reused
// connection in request-answer rhythm delays that acknowledgement: each piece would reach the
// browser 40 ms late. The setting does not last (the kernel returns to delayed ACKs by itself),
// hence once per piece received; it costs one system call.
void AckNow(curl_socket_t sock) {
  if (sock == CURL_SOCKET_BAD) return;
  int on = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof(on));
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    size_t sp = line.find(' ');
    ex->line_status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    // End of one header block; 1xx answers are followed by another.
    AckNow(*ex->sock);
    if (ex->line_status >= 100 && ex->line_status < 200) return len;
    if (ex->result->responded) return len;  // trailers
    ex->result->responded = true;
    ex->result->status = ex->line_status;
    if (ex->answer->on_response && !ex->answer->on_response(ex->line_status)) {
      ex->result->stopped = true;
      return 0;
    }
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  if (ex->result->stopped) return 0;
  AckNow(*ex->sock);
  if (ex->answer->on_body && !ex->answer->on_body(std::string_view(data, len))) {
    ex->result->stopped = true;
    return 0;
  }
  return len;
}

}  // namespace

DsClient::DsClient(int64_t timeout_seconds) : timeout_seconds_(timeout_seconds < 0 ? 0 : timeout_seconds) {
  if (const char* f = std::getenv("SSL_CERT_FILE")) ca_file_ = f;
  if (const char* d = std::getenv("SSL_CERT_DIR")) ca_dir_ = d;
  CURLSH* share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &ShareLocks::Lock);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &ShareLocks::Unlock);
  curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  share_ = share;
}

// A pooled easy handle keeps its connection between exchanges; sock follows the connection's
// socket (set when curl opens one, cleared when it closes it), so the callbacks can reach it: curl
// names a transfer's socket only once the transfer is over.
struct DsClient::Handle {
  CURL* curl = nullptr;
  curl_socket_t sock = CURL_SOCKET_BAD;
};

namespace {

int OnSocketOpened(void* user, curl_socket_t sock, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) *static_cast<curl_socket_t*>(user) = sock;
  return CURL_SOCKOPT_OK;
}

int OnSocketClosed(void* user, curl_socket_t sock) {
  auto* known = static_cast<curl_socket_t*>(user);
  if (*known == sock) *known = CURL_SOCKET_BAD;
  return ::close(sock);
}

}  // namespace

DsClient::~DsClient() {
  for (Handle* h : idle_) {
    curl_easy_cleanup(h->curl);
    delete h;
  }
  curl_share_cleanup(static_cast<CURLSH*>(share_));
}

DsClient::Handle* DsClient::TakeHandle() {
  {
    std::lock_guard<std::mutex> lock(idle_mu_);
    if (!idle_.empty()) {
      Handle* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return nullptr;
  return new Handle{curl, CURL_SOCKET_BAD};
}

void DsClient::ReturnHandle(Handle* h) {
  curl_easy_reset(h->curl);
  {
    std::lock_guard<std::mutex> lock(idle_mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(h);
      return;
    }
  }
  curl_easy_cleanup(h->curl);
  delete h;
}

Status DsClient::ParseUrl(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return Status::Error("out of memory");
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return Status::Error(std::string("parse \"") + url + "\": " + curl_url_strerror(rc));
  return Status::OK();
}

DsResult DsClient::Do(const DsRequest& req, const DsAnswer& answer) {
  DsResult result;
  // A line break inside a header value (an API key pasted with one) would split the request.
  for (const std::string& line : req.headers) {
    if (line.find_first_of("\r\n") != std::string::npos) {
      result.error = Status::Error("invalid header field value");
      return result;
    }
  }
  Handle* pooled = TakeHandle();
  if (pooled == nullptr) {
    result.error = Status::Error("curl_easy_init failed");
    return result;
  }
  CURL* h = pooled->curl;
  Exchange ex{&pooled->sock, &answer, &result};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const std::string& line : req.headers) headers = curl_slist_append(headers, line.c_str());
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, std::string(kHopHeaderLine).c_str());

  curl_easy_setopt(h, CURLOPT_SHARE, share_);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &OnSocketOpened);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &pooled->sock);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &OnSocketClosed);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &pooled->sock);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  long limit_ms = long(timeout_seconds_) * 1000;
  if (req.time_limit.count() > 0 && (limit_ms == 0 || req.time_limit.count() < limit_ms)) {
    limit_ms = long(req.time_limit.count());
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limit_ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
  // The request leaves in one piece anyway; curl's default since 7.50.2, stated here so that no
  // small write of ours waits for the provider's acknowledgement.
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveS);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveS);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kConnsPerHandle);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleConnMaxAgeS);
  curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectContinueMs);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_.c_str());
  if (!ca_dir_.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, ca_dir_.c_str());
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK && !(result.stopped && rc == CURLE_WRITE_ERROR)) {
    std::string text = curl_easy_strerror(rc);
    if (errbuf[0] != '\0') text += std::string(": ") + errbuf;
    result.error = Status::Error(text);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  ReturnHandle(pooled);
  return result;
}

}  // namespace tw::chat
