// Snowflake id generator on a monotonic clock.
#include "core/snowflake.h"

#include <string>

#include "core/log.h"

namespace tw::snowflake {
namespace {

constexpr int64_t kNsPerMs = 1'000'000;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Status ParseStartTime(std::string_view text, int64_t* epoch_unix_ms) {
  using namespace std::chrono;
  const auto fail = [&] {
    return Status::Error("parsing time \"" + std::string(text) + "\": want a date YYYY-MM-DD");
  };
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return fail();
  int parts[3] = {0, 0, 0};
  const size_t starts[3] = {0, 5, 8}, lens[3] = {4, 2, 2};
  for (int p = 0; p < 3; ++p) {
    for (size_t i = starts[p]; i < starts[p] + lens[p]; ++i) {
      if (text[i] < '0' || text[i] > '9') return fail();
      parts[p] = parts[p] * 10 + (text[i] - '0');
    }
  }
  const year_month_day ymd{year(parts[0]), month(static_cast<unsigned>(parts[1])),
                           day(static_cast<unsigned>(parts[2]))};
  if (!ymd.ok()) return fail();
  *epoch_unix_ms = duration_cast<milliseconds>(sys_days(ymd).time_since_epoch()).count();
  return Status::OK();
}

Generator::Generator(int64_t node, MonoClock mono, std::chrono::steady_clock::time_point mono0,
                     int64_t base_ms, int64_t base_rem_ns)
    : node_(node),
      mono_(std::move(mono)),
      mono0_(mono0),
      base_ms_(base_ms),
      base_rem_ns_(base_rem_ns) {}

Status Generator::Create(int64_t epoch_unix_ms, int64_t node, std::unique_ptr<Generator>* out,
                         MonoClock mono, WallClock wall) {
  if (node < 0 || node > kMaxNode) {
    return Status::Error("Node number must be between 0 and " + std::to_string(kMaxNode));
  }
  if (!mono) mono = [] { return std::chrono::steady_clock::now(); };
  if (!wall) wall = [] { return std::chrono::system_clock::now(); };
  // Read both clocks together and place the epoch on the monotonic one: from now on only the
  // monotonic clock counts.
  const auto mono0 = mono();
  const int64_t wall_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(wall().time_since_epoch()).count();
  // wall - epoch = (wall_ms_floor - epoch_ms) ms + rem ns
  const int64_t wall_ms = FloorDiv(wall_ns, kNsPerMs);
  const int64_t rem = wall_ns - wall_ms * kNsPerMs;
  out->reset(new Generator(node, std::move(mono), mono0, wall_ms - epoch_unix_ms, rem));
  return Status::OK();
}

int64_t Generator::NowMs() const {
  const int64_t since0 =
      std::chrono::duration_cast<std::chrono::nanoseconds>(mono_() - mono0_).count();
  // elapsed = q ms + r ns with 0 <= r < 1 ms; truncate toward zero like a duration count does.
  const int64_t sub = since0 + base_rem_ns_;
  const int64_t sub_ms = FloorDiv(sub, kNsPerMs);
  const int64_t r = sub - sub_ms * kNsPerMs;
  const int64_t q = base_ms_ + sub_ms;
  return (q < 0 && r != 0) ? q + 1 : q;
}

int64_t Generator::Next() {
  std::lock_guard<std::mutex> lk(mu_);
  int64_t now = NowMs();
  if (now == last_ms_) {
    step_ = (step_ + 1) & kStepMask;
    if (step_ == 0) {
      // This millisecond's ids are used up: wait for the next one.
      while (now <= last_ms_) now = NowMs();
    }
  } else {
    step_ = 0;
  }
  last_ms_ = now;
  // Shift as unsigned: the time field of an epoch in the future is negative.
  const uint64_t id = (static_cast<uint64_t>(now) << kTimeShift) |
                      (static_cast<uint64_t>(node_) << kNodeShift) | static_cast<uint64_t>(step_);
  return static_cast<int64_t>(id);
}

Status Init(std::string_view start_time, int64_t machine_id, std::unique_ptr<Generator>* out) {
  int64_t epoch_ms = 0;
  Status st = ParseStartTime(start_time, &epoch_ms);
  if (!st.ok()) {
    log::Error("雪花算法初始化失败", {log::Err(st.message())});
    return st;
  }
  std::unique_ptr<Generator> gen;
  st = Generator::Create(epoch_ms, machine_id, &gen);
  if (!st.ok()) return st;
  *out = std::move(gen);
  log::Info("snowflake init success...");
  return Status::OK();
}

}  // namespace tw::snowflake
