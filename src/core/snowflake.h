// Snowflake identifiers: unique, time-ordered 64-bit ids.
//
// Layout, most significant bit first: 1 sign bit (0 while the time fits in 41 bits), 41 bits of
// milliseconds since the epoch, 10 bits of node number, 12 bits of sequence within the
// millisecond. The epoch is placed on the monotonic clock once, at construction, so later
// changes of the wall clock never repeat or reorder ids.
//
// Thread safety: Generator::Next locks; call it from any thread. There is no process-wide
// generator: start-up makes one (Init) and hands it to whoever needs ids.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/status.h"

namespace tw::snowflake {

inline constexpr int kNodeBits = 10;
inline constexpr int kStepBits = 12;
inline constexpr int64_t kMaxNode = (int64_t{1} << kNodeBits) - 1;   // 1023
inline constexpr int64_t kStepMask = (int64_t{1} << kStepBits) - 1;  // 4095
inline constexpr int kTimeShift = kNodeBits + kStepBits;             // 22
inline constexpr int kNodeShift = kStepBits;                         // 12

// Parses a start date "YYYY-MM-DD" (exactly that form) into milliseconds since 1970-01-01 UTC
// of its midnight UTC.
Status ParseStartTime(std::string_view text, int64_t* epoch_unix_ms);

class Generator {
 public:
  using MonoClock = std::function<std::chrono::steady_clock::time_point()>;
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // Makes a generator for node `node` whose epoch is `epoch_unix_ms`. Fails with "Node number
  // must be between 0 and 1023" when node is out of range. The clocks default to the system's;
  // tests pass their own (each must be safe to call under the generator's lock).
  static Status Create(int64_t epoch_unix_ms, int64_t node, std::unique_ptr<Generator>* out,
                       MonoClock mono = nullptr, WallClock wall = nullptr);

  // The next id. When the millisecond's 4096 ids are used up it waits (holding the lock) for the
  // next millisecond. Never fails.
  int64_t Next();

 private:
  Generator(int64_t node, MonoClock mono, std::chrono::steady_clock::time_point mono0,
            int64_t base_ms, int64_t base_rem_ns);
  int64_t NowMs() const;  // milliseconds since the epoch on the monotonic clock, toward zero

  // Constant after construction.
  const int64_t node_;
  const MonoClock mono_;
  // The epoch: elapsed ns = (mono() - mono0_) + base_ms_ * 1e6 + base_rem_ns_, kept apart so
  // epochs centuries away cannot overflow.
  const std::chrono::steady_clock::time_point mono0_;
  const int64_t base_ms_;
  const int64_t base_rem_ns_;  // 0 <= base_rem_ns_ < 1e6

  std::mutex mu_;  // one id at a time: last_ms_ and step_ move together
  int64_t last_ms_ = 0;
  int64_t step_ = 0;
};

// Start-up step: makes the server's generator from `start_time` (YYYY-MM-DD) and `machine_id`
// into *out. Logs ERROR "雪花算法初始化失败" on a bad date, INFO "snowflake init success..." on
// success.
Status Init(std::string_view start_time, int64_t machine_id, std::unique_ptr<Generator>* out);

}  // namespace tw::snowflake
