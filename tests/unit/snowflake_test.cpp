/*
 * Checks the id generator with clocks the tests control. A start date is parsed into an epoch in
 * milliseconds, Generator::Create takes it with a node number and optional clock functions, and
 * the helpers below cut ids from Next() back into time, node and step. The fake clocks capture by
 * reference, so what a test changes after creation still reaches them; the thread test and Init
 * run on the real clocks.
 */
#include "core/snowflake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace tw::snowflake {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

const steady_clock::time_point kMono{100h};  // any point of the monotonic clock

// The right shift keeps the sign, so an id made before the epoch gives a negative time; the
// future-epoch test relies on it.
int64_t TimeField(int64_t id) { return id >> kTimeShift; }
// kMaxNode doubles as the mask: 1023 is ten one bits, the width between step and time.
int64_t NodeField(int64_t id) { return (id >> kNodeShift) & kMaxNode; }
int64_t StepField(int64_t id) { return id & kStepMask; }

// Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value; after a
// bad date the test goes on.
int64_t Epoch(const char* date) {
  int64_t ms = 0;
  EXPECT_TRUE(ParseStartTime(date, &ms).ok()) << date;
  return ms;
}

TEST(SnowflakeStartTime, StrictDateForm) {
  EXPECT_EQ(Epoch("1970-01-01"), 0);
  // 19844 days of 86400000 ms each: a date stands for midnight UTC, not local time.
  EXPECT_EQ(Epoch("2024-05-01"), 1714521600000);
  EXPECT_EQ(Epoch("2024-02-29"), 1709164800000);
  for (const char* bad :
       {"2024-5-1", "2024-05-1", "2024-5-01", "24-05-01", "2024/05/01", "2023-02-29", "2024-13-01",
        "2024-00-10", " 2024-05-01", "2024-05-01T00:00:00Z", "", "abcd-ef-gh"}) {
    int64_t ms = 0;
    EXPECT_FALSE(ParseStartTime(bad, &ms).ok()) << bad;
  }
}

TEST(SnowflakeGenerator, LayoutAndSequenceWithinOneMillisecond) {
  const int64_t epoch = Epoch("2024-05-01");
  // The wall clock reads epoch + 1000.5 ms at creation; the monotonic clock stands still.
  std::atomic<int64_t> wall_ms{epoch + 1000};
  const auto wall = [&] { return system_clock::time_point(milliseconds(wall_ms.load()) + 500us); };
  std::unique_ptr<Generator> gen;
  ASSERT_TRUE(Generator::Create(
                  epoch, 5, &gen, [] { return kMono; }, wall)
                  .ok());
  wall_ms = epoch - 3600'000;  // setting the wall clock back later changes nothing

  const int64_t a = gen->Next();
  const int64_t b = gen->Next();
  // 4194304000 + 20480 = 4194324480: the half millisecond is dropped and the step starts at 0, so
  // the second id is 4194324481.
  EXPECT_EQ(a, (int64_t{1000} << 22) | (int64_t{5} << 12));
  EXPECT_EQ(TimeField(a), 1000);
  EXPECT_EQ(NodeField(a), 5);
  EXPECT_EQ(StepField(a), 0);
  EXPECT_EQ(b, a + 1);
}

TEST(SnowflakeGenerator, FourThousandNinetySeventhIdWaitsForNextMillisecond) {
  const int64_t epoch = Epoch("2024-05-01");
  // Reads: one at creation, 4096 for the ids of the first millisecond, one more for the 4097th
  // call; then the clock moves on, which the waiting loop must notice.
  std::atomic<int> reads{0};
  const auto mono = [&] { return ++reads <= 4098 ? kMono : kMono + 1ms + 10us; };
  const auto wall = [&] { return system_clock::time_point(milliseconds(epoch + 7)); };
  std::unique_ptr<Generator> gen;
  ASSERT_TRUE(Generator::Create(epoch, 1023, &gen, mono, wall).ok());
  int64_t last = -1;
  for (int i = 0; i < 4096; ++i) {
    const int64_t id = gen->Next();
    ASSERT_EQ(TimeField(id), 7);
    ASSERT_EQ(StepField(id), i);
    ASSERT_GT(id, last);
    last = id;
  }
  // Steps 0 to 4095 of millisecond 7 are used up and one more would wrap to 0, repeating the first
  // id, so Next() has to keep reading the clock until it shows millisecond 8.
  const int64_t next = gen->Next();
  EXPECT_EQ(TimeField(next), 8);
  EXPECT_EQ(StepField(next), 0);
  EXPECT_EQ(NodeField(next), 1023);
  EXPECT_EQ(reads.load(), 4099);
  EXPECT_EQ(StepField(gen->Next()), 1);
}

TEST(SnowflakeGenerator, FutureEpochGivesNegativeIdsTruncatedTowardZero) {
  const int64_t epoch = Epoch("2024-05-01");
  // -2 ms + 0.5 ms is -1.5 ms; rounding down would give -2 instead of the expected -1.
  const auto wall = [&] { return system_clock::time_point(milliseconds(epoch - 2) + 500us); };
  std::unique_ptr<Generator> gen;
  ASSERT_TRUE(Generator::Create(
                  epoch, 0, &gen, [] { return kMono; }, wall)
                  .ok());
  const int64_t id = gen->Next();  // -1.5 ms since the epoch counts as -1
  EXPECT_LT(id, 0);
  EXPECT_EQ(TimeField(id), -1);
}

TEST(SnowflakeGenerator, NodeRange) {
  std::unique_ptr<Generator> gen;
  // Both neighbours of the range, and 2^40, whose low 32 bits are zero: narrowed to 32 bits before
  // the check, it would pass as node 0.
  for (int64_t node : {int64_t{-1}, int64_t{1024}, int64_t{1} << 40}) {
    Status st = Generator::Create(0, node, &gen);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), "Node number must be between 0 and 1023");
  }
  EXPECT_TRUE(Generator::Create(0, 0, &gen).ok());
  EXPECT_TRUE(Generator::Create(0, 1023, &gen).ok());
}

TEST(SnowflakeGenerator, ConcurrentIdsAreUnique) {
  std::unique_ptr<Generator> gen;
  ASSERT_TRUE(Generator::Create(Epoch("2024-05-01"), 3, &gen).ok());
  constexpr int kThreads = 4, kIds = 20000;
  // Sized before the threads start, so each thread appends only to its own inner vector and no
  // lock is needed.
  std::vector<std::vector<int64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIds; ++i) ids[t].push_back(gen->Next());
    });
  }
  for (auto& th : threads) th.join();
  std::set<int64_t> all;
  for (const auto& v : ids) {
    for (size_t i = 1; i < v.size(); ++i) ASSERT_GT(v[i], v[i - 1]);
    all.insert(v.begin(), v.end());
  }
  // The set drops duplicates, so 80000 entries mean that no id was given out twice.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kIds));
}

TEST(SnowflakeInit, LogsAndMakesTheServersGenerator) {
  // The logger is not started here, so entries arrive on standard error.
  ::testing::internal::CaptureStderr();
  std::unique_ptr<Generator> gen;
  Status st = Init("2024-5-1", 1, &gen);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(err.find("\tERROR\t"), std::string::npos) << err;
  EXPECT_NE(err.find("雪花算法初始化失败"), std::string::npos) << err;
  EXPECT_NE(err.find("\"error\": \"parsing time \\\"2024-5-1\\\""), std::string::npos) << err;

  ::testing::internal::CaptureStderr();
  st = Init("2024-05-01", 1024, &gen);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(st.message(), "Node number must be between 0 and 1023");
  EXPECT_EQ(err.find("snowflake init success..."), std::string::npos) << err;
  // Neither failed call has put a generator in place.
  EXPECT_EQ(gen, nullptr);

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(Init("2024-05-01", 9, &gen).ok());
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("\tINFO\t"), std::string::npos) << err;
  EXPECT_NE(err.find("snowflake init success..."), std::string::npos) << err;
  ASSERT_NE(gen, nullptr);
  const int64_t a = gen->Next(), b = gen->Next();
  EXPECT_GT(a, 0);
  EXPECT_GT(b, a);
  EXPECT_EQ(NodeField(a), 9);
}

}  // namespace
}  // namespace tw::snowflake
