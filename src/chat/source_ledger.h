// The sections this server has recently given as sources of answers. The start page is public,
// and so is the question; the route that shows a source's text (/chat/source) must not let a
// stranger read every section of the knowledge base by counting through document and section
// numbers. So a caller without a token may open only a section it could just have been given:
// one of the last `capacity` sources sent to anyone (older ones are forgotten first).
//
// Thread safety: locks itself; shared by every question and every /chat/source request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace tw::chat {

// Sources remembered. Default: 4096 (a few hundred answers of five sources each).
inline constexpr size_t kSourceLedgerCapacity = 4096;

class SourceLedger {
 public:
  explicit SourceLedger(size_t capacity = kSourceLedgerCapacity) : capacity_(capacity) {}
  SourceLedger(const SourceLedger&) = delete;
  SourceLedger& operator=(const SourceLedger&) = delete;

  // Remembers that section `serial` of document `hid` was given as a source; the oldest entry
  // goes once capacity is reached.
  void Note(int32_t hid, int32_t serial);
  // Whether that section is among the sources remembered.
  bool Knows(int32_t hid, int32_t serial) const;

 private:
  static uint64_t Key(int32_t hid, int32_t serial) {
    return (uint64_t(uint32_t(hid)) << 32) | uint32_t(serial);
  }

  const size_t capacity_;
  mutable std::mutex mu_;  // guards order_ and counts_ (kept in step)
  std::deque<uint64_t> order_;                  // oldest first; a key given again appears again
  std::unordered_map<uint64_t, size_t> counts_;  // key -> its entries in order_
};

}  // namespace tw::chat
