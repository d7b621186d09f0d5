/*
 * Checks that cached values live by age since they were last stored, and that they leave when a
 * sweep runs, not when a read finds them old. Most of the timing is driven by a hand-moved clock
 * passed to the cache, with sweeps called directly; one test lets the sweeper thread do it in real
 * time. The rest covers concurrent access and the start-up function that builds the person cache.
 */
#include "store/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tw::store {
namespace {

using namespace std::chrono_literals;

// A steady clock the test moves by hand; read from the sweep thread too.
struct FakeClock {
  std::atomic<int64_t> ms{1'000'000};
  CacheClock fn() {
    // The returned function keeps a pointer to this clock, so the clock must outlive the cache.
    // The tests declare it first, which destroys it last.
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms.load())); };
  }
  void Advance(std::chrono::milliseconds d) { ms += d.count(); }
};

bool Has(const ByteCache& cache, const std::string& key) {
  std::string v;
  return cache.Get(key, &v);
}

TEST(ByteCacheTest, EntryLivesItsLifetimeAndGoesAtTheNextSweep) {
  FakeClock clock;
  ByteCache cache(7200s, clock.fn());
  cache.Set("person:10000", R"({"id":10000})");

  // Age is now exactly 7200 s, which equals the lifetime and does not exceed it, so the sweep must
  // keep the entry.
  clock.Advance(7200s);
  cache.Sweep();
  std::string v;
  ASSERT_TRUE(cache.Get("person:10000", &v)) << "gone before its lifetime ended";
  EXPECT_EQ(v, R"({"id":10000})");

  // Past the lifetime the entry is still readable until a sweep passes.
  clock.Advance(999ms);
  cache.Sweep();
  EXPECT_TRUE(Has(cache, "person:10000")) << "age 7200 s in whole seconds is not above the lifetime";
  // 7200.999 s plus 1 ms makes 7201 whole seconds, the first age above the lifetime.
  clock.Advance(1ms);
  EXPECT_TRUE(Has(cache, "person:10000"));
  cache.Sweep();
  EXPECT_FALSE(Has(cache, "person:10000"));
  EXPECT_EQ(cache.size(), 0u);
}

TEST(ByteCacheTest, StoringAgainRestartsTheLifetimeButReadingDoesNot) {
  FakeClock clock;
  ByteCache cache(7200s, clock.fn());
  cache.Set("person:1", "old");
  cache.Set("person:2", "read often");

  clock.Advance(3600s);
  cache.Set("person:1", "new");
  // Three steps of 1200 s bring the clock to T + 7200 s, with a read of person:2 at each one that
  // must not renew it.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(1200s);
    EXPECT_TRUE(Has(cache, "person:2"));
  }
  // T + 7201 s: the entry only read is gone, the one stored again at T + 3600 s stays.
  clock.Advance(1s);
  cache.Sweep();
  EXPECT_FALSE(Has(cache, "person:2"));
  std::string v;
  ASSERT_TRUE(cache.Get("person:1", &v));
  EXPECT_EQ(v, "new");

  // person:1 was stored again at T + 3600 s, so its age here is 7201 s.
  clock.Advance(3600s);  // T + 10801 s
  cache.Sweep();
  EXPECT_FALSE(Has(cache, "person:1"));
}

TEST(ByteCacheTest, SweeperThreadRemovesExpiredEntries) {
  FakeClock clock;
  ByteCache cache(10s, clock.fn());
  cache.Set("k", "v");
  cache.StartSweeper(5ms);
  clock.Advance(11s);
  // The fake clock is already past the lifetime, but the sweeper wakes in real time. Polling up to
  // 400 times at 5 ms allows about 2 s and ends as soon as the entry is gone.
  for (int i = 0; i < 400 && cache.size() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(cache.size(), 0u);
  cache.StopSweeper();
  cache.StopSweeper();  // stopping twice is harmless
}

TEST(ByteCacheTest, ConcurrentReadersSeeWholeValues) {
  ByteCache cache(7200s);
  // The two values differ in both length and content, so a mixture or a partial copy equals
  // neither of them.
  const std::string a(64, 'a'), b(4096, 'b');
  cache.Set("person:7", a);
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::string v;
      for (int i = 0; i < 2000; ++i) {
        // Threads 0 and 2 write, alternating between the values, while threads 1 and 3 read.
        if (t % 2 == 0) {
          cache.Set("person:7", i % 2 ? a : b);
        } else if (cache.Get("person:7", &v) && v != a && v != b) {
          torn = true;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(torn);
}

TEST(PersonCacheTest, KeysAndStartUpStep) {
  EXPECT_EQ(cache::Key(cache::kPerson, 10000), "person:10000");
  EXPECT_EQ(cache::Key(cache::kPerson, 0), "person:0");
  EXPECT_EQ(cache::Key(cache::kPerson, -5), "person:-5");

  std::unique_ptr<ByteCache> cache;
  // A lifetime of zero is refused, and the output pointer must stay null.
  EXPECT_FALSE(NewPersonCache(std::chrono::seconds(0), &cache).ok());
  EXPECT_EQ(cache, nullptr);

  // The logger is not started here, so entries arrive on standard error.
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(NewPersonCache(kPersonCacheLifetime, &cache).ok());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("localCache init success..."), std::string::npos);
  ASSERT_NE(cache, nullptr);
  std::string v;
  EXPECT_FALSE(cache->Get(cache::Key(cache::kPerson, -5), &v)) << "absent key";
  cache->Set(cache::Key(cache::kPerson, -5), R"({"id":-5})");
  ASSERT_TRUE(cache->Get("person:-5", &v));
  EXPECT_EQ(v, R"({"id":-5})");
}

}  // namespace
}  // namespace tw::store
