// The in-memory vector index against the vector table it mirrors: the same nearest sections, the
// same distances and the same order (ties included), on random vectors, after writes through the
// store (add, edit, delete, a rolled back write), after a reload, and while questions and writes
// run at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "emb_test_util.h"
#include "knowledge/keyword_index.h"
#include "knowledge/knowledge.h"
#include "knowledge/routes.h"
#include "knowledge/tables.h"
#include "knowledge/vector_index.h"
#include "knowledge_test_util.h"
#include "nlp/embedder.h"
#include "nlp/segmenter.h"
#include "nlp/text_splitter.h"
#include "store/sqlite_db.h"
#include "store/vec_extension.h"
#include "store_test_util.h"

#if defined(__SANITIZE_ADDRESS__)
// sqlite-vec (a prebuilt library) leaks a few strings when a connection opens a vec0 table.
extern "C" const char* __lsan_default_suppressions() { return "leak:vec0_init\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif

namespace tw::knowledge {
namespace {

using Vec = std::vector<float>;
constexpr int kDims = VectorIndex::kDims;

Vec RandomUnit(std::mt19937& rng) {
  std::normal_distribution<float> normal;
  Vec v(kDims);
  double norm = 0;
  for (float& x : v) {
    x = normal(rng);
    norm += double(x) * x;
  }
  for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

std::string Paragraph(int n, int len) {
  static const std::u32string kHan = U"知识库系统文档模型数表格规章制度流程手册";
  std::string utf8;
  for (int i = 0; i < len; ++i) {
    const char32_t c = kHan[(n * 7 + i) % kHan.size()];
    utf8 += static_cast<char>(0xE0 | (c >> 12));
    utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    utf8 += static_cast<char>(0x80 | (c & 0x3F));
  }
  return utf8;
}

std::string Doc(int first, int paragraphs, int len) {
  std::string text;
  for (int i = 0; i < paragraphs; ++i) text += (i ? "\n\n" : "") + Paragraph(first + i, len);
  return text;
}

// The scans to check: every instruction set this processor has, one and two threads (two from
// the first row on, so small tables take the split path too).
struct ScanCase {
  ScanIsa isa;
  int threads;
};
std::vector<ScanCase> ScanCases() {
  std::vector<ScanCase> cases;
  const ScanIsa best = DetectScanIsa();
  for (ScanIsa isa : {ScanIsa::kScalar, ScanIsa::kAvx2, ScanIsa::kAvx512}) {
    if (isa == ScanIsa::kAvx2 && best == ScanIsa::kScalar) continue;
    if (isa == ScanIsa::kAvx512 && best != ScanIsa::kAvx512) continue;
    cases.push_back({isa, 1});
    cases.push_back({isa, 2});
  }
  return cases;
}

class VectorIndexTest : public KnowledgeDbTest {
 protected:
  void SetUp() override {
    KnowledgeDbTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(InitSectionIndex(*pool_).ok());
    bool recut = true;
    ASSERT_TRUE(InitKeywordIndex(*pool_, *seg_, &recut).ok());
  }

  Services Writer(const nlp::TextSplitter& splitter, VectorIndex* vectors) {
    return Services{.db = pool_.get(), .segmenter = seg_, .embedder = emb_, .splitter = &splitter, .vectors = vectors};
  }

  // Rows written straight into the table, as the store of any version writes them (no index).
  void PutRows(const std::vector<std::pair<int64_t, Vec>>& rows) {
    store::Conn conn;
    ASSERT_TRUE(pool_->Acquire(&conn).ok());
    store::Transaction tx;
    ASSERT_TRUE(store::Transaction::Begin(conn, &tx).ok());
    for (const auto& [rowid, v] : rows) {
      Status st = conn.Exec("insert into knowledge_b(rowid, hid, serialnumber, sectiontxt, sectionvec, createuserid) "
                            "values(?,?,?,?,?,1)",
                            rowid, static_cast<int32_t>(rowid % 97), static_cast<int32_t>(rowid), "s",
                            store::Blob{nlp::SerializeFloat32(v)});
      ASSERT_TRUE(st.ok()) << st.message();
    }
    ASSERT_TRUE(tx.Commit().ok());
  }

  void Exec(const std::string& sql) {
    store::Conn conn;
    ASSERT_TRUE(pool_->Acquire(&conn).ok());
    Status st = conn.Exec(sql);
    ASSERT_TRUE(st.ok()) << st.message();
  }

  // What the vec0 query answers.
  std::vector<NearestSection> FromTable(const Vec& q, int k) {
    store::Conn conn;
    EXPECT_TRUE(pool_->Acquire(&conn).ok());
    store::Stmt s;
    EXPECT_TRUE(conn.Prepare("select rowid, hid, serialnumber, distance from knowledge_b "
                             "where sectionvec match ? and k = ? order by distance", &s).ok());
    s.BindAll(store::Blob{nlp::SerializeFloat32(q)}, k);
    std::vector<NearestSection> out;
    bool row = false;
    while (s.Step(&row).ok() && row) {
      out.push_back({s.Int(0), static_cast<int32_t>(s.Int(1)), static_cast<int32_t>(s.Int(2)), s.Double(3)});
    }
    return out;
  }

  // The index answers as the table does, for every query and k; the distances equal bit for bit.
  void ExpectSameAsTable(const VectorIndex& index, const std::vector<Vec>& queries, const std::string& where) {
    for (size_t qi = 0; qi < queries.size(); ++qi) {
      for (int k : {1, 5, 20, 64}) {
        const std::vector<NearestSection> want = FromTable(queries[qi], k);
        std::vector<NearestSection> got;
        index.Nearest(queries[qi].data(), k, &got);
        ASSERT_EQ(got.size(), want.size()) << where << " query " << qi << " k " << k;
        for (size_t i = 0; i < want.size(); ++i) {
          EXPECT_EQ(got[i].rowid, want[i].rowid) << where << " query " << qi << " k " << k << " place " << i;
          EXPECT_EQ(got[i].hid, want[i].hid);
          EXPECT_EQ(got[i].serialnumber, want[i].serialnumber);
          EXPECT_EQ(got[i].distance, want[i].distance) << where << " query " << qi << " place " << i;
        }
      }
    }
  }

  // Vector and hybrid retrieval with the index give what they give without it.
  void ExpectSameRetrieval(const VectorIndex& index, const std::vector<std::string>& questions) {
    for (RetrievalMode mode : {RetrievalMode::kVector, RetrievalMode::kHybrid}) {
      for (const std::string& question : questions) {
        const RetrievalQuery q{.question = question, .mode = mode};
        Retrieval sql;
        Retrieval mem;
        ASSERT_TRUE(RetrieveSections(*pool_, *seg_, *emb_, q, &sql).ok());
        ASSERT_TRUE(RetrieveSections(*pool_, *seg_, *emb_, q, &mem, RetrieveDetail::kHits, &index).ok());
        EXPECT_EQ(mem.context, sql.context) << question;
        ASSERT_EQ(mem.hits.size(), sql.hits.size()) << question;
        for (size_t i = 0; i < sql.hits.size(); ++i) {
          EXPECT_EQ(mem.hits[i].rowid, sql.hits[i].rowid) << question << " hit " << i;
          EXPECT_EQ(mem.hits[i].score, sql.hits[i].score);
          EXPECT_EQ(mem.hits[i].vectorscore, sql.hits[i].vectorscore);
        }
        std::string ctx_sql;
        std::string ctx_mem;
        ASSERT_TRUE(QueryContent(*pool_, *seg_, *emb_, question, &ctx_sql).ok());
        ASSERT_TRUE(QueryContent(*pool_, *seg_, *emb_, question, &ctx_mem, &index).ok());
        EXPECT_EQ(ctx_mem, ctx_sql);
      }
    }
  }

};

// Random vectors over three vec0 chunks, a third of them duplicates of a few (exact ties, across
// chunks), and deleted rows whose slots vec0 hands to later rows: the order of equal distances
// then follows the slots, not the rowids.
TEST_F(VectorIndexTest, NearestEqualsTheVectorTableWithTiesAndReusedSlots) {
  std::mt19937 rng(11);
  std::vector<Vec> base;
  for (int i = 0; i < 4; ++i) base.push_back(RandomUnit(rng));
  std::vector<std::pair<int64_t, Vec>> rows;
  for (int64_t r = 1; r <= 2600; ++r) rows.push_back({r, r % 3 == 0 ? base[r % 4] : RandomUnit(rng)});
  PutRows(rows);
  Exec("delete from knowledge_b where rowid % 50 = 7");
  std::vector<std::pair<int64_t, Vec>> later;
  for (int64_t r = 3000; r < 3060; ++r) later.push_back({r, base[r % 4]});
  PutRows(later);

  std::vector<Vec> queries(base);
  queries.push_back(RandomUnit(rng));
  for (int i = 0; i < 4; ++i) {
    Vec near = base[i];
    near[0] += 0.01f;  // near a duplicated vector, not on it
    queries.push_back(near);
  }
  for (const ScanCase& c : ScanCases()) {
    for (VectorIndex::LoadPath path : {VectorIndex::LoadPath::kChunks, VectorIndex::LoadPath::kRows}) {
      VectorIndex index(c.threads, c.isa, /*split_rows=*/1);
      ASSERT_TRUE(index.Load(*pool_, {}, path).ok());
      EXPECT_EQ(index.size(), 2600u - 52u + 60u);
      ExpectSameAsTable(index, queries,
                        std::string(ScanIsaName(c.isa)) + "/" + std::to_string(c.threads) +
                            (path == VectorIndex::LoadPath::kRows ? " by rows" : " by chunks"));
    }
  }
}

TEST_F(VectorIndexTest, EmptyTableAndKBeyondTheRows) {
  VectorIndex index(2, DetectScanIsa(), 1);
  ASSERT_TRUE(index.Load(*pool_).ok());
  std::mt19937 rng(3);
  const Vec q = RandomUnit(rng);
  std::vector<NearestSection> got;
  index.Nearest(q.data(), 5, &got);
  EXPECT_TRUE(got.empty());
  // Fewer rows than asked (and than one block of the layout): all of them, as the table gives.
  PutRows({{1, RandomUnit(rng)}, {2, q}, {3, q}});
  ASSERT_TRUE(index.Load(*pool_).ok());
  ExpectSameAsTable(index, {q, RandomUnit(rng)}, "three rows");
}

// Writes through the store keep the index in step: after each commit it answers as the table and
// as a fresh load of the table (a restart) does; retrieval by either path gives the same answers.
// A write that rolls back leaves it untouched.
TEST_F(VectorIndexTest, AddEditDeleteAndRollbackKeepTheIndexInStep) {
  const nlp::TextSplitter splitter(40, 0);
  // Sections stored before the index existed.
  std::mt19937 rng(5);
  PutRows({{1, RandomUnit(rng)}, {2, RandomUnit(rng)}});
  VectorIndex index(2, DetectScanIsa(), 1);
  ASSERT_TRUE(index.Load(*pool_).ok());
  const Services s = Writer(splitter, &index);
  const std::vector<std::string> questions = {"知识库系统", "规章制度流程", "手册模型数表格", "文档"};
  std::vector<Vec> queries;
  for (const std::string& q : questions) {
    Vec v;
    ASSERT_TRUE(emb_->Embed(seg_->WordCutString(q), &v).ok());
    queries.push_back(v);
  }
  auto check = [&](const std::string& where) {
    ExpectSameAsTable(index, queries, where);
    VectorIndex reloaded(1, DetectScanIsa());
    ASSERT_TRUE(reloaded.Load(*pool_).ok());
    EXPECT_EQ(reloaded.size(), index.size()) << where;
    ExpectSameAsTable(reloaded, queries, where + " reloaded");
    ExpectSameRetrieval(index, questions);
  };

  std::vector<Knowledge> docs(3);
  for (int i = 0; i < 3; ++i) {
    docs[i].Name = "文档" + std::to_string(i);
    docs[i].Content.TxtContent = Doc(i * 3, 6, 30);
    ASSERT_EQ(Add(s, &docs[i]).status(), StatusOK);
  }
  check("after adds");

  {
    store::Conn conn;
    ASSERT_TRUE(pool_->Acquire(&conn).ok());
    ASSERT_TRUE(conn.Exec("update knowledge_h set ts=datetime(ts, '-1 second')").ok());
  }
  Knowledge e = docs[1];
  {
    store::Conn conn;
    store::Stmt q;
    bool found = false;
    ASSERT_TRUE(pool_->Acquire(&conn).ok());
    ASSERT_TRUE(conn.QueryRow("select ts from knowledge_h where id=?", &q, &found, e.ID).ok());
    e.Ts = q.Text(0);
  }
  e.Content.TxtContent = Doc(20, 3, 30);
  ASSERT_EQ(Edit(s, &e, 7).status(), StatusOK);
  check("after an edit");

  // A write that fails inside its transaction, after its section rows were inserted.
  Exec("create trigger refuse_index before insert on knowledge_bidx begin select raise(abort, 'refused'); end");
  const size_t before = index.size();
  Knowledge failing;
  failing.Name = "失败";
  failing.Content.TxtContent = Doc(30, 4, 30);
  EXPECT_NE(Add(s, &failing).status(), StatusOK);
  EXPECT_EQ(index.size(), before);
  Exec("drop trigger refuse_index");
  check("after a rolled back add");

  Knowledge d = docs[0];
  {
    store::Conn conn;
    store::Stmt q;
    bool found = false;
    ASSERT_TRUE(pool_->Acquire(&conn).ok());
    ASSERT_TRUE(conn.QueryRow("select ts from knowledge_h where id=?", &q, &found, d.ID).ok());
    d.Ts = q.Text(0);
  }
  ASSERT_EQ(Del(*pool_, &d, 9, &index).status(), StatusOK);
  check("after a delete");
  // A new document takes the slots the deleted one left.
  Knowledge again;
  again.Name = "再来";
  again.Content.TxtContent = Doc(0, 6, 30);
  ASSERT_EQ(Add(s, &again).status(), StatusOK);
  check("after an add into freed slots");
}

// Questions scan while adds and deletes commit (run under ThreadSanitizer by the test script):
// every answer is a consistent top k, and the index ends equal to the table.
TEST_F(VectorIndexTest, ScansRunWhileWritesCommit) {
  const nlp::TextSplitter splitter(40, 0);
  VectorIndex index(2, DetectScanIsa(), 1);
  ASSERT_TRUE(index.Load(*pool_).ok());
  const Services s = Writer(splitter, &index);
  std::mt19937 rng(9);
  const Vec q = RandomUnit(rng);
  std::atomic<bool> done{false};
  std::atomic<int> scans{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      std::vector<NearestSection> got;
      while (!done.load()) {
        index.Nearest(q.data(), 5, &got);
        for (size_t i = 1; i < got.size(); ++i) EXPECT_LE(got[i - 1].distance, got[i].distance);
        scans.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 6; ++i) {
    Knowledge k;
    k.Name = "并发" + std::to_string(i);
    k.Content.TxtContent = Doc(i, 5, 30);
    ASSERT_EQ(Add(s, &k).status(), StatusOK);
    if (i % 2 == 1) {
      store::Conn conn;
      store::Stmt row;
      bool found = false;
      ASSERT_TRUE(pool_->Acquire(&conn).ok());
      ASSERT_TRUE(conn.QueryRow("select ts from knowledge_h where id=?", &row, &found, k.ID).ok());
      k.Ts = row.Text(0);
      conn = store::Conn();
      ASSERT_EQ(Del(*pool_, &k, 1, &index).status(), StatusOK);
    }
  }
  while (scans.load() < 10) std::this_thread::yield();
  done = true;
  for (std::thread& t : readers) t.join();
  ExpectSameAsTable(index, {q}, "after concurrent writes");
}

}  // namespace
}  // namespace tw::knowledge
