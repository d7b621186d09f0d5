// Status: the outcome of an operation that can fail in an expected way.
//
// Cheap when OK (no allocation). The message is "context: detail" text meant for the log.
// Immutable value type; safe to copy between threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tw {

class Status {
 public:
  Status() = default;
  static Status OK() { return Status(); }
  static Status Error(std::string message) { return Status(std::move(message)); }

  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

 private:
  explicit Status(std::string message) : failed_(true), message_(std::move(message)) {}
  bool failed_ = false;
  std::string message_;
};

}  // namespace tw
