#include "nlp/embedder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "emb_test_util.h"

namespace tw::nlp {
namespace {

using ::tw::nlp::testing::MakeTestModel;
using ::tw::nlp::testing::ReadFile;
using ::tw::nlp::testing::TempDir;
using ::tw::nlp::testing::WriteFile;

constexpr double kTolerance = 1e-5;  // against PyTorch, and batch against one-by-one

double MaxDiff(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  double m = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) m = std::max(m, std::fabs(double{a[i]} - b[i]));
  return m;
}

double Norm(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double{x} * x;
  return std::sqrt(s);
}

// One generated model (the reference shape: hidden 512, 2 layers, seed 7) for the whole suite.
class EmbedderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    if (!MakeTestModel(dir_->path())) return;
    Status st = Embedder::Open(dir_->str(), &engine_);
    ASSERT_TRUE(st.ok()) << st.message();
  }
  static void TearDownTestSuite() {
    engine_.reset();
    delete dir_;
  }
  void SetUp() override { ASSERT_NE(engine_, nullptr); }

  static TempDir* dir_;
  static std::unique_ptr<Embedder> engine_;
};
TempDir* EmbedderTest::dir_ = nullptr;
std::unique_ptr<Embedder> EmbedderTest::engine_;

std::vector<std::string> MixedTexts() {
  std::vector<std::string> texts = {"知识库 问题 回答", "", "The Embedder model, 模型!", "中国"};
  std::string longer;
  for (int i = 0; i < 60; ++i) longer += "管理 系统 文档 ";
  texts.push_back(longer);
  texts.push_back("向量 模型 知识");
  return texts;
}

TEST_F(EmbedderTest, MatchesPyTorchReferenceVectors) {
  const auto ref = nlohmann::json::parse(
      ReadFile(std::filesystem::path(TW_SOURCE_DIR) / "tests/fixtures/emb_reference.json"));
  ASSERT_FALSE(ref["cases"].empty());
  for (const auto& c : ref["cases"]) {
    const std::string text = c["text"];
    std::vector<int32_t> ids;
    ASSERT_TRUE(engine_->tokenizer().Encode(text, 512, &ids).ok());
    EXPECT_EQ(ids, c["ids"].get<std::vector<int32_t>>()) << "text: " << text;
    std::vector<float> vec;
    Status st = engine_->Embed(text, &vec);
    ASSERT_TRUE(st.ok()) << st.message();
    const double diff = MaxDiff(vec, c["vector"].get<std::vector<float>>());
    EXPECT_LT(diff, kTolerance) << "largest difference " << diff << " for text: " << text;
  }
}

TEST_F(EmbedderTest, VectorsAreUnitLengthAndDeterministic) {
  for (const auto& text : MixedTexts()) {
    std::vector<float> a, b;
    ASSERT_TRUE(engine_->Embed(text, &a).ok());
    ASSERT_TRUE(engine_->Embed(text, &b).ok());
    EXPECT_EQ(a.size(), 512u);
    EXPECT_NEAR(Norm(a), 1.0, 1e-6);
    EXPECT_EQ(a, b);
  }
}

TEST_F(EmbedderTest, ReleasedScratchIsRebuiltAndChangesNoVector) {
  std::vector<std::string> texts = MixedTexts();
  std::string big;
  for (int i = 0; i < 150; ++i) big += "知识 库 问题 ";
  texts.push_back(big);
  std::vector<std::vector<float>> before, after;
  ASSERT_TRUE(engine_->EmbedBatch(texts, &before).ok());
  const size_t after_batch = engine_->scratch_bytes();
  EXPECT_GT(after_batch, size_t{1} << 20);
  // Released between a large batch and a short question, and twice in a row.
  engine_->ReleaseScratch();
  EXPECT_EQ(engine_->scratch_bytes(), 0u);
  std::vector<float> one, again;
  ASSERT_TRUE(engine_->Embed(texts[0], &one).ok());
  EXPECT_GT(engine_->scratch_bytes(), 0u);
  EXPECT_LT(engine_->scratch_bytes(), after_batch);
  engine_->ReleaseScratch();
  engine_->ReleaseScratch();
  ASSERT_TRUE(engine_->EmbedBatch(texts, &after).ok());
  EXPECT_EQ(after, before);
  ASSERT_TRUE(engine_->Embed(texts[0], &again).ok());
  EXPECT_EQ(again, one);
}

TEST_F(EmbedderTest, BatchEqualsOneByOne) {
  std::vector<std::string> texts = MixedTexts();
  // Enough text to need several forward passes of at most kEmbMaxBatchTokens tokens.
  std::string big;
  for (int i = 0; i < 150; ++i) big += "知识 库 问题 ";
  for (int i = 0; i < 12; ++i) texts.push_back(big + std::to_string(i));
  std::vector<std::vector<float>> batch;
  Status st = engine_->EmbedBatch(texts, &batch);
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_EQ(batch.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    std::vector<float> one;
    ASSERT_TRUE(engine_->Embed(texts[i], &one).ok());
    EXPECT_LT(MaxDiff(batch[i], one), kTolerance) << "text " << i;
  }
  std::vector<std::vector<float>> none;
  ASSERT_TRUE(engine_->EmbedBatch({}, &none).ok());
  EXPECT_TRUE(none.empty());
}

TEST_F(EmbedderTest, TooLongTextFailsWithCounts) {
  std::string text;
  for (int i = 0; i < 600; ++i) text += "中 ";
  std::vector<float> vec = {1.0f};
  Status st = engine_->Embed(text, &vec);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "input sequence too long: 602 > 512");
  EXPECT_EQ(vec, std::vector<float>{1.0f});

  // Exactly the maximum is accepted.
  std::string fits;
  for (int i = 0; i < 510; ++i) fits += "中 ";
  EXPECT_TRUE(engine_->Embed(fits, &vec).ok());

  std::vector<std::vector<float>> batch;
  st = engine_->EmbedBatch({"中国", text}, &batch);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "text 1: input sequence too long: 602 > 512");
}

// A failing batch names the first text at fault and hands back that text's own error, so the
// caller does not embed the texts again one by one to find it.
TEST_F(EmbedderTest, FailingBatchNamesTheText) {
  std::string too_long, longer;
  for (int i = 0; i < 600; ++i) too_long += "中 ";
  for (int i = 0; i < 700; ++i) longer += "国 ";
  const struct Case {
    std::vector<std::string> texts;
    size_t index;
    const char* error;
  } cases[] = {
      {{too_long}, 0, "input sequence too long: 602 > 512"},
      {{"中国", "知识库", longer, "问题"}, 2, "input sequence too long: 702 > 512"},
      {{"中国", too_long, "知识库", longer}, 1, "input sequence too long: 602 > 512"},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<float>> vecs = {{1.0f}};
    EmbedFailure failure;
    Status st = engine_->EmbedBatch(c.texts, &vecs, &failure);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), "text " + std::to_string(c.index) + ": " + c.error);
    EXPECT_EQ(failure.index, c.index);
    EXPECT_EQ(failure.status.message(), c.error);
    std::vector<float> one;
    EXPECT_EQ(engine_->Embed(c.texts[c.index], &one).message(), failure.status.message());
    EXPECT_EQ(vecs, std::vector<std::vector<float>>{{1.0f}});
  }
  // A batch that succeeds leaves the failure alone.
  std::vector<std::vector<float>> vecs;
  EmbedFailure failure{7, Status::OK()};
  ASSERT_TRUE(engine_->EmbedBatch({"中国"}, &vecs, &failure).ok());
  EXPECT_EQ(failure.index, 7u);
}

// The team splits every step differently with each size; each row, head and unit is computed by
// the same code whoever takes it, so with generated kernels the vectors are bit for bit the same.
// The batch is large enough that every step is shared (element-wise rows, attention heads,
// product units).
TEST_F(EmbedderTest, VectorsDoNotDependOnTheThreadCount) {
  std::vector<std::string> texts = MixedTexts();
  std::string big;
  for (int i = 0; i < 100; ++i) big += "知识 库 问题 ";
  for (int i = 0; i < 6; ++i) texts.push_back(big + std::to_string(i));
  std::vector<std::vector<float>> want;
  for (int threads : {1, 2, 4}) {
    std::unique_ptr<Embedder> e;
    Status st = Embedder::Open(dir_->str(), &e, nullptr, EmbProducts::kLibxsmm, threads);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(e->threads(), threads);
    std::vector<std::vector<float>> got;
    ASSERT_TRUE(e->EmbedBatch(texts, &got).ok());
    if (want.empty()) {
      want = got;
      continue;
    }
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      if (e->cpu().jit) {
        EXPECT_TRUE(got[i] == want[i]) << threads << " threads, text " << i << ": differs by " << MaxDiff(got[i], want[i]);
      } else {
        // OpenBLAS's products are cut by columns, one block per thread, and OpenBLAS sums a
        // block differently by its width: equal within the tolerance only.
        EXPECT_LT(MaxDiff(got[i], want[i]), kTolerance) << threads << " threads, text " << i;
      }
    }
  }
}

TEST_F(EmbedderTest, ConcurrentCallersGetTheSameVectors) {
  const std::vector<std::string> texts = MixedTexts();
  std::vector<std::vector<float>> want(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) ASSERT_TRUE(engine_->Embed(texts[i], &want[i]).ok());
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < texts.size(); ++i) {
          std::vector<float> v;
          if (!engine_->Embed(texts[(i + static_cast<size_t>(t)) % texts.size()], &v).ok() ||
              v != want[(i + static_cast<size_t>(t)) % texts.size()]) {
            ++mismatches[static_cast<size_t>(t)];
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

// A question asked while a batch pass is under way runs at the batch's next pause point and is
// answered while that pass still has most of its work ahead; its vector is the one it gets alone,
// and so are the batch's. By order of events: the batch (one pass of about kEmbMaxBatchTokens,
// dozens of pause points) notes each pause point, the question notes when it is answered.
TEST(Embedder, AQuestionDuringABatchFinishesFirst) {
  TempDir dir;
  ASSERT_TRUE(MakeTestModel(dir.path()));
  std::unique_ptr<Embedder> engine;
  ASSERT_TRUE(Embedder::Open(dir.str(), &engine, nullptr, EmbProducts::kLibxsmm, 2).ok());
  std::string section;
  for (int i = 0; i < 60; ++i) section += "知识 库 问题 ";
  std::vector<int32_t> ids;
  ASSERT_TRUE(engine->tokenizer().Encode(section, 100000, &ids).ok());
  // As many sections as one pass takes, so the batch never leaves the team between passes.
  const std::vector<std::string> texts(static_cast<size_t>(kEmbMaxBatchTokens) / ids.size(), section);
  const std::string question = "向量 模型 知识";
  std::vector<std::vector<float>> want_batch;
  std::vector<float> want_question;
  ASSERT_TRUE(engine->EmbedBatch(texts, &want_batch).ok());
  ASSERT_TRUE(engine->Embed(question, &want_question).ok());

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> order;  // guarded by mu
  auto note = [&](const char* what) {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(what);
    cv.notify_all();
  };
  // At the first pause point the question is asked; the pass goes on only once it waits for the
  // team, so the pass meets it at this very point.
  int pauses = 0;  // the batch's thread alone
  engine->SetBatchPauseHook([&] {
    note("pause");
    if (++pauses == 1) {
      while (engine->questions_waiting() == 0) std::this_thread::yield();
    }
  });
  std::vector<std::vector<float>> got_batch;
  std::thread batch([&] {
    EXPECT_TRUE(engine->EmbedBatch(texts, &got_batch).ok());
    note("batch");
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return !order.empty(); });
  }
  std::vector<float> got_question;
  EXPECT_TRUE(engine->Embed(question, &got_question).ok());
  note("question");
  batch.join();

  const auto at = std::find(order.begin(), order.end(), "question");
  ASSERT_NE(at, order.end());
  const auto pauses_before = std::count(order.begin(), at, "pause");
  const auto pauses_after = std::count(at, order.end(), "pause");
  EXPECT_EQ(order.back(), "batch");
  // Answered at (about) the first pause point, with most of the pass still ahead.
  EXPECT_LT(pauses_before, pauses_after) << pauses_before << " pause points before the answer";
  EXPECT_GT(pauses_after, 10);
  EXPECT_EQ(got_question, want_question);
  EXPECT_EQ(got_batch, want_batch);
}

// With the server's foreground marked (a question in its own part, before and after its own
// pass), a batch pass stops at its first pause point and leaves the team free; it goes on, with
// the vectors it gets alone, only once the mark is down.
TEST(Embedder, ABatchStepsAsideWhileTheForegroundIsMarked) {
  TempDir dir;
  ASSERT_TRUE(MakeTestModel(dir.path()));
  std::unique_ptr<Embedder> engine;
  ASSERT_TRUE(Embedder::Open(dir.str(), &engine, nullptr, EmbProducts::kLibxsmm, 2).ok());
  const std::vector<std::string> texts(40, "知识 库 问题 向量 模型 知识 库 问题");
  const std::string question = "向量 模型 知识";
  std::vector<std::vector<float>> want_batch;
  std::vector<float> want_question;
  ASSERT_TRUE(engine->EmbedBatch(texts, &want_batch).ok());
  ASSERT_TRUE(engine->Embed(question, &want_question).ok());

  Foreground foreground(std::chrono::minutes(10));  // a cap never reached here
  engine->SetForeground(&foreground);
  std::atomic<int> pauses{0};
  engine->SetBatchPauseHook([&] { pauses.fetch_add(1); });
  Foreground::Mark mark = foreground.Begin();
  std::atomic<bool> done{false};
  std::vector<std::vector<float>> got_batch;
  std::thread batch([&] {
    EXPECT_TRUE(engine->EmbedBatch(texts, &got_batch).ok());
    done = true;
  });
  while (pauses.load() == 0) std::this_thread::yield();
  std::vector<float> got_question;
  EXPECT_TRUE(engine->Embed(question, &got_question).ok());  // the team is free
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(pauses.load(), 1);
  EXPECT_FALSE(done.load());
  mark.End();
  batch.join();
  EXPECT_GT(pauses.load(), 1);
  EXPECT_EQ(got_question, want_question);
  EXPECT_EQ(got_batch, want_batch);
}

TEST(Embedder, ConvertsOnceAndReusesTheCopy) {
  TempDir dir;
  ASSERT_TRUE(MakeTestModel(dir.path(), "--hidden 64 --heads 4 --intermediate 96 --layers 1 --no-bert-prefix"));
  std::unique_ptr<Embedder> e;
  Status st = Embedder::Open(dir.str(), &e);
  ASSERT_TRUE(st.ok()) << st.message();
  const auto copy = dir.path() / kEmbConvertedFile;
  ASSERT_TRUE(std::filesystem::exists(copy));
  EXPECT_FALSE(std::filesystem::exists(copy.string() + ".part"));
  std::vector<float> first;
  ASSERT_TRUE(e->Embed("知识库 问题", &first).ok());
  EXPECT_EQ(first.size(), 64u);

  // A later start reads only the copy: the checkpoint may even be gone.
  std::filesystem::remove(dir.path() / "pytorch_model.bin");
  std::unique_ptr<Embedder> again;
  st = Embedder::Open(dir.str(), &again);
  ASSERT_TRUE(st.ok()) << st.message();
  std::vector<float> second;
  ASSERT_TRUE(again->Embed("知识库 问题", &second).ok());
  EXPECT_EQ(first, second);

  // A damaged copy is an error that says what to do, not a crash.
  const std::string bytes = ReadFile(copy);
  WriteFile(copy, bytes.substr(0, bytes.size() / 2));
  st = Embedder::Open(dir.str(), &again);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("bad byte range"), std::string::npos) << st.message();
  EXPECT_NE(st.message().find("delete the file"), std::string::npos) << st.message();
}

TEST(Embedder, MissingOrBrokenFilesFailOpen) {
  TempDir dir;
  ASSERT_TRUE(MakeTestModel(dir.path(), "--hidden 32 --heads 2 --intermediate 48 --layers 1"));
  const std::string bin = ReadFile(dir.path() / "pytorch_model.bin");
  WriteFile(dir.path() / "pytorch_model.bin", bin.substr(0, bin.size() - 100));
  std::unique_ptr<Embedder> e;
  Status st = Embedder::Open(dir.str(), &e);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("pytorch_model.bin"), std::string::npos) << st.message();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kEmbConvertedFile));

  std::filesystem::remove(dir.path() / "vocab.txt");
  st = Embedder::Open(dir.str(), &e);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("vocab.txt"), std::string::npos) << st.message();
}

TEST(Embedder, ServerModelMustFitTheVectorTable) {
  TempDir dir;
  const auto model_dir = dir.path() / "models" / kEmbModelId;
  ASSERT_TRUE(MakeTestModel(model_dir, "--hidden 32 --heads 2 --intermediate 48 --layers 1"));
  // All files are present, so the (unreachable) hub is never asked.
  std::unique_ptr<Embedder> e;
  Status st = InitEmbedder((dir.path() / "models").string(), "http://127.0.0.1:9", &e);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("hidden size 32 does not match the vector table's 512"), std::string::npos)
      << st.message();
  EXPECT_EQ(e, nullptr);
}

TEST(Embedder, ElementWiseKernelsMatchLibm) {
  // The encoder's GELU uses a rational erf approximation and softmax a polynomial exp; both
  // must stay close to the exact functions over the range activations take.
  double gelu_err = 0, exp_err = 0;
  for (float x = -12.0f; x <= 12.0f; x += 1.0f / 1024) {
    const double want = 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)));
    gelu_err = std::max(gelu_err, std::fabs(EmbGelu(x) - want) / std::max(1.0, std::fabs(want)));
  }
  for (float x = -80.0f; x <= 0.0f; x += 1.0f / 1024) {
    const double want = std::exp(double{x});
    exp_err = std::max(exp_err, std::fabs(EmbExp(x) - want) / want);
  }
  EXPECT_LT(gelu_err, 2e-6);
  EXPECT_LT(exp_err, 5e-7);
  EXPECT_LT(EmbExp(-1000.0f), 1e-37f);  // clamped: no garbage from wrapped exponent bits
}

TEST(Embedder, SerializeFloat32IsLittleEndianIeee) {
  const std::string one = SerializeFloat32({1.0f, -2.5f, 0.0f});
  EXPECT_EQ(one, std::string("\x00\x00\x80\x3f\x00\x00\x20\xc0\x00\x00\x00\x00", 12));
  EXPECT_EQ(SerializeFloat32(std::vector<float>(512, 0.25f)).size(), 2048u);
  EXPECT_TRUE(SerializeFloat32({}).empty());
}

// OpenBLAS's rule for its thread count, read from the environment: OPENBLAS_NUM_THREADS, then
// GOTO_NUM_THREADS, then OMP_NUM_THREADS (a value that is not a positive count is skipped), never
// more than the cores; none set means one per core.
TEST(BertTeam, DefaultThreadsFollowOpenBlasRule) {
  const char* names[] = {"OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS"};
  std::vector<std::pair<std::string, bool>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    saved.emplace_back(v ? v : "", v != nullptr);
    unsetenv(n);
  }
  const int cores = EmbDefaultThreads();
  ASSERT_GE(cores, 1);
  const int two = std::min(2, cores);
  const struct Case {
    const char *openblas, *gotoblas, *omp;
    int want;
  } cases[] = {
      {"1", nullptr, nullptr, 1},
      {"1", "2", "2", 1},
      {nullptr, "1", "2", 1},
      {nullptr, nullptr, "1", 1},
      {"0", nullptr, "1", 1},
      {"many", "1", nullptr, 1},
      {"100000", nullptr, nullptr, cores},
      {"2", nullptr, nullptr, two},
      {"-3", nullptr, nullptr, cores},
  };
  for (const Case& c : cases) {
    const char* values[] = {c.openblas, c.gotoblas, c.omp};
    for (int i = 0; i < 3; ++i) {
      if (values[i] != nullptr) {
        setenv(names[i], values[i], 1);
      } else {
        unsetenv(names[i]);
      }
    }
    EXPECT_EQ(EmbDefaultThreads(), c.want) << (c.openblas ? c.openblas : "-") << " " << (c.gotoblas ? c.gotoblas : "-")
                                           << " " << (c.omp ? c.omp : "-");
  }
  for (int i = 0; i < 3; ++i) {
    if (saved[static_cast<size_t>(i)].second) {
      setenv(names[i], saved[static_cast<size_t>(i)].first.c_str(), 1);
    } else {
      unsetenv(names[i]);
    }
  }
}

TEST(BertTeam, RunsEveryUnitOnceAndReallyShares) {
  for (int helpers : {1, 3}) {
    BertTeam team(helpers);
    ASSERT_EQ(team.size(), helpers + 1);
    // Many runs back to back, so every hand-over happens: helpers joining, and the caller
    // finishing everything before a helper woke.
    struct Case {
      int units, chunk;
    } cases[] = {{0, 1}, {1, 1}, {7, 3}, {100, 1}, {1000, 64}, {5, 0}};
    for (const Case& c : cases) {
      for (int round = 0; round < 200; ++round) {
        std::vector<std::atomic<int>> hits(static_cast<size_t>(c.units));
        std::atomic<bool> bad_who{false};
        team.Run(c.units, c.chunk, [&](int who, int b, int e) {
          if (who < 0 || who > helpers) bad_who = true;
          for (int u = b; u < e; ++u) hits[static_cast<size_t>(u)].fetch_add(1);
        });
        for (int u = 0; u < c.units; ++u) {
          ASSERT_EQ(hits[static_cast<size_t>(u)].load(), 1)
              << helpers << " helpers, " << c.units << "/" << c.chunk << " unit " << u;
        }
        ASSERT_FALSE(bad_who);
      }
    }

    // Units that can only finish together: each waits until every thread of the team has
    // started one, which needs all of them running at once.
    const int units = helpers + 1;
    std::atomic<int> started{0};
    std::atomic<bool> timed_out{false};
    std::vector<int> who_ran(static_cast<size_t>(units), -1);
    team.Run(units, 1, [&](int who, int b, int) {
      who_ran[static_cast<size_t>(b)] = who;
      started.fetch_add(1);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (started.load() < units) {
        if (std::chrono::steady_clock::now() > deadline) {
          timed_out = true;
          return;
        }
        std::this_thread::yield();
      }
    });
    EXPECT_FALSE(timed_out) << helpers;
    std::sort(who_ran.begin(), who_ran.end());
    for (int k = 0; k < units; ++k) EXPECT_EQ(who_ran[static_cast<size_t>(k)], k) << helpers;
  }
}

// A stop seen by the team leaves the units done as a prefix (what a paused pass resumes from):
// every unit before the count ran once, none after it, and a second run finishes the rest.
TEST(BertTeam, AStopLeavesADonePrefixAndTheRestRunsLater) {
  for (int helpers : {1, 3}) {
    BertTeam team(helpers);
    for (int round = 0; round < 200; ++round) {
      const int units = 500;
      const int stop_at = round % 60;  // round 0: stopped before anything is handed out
      std::atomic<int> stop{stop_at == 0 ? 1 : 0};
      std::vector<std::atomic<int>> hits(units);
      const int done = team.Run(units, 1, [&](int, int b, int e) {
        for (int u = b; u < e; ++u) {
          hits[static_cast<size_t>(u)].fetch_add(1);
          if (u + 1 == stop_at) stop.store(1);
          // A unit past the stop waits for it, so a thread preempted while holding the unit
          // that raises it cannot let the others run through every unit meanwhile: each
          // thread takes at most one unit past the stop.
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (u >= stop_at && stop.load() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
          }
        }
      }, &stop);
      ASSERT_GE(done, stop_at) << helpers << " helpers, round " << round;
      ASSERT_LE(done, stop_at + team.size()) << helpers << " helpers, round " << round;
      for (int u = 0; u < units; ++u) ASSERT_EQ(hits[static_cast<size_t>(u)].load(), u < done ? 1 : 0) << u;
      stop.store(0);
      const int rest = team.Run(units - done, 1, [&](int, int b, int e) {
        for (int u = b; u < e; ++u) hits[static_cast<size_t>(done + u)].fetch_add(1);
      }, &stop);
      ASSERT_EQ(rest, units - done);
      for (int u = 0; u < units; ++u) ASSERT_EQ(hits[static_cast<size_t>(u)].load(), 1) << u;
    }
  }
}

}  // namespace
}  // namespace tw::nlp
