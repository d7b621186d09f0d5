// The approximate index against the exact one it is built from: its recall on clustered vectors,
// its distances and order (equal to the exact index's for every section it returns, ties
// included), its state after adds, deletes and a reused rowid, changes committed while it builds,
// and searches while changes apply.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "knowledge/approx_index.h"
#include "knowledge/vector_index.h"

#if defined(__SANITIZE_THREAD__)
// hnswlib takes its own per-node locks in an order ThreadSanitizer reports as a possible deadlock
// (a node's update lock, then its link lock, then neighbours' link locks while it searches); it is
// its design for adds from many threads, and the index adds from one. Data races still report.
extern "C" const char* __tsan_default_suppressions() { return "deadlock:hnswlib::HierarchicalNSW\n"; }
#endif

namespace tw::knowledge {
namespace {

using Vec = std::vector<float>;
constexpr int kDims = VectorIndex::kDims;

// Vectors in groups near a surface of few dimensions, as embeddings of text lie (on random unit
// vectors every point is about as far as every other and no graph finds the nearest).
class Clustered {
 public:
  explicit Clustered(unsigned seed) : rng_(seed) {
    std::normal_distribution<float> normal;
    centres_.resize(kGroups * kLatent);
    for (float& x : centres_) x = normal(rng_);
    lift_.resize(kLatent * kDims);
    for (float& x : lift_) x = normal(rng_) / std::sqrt(float{kLatent});
  }
  Vec Next() {
    std::normal_distribution<float> normal;
    const size_t g = std::uniform_int_distribution<size_t>(0, kGroups - 1)(rng_);
    float z[kLatent];
    for (int i = 0; i < kLatent; ++i) z[i] = centres_[g * kLatent + i] + 0.5f * normal(rng_);
    Vec v(kDims);
    double norm = 0;
    for (int j = 0; j < kDims; ++j) {
      float x = 0.1f * normal(rng_);
      for (int i = 0; i < kLatent; ++i) x += z[i] * lift_[i * kDims + j];
      v[j] = x;
      norm += double(x) * x;
    }
    for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
    return v;
  }

 private:
  static constexpr int kLatent = 16;
  static constexpr size_t kGroups = 40;
  std::mt19937 rng_;
  Vec centres_;
  Vec lift_;
};

// Places as vec0 hands them out: 1024 slots a chunk, in rowid order.
IndexedSection Section(int64_t rowid) {
  return {rowid, static_cast<int32_t>(rowid / 50 + 1), static_cast<int32_t>(rowid % 50), (rowid - 1) / 1024 + 1,
          static_cast<int32_t>((rowid - 1) % 1024)};
}

// A committed write as the store hands it to both indexes (the approximate one after the exact).
void Commit(VectorIndex* exact, ApproxIndex* approx, const VectorIndex::Change& c) {
  auto lock = exact->LockWrites();
  exact->Apply(c);
  if (approx != nullptr) approx->Apply(c);
}

VectorIndex::Change Adding(const std::vector<std::pair<IndexedSection, Vec>>& rows) {
  VectorIndex::Change c;
  for (const auto& [s, v] : rows) {
    c.added.push_back(s);
    c.vectors.insert(c.vectors.end(), v.begin(), v.end());
  }
  return c;
}

std::vector<int64_t> Rowids(const std::vector<NearestSection>& hits) {
  std::vector<int64_t> ids;
  for (const NearestSection& h : hits) ids.push_back(h.rowid);
  return ids;
}

ApproxIndex::Options Small(size_t batch_rows = 4096) {
  ApproxIndex::Options o;
  o.batch_rows = batch_rows;
  return o;
}

// Every section the approximate index returns has the distance the exact index gives it, and they
// come in the exact index's order (ties by vec0's place).
void ExpectExactDistancesAndOrder(const VectorIndex& exact, const std::vector<NearestSection>& got, const Vec& q) {
  std::vector<NearestSection> all;
  exact.Nearest(q.data(), static_cast<int>(exact.size()), &all);
  std::map<int64_t, size_t> rank;
  for (size_t i = 0; i < all.size(); ++i) rank[all[i].rowid] = i;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(rank.contains(got[i].rowid)) << got[i].rowid;
    const NearestSection& e = all[rank[got[i].rowid]];
    EXPECT_EQ(got[i].distance, e.distance);  // bit for bit
    EXPECT_EQ(got[i].hid, e.hid);
    EXPECT_EQ(got[i].serialnumber, e.serialnumber);
    if (i > 0) {
      EXPECT_LT(rank[got[i - 1].rowid], rank[got[i].rowid]);
    }
  }
}

TEST(ApproxIndex, RecallFloorDistancesAndTieOrderOnClusteredVectors) {
  Clustered gen(42);
  VectorIndex exact(1);
  std::vector<std::pair<IndexedSection, Vec>> rows;
  for (int64_t r = 1; r <= 3000; ++r) {
    // Every tenth row repeats the row before it: equal distances, told apart by place only.
    rows.emplace_back(Section(r), r % 10 == 0 ? rows.back().second : gen.Next());
  }
  Commit(&exact, nullptr, Adding(rows));
  ApproxIndex approx(Small());
  std::vector<NearestSection> out;
  approx.Start(exact);
  ASSERT_TRUE(approx.WaitCurrent());
  EXPECT_TRUE(approx.built());
  EXPECT_EQ(approx.size(), 3000u);
  EXPECT_GT(approx.MemoryBytes(), 3000u * kDims * sizeof(float));

  size_t found = 0;
  const int questions = 100;
  for (int i = 0; i < questions; ++i) {
    // Half the questions are new points, half are stored points (their twin ties with them).
    const Vec q = i % 2 ? gen.Next() : rows[static_cast<size_t>(i * 29 + 9)].second;
    std::vector<NearestSection> want;
    exact.Nearest(q.data(), 5, &want);
    ASSERT_TRUE(approx.Nearest(q.data(), 5, &out));
    ASSERT_EQ(out.size(), 5u);
    ExpectExactDistancesAndOrder(exact, out, q);
    const std::vector<int64_t> a = Rowids(out), b = Rowids(want);
    found += static_cast<size_t>(std::count_if(a.begin(), a.end(), [&](int64_t id) {
      return std::find(b.begin(), b.end(), id) != b.end();
    }));
  }
  EXPECT_GE(double(found) / (5.0 * questions), 0.95);

  // Fewer rows than asked: all of them; k = 0: none.
  ASSERT_TRUE(approx.Nearest(rows[0].second.data(), 0, &out));
  EXPECT_TRUE(out.empty());
}

TEST(ApproxIndex, DeclinesBelowItsSizeAndBeforeItIsBuilt) {
  Clustered gen(3);
  VectorIndex exact(1);
  std::vector<std::pair<IndexedSection, Vec>> rows;
  for (int64_t r = 1; r <= 100; ++r) rows.emplace_back(Section(r), gen.Next());
  Commit(&exact, nullptr, Adding(rows));
  struct Case {
    size_t min_sections;
    bool answers;
  };
  for (const Case tc : {Case{1, true}, Case{100, true}, Case{101, false}}) {
    SCOPED_TRACE(tc.min_sections);
    ApproxIndex::Options o = Small();
    o.min_sections = tc.min_sections;
    ApproxIndex approx(o);
    std::vector<NearestSection> out;
    EXPECT_FALSE(approx.Nearest(rows[0].second.data(), 5, &out));  // not started
    approx.Start(exact);
    ASSERT_TRUE(approx.WaitCurrent());
    EXPECT_EQ(approx.Nearest(rows[0].second.data(), 5, &out), tc.answers);
    if (tc.answers) {
      EXPECT_EQ(out.at(0).rowid, 1);
    }
  }
}

TEST(ApproxIndex, AddsDeletesAndAReusedRowidKeepItInStep) {
  Clustered gen(5);
  VectorIndex exact(1);
  std::vector<std::pair<IndexedSection, Vec>> rows;
  for (int64_t r = 1; r <= 1500; ++r) rows.emplace_back(Section(r), gen.Next());
  Commit(&exact, nullptr, Adding(rows));
  ApproxIndex approx(Small());
  approx.Start(exact);
  ASSERT_TRUE(approx.WaitCurrent());

  // A delete of 300 sections (the last rowid among them: vec0 may hand it out again).
  VectorIndex::Change del;
  for (int64_t r = 1; r <= 1500; r += 5) del.removed.push_back(r);
  del.removed.push_back(1500);
  Commit(&exact, &approx, del);
  // An edit: three sections go, three come, one of them under the rowid just freed.
  VectorIndex::Change edit;
  edit.removed = {2, 3, 4};
  std::vector<std::pair<IndexedSection, Vec>> fresh;
  for (int64_t r : {int64_t{1500}, int64_t{1501}, int64_t{1502}}) {
    IndexedSection s = Section(r);
    s.hid = 999;
    fresh.emplace_back(s, gen.Next());
  }
  VectorIndex::Change add = Adding(fresh);
  edit.added = add.added;
  edit.vectors = add.vectors;
  Commit(&exact, &approx, edit);
  ASSERT_TRUE(approx.WaitCurrent());
  EXPECT_EQ(approx.size(), exact.size());

  std::vector<NearestSection> out;
  std::set<int64_t> gone(del.removed.begin(), del.removed.end());
  gone.insert({2, 3, 4});
  gone.erase(1500);
  for (const auto& [s, v] : rows) {
    ASSERT_TRUE(approx.Nearest(v.data(), 5, &out));
    for (const NearestSection& h : out) EXPECT_FALSE(gone.contains(h.rowid)) << h.rowid;
    if (!gone.contains(s.rowid) && s.rowid != 1500) {
      EXPECT_EQ(out.at(0).rowid, s.rowid);
      EXPECT_EQ(out.at(0).distance, 0.0);
    }
  }
  for (const auto& [s, v] : fresh) {
    ASSERT_TRUE(approx.Nearest(v.data(), 5, &out));
    EXPECT_EQ(out.at(0).rowid, s.rowid);
    EXPECT_EQ(out.at(0).hid, 999);
    EXPECT_EQ(out.at(0).distance, 0.0);
    ExpectExactDistancesAndOrder(exact, out, v);
  }
}

TEST(ApproxIndex, ChangesCommittedDuringTheBuildAreNotLost) {
  Clustered gen(9);
  VectorIndex exact(1);
  std::vector<std::pair<IndexedSection, Vec>> rows;
  for (int64_t r = 1; r <= 2000; ++r) rows.emplace_back(Section(r), gen.Next());
  Commit(&exact, nullptr, Adding(rows));

  std::vector<std::pair<IndexedSection, Vec>> added;
  for (int64_t r = 2001; r <= 2100; ++r) added.emplace_back(Section(r), gen.Next());
  // Rows not copied yet (low slots: their holes take rows already copied from the top), rows
  // copied already (high slots), and rows added during the build and deleted again.
  std::set<int64_t> gone;
  for (int64_t r = 1; r <= 2000; r += 7) gone.insert(r);
  ApproxIndex* approx_ptr = nullptr;
  bool declined = false;
  ApproxIndex::Options o = Small(256);
  o.after_batch = [&](size_t built) {
    if (built == 256) {
      std::vector<NearestSection> out;
      declined = !approx_ptr->Nearest(rows[0].second.data(), 5, &out);
      VectorIndex::Change del;
      del.removed.assign(gone.begin(), gone.end());
      Commit(&exact, approx_ptr, del);
      Commit(&exact, approx_ptr, Adding(added));
      VectorIndex::Change undo;
      for (int64_t r = 2001; r <= 2100; r += 10) undo.removed.push_back(r);
      Commit(&exact, approx_ptr, undo);
    }
  };
  for (int64_t r = 2001; r <= 2100; r += 10) gone.insert(r);
  ApproxIndex approx(o);
  approx_ptr = &approx;
  approx.Start(exact);
  ASSERT_TRUE(approx.WaitCurrent());
  EXPECT_TRUE(declined);
  EXPECT_EQ(approx.size(), exact.size());
  EXPECT_EQ(exact.size(), 2100 - gone.size());

  std::vector<NearestSection> out;
  rows.insert(rows.end(), added.begin(), added.end());
  for (const auto& [s, v] : rows) {
    ASSERT_TRUE(approx.Nearest(v.data(), 5, &out));
    for (const NearestSection& h : out) EXPECT_FALSE(gone.contains(h.rowid)) << h.rowid;
    if (!gone.contains(s.rowid)) {
      EXPECT_EQ(out.at(0).rowid, s.rowid);
    }
  }
}

TEST(ApproxIndex, SearchesRunWhileChangesApply) {
  Clustered gen(11);
  VectorIndex exact(1);
  std::vector<std::pair<IndexedSection, Vec>> rows;
  for (int64_t r = 1; r <= 1000; ++r) rows.emplace_back(Section(r), gen.Next());
  Commit(&exact, nullptr, Adding(rows));
  ApproxIndex approx(Small());
  approx.Start(exact);
  ASSERT_TRUE(approx.WaitCurrent());

  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&, t] {
      std::vector<NearestSection> out;
      for (size_t i = static_cast<size_t>(t); !done.load(); i = (i + 7) % rows.size()) {
        // Declined while a change waits (the exact index answers then); else a full answer.
        if (approx.Nearest(rows[i].second.data(), 5, &out)) {
          EXPECT_EQ(out.size(), 5u);
          answered.fetch_add(1);
        }
      }
    });
  }
  int64_t next = 1001;
  for (int round = 0; round < 30; ++round) {
    std::vector<std::pair<IndexedSection, Vec>> more;
    for (int i = 0; i < 20; ++i) more.emplace_back(Section(next++), gen.Next());
    VectorIndex::Change c = Adding(more);
    c.removed = {round * 10 + 1, round * 10 + 2};
    Commit(&exact, &approx, c);
    if (round % 10 == 9) approx.WaitCurrent();
  }
  ASSERT_TRUE(approx.WaitCurrent());
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(approx.size(), exact.size());
}

}  // namespace
}  // namespace tw::knowledge
