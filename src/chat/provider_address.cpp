/*
 * Decides whether a provider address may be saved, by taking the URL apart with libcurl and
 * comparing where its host leads with this machine's own addresses. PointsAtSelf goes from cheap
 * to costly: port, then localhost names, and only then the interface list and the system resolver,
 * where one matching result is enough. CheckDsSave puts that answer and a test of the key field
 * into one object of field messages. Nothing is kept between calls.
 */
#include "chat/provider_address.h"

#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

namespace tw::chat {
namespace {

struct UrlParts {
  std::string host;  // lower case, without brackets or a trailing dot
  long port = 0;
};

bool SplitUrl(const std::string& url, UrlParts* out) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return false;
  std::string h = host;
  curl_free(host);
  if (curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) return false;
  out->port = std::strtol(port, nullptr, 10);
  curl_free(port);
  // getaddrinfo wants the bare IPv6 address, so [::1] becomes ::1.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (const size_t zone = h.find('%'); zone != std::string::npos) h.resize(zone);  // fe80::1%eth0
  while (!h.empty() && h.back() == '.') h.pop_back();
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char ch) { return std::tolower(ch); });
  out->host = std::move(h);
  return true;
}

bool IsOwnV4(const unsigned char* a, const std::vector<std::string>& local) {
  if (a[0] == 127) return true;                                    // loopback
  if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return true;  // unspecified: this host
  const std::string bytes(reinterpret_cast<const char*>(a), 4);
  return std::find(local.begin(), local.end(), bytes) != local.end();
}

bool IsOwnV6(const unsigned char* a, const std::vector<std::string>& local) {
  static constexpr unsigned char kZero[16] = {};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a, kMapped, 12) == 0) return IsOwnV4(a + 12, local);
  if (std::memcmp(a, kZero, 15) == 0 && (a[15] == 0 || a[15] == 1)) return true;  // :: and ::1
  const std::string bytes(reinterpret_cast<const char*>(a), 16);
  return std::find(local.begin(), local.end(), bytes) != local.end();
}

}  // namespace

bool PointsAtSelf(const std::string& url, const SelfAddress& self) {
  if (self.port <= 0) return false;
  UrlParts parts;
  if (!SplitUrl(url, &parts) || parts.port != self.port || parts.host.empty()) return false;
  if (parts.host == "localhost" || parts.host.ends_with(".localhost")) return true;
  const std::vector<std::string> local = self.local_ips ? self.local_ips() : std::vector<std::string>{};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type keeps the resolver from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(parts.host.c_str(), nullptr, &hints, &found) != 0) return false;
  bool own = false;
  for (const addrinfo* ai = found; ai != nullptr && !own; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      own = IsOwnV4(reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr),
                    local);
    } else if (ai->ai_family == AF_INET6) {
      own = IsOwnV6(
          reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr), local);
    }
  }
  freeaddrinfo(found);
  return own;
}

nlohmann::ordered_json CheckDsSave(const DsStatus& rec, const DsStatus& current, const SelfAddress& self) {
  nlohmann::ordered_json msg = nlohmann::ordered_json::object();
  if (PointsAtSelf(rec.Url, self)) msg["url"] = kMsgUrlIsSelf;
  // Equality with the masked stored key means the user left the key field as it was shown. With no
  // stored key there is nothing to send to the new address, so the test is skipped. Both messages
  // can be set by one save.
  if (rec.Url != current.Url && !current.ApiKey.empty() && rec.ApiKey == MaskKey(current.ApiKey)) {
    msg["apikey"] = kMsgKeyForNewUrl;
  }
  return msg;
}

}  // namespace tw::chat
