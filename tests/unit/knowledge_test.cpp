// Knowledge documents and retrieval over a real database file with sqlite-vec, the built-in
// segmenter and a generated test model (real file formats, random weights).
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emb_test_util.h"
#include "http_test_util.h"
#include "knowledge/keyword_index.h"
#include "knowledge/knowledge.h"
#include "knowledge/progress.h"
#include "knowledge/routes.h"
#include "knowledge/section_text.h"
#include "knowledge/tables.h"
#include "knowledge_test_util.h"
#include "nlp/embedder.h"
#include "nlp/segmenter.h"
#include "nlp/text_splitter.h"
#include "store/cache.h"
#include "store/sqlite_db.h"
#include "store/vec_extension.h"
#include "store_test_util.h"


#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// sqlite-vec (a prebuilt library) leaks a few strings when a connection opens a vec0 table
// (vec0_init, from xCreate and xConnect): those are left out of the leak check by name, which
// needs full stacks (the fast unwinder stops in SQLite, which has no frame pointers). Its leaks
// on writing and deleting long section texts are not suppressed: the store keeps vec0 off that
// path, and a leak there fails this test.
extern "C" const char* __lsan_default_suppressions() { return "leak:vec0_init\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif

namespace tw::knowledge {
namespace {

using Vec = std::vector<float>;

// A section row as stored.
struct Row {
  int64_t rowid, hid, serial, creator;
  std::string text;
  bool operator==(const Row&) const = default;
};

// The store's tests, on tables with their keyword index.
class KnowledgeTest : public KnowledgeDbTest {
 protected:
  void SetUp() override {
    KnowledgeDbTest::SetUp();
    if (HasFatalFailure()) return;
    bool recut = true;
    Status st = InitKeywordIndex(*pool_, *seg_, &recut);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_FALSE(recut);
  }

  // What an add or edit uses; the splitter and the registry are the test's.
  Services Writer(const nlp::TextSplitter& splitter, Progress* progress = nullptr) {
    return Services{.db = pool_.get(), .segmenter = seg_, .embedder = emb_, .splitter = &splitter,
                    .progress = progress};
  }

  // Every section row in rowid order.
  std::vector<Row> Rows() {
    store::Conn conn;
    EXPECT_TRUE(pool_->Acquire(&conn).ok());
    store::Stmt q;
    EXPECT_TRUE(conn.Prepare("select rowid, hid, serialnumber, createuserid, sectiontxt from knowledge_b "
                             "order by rowid", &q).ok());
    std::vector<Row> rows;
    bool row = false;
    while (q.Step(&row).ok() && row) rows.push_back({q.Int(0), q.Int(1), q.Int(2), q.Int(3), q.Text(4)});
    return rows;
  }

  int64_t Count(const std::string& sql) {
    store::Conn conn;
    EXPECT_TRUE(pool_->Acquire(&conn).ok());
    int64_t n = -1;
    Status st = conn.QueryInt(sql, &n);
    EXPECT_TRUE(st.ok()) << st.message();
    return n;
  }

  std::string Ts(int32_t id) {
    store::Conn conn;
    EXPECT_TRUE(pool_->Acquire(&conn).ok());
    store::Stmt q;
    bool found = false;
    EXPECT_TRUE(conn.QueryRow("select ts from knowledge_h where id=?", &q, &found, id).ok());
    return found ? q.Text(0) : "";
  }

  // Moves every ts one second back, so that the next change writes a different one.
  void AgeVersions() {
    store::Conn conn;
    ASSERT_TRUE(pool_->Acquire(&conn).ok());
    ASSERT_TRUE(conn.Exec("update knowledge_h set ts=datetime(ts, '-1 second')").ok());
  }

  // Writes section rows directly with the given rowids and vectors (for pinned distances), the
  // text in the form the store writes it.
  void PutRow(int64_t rowid, int32_t hid, int32_t serial, const std::string& text, const Vec& vec) {
    store::Conn conn;
    ASSERT_TRUE(pool_->Acquire(&conn).ok());
    SectionTextWriter writer;
    ASSERT_TRUE(SectionTextWriter::Open(conn, &writer).ok());
    Status st = conn.Exec("insert into knowledge_b(rowid, hid, serialnumber, sectiontxt, sectionvec, createuserid) "
                          "values(?,?,?,?,?,1)",
                          rowid, hid, serial, SectionTextWriter::InsertForm(text),
                          store::Blob{nlp::SerializeFloat32(vec)});
    ASSERT_TRUE(st.ok()) << st.message();
    st = writer.Complete(rowid, text);
    ASSERT_TRUE(st.ok()) << st.message();
  }

  // A section row written the plain way, through vec0 alone (as sqlite-vec lays it out itself,
  // and as earlier versions of the store wrote every row). Its leak on a long text is vec0's and
  // is kept out of the leak check.
  static void PutRowThroughVec0(const store::Conn& conn, int64_t rowid, int32_t hid, const std::string& text,
                                const Vec& vec) {
#if defined(__SANITIZE_ADDRESS__)
    __lsan::ScopedDisabler vec0_text_leak;
#endif
    Status st = conn.Exec("insert into knowledge_b(rowid, hid, serialnumber, sectiontxt, sectionvec, createuserid) "
                          "values(?,?,0,?,?,1)",
                          rowid, hid, text, store::Blob{nlp::SerializeFloat32(vec)});
    ASSERT_TRUE(st.ok()) << st.message();
  }

  // Every row of vec0's shadow tables that hold section texts and row places, as text.
  static std::string ShadowTables(const store::Conn& conn) {
    std::string out;
    for (const char* sql :
         {"select rowid || '|' || hex(data) from knowledge_b_metadatachunks02 order by rowid",
          "select rowid || '|' || hex(data) from knowledge_b_metadatatext02 order by rowid",
          "select rowid || '|' || chunk_id || '|' || chunk_offset from knowledge_b_rowids order by rowid",
          "select chunk_id || '|' || size || '|' || hex(validity) || '|' || hex(rowids) from knowledge_b_chunks "
          "order by chunk_id"}) {
      store::Stmt q;
      EXPECT_TRUE(conn.Prepare(sql, &q).ok()) << sql;
      out += std::string(sql) + "\n";
      bool row = false;
      while (q.Step(&row).ok() && row) out += q.Text(0) + "\n";
    }
    return out;
  }

  Vec QuestionVec(const std::string& q) {
    Vec v;
    EXPECT_TRUE(emb_->Embed(seg_->WordCutString(q), &v).ok());
    return v;
  }

  // A unit vector at a given distance-order from q: q bent towards a fixed other direction.
  static Vec Bent(const Vec& q, float amount) {
    Vec v(q.size());
    double norm = 0;
    for (size_t i = 0; i < q.size(); ++i) {
      v[i] = q[i] * (1 - amount) + (i % 2 == 0 ? amount : -amount) * 0.05f;
      norm += double(v[i]) * v[i];
    }
    for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
    return v;
  }

  std::vector<std::string> Split(const nlp::TextSplitter& splitter, const std::string& text) {
    std::vector<std::string> sections;
    EXPECT_TRUE(splitter.Split(text, &sections).ok());
    return sections;
  }

  std::string Query(const std::string& question) {
    std::string ctx;
    Status st = QueryContent(*pool_, *seg_, *emb_, question, &ctx);
    EXPECT_TRUE(st.ok()) << st.message();
    return ctx;
  }

};

// Paragraphs of distinct, dense text: every character a token.
std::string Paragraph(int n, int len) {
  static const std::u32string kHan = U"知识库系统文档模型数表格规章制度流程手册";
  std::u32string out;
  for (int i = 0; i < len; ++i) out += kHan[(n * 7 + i) % kHan.size()];
  std::string utf8;
  for (char32_t c : out) {
    utf8 += static_cast<char>(0xE0 | (c >> 12));
    utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    utf8 += static_cast<char>(0x80 | (c & 0x3F));
  }
  return utf8;
}

// Twelve Latin words of 50 letters: one piece per letter, over 600 tokens in 611 characters.
std::string TooLong() {
  std::string text;
  for (int i = 0; i < 12; ++i) text += std::string(i ? " " : "") + "abcdefghijklmnopqrstuvwxyabcdefghijklmnopqrstuvwxy";
  return text;
}

std::string Doc(int paragraphs, int len) {
  std::string text;
  for (int i = 0; i < paragraphs; ++i) text += (i ? "\n\n" : "") + Paragraph(i, len);
  return text;
}

TEST_F(KnowledgeTest, AddEditDeleteKeepSectionsSerialsAndIndexInStep) {
  const nlp::TextSplitter splitter(60, 0);
  ASSERT_TRUE(InitSectionIndex(*pool_).ok());
  Progress progress;

  Knowledge k;
  k.Name = "员工手册";
  k.Content.TxtContent = Doc(4, 50);
  k.CreateUser.UserID = 10000;
  ASSERT_EQ(Add(Writer(splitter, &progress), &k).status(), StatusOK);
  ASSERT_GT(k.ID, 0);
  EXPECT_TRUE(progress.Snapshot().empty());
  const std::vector<std::string> first = Split(splitter, k.Content.TxtContent);
  ASSERT_EQ(first.size(), 4u);
  std::vector<Row> rows = Rows();
  ASSERT_EQ(rows.size(), first.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i], (Row{rows[0].rowid + int64_t(i), k.ID, int64_t(i), 10000, first[i]}));
  }
  EXPECT_EQ(Count("select sections from knowledge_bidx where hid=" + std::to_string(k.ID)), 4);

  // A second document between, so that the first one's rows are not the last ones.
  Knowledge other;
  other.Name = "其他";
  other.Content.TxtContent = Doc(2, 50);
  ASSERT_EQ(Add(Writer(splitter), &other).status(), StatusOK);

  // An edit that shrinks the document to two sections by another user.
  AgeVersions();
  Knowledge e = k;
  e.Ts = Ts(k.ID);
  e.Content.TxtContent = Doc(2, 50);
  ASSERT_EQ(Edit(Writer(splitter), &e, 7).status(), StatusOK);
  const std::vector<std::string> second = Split(splitter, e.Content.TxtContent);
  std::vector<Row> mine;
  for (const Row& r : Rows()) {
    if (r.hid == k.ID) mine.push_back(r);
  }
  ASSERT_EQ(mine.size(), second.size());
  for (size_t i = 0; i < mine.size(); ++i) {
    EXPECT_EQ(mine[i].serial, int64_t(i));
    EXPECT_EQ(mine[i].creator, 7);
    EXPECT_EQ(mine[i].text, second[i]);
  }
  EXPECT_EQ(Count("select count(*) from knowledge_b where hid=" + std::to_string(other.ID)), 2);

  // The version read before the edit is stale now: nothing changes.
  Knowledge stale = e;
  stale.Ts = k.Ts.empty() ? "2000-01-01 00:00:00" : k.Ts;
  stale.Content.TxtContent = Doc(3, 50);
  EXPECT_EQ(Edit(Writer(splitter), &stale, 7).status(), StatusOtherEdit);
  EXPECT_EQ(Del(*pool_, &stale, 7).status(), StatusOtherEdit);
  EXPECT_EQ(Count("select count(*) from knowledge_b where hid=" + std::to_string(k.ID)), 2);

  Knowledge d = e;
  d.Ts = Ts(k.ID);
  ASSERT_EQ(Del(*pool_, &d, 9).status(), StatusOK);
  EXPECT_EQ(Count("select count(*) from knowledge_b where hid=" + std::to_string(k.ID)), 0);
  EXPECT_EQ(Count("select count(*) from knowledge_bidx where hid=" + std::to_string(k.ID)), 0);
  EXPECT_EQ(Count("select dr*100000+modifyuserid from knowledge_h where id=" + std::to_string(k.ID)), 100009);
  EXPECT_EQ(Count("select count(*) from knowledge_b where hid=" + std::to_string(other.ID)), 2);
  // Deleted again: the version is gone.
  EXPECT_EQ(Del(*pool_, &d, 9).status(), StatusOtherEdit);
}

TEST_F(KnowledgeTest, SectionTooLongForTheModelStoresNothing) {
  // Two ordinary sections, then one of over 512 tokens.
  const nlp::TextSplitter splitter(700, 0);
  ASSERT_TRUE(InitSectionIndex(*pool_).ok());
  const std::string bad = Paragraph(0, 400) + "\n\n" + Paragraph(1, 400) + "\n\n" + TooLong();
  ASSERT_EQ(Split(splitter, bad).size(), 3u);

  Knowledge k;
  k.Name = "太长";
  k.Content.TxtContent = bad;
  k.CreateUser.UserID = 10000;
  const Status error = Add(Writer(splitter), &k);
  EXPECT_EQ(error.status(), StatusInternalError);
  EXPECT_EQ(k.ID, 0);
  EXPECT_NE(error.message().find("too long"), std::string::npos) << error.message();
  EXPECT_EQ(Count("select count(*) from knowledge_h"), 0);
  EXPECT_EQ(Count("select count(*) from knowledge_b"), 0);

  // The same text as an edit: the old document stays as it was.
  k.Content.TxtContent = Doc(2, 300);
  ASSERT_EQ(Add(Writer(splitter), &k).status(), StatusOK);
  const std::vector<Row> before = Rows();
  Knowledge e = k;
  e.Ts = Ts(k.ID);
  e.Content.TxtContent = bad;
  EXPECT_EQ(Edit(Writer(splitter), &e, 7).status(), StatusInternalError);
  EXPECT_EQ(Rows(), before);
  EXPECT_EQ(Count("select count(*) from knowledge_h where txtcontent='" + Doc(2, 300) + "'"), 1);
}

TEST_F(KnowledgeTest, EmptyTextIsAHeadRowWithoutSections) {
  const nlp::TextSplitter splitter(60, 0);
  ASSERT_TRUE(InitSectionIndex(*pool_).ok());
  EXPECT_EQ(CheckKnowledgeEmpty(*pool_).status(), StatusKNEmpty);
  for (const char* text : {"", " \n\n \t\r\n "}) {
    Knowledge k;
    k.Name = std::string("空") + std::to_string(std::string(text).size());
    k.Content.TxtContent = text;
    ASSERT_EQ(Add(Writer(splitter), &k).status(), StatusOK);
    EXPECT_GT(k.ID, 0);
    k.Ts = Ts(k.ID);
    EXPECT_EQ(Del(*pool_, &k, 1).status(), StatusOK);
  }
  EXPECT_EQ(Count("select count(*) from knowledge_b"), 0);
  Knowledge k;
  k.Name = "空";
  ASSERT_EQ(Add(Writer(splitter), &k).status(), StatusOK);
  EXPECT_EQ(CheckKnowledgeEmpty(*pool_).status(), StatusOK);
}

TEST_F(KnowledgeTest, NamesAreUniqueAmongLiveDocumentsOnly) {
  const nlp::TextSplitter splitter(60, 0);
  ASSERT_TRUE(InitSectionIndex(*pool_).ok());
  Knowledge a;
  a.Name = "规章';drop table knowledge_h;--<b>😀";
  ASSERT_EQ(Add(Writer(splitter), &a).status(), StatusOK);
  Knowledge dup;
  dup.Name = a.Name;
  EXPECT_EQ(Add(Writer(splitter), &dup).status(), StatusKNNameExist);
  EXPECT_EQ(dup.ID, 0);
  EXPECT_EQ(CheckNameExist(*pool_, a).status(), StatusOK);  // its own name
  a.Ts = Ts(a.ID);
  ASSERT_EQ(Del(*pool_, &a, 1).status(), StatusOK);
  EXPECT_EQ(Add(Writer(splitter), &dup).status(), StatusOK);
  EXPECT_GT(dup.ID, a.ID);
}

TEST_F(KnowledgeTest, ContextOfTheThreeSectionExample) {
  // Distances to the question grow in the order 2, 0, 1.
  const std::string question = "知识库的问题";
  const Vec q = QuestionVec(question);
  PutRow(1, 1, 0, "<s0>", Bent(q, 0.3f));
  PutRow(2, 1, 1, "<s1>", Bent(q, 0.9f));
  PutRow(3, 1, 2, "<s2>", q);
  for (bool indexed : {false, true}) {
    if (indexed) {
      ASSERT_TRUE(InitSectionIndex(*pool_).ok());
    }
    EXPECT_EQ(Query(question), "<s1><s2><s0>") << "indexed " << indexed;
  }
}

TEST_F(KnowledgeTest, ContextOfNeighbouringHitsHoldsEachSectionOnce) {
  // Sections 4 and then 5 are the nearest; the others lie farther, 0 the farthest.
  const std::string question = "模型向量";
  const Vec q = QuestionVec(question);
  const float bend[8] = {0.95f, 0.8f, 0.7f, 0.6f, 0.0f, 0.1f, 0.5f, 0.4f};
  for (int i = 0; i < 8; ++i) PutRow(i + 1, 3, i, "<" + std::to_string(i) + ">", Bent(q, bend[i]));
  ASSERT_TRUE(InitSectionIndex(*pool_).ok());
  // Hits 4, 5, 7, 6, 3: [3 4 5] [4 5 6] [6 7] [5 6 7] [2 3 4].
  EXPECT_EQ(Query(question), "<3><4><5><6><7><2>");
}

// Retrieve in vector mode: the hits of QueryContent's search with their scores and names, the
// question's words, the same context; min_relevance judged by the vector score.
TEST_F(KnowledgeTest, VectorRetrievalGivesTheHitsScoresAndContext) {
  const std::string question = "知识库的问题";
  const Vec q = QuestionVec(question);
  PutRow(1, 1, 0, "<s0>", Bent(q, 0.3f));
  PutRow(2, 1, 1, "<s1>", Bent(q, 0.9f));
  PutRow(3, 1, 2, "<s2>", q);
  PutRow(4, 2, 0, "<t0>", Bent(q, 0.95f));
  {
    store::Conn conn;
    ASSERT_TRUE(pool_->Acquire(&conn).ok());
    ASSERT_TRUE(conn.Exec("insert into knowledge_h(id, name) values(1, '规章'), (2, '手册')").ok());
  }
  const SectionRetriever retriever(*pool_, *seg_, *emb_);
  Retrieval r;
  ASSERT_TRUE(retriever.Retrieve({.question = question}, &r).ok());
  EXPECT_EQ(r.context, Query(question));
  std::vector<std::string> cut;
  for (const std::string& w : seg_->Cut(question)) {
    if (!seg_->IsStopWord(w)) cut.push_back(w);
  }
  EXPECT_EQ(r.words, cut);
  EXPECT_TRUE(r.relevant);
  struct Want {
    int32_t rowid, hid, serial;
    const char* name;
    const char* text;
    Vec vec;
  };
  const Want want[] = {{3, 1, 2, "规章", "<s2>", q},
                       {1, 1, 0, "规章", "<s0>", Bent(q, 0.3f)},
                       {2, 1, 1, "规章", "<s1>", Bent(q, 0.9f)},
                       {4, 2, 0, "手册", "<t0>", Bent(q, 0.95f)}};
  ASSERT_EQ(r.hits.size(), std::size(want));
  for (size_t i = 0; i < r.hits.size(); ++i) {
    const Hit& h = r.hits[i];
    EXPECT_EQ(h.rowid, want[i].rowid);
    EXPECT_EQ(h.hid, want[i].hid);
    EXPECT_EQ(h.serialnumber, want[i].serial);
    EXPECT_EQ(h.name, want[i].name);
    EXPECT_EQ(h.sectiontxt, want[i].text);
    double dot = 0;
    for (size_t k = 0; k < q.size(); ++k) dot += double(q[k]) * want[i].vec[k];
    EXPECT_NEAR(h.vectorscore, dot, 1e-4) << i;  // the cosine of the unit vectors
    EXPECT_EQ(h.score, h.vectorscore);
    EXPECT_EQ(h.keywordscore, 0);
    EXPECT_TRUE(h.words.empty());
  }
  EXPECT_NEAR(r.hits[0].vectorscore, 1.0, 1e-4);

  // A hit clears min_relevance when its vector score reaches it.
  const struct {
    double min;
    bool relevant;
  } relevance[] = {{0.5, true}, {r.hits[0].vectorscore - 1e-6, true}, {r.hits[0].vectorscore + 1e-3, false}};
  for (const auto& c : relevance) {
    Retrieval got;
    ASSERT_TRUE(retriever.Retrieve({.question = question, .min_relevance = c.min}, &got).ok());
    EXPECT_EQ(got.relevant, c.relevant) << c.min;
    EXPECT_EQ(got.context, r.context) << c.min;
  }

  // A follow-up searches the previous question's cut and the question's, joined by a space.
  Retrieval follow;
  ASSERT_TRUE(retriever.Retrieve({.question = "模型", .previous = "文档"}, &follow).ok());
  EXPECT_EQ(follow.words, (std::vector<std::string>{"文档", "模型"}));
  Vec joint;
  ASSERT_TRUE(emb_->Embed(seg_->WordCutString("文档") + " " + seg_->WordCutString("模型"), &joint).ok());
  ASSERT_EQ(follow.hits.size(), std::size(want));
  for (const Hit& h : follow.hits) {
    const Vec& stored = want[h.rowid == 3 ? 0 : h.rowid == 1 ? 1 : h.rowid == 2 ? 2 : 3].vec;
    double dot = 0;
    for (size_t k = 0; k < joint.size(); ++k) dot += double(joint[k]) * stored[k];
    EXPECT_NEAR(h.vectorscore, dot, 1e-4) << h.rowid;
  }
}

TEST_F(KnowledgeTest, EmptyTableGivesEmptyContext) {
  EXPECT_EQ(Query("问题"), "");
}

TEST_F(KnowledgeTest, NeighboursNeverComeFromAnotherDocument) {
  const std::string question = "中国";
  const Vec q = QuestionVec(question);
  // Document 1 ends at rowid 3; document 2's section 0 is rowid 4 and its section 1 rowid 5.
  PutRow(1, 1, 0, "<a0>", Bent(q, 0.9f));
  PutRow(2, 1, 1, "<a1>", Bent(q, 0.95f));
  PutRow(3, 1, 2, "<a2>", q);
  PutRow(4, 2, 0, "<b0>", Bent(q, 0.97f));
  PutRow(5, 2, 1, "<b1>", Bent(q, 0.1f));
  for (bool indexed : {false, true}) {
    if (indexed) {
      ASSERT_TRUE(InitSectionIndex(*pool_).ok());
    }
    store::Conn conn;
    ASSERT_TRUE(pool_->Acquire(&conn).ok());
    for (NeighbourPath path : {NeighbourPath::kRowid, NeighbourPath::kFilter}) {
      std::vector<KnowledgeSection> ctx;
      ASSERT_TRUE(GetContext(conn, KnowledgeSection{3, 1, 2, "<a2>"}, &ctx, path).ok());
      ASSERT_EQ(ctx.size(), 2u);
      EXPECT_EQ(ctx[0].SectionTxt, "<a1>");
      ASSERT_TRUE(GetContext(conn, KnowledgeSection{5, 2, 1, "<b1>"}, &ctx, path).ok());
      ASSERT_EQ(ctx.size(), 1u + 1u);
      EXPECT_EQ(ctx[0].SectionTxt, "<b0>");
    }
  }
  // Hits a2, b1, a0, a1, b0: [a1 a2] [b0 b1] [a0 a1] [a0 a1 a2] [b0 b1].
  EXPECT_EQ(Query(question), "<a1><a2><b0><b1><a0>");
}

TEST_F(KnowledgeTest, RowidAndFilteredNeighbourPathsAgree) {
  // Two documents whose rows interleave (rowid ± 1 always belongs to the other one), a third
  // written consecutively, and a gap where a row was deleted.
  const Vec v = QuestionVec("问题");
  for (int i = 0; i < 4; ++i) {
    PutRow(10 + 2 * i, 1, i, "a" + std::to_string(i), v);
    PutRow(11 + 2 * i, 2, i, "b" + std::to_string(i), v);
  }
  for (int i = 0; i < 4; ++i) PutRow(30 + i, 3, i, "c" + std::to_string(i), v);
  for (int i = 0; i < 3; ++i) PutRow(40 + i + (i == 2), 4, i, "d" + std::to_string(i), v);  // 40 41 43
  ASSERT_TRUE(InitSectionIndex(*pool_).ok());
  EXPECT_EQ(Count("select count(*) from knowledge_bidx"), 1);  // only document 3 is consecutive

  store::Conn conn;
  ASSERT_TRUE(pool_->Acquire(&conn).ok());
  for (const Row& r : Rows()) {
    const KnowledgeSection hit{int32_t(r.rowid), int32_t(r.hid), int32_t(r.serial), r.text};
    std::vector<KnowledgeSection> fast, reference;
    ASSERT_TRUE(GetContext(conn, hit, &fast, NeighbourPath::kRowid).ok());
    ASSERT_TRUE(GetContext(conn, hit, &reference, NeighbourPath::kFilter).ok());
    ASSERT_EQ(fast.size(), reference.size()) << r.text;
    for (size_t i = 0; i < fast.size(); ++i) {
      EXPECT_EQ(fast[i].RowID, reference[i].RowID) << r.text;
      EXPECT_EQ(fast[i].SectionTxt, reference[i].SectionTxt) << r.text;
      EXPECT_EQ(fast[i].SerialNumber, hit.SerialNumber - (hit.SerialNumber > 0 ? 1 : 0) + int(i)) << r.text;
    }
    EXPECT_EQ(reference.size(), size_t(1 + (r.serial > 0) + (r.serial < (r.hid == 4 ? 2 : 3)))) << r.text;
  }
}

TEST_F(KnowledgeTest, IndexBuiltForAnOldDatabaseServesEditAndDelete) {
  // Sections written before the index existed.
  const nlp::TextSplitter splitter(60, 0);
  const Vec v = QuestionVec("问题");
  {
    store::Conn conn;
    ASSERT_TRUE(pool_->Acquire(&conn).ok());
    ASSERT_TRUE(conn.Exec("insert into knowledge_h(id, name) values(1, 'old'), (2, 'older'), (3, 'empty')").ok());
  }
  for (int i = 0; i < 3; ++i) PutRow(1 + i, 1, i, "o" + std::to_string(i), v);
  for (int i = 0; i < 2; ++i) PutRow(4 + i, 2, i, "p" + std::to_string(i), v);
  ASSERT_TRUE(InitSectionIndex(*pool_).ok());
  EXPECT_EQ(Count("select count(*) from knowledge_bidx"), 3);
  EXPECT_EQ(Count("select firstrowid*10+sections from knowledge_bidx where hid=2"), 42);
  ASSERT_TRUE(InitSectionIndex(*pool_).ok());  // a second start changes nothing

  Knowledge k;
  k.ID = 1;
  k.Name = "old";
  k.Ts = Ts(1);
  k.Content.TxtContent = Doc(2, 50);
  ASSERT_EQ(Edit(Writer(splitter), &k, 5).status(), StatusOK);
  EXPECT_EQ(Count("select count(*) from knowledge_b where hid=1"), 2);
  Knowledge d;
  d.ID = 2;
  d.Ts = Ts(2);
  ASSERT_EQ(Del(*pool_, &d, 5).status(), StatusOK);
  EXPECT_EQ(Count("select count(*) from knowledge_b where hid=2"), 0);
  EXPECT_EQ(Count("select count(*) from knowledge_b"), 2);
}

TEST_F(KnowledgeTest, WritersAndQuestionsRunWhileALargeDocumentIsEmbedded) {
  const nlp::TextSplitter splitter(60, 0);
  ASSERT_TRUE(InitSectionIndex(*pool_).ok());
  Progress progress;
  std::atomic<bool> done{false};
  ResStatus big_status = StatusErrorUnknow;
  std::thread big([&] {
    Knowledge k;
    k.Name = "大文档";
    k.Content.TxtContent = Doc(400, 50);
    big_status = Add(Writer(splitter, &progress), &k).status();
    done = true;
  });
  // Other adds, edits, deletes and questions go on meanwhile, each answered at once.
  int rounds = 0;
  while (!done || rounds < 3) {
    for (const Progress::Job& j : progress.Snapshot()) {
      if (j.name == "大文档") {
        EXPECT_EQ(j.total, 400);
        EXPECT_LE(j.embedded, j.total);
      }
    }
    Knowledge k;
    k.Name = "小" + std::to_string(rounds);
    k.Content.TxtContent = Doc(2, 50);
    Status error = Add(Writer(splitter), &k);
    ASSERT_EQ(error.status(), StatusOK) << error.message();
    k.Ts = Ts(k.ID);
    error = Edit(Writer(splitter), &k, 2);
    ASSERT_EQ(error.status(), StatusOK) << error.message();
    Query("知识库");
    ++rounds;
  }
  big.join();
  EXPECT_EQ(big_status, StatusOK);
  EXPECT_EQ(Count("select count(*) from knowledge_b"), 400 + 2 * rounds);
}


// The texts around the 12 bytes sqlite-vec keeps inside a row's view, a character cut by that
// limit, and a long one: written by the store they read back unchanged, and the shadow tables hold
// exactly the bytes vec0's own insert writes.
TEST_F(KnowledgeTest, SectionTextsAreStoredExactlyAsSqliteVecStoresThem) {
  const std::vector<std::string> texts = {
      "",                            // no text
      "a",                           // inside the view
      "twelve bytes",                // fills the view
      "thirteen byte",               // one byte over: the text table
      "知识库系统",                  // 15 bytes, the view ends inside the fifth character
      Paragraph(3, 700),             // 2,100 bytes
  };
  const Vec v = QuestionVec("问题");
  store::PoolOptions plain_options;
  plain_options.path = dir_.File("plain.db");
  store::Pool plain(plain_options);
  store::Conn ours;
  store::Conn theirs;
  ASSERT_TRUE(pool_->Acquire(&ours).ok());
  ASSERT_TRUE(plain.Acquire(&theirs).ok());
  for (const store::Table& t : KnowledgeTables()) {
    if (t.TableName == "knowledge_b") {
      ASSERT_TRUE(theirs.ExecScript(t.CreateSQL.c_str()).ok());
    }
  }

  SectionTextWriter writer;
  ASSERT_TRUE(SectionTextWriter::Open(ours, &writer).ok());
  for (size_t i = 0; i < texts.size(); ++i) {
    const int64_t rowid = 100 + static_cast<int64_t>(i);
    Status st = ours.Exec("insert into knowledge_b(rowid, hid, serialnumber, sectiontxt, sectionvec, createuserid) "
                          "values(?,?,0,?,?,1)",
                          rowid, 7, SectionTextWriter::InsertForm(texts[i]), store::Blob{nlp::SerializeFloat32(v)});
    ASSERT_TRUE(st.ok()) << st.message();
    ASSERT_EQ(writer.LastRowid(), rowid);
    st = writer.Complete(rowid, texts[i]);
    ASSERT_TRUE(st.ok()) << st.message();
    PutRowThroughVec0(theirs, rowid, 7, texts[i], v);
  }
  EXPECT_EQ(ShadowTables(ours), ShadowTables(theirs));

  for (size_t i = 0; i < texts.size(); ++i) {
    store::Stmt q;
    bool found = false;
    ASSERT_TRUE(ours.QueryRow("select sectiontxt from knowledge_b where rowid=?", &q, &found, 100 + i).ok());
    ASSERT_TRUE(found);
    EXPECT_EQ(q.Text(0), texts[i]) << "row " << i;
  }
  // A nearest-neighbour query reads the texts the same way.
  store::Stmt knn;
  ASSERT_TRUE(ours.Prepare("select rowid, sectiontxt from knowledge_b where sectionvec match ? and k = 10", &knn).ok());
  knn.BindAll(store::Blob{nlp::SerializeFloat32(v)});
  size_t seen = 0;
  for (bool row = true;;) {
    ASSERT_TRUE(knn.Step(&row).ok());
    if (!row) break;
    EXPECT_EQ(knn.Text(1), texts.at(static_cast<size_t>(knn.Int(0) - 100)));
    ++seen;
  }
  EXPECT_EQ(seen, texts.size());
}

// Long section texts live in a table of their own; edits and deletes, by the section index and by
// the scanning path, and rows that vec0 wrote itself (an older database) leave none behind.
TEST_F(KnowledgeTest, EditsAndDeletesLeaveNoSectionTextBehind) {
  const nlp::TextSplitter splitter(60, 0);
  ASSERT_TRUE(InitSectionIndex(*pool_).ok());
  const auto texts = [this] { return Count("select count(*) from knowledge_b_metadatatext02"); };

  Knowledge a;
  a.Name = "a";
  a.Content.TxtContent = Doc(3, 50);  // three sections of 150 bytes
  ASSERT_EQ(Add(Writer(splitter), &a).status(), StatusOK);
  EXPECT_EQ(texts(), 3);
  AgeVersions();
  a.Ts = Ts(a.ID);
  a.Content.TxtContent = Doc(2, 40);
  ASSERT_EQ(Edit(Writer(splitter), &a, 5).status(), StatusOK);
  EXPECT_EQ(texts(), 2);
  const std::vector<std::string> sections = Split(splitter, a.Content.TxtContent);
  const std::vector<Row> rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].text, sections[i]);

  // A document the index does not know takes the scanning path.
  Knowledge b;
  b.Name = "b";
  b.Content.TxtContent = Doc(2, 45);
  ASSERT_EQ(Add(Writer(splitter), &b).status(), StatusOK);
  EXPECT_EQ(texts(), 4);
  {
    store::Conn conn;
    ASSERT_TRUE(pool_->Acquire(&conn).ok());
    ASSERT_TRUE(conn.Exec("delete from knowledge_bidx where hid=?", b.ID).ok());
    // And an old document whose long texts vec0 wrote itself.
    ASSERT_TRUE(conn.Exec("insert into knowledge_h(id, name) values(90, 'old')").ok());
    PutRowThroughVec0(conn, 500, 90, Paragraph(9, 30), QuestionVec("旧"));
    PutRowThroughVec0(conn, 501, 90, Paragraph(8, 30), QuestionVec("旧"));
  }
  EXPECT_EQ(texts(), 6);
  b.Ts = Ts(b.ID);
  ASSERT_EQ(Del(*pool_, &b, 5).status(), StatusOK);
  EXPECT_EQ(texts(), 4);
  Knowledge old;
  old.ID = 90;
  old.Ts = Ts(90);
  ASSERT_EQ(Del(*pool_, &old, 5).status(), StatusOK);
  EXPECT_EQ(texts(), 2);
  a.Ts = Ts(a.ID);
  ASSERT_EQ(Del(*pool_, &a, 5).status(), StatusOK);
  EXPECT_EQ(texts(), 0);
  EXPECT_EQ(Count("select count(*) from knowledge_b"), 0);
}

// Each failed step of retrieval is reported once, where its step says: the first steps of a
// question as one line on standard output (nothing logged), the neighbour lookups as one ERROR
// entry each (nothing printed).
TEST_F(KnowledgeTest, RetrievalFailuresAreReportedOnceWhereTheirStepSays) {
  store::PoolOptions bare_options;
  bare_options.path = dir_.File("bare.db");  // no knowledge tables
  store::Pool bare(bare_options);
  struct Case {
    const char* name;
    std::function<Status()> run;
    std::string stdout_prefix;  // empty: nothing printed
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"embedding refused",
       [&] {
         std::string ctx = "stale";
         Status st = QueryContent(*pool_, *seg_, *emb_, TooLong(), &ctx);
         EXPECT_EQ(ctx, "");
         return st;
       },
       "embedder.TextEmbedding failed: ", {}},
      {"search failed",
       [&] {
         std::string ctx = "stale";
         Status st = QueryContent(bare, *seg_, *emb_, "问题", &ctx);
         EXPECT_EQ(ctx, "");
         return st;
       },
       "db.Query failed: no such table: knowledge_b", {}},
      // Retrieve reports as QueryContent does and leaves its result empty.
      {"retrieve: embedding refused",
       [&] {
         Retrieval r{.words = {"stale"}, .context = "stale", .relevant = false};
         Status st = SectionRetriever(*pool_, *seg_, *emb_).Retrieve({.question = TooLong()}, &r);
         EXPECT_TRUE(r.words.empty() && r.hits.empty() && r.context.empty() && r.relevant);
         return st;
       },
       "embedder.TextEmbedding failed: ", {}},
      {"retrieve: search failed",
       [&] {
         Retrieval r{.words = {"stale"}, .context = "stale", .relevant = false};
         Status st = SectionRetriever(bare, *seg_, *emb_).Retrieve({.question = "问题"}, &r);
         EXPECT_TRUE(r.words.empty() && r.hits.empty() && r.context.empty() && r.relevant);
         return st;
       },
       "db.Query failed: no such table: knowledge_b", {}},
      {"neighbour lookup failed",
       [&] {
         store::Conn conn;
         EXPECT_TRUE(bare.Acquire(&conn).ok());
         std::vector<KnowledgeSection> out(1);
         Status st = GetContext(conn, KnowledgeSection{.RowID = 5, .HID = 1, .SerialNumber = 1}, &out);
         EXPECT_TRUE(out.empty());
         return st;
       },
       "", {"KnowledgeSection db.Prepare failed:"}},
  };
  for (const Case& c : cases) {
    http::testing::LogCapture log;
    ::testing::internal::CaptureStdout();
    const Status st = c.run();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(st.ok()) << c.name;
    if (c.stdout_prefix.empty()) {
      EXPECT_EQ(printed, "") << c.name;
    } else {
      EXPECT_TRUE(printed.starts_with(c.stdout_prefix)) << c.name << ": " << printed;
      EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << c.name << ": " << printed;
      EXPECT_EQ(printed, c.stdout_prefix.substr(0, c.stdout_prefix.find(':') + 2) + st.message() + "\n") << c.name;
    }
    std::vector<std::string> logged;
    for (const auto& e : log.Entries()) {
      logged.push_back(e.value("M", ""));
      EXPECT_EQ(e.value("L", ""), "ERROR") << c.name;
      EXPECT_EQ(e.value("error", ""), st.message()) << c.name;
    }
    EXPECT_EQ(logged, c.logged) << c.name;
  }
}

}  // namespace
}  // namespace tw::knowledge

namespace tw::knowledge {
namespace {

class KeywordTest : public KnowledgeTest {
 protected:
  // A section row with pinned vector and its keyword row, as an add writes them.
  void PutSection(int64_t rowid, int32_t hid, int32_t serial, const std::string& text, const Vec& vec) {
    PutRow(rowid, hid, serial, text, vec);
    store::Conn conn;
    ASSERT_TRUE(pool_->Acquire(&conn).ok());
    KeywordRows rows;
    ASSERT_TRUE(KeywordRows::Open(conn, &rows).ok());
    ASSERT_TRUE(rows.Put(rowid, seg_->WordCutString(text)).ok());
  }

  Retrieval Retrieve(const RetrievalQuery& q) {
    Retrieval r;
    Status st = SectionRetriever(*pool_, *seg_, *emb_).Retrieve(q, &r);
    EXPECT_TRUE(st.ok()) << st.message();
    return r;
  }

  static std::vector<int32_t> Rowids(const Retrieval& r) {
    std::vector<int32_t> out;
    for (const Hit& h : r.hits) out.push_back(h.rowid);
    return out;
  }

  // Every keyword row equals the cut of its section's text now.
  void ExpectInStep() {
    store::Conn conn;
    ASSERT_TRUE(pool_->Acquire(&conn).ok());
    store::Stmt q;
    ASSERT_TRUE(conn.Prepare("select b.rowid, b.sectiontxt, f.words from knowledge_b b "
                             "left join knowledge_fts f on f.rowid = b.rowid order by b.rowid", &q).ok());
    bool row = false;
    int64_t n = 0;
    while (q.Step(&row).ok() && row) {
      EXPECT_EQ(q.Text(2), seg_->WordCutString(q.Text(1))) << q.Int(0);
      ++n;
    }
    EXPECT_EQ(Count("select count(*) from knowledge_fts"), n);
  }
};

TEST_F(KeywordTest, MatchExpressionQuotesEveryWord) {
  const struct {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"病假"}, R"("病假")"},
      {{"c++", "4g", "中文"}, R"("c++" OR "4g" OR "中文")"},
      {{"x\"y", "\"", "NEAR(", "AND", "*"}, R"("x""y" OR """" OR "NEAR(" OR "AND" OR "*")"},
      {{std::string("\0", 1), std::string("a\0b", 3), ""}, R"("ab")"},
  };
  for (const auto& c : cases) EXPECT_EQ(KeywordMatchExpression(c.words), c.want);
  EXPECT_EQ(CutPieces("a  b c"), (std::vector<std::string_view>{"a", "b", "c"}));
}

// A question finds a section by keyword exactly when they share a cut word, whatever characters
// the word holds; a part of a word is not the word.
TEST_F(KeywordTest, EachCutWordIsOneKeyword) {
  const Vec v = QuestionVec("问题");
  const char* texts[] = {"服务器使用C++编写", "支持4G网络", "配置文件a.b和x\"y", "中文分词很重要", "病假需要医院证明"};
  for (int i = 0; i < 5; ++i) PutSection(i + 1, i + 1, 0, texts[i], v);
  const struct {
    const char* question;
    std::vector<int32_t> rowids;
  } cases[] = {
      {"C++", {1}},    {"c", {}},          {"4G", {2}},       {"4", {}},      {"a.b", {3}},
      {"x\"y", {3}},   {"分词", {4}},      {"分", {}},        {"中文 病假", {4, 5}},
      {"的", {}},      {"\"* NEAR(", {}},  {"医院证明", {5}},
  };
  for (const auto& c : cases) {
    Retrieval r = Retrieve({.question = c.question, .mode = RetrievalMode::kKeyword});
    std::vector<int32_t> got = Rowids(r);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.rowids) << c.question << " cut as \"" << seg_->WordCutString(c.question) << "\"";
    for (const Hit& h : r.hits) {
      EXPECT_GT(h.keywordscore, 0) << c.question;
      EXPECT_FALSE(h.words.empty()) << c.question;
    }
  }
}

// Hybrid mode fuses the two legs by weighted normalised scores; the hits carry both legs'
// scores and the matched words, and are widened and joined as in vector mode.
TEST_F(KeywordTest, HybridFusesBothLegsByNormalisedScores) {
  const std::string question = "病假证明";
  const Vec q = QuestionVec(question);
  PutSection(1, 1, 0, "年假按照工龄计算", q);                         // vector 1st, no word
  PutSection(2, 1, 1, "病假需要医院证明，病假证明", Bent(q, 0.99f));  // keyword 1st, vector last
  PutSection(3, 2, 0, "病假天数", Bent(q, 0.3f));                    // vector 2nd, keyword 2nd
  PutSection(4, 3, 0, "加班需要批准", Bent(q, 0.6f));                // vector 3rd, no word
  const Retrieval vec = Retrieve({.question = question});
  ASSERT_EQ(Rowids(vec), (std::vector<int32_t>{1, 3, 4, 2}));
  const Retrieval kw = Retrieve({.question = question, .mode = RetrievalMode::kKeyword});
  ASSERT_EQ(Rowids(kw), (std::vector<int32_t>{2, 3}));
  // The keyword score: each matched word's inverse document frequency over the 4 rows, once.
  auto idf = [](double n) { return std::log((4 - n + 0.5) / (n + 0.5) + 1); };
  EXPECT_NEAR(kw.hits[0].keywordscore, idf(2) + idf(1), 1e-12);  // 病假 in two sections, 证明 in one
  EXPECT_NEAR(kw.hits[1].keywordscore, idf(2), 1e-12);

  const Retrieval r = Retrieve({.question = question, .mode = RetrievalMode::kHybrid});
  // Each section's score from the two legs' lists.
  const double low = vec.hits.back().vectorscore, high = vec.hits.front().vectorscore;
  std::map<int32_t, double> want;
  for (const Hit& h : vec.hits) want[h.rowid] = kFusionVectorWeight * (h.vectorscore - low) / (high - low);
  for (const Hit& h : kw.hits) want[h.rowid] += (1 - kFusionVectorWeight) * h.keywordscore / kw.hits[0].keywordscore;
  ASSERT_EQ(r.hits.size(), 4u);
  for (size_t i = 0; i < r.hits.size(); ++i) {
    const Hit& h = r.hits[i];
    EXPECT_NEAR(h.score, want[h.rowid], 1e-12) << h.rowid;
    if (i > 0) {
      EXPECT_GE(r.hits[i - 1].score, h.score);
    }
    const Hit& v = *std::find_if(vec.hits.begin(), vec.hits.end(), [&](const Hit& x) { return x.rowid == h.rowid; });
    EXPECT_EQ(h.vectorscore, v.vectorscore) << h.rowid;
    auto k = std::find_if(kw.hits.begin(), kw.hits.end(), [&](const Hit& x) { return x.rowid == h.rowid; });
    EXPECT_EQ(h.keywordscore, k == kw.hits.end() ? 0 : k->keywordscore) << h.rowid;
  }
  // The section with every word first, though the vector leg put it last; then the one both legs
  // ranked second; the vector leg's first only after them.
  ASSERT_EQ(Rowids(r), (std::vector<int32_t>{2, 3, 1, 4}));
  EXPECT_NEAR(r.hits[0].score, 1 - kFusionVectorWeight, 1e-12);
  EXPECT_EQ(r.words, (std::vector<std::string>{"病假", "证明"}));
  EXPECT_EQ(r.hits[0].words, (std::vector<std::string>{"病假", "证明"}));
  EXPECT_EQ(r.hits[1].words, (std::vector<std::string>{"病假"}));
  EXPECT_TRUE(r.hits[2].words.empty());
  // [1 2] [3] [1 2] [4]
  EXPECT_EQ(r.context, "年假按照工龄计算病假需要医院证明，病假证明病假天数加班需要批准");
  // The matched words come with the hits in vector mode too.
  EXPECT_EQ(vec.hits[3].words, (std::vector<std::string>{"病假", "证明"}));

  // Only the wanted number of hits, best first.
  EXPECT_EQ(Rowids(Retrieve({.question = question, .mode = RetrievalMode::kHybrid, .hits = 2})),
            (std::vector<int32_t>{2, 3}));
}

// What clears min_relevance: vector mode a hit's vector score; keyword mode the share of the
// question's distinct words a hit holds; hybrid mode either.
TEST_F(KeywordTest, MinRelevanceByModeIsTheVectorScoreOrTheShareOfWordsMatched) {
  const std::string question = "病假证明";  // two words
  const Vec q = QuestionVec(question);
  PutSection(1, 1, 0, "病假天数", Bent(q, 0.9f));  // half the words
  PutSection(2, 2, 0, "年假按照工龄计算", Bent(q, 0.5f));
  const double best_vector = Retrieve({.question = question}).hits[0].vectorscore;
  ASSERT_LT(best_vector, 0.9);
  ASSERT_GT(best_vector, 0.5);
  const struct {
    double min;
    bool vector, keyword, hybrid;
  } cases[] = {
      {0, true, true, true},
      {0.5, true, true, true},
      {0.51, true, false, true},
      {best_vector, true, false, true},
      {best_vector + 0.01, false, false, false},
      {0.95, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Retrieve({.question = question, .min_relevance = c.min}).relevant, c.vector) << c.min;
    EXPECT_EQ(Retrieve({.question = question, .mode = RetrievalMode::kKeyword, .min_relevance = c.min}).relevant,
              c.keyword) << c.min;
    EXPECT_EQ(Retrieve({.question = question, .mode = RetrievalMode::kHybrid, .min_relevance = c.min}).relevant,
              c.hybrid) << c.min;
  }
}

// Adds, edits and deletes keep one keyword row per section, holding its cut; an old database
// gets its rows at start.
TEST_F(KeywordTest, KeywordRowsFollowTheSectionsAndAreBuiltForAnOldDatabase) {
  const nlp::TextSplitter splitter(60, 0);
  ASSERT_TRUE(InitSectionIndex(*pool_).ok());
  Knowledge a{.Name = "a", .Content = {.TxtContent = Doc(4, 50)}};
  Knowledge b{.Name = "b", .Content = {.TxtContent = "病假需要医院证明。\n\n年假按照工龄计算。"}};
  ASSERT_TRUE(Add(Writer(splitter), &a).ok());
  ASSERT_TRUE(Add(Writer(splitter), &b).ok());
  ExpectInStep();
  EXPECT_EQ(Count("select count(*) from knowledge_fts"), 5);
  AgeVersions();
  a.Ts = Ts(a.ID);
  a.Content.TxtContent = Doc(2, 50);
  ASSERT_TRUE(Edit(Writer(splitter), &a, 1).ok());
  ExpectInStep();
  b.Ts = Ts(b.ID);
  ASSERT_TRUE(Del(*pool_, &b, 1).ok());
  ExpectInStep();
  EXPECT_EQ(Count("select count(*) from knowledge_fts"), 2);

  {
    store::Conn conn;
    ASSERT_TRUE(pool_->Acquire(&conn).ok());
    ASSERT_TRUE(conn.Exec("drop table knowledge_fts").ok());
  }
  bool recut = true;
  ASSERT_TRUE(InitKeywordIndex(*pool_, *seg_, &recut).ok());
  EXPECT_FALSE(recut);
  ExpectInStep();
  EXPECT_EQ(Count("select count(*) from knowledge_fts"), 2);
}

// The re-cut brings every row to the segmenter's new cut, in batches, shown as a job while it
// runs; a request during a run restarts it, and the rows end as the last change cuts them.
TEST_F(KeywordTest, RecutFollowsTheChangedSegmenter) {
  const nlp::SegData* data = nullptr;
  ASSERT_TRUE(nlp::LoadBuiltinSegData(&data).ok());
  nlp::Segmenter seg(*data);  // the test's own: its words change
  const std::string term = "云栖数智";
  const int n = kRecutBatchSections * 3 + 5;
  {
    store::Conn conn;
    ASSERT_TRUE(pool_->Acquire(&conn).ok());
    KeywordRows rows;
    ASSERT_TRUE(KeywordRows::Open(conn, &rows).ok());
    const Vec v = QuestionVec("问题");
    for (int i = 0; i < n; ++i) {
      const std::string text = term + "平台第" + std::to_string(i) + "节";
      PutRow(i + 1, 1, i, text, v);
      ASSERT_TRUE(rows.Put(i + 1, seg.WordCutString(text)).ok());
    }
  }
  ASSERT_EQ(seg.WordCutString(term).find(' ') != std::string::npos, true);

  Progress progress;
  std::atomic<bool> watching{true};
  std::atomic<int64_t> seen_total{-1};
  std::thread watcher([&] {
    while (watching) {
      for (const Progress::Job& j : progress.Snapshot()) {
        if (j.op == "recut") seen_total = j.total;
      }
    }
  });
  {
    KeywordRecutter recutter(*pool_, seg, &progress);
    ASSERT_TRUE(seg.AddDictWord(term, 1000, "nz").ok());
    recutter.Request();
    seg.AddStopWord("平台");
    recutter.Request();  // during the first run, or after it
    recutter.WaitIdle();
    EXPECT_GE(recutter.completed(), 1);
    EXPECT_TRUE(progress.Snapshot().empty());
    EXPECT_EQ(Count("select recut from knowledge_ftsstate"), 0);
  }
  watching = false;
  watcher.join();
  EXPECT_EQ(seen_total, n);
  store::Conn conn;
  ASSERT_TRUE(pool_->Acquire(&conn).ok());
  store::Stmt q;
  ASSERT_TRUE(conn.Prepare("select b.sectiontxt, f.words from knowledge_b b join knowledge_fts f on f.rowid = b.rowid",
                           &q).ok());
  int rows = 0;
  for (bool row = false; q.Step(&row).ok() && row; ++rows) {
    EXPECT_EQ(q.Text(1), seg.WordCutString(q.Text(0)));
    EXPECT_TRUE(q.Text(1).starts_with(term + " ")) << q.Text(1);
  }
  EXPECT_EQ(rows, n);
}

}  // namespace
}  // namespace tw::knowledge

namespace tw::knowledge {
namespace {

// An add or edit whose sections were cut before a change of the words and stored after it asks
// for another re-cut; one that saw no change asks for none.
TEST_F(KnowledgeTest, AWriteThatOverlapsAChangeOfTheWordsAsksForAnotherRecut) {
  // Counts the requests; `moving` makes every look at the count see a new one (a change came
  // while the document was being written).
  struct FakeRecut final : SectionRecut {
    bool moving = false;
    mutable uint64_t requests = 0;
    int asked = 0;
    void Request() override { ++asked; }
    uint64_t Requests() const override { return moving ? ++requests : requests; }
  };
  const nlp::TextSplitter splitter(60, 0);
  ASSERT_TRUE(InitSectionIndex(*pool_).ok());
  for (bool moving : {false, true}) {
    FakeRecut recut;
    recut.moving = moving;
    Services s = Writer(splitter);
    s.recut = &recut;
    Knowledge k{.Name = moving ? "moving" : "still", .Content = {.TxtContent = Doc(2, 50)}};
    ASSERT_TRUE(Add(s, &k).ok());
    EXPECT_EQ(recut.asked, moving ? 1 : 0) << "add, moving " << moving;
    AgeVersions();
    k.Ts = Ts(k.ID);
    ASSERT_TRUE(Edit(s, &k, 1).ok());
    EXPECT_EQ(recut.asked, moving ? 2 : 0) << "edit, moving " << moving;
  }
}

}  // namespace
}  // namespace tw::knowledge
