// The context of one HTTP request while it runs through its handler chain.
//
// A Context carries the request (method, path, raw query, headers, body, peer address), the
// answer being built (status, headers, body or a streamed body), named values that middleware
// hands to later handlers (the authentication middleware puts `userid` (int32_t), `usercode`
// and `tokenid` (std::string) here), the errors handlers record for the request log, and the
// position in the handler chain.
//
// Thread safety: a Context belongs to its request and is used only by the thread that runs
// the request (the chain and, for a streamed answer, the stream body). Not shareable.
//
// Answer model: nothing goes to the network while the chain runs; the transport sends status,
// headers and body after the chain returns. A handler that must send pieces as they are made
// (server-sent events) calls Stream(): the transport then sends the headers and runs the
// stream body, whose every Write is sent and flushed at once. The request log entry of a
// streamed answer is written when the stream body has ended, so it sees the final size.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httplib {
struct Request;
}

namespace tw::http {

class AddressRanges;
class Context;
// The language of field-check messages ("word为必填字段" / "word is a required field").
enum class FieldLang { kZh, kEn };
using Handler = std::function<void(Context&)>;
using HandlersChain = std::vector<Handler>;

// Sends the pieces of a streamed answer.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Sends data as one piece and flushes it. Returns false once the client has gone, the
  // connection was cut at shutdown, or data was empty and nothing could be sent before;
  // after a false, later writes fail as well.
  virtual bool Write(std::string_view data) = 0;
};
using StreamBody = std::function<void(StreamWriter&)>;

class Context {
 public:
  // The request is borrowed and must outlive the Context.
  explicit Context(const httplib::Request& req);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- Request ----
  const std::string& method() const;
  // The decoded path, without the query.
  const std::string& path() const;
  // The query text as sent, without "?"; empty when there is none.
  const std::string& raw_query() const { return raw_query_; }
  // The request body (at most the route's body limit, router.h).
  const std::string& body() const;
  // Replaces the body the transport read separately from the request record.
  void SetRequestBody(std::string body) {
    body_override_ = std::move(body);
    has_body_override_ = true;
  }
  // The connection's peer address (IPv4-mapped IPv6 addresses shown as IPv4).
  const std::string& remote_addr() const;
  // A request header by name, any letter case; "" when missing.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The client address, for every use that needs one (request log, chat log, login log, limits
  // per address). The forwarding headers are believed only from a peer among the trusted proxies
  // the router set (SetTrustedProxies); without them, or from any other peer, it is the peer
  // address. See ResolveClientIP (net_util.h) for how the headers are read. Canonical text.
  std::string ClientIP() const;
  // The proxies whose X-Forwarded-For / X-Real-IP are believed. Borrowed; null (the default)
  // believes no one. REQUIRES: trusted outlives the Context.
  void SetTrustedProxies(const AddressRanges* trusted) { trusted_proxies_ = trusted; }
  // The language of field-check messages (binding.h), as the router was made with; Chinese unless
  // set.
  FieldLang field_lang() const { return field_lang_; }
  void SetFieldLang(FieldLang lang) { field_lang_ = lang; }
  // Request line and headers as received, without the body, the Authorization value masked
  // as "*"; lines joined by "\r\n". For fault reports.
  std::string DumpRequest() const;
  const httplib::Request& request() const { return req_; }

  // ---- Answer ----
  int status() const { return status_; }
  // Sets the status that will be sent; writes nothing.
  void SetStatus(int code) { status_ = code; }
  // Sets (replaces) an answer header; an empty value removes it.
  void SetHeader(std::string_view name, std::string_view value);
  // An answer header set so far; "" when missing.
  std::string ResponseHeader(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& response_headers() const {
    return headers_;
  }
  // Marks the header as written (the body may stay empty).
  void WriteHeaderNow();
  // Appends bytes to the answer body.
  void Write(std::string_view bytes);
  // Status, Content-Type (when not empty) and body in one call.
  void Data(int code, std::string_view content_type, std::string_view body);
  const std::string& response_body() const { return body_; }
  // Bytes of answer body written so far; -1 while not even the header has been written.
  int64_t size() const { return size_; }
  bool written() const { return size_ >= 0; }

  // Makes the answer a stream: the transport sends status and headers (Content-Type set to
  // content_type), then runs body on this request's thread; the answer ends when body returns.
  // Transfer-Encoding and Content-Length are managed by the transport. Any body written
  // before is dropped. An exception escaping body is logged like one escaping a handler;
  // the stream then ends.
  void Stream(std::string_view content_type, StreamBody body);
  bool streaming() const { return static_cast<bool>(stream_body_); }
  // True once the transport has sent the headers of a stream and runs its body.
  bool stream_started() const { return stream_started_; }
  // Drops the body written so far (and a stream not yet started); headers stay.
  void ClearBody();

  // ---- Chain ----
  // Runs the rest of the chain; returns when it has run (or was aborted).
  void Next();
  // Stops the chain: no later handler runs. Handlers that called Next() finish their work.
  void Abort() { index_ = kAbortIndex; }
  bool IsAborted() const { return index_ >= kAbortIndex; }
  // Status, WriteHeaderNow and Abort.
  void AbortWithStatus(int code);

  // ---- Values ----
  void Set(std::string key, std::any value);
  // The value under key when present and of type T.
  template <class T>
  std::optional<T> Get(std::string_view key) const {
    const std::any* v = Value(key);
    if (v == nullptr) return std::nullopt;
    if (const T* p = std::any_cast<T>(v)) return *p;
    return std::nullopt;
  }
  // The raw value under key, or null.
  const std::any* Value(std::string_view key) const;

  // ---- Errors for the request log ----
  void AddError(std::string text) { errors_.push_back(std::move(text)); }
  const std::vector<std::string>& errors() const { return errors_; }

  // ---- Used by the router and transport ----
  void Run(const HandlersChain* chain);
  StreamBody& stream_body() { return stream_body_; }
  // Called when a streamed answer has been sent (or abandoned): runs the OnStreamEnd hooks.
  void FinishStream();
  // Registers work to run after a streamed answer ends (the request log uses it).
  void OnStreamEnd(std::function<void()> fn) { stream_end_.push_back(std::move(fn)); }
  // Adds n streamed bytes to size().
  void CountStreamed(size_t n) { size_ += static_cast<int64_t>(n); }
  void MarkStreamStarted() { stream_started_ = true; }
  // The route's handler-chain error hook for stream bodies (set by PanicRecovery).
  std::function<void(Context&, std::exception_ptr)> stream_fault_handler;

 private:
  static constexpr int64_t kAbortIndex = int64_t{1} << 30;

  const httplib::Request& req_;
  std::string raw_query_;
  std::string body_override_;
  bool has_body_override_ = false;
  std::string remote_addr_;
  const AddressRanges* trusted_proxies_ = nullptr;
  FieldLang field_lang_ = FieldLang::kZh;

  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  int64_t size_ = -1;
  StreamBody stream_body_;
  bool stream_started_ = false;
  std::vector<std::function<void()>> stream_end_;

  const HandlersChain* chain_ = nullptr;
  int64_t index_ = -1;

  std::vector<std::pair<std::string, std::any>> values_;
  std::vector<std::string> errors_;
};

}  // namespace tw::http
