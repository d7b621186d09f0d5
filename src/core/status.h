// Status: the outcome of an operation that can fail in an expected way, and the one error
// channel of the data operations.
//
// A failed Status carries the result status to answer (`ResStatus`, as leveldb's Status carries
// its code) and, for a fault, a "context: detail" message meant for the log:
//   - Status::Error(message): a fault (a query failed, a file could not be read); answers
//     StatusInternalError (90902) unless another status is given.
//   - Status::Refused(status): an expected outcome the caller answers with its own status (the
//     name exists, the user is disabled, ...); nothing to log.
// A data operation logs a fault once, where it happens (log::Failed in core/log.h), and returns
// the Status; callers answer `status()` and do not log it again.
//
// Cheap when OK (no allocation). Immutable value type; safe to copy between threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/result_codes.h"

namespace tw {

class Status {
 public:
  Status() = default;
  static Status OK() { return Status(); }
  static Status Error(std::string message) { return Status(StatusInternalError, std::move(message)); }
  static Status Error(ResStatus status, std::string message) { return Status(status, std::move(message)); }
  static Status Refused(ResStatus status) { return Status(status, std::string()); }

  bool ok() const { return status_ == StatusOK; }
  // StatusOK when ok; otherwise never StatusOK.
  ResStatus status() const { return status_; }
  const std::string& message() const { return message_; }

 private:
  // A failure given StatusOK as its status still reads as failed: it answers 90902.
  Status(ResStatus status, std::string message)
      : status_(status == StatusOK ? StatusInternalError : status), message_(std::move(message)) {}
  ResStatus status_ = StatusOK;
  std::string message_;
};

}  // namespace tw
