/*
 * Holds one request and the answer being built for it while a chain of handlers runs. Run starts
 * the chain and Next moves through it; handlers collect status, headers and body in this object,
 * or hand over a function that streams the body. A negative size_ means that no answer has been
 * begun, which Write, Stream and ClearBody keep up to date. Values set by one handler can be read
 * by those after it.
 */
#include "http/context.h"

#include <arpa/inet.h>
#include <strings.h>

#include <httplib.h>

#include "http/net_util.h"

namespace tw::http {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  // The size test comes first so that strncasecmp, given a's length, cannot read past the end of
  // b.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Headers the transport adds to every request for its own bookkeeping.
bool IsTransportHeader(std::string_view name) {
  return EqualFold(name, "REMOTE_ADDR") || EqualFold(name, "REMOTE_PORT") ||
         EqualFold(name, "LOCAL_ADDR") || EqualFold(name, "LOCAL_PORT");
}

}  // namespace

Context::Context(const httplib::Request& req) : req_(req) {
  const size_t q = req.target.find('?');
  // Only the first "?" separates: "/a?x=1?y" gives "x=1?y".
  if (q != std::string::npos) raw_query_ = req.target.substr(q + 1);
  remote_addr_ = UnmapIPv4(req.remote_addr);
}

const std::string& Context::method() const { return req_.method; }
const std::string& Context::path() const { return req_.path; }
const std::string& Context::body() const { return has_body_override_ ? body_override_ : req_.body; }
const std::string& Context::remote_addr() const { return remote_addr_; }

std::string Context::Header(std::string_view name) const {
  return req_.get_header_value(std::string(name));
}

bool Context::HasHeader(std::string_view name) const { return req_.has_header(std::string(name)); }

std::string Context::ClientIP() const {
  static const AddressRanges kNoOne;
  const AddressRanges& trusted = trusted_proxies_ != nullptr ? *trusted_proxies_ : kNoOne;
  // With no trusted proxy the forwarding headers are passed as empty, so a client cannot choose
  // its address by sending them.
  if (trusted.empty()) return ResolveClientIP(remote_addr_, "", "", trusted);
  // Every X-Forwarded-For line, in order: a proxy may add its own line instead of extending one.
  std::string forwarded_for;
  const size_t lines = req_.get_header_value_count("X-Forwarded-For");
  for (size_t i = 0; i < lines; ++i) {
    if (i > 0) forwarded_for.push_back(',');
    forwarded_for += req_.get_header_value("X-Forwarded-For", i);
  }
  return ResolveClientIP(remote_addr_, forwarded_for, Header("X-Real-IP"), trusted);
}

std::string Context::DumpRequest() const {
  std::string out = req_.method + " " + req_.target + " " + req_.version;
  for (const auto& [name, value] : req_.headers) {
    if (IsTransportHeader(name)) continue;
    out.append("\r\n");
    out.append(name);
    out.append(": ");
    // The credential is masked whatever the letter case of the header name.
    out.append(EqualFold(name, "Authorization") ? "*" : value);
  }
  return out;
}

void Context::SetHeader(std::string_view name, std::string_view value) {
  for (auto it = headers_.begin(); it != headers_.end(); ++it) {
    if (EqualFold(it->first, name)) {
      if (value.empty()) {
        // An empty value removes the header. The iterator is invalid after erase, so the function
        // must return without continuing the loop.
        headers_.erase(it);
      } else {
        it->second = std::string(value);
      }
      return;
    }
  }
  if (!value.empty()) headers_.emplace_back(std::string(name), std::string(value));
}

std::string Context::ResponseHeader(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

void Context::WriteHeaderNow() {
  // Marks the answer as begun, even with an empty body; a size already counted is kept.
  if (size_ < 0) size_ = 0;
}

void Context::Write(std::string_view bytes) {
  WriteHeaderNow();
  body_.append(bytes);
  size_ += static_cast<int64_t>(bytes.size());
}

void Context::Data(int code, std::string_view content_type, std::string_view body) {
  status_ = code;
  if (!content_type.empty()) SetHeader("Content-Type", content_type);
  Write(body);
}

void Context::Stream(std::string_view content_type, StreamBody body) {
  SetHeader("Content-Type", content_type);
  body_.clear();
  size_ = 0;
  stream_body_ = std::move(body);
}

void Context::ClearBody() {
  body_.clear();
  size_ = -1;
  // A stream that has started keeps its function, since it may still be in use.
  if (!stream_started_) stream_body_ = nullptr;
}

void Context::Next() {
  // index_ is shared by nested calls. With three handlers, if the first calls Next, the other two
  // run inside that call and index_ reaches 3; back in the outer loop it becomes 4 and nothing
  // runs twice.
  ++index_;
  while (chain_ != nullptr && index_ < static_cast<int64_t>(chain_->size())) {
    (*chain_)[static_cast<size_t>(index_)](*this);
    ++index_;
  }
}

void Context::AbortWithStatus(int code) {
  status_ = code;
  WriteHeaderNow();
  Abort();
}

void Context::Set(std::string key, std::any value) {
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::move(key), std::move(value));
}

const std::any* Context::Value(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    // The pointer leads to the stored value itself, so a later Set of the same key changes what it
    // shows.
    if (k == key) return &v;
  }
  return nullptr;
}

void Context::Run(const HandlersChain* chain) {
  chain_ = chain;
  index_ = -1;
  Next();
}

void Context::FinishStream() {
  // The hooks are moved out before they run, so one that registers another does not disturb this
  // loop, and a second call does not repeat them.
  auto hooks = std::move(stream_end_);
  stream_end_.clear();
  for (auto& fn : hooks) fn();
}

}  // namespace tw::http
