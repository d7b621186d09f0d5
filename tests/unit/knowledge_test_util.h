// What the knowledge tests share: one generated model (one layer) and the built-in segmenter data
// per suite, and a fresh database with the knowledge tables per test.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "emb_test_util.h"
#include "knowledge/tables.h"
#include "nlp/embedder.h"
#include "nlp/segmenter.h"
#include "store/sqlite_db.h"
#include "store/vec_extension.h"
#include "store_test_util.h"

namespace tw::knowledge {

// The fixture keeps costly objects in static pointers for the whole suite, while each test gets
// its own folder and pool.
class KnowledgeDbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(store::LoadVecExtension(TIDEWELL_VEC0_PATH).ok());
    model_dir_ = new nlp::testing::TempDir();
    ASSERT_TRUE(nlp::testing::MakeTestModel(model_dir_->path(), "--layers 1 --seed 7"));
    std::unique_ptr<nlp::Embedder> emb;
    Status st = nlp::Embedder::Open(model_dir_->str(), &emb);
    ASSERT_TRUE(st.ok()) << st.message();
    // The static pointer takes ownership here, and TearDownTestSuite deletes it after the suite's
    // last test.
    emb_ = emb.release();
    const nlp::SegData* data = nullptr;
    ASSERT_TRUE(nlp::LoadBuiltinSegData(&data).ok());
    seg_ = new nlp::Segmenter(*data);
  }
  // Deleting a pointer that is still null does nothing, so this also holds when an ASSERT ended
  // SetUpTestSuite early.
  static void TearDownTestSuite() {
    delete seg_;
    delete emb_;
    delete model_dir_;
  }

  void SetUp() override {
    store::PoolOptions options;
    options.path = dir_.File("tidewell.db");
    pool_ = std::make_unique<store::Pool>(options);
    store::Conn conn;
    ASSERT_TRUE(pool_->Acquire(&conn).ok());
    // ASSERT_TRUE returns from SetUp at the first script that fails, so later tables are not
    // attempted.
    for (const store::Table& t : KnowledgeTables()) {
      Status st = conn.ExecScript(t.CreateSQL.c_str());
      ASSERT_TRUE(st.ok()) << st.message();
    }
  }

  static inline nlp::testing::TempDir* model_dir_ = nullptr;
  static inline nlp::Embedder* emb_ = nullptr;
  static inline nlp::Segmenter* seg_ = nullptr;
  // Members are destroyed in reverse order, so the pool goes before the folder holding its
  // database file.
  store::testing::TempDir dir_;
  std::unique_ptr<store::Pool> pool_;
};

}  // namespace tw::knowledge
