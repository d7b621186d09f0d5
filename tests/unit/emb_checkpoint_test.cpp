#include "nlp/emb_checkpoint.h"

#include <gtest/gtest.h>

#include <cstring>

#include "emb_test_util.h"
#include "nlp/emb_weights.h"

namespace tw::nlp {
namespace {

using ::tw::nlp::testing::MakeTestModel;
using ::tw::nlp::testing::ReadFile;
using ::tw::nlp::testing::TempDir;

void Put16(std::string* s, uint16_t v) { s->append(reinterpret_cast<const char*>(&v), 2); }
void Put32(std::string* s, uint32_t v) { s->append(reinterpret_cast<const char*>(&v), 4); }

void Put64(std::string* s, uint64_t v) { s->append(reinterpret_cast<const char*>(&v), 8); }

// A minimal zip writer (stored entries, CRC left 0, which the reader does not check). With
// zip64, the directory's sizes and offsets sit in zip64 extra fields and the end record points
// to a zip64 end record, as writers do for archives over 4 GiB.
std::string Zip(const std::vector<std::pair<std::string, std::string>>& entries, uint16_t method = 0,
                bool zip64 = false) {
  std::string out, dir;
  for (const auto& [name, data] : entries) {
    const auto off = static_cast<uint32_t>(out.size());
    const auto size = static_cast<uint32_t>(data.size());
    Put32(&out, 0x04034b50);
    Put16(&out, 20), Put16(&out, 0), Put16(&out, method), Put16(&out, 0), Put16(&out, 0);
    Put32(&out, 0), Put32(&out, size), Put32(&out, size);
    Put16(&out, static_cast<uint16_t>(name.size())), Put16(&out, 0);
    out += name + data;
    const uint32_t big = 0xFFFFFFFF;
    Put32(&dir, 0x02014b50);
    Put16(&dir, 20), Put16(&dir, 20), Put16(&dir, 0), Put16(&dir, method), Put16(&dir, 0), Put16(&dir, 0);
    Put32(&dir, 0), Put32(&dir, zip64 ? big : size), Put32(&dir, zip64 ? big : size);
    Put16(&dir, static_cast<uint16_t>(name.size())), Put16(&dir, zip64 ? 28 : 0), Put16(&dir, 0);
    Put16(&dir, 0), Put16(&dir, 0);
    Put32(&dir, 0), Put32(&dir, zip64 ? big : off);
    dir += name;
    if (zip64) {
      Put16(&dir, 0x0001), Put16(&dir, 24);
      Put64(&dir, size), Put64(&dir, size), Put64(&dir, off);
    }
  }
  const auto dir_off = static_cast<uint32_t>(out.size());
  out += dir;
  if (zip64) {
    const auto rec = static_cast<uint64_t>(out.size());
    Put32(&out, 0x06064b50), Put64(&out, 44), Put16(&out, 45), Put16(&out, 45), Put32(&out, 0), Put32(&out, 0);
    Put64(&out, entries.size()), Put64(&out, entries.size()), Put64(&out, dir.size()), Put64(&out, dir_off);
    Put32(&out, 0x07064b50), Put32(&out, 0), Put64(&out, rec), Put32(&out, 1);
  }
  Put32(&out, 0x06054b50);
  const auto count = static_cast<uint16_t>(zip64 ? 0xFFFF : entries.size());
  Put16(&out, 0), Put16(&out, 0), Put16(&out, count), Put16(&out, count);
  Put32(&out, zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(dir.size()));
  Put32(&out, zip64 ? 0xFFFFFFFF : dir_off), Put16(&out, 0);
  return out;
}

// BININT1 for small values, else LONG1 with eight bytes, as pickle writes them.
std::string PickleInt(int64_t v) {
  using namespace std::string_literals;
  if (v >= 0 && v < 256) return "K"s + static_cast<char>(v);
  std::string s = "\x8a\x08"s;
  Put64(&s, static_cast<uint64_t>(v));
  return s;
}

// Pickle of a state dict of `count` entries "w", "w1", ... each a view of FloatStorage "0" with
// the given offset, shape and stride, in the opcodes torch.save writes.
std::string ViewPickle(int64_t offset, const std::vector<int64_t>& shape, const std::vector<int64_t>& stride,
                       int count = 1) {
  using namespace std::string_literals;
  std::string p = "\x80\x02"s;
  p += "ccollections\nOrderedDict\nq\x00)Rq\x01("s;
  for (int n = 0; n < count; ++n) {
    const std::string key = n == 0 ? "w" : "w" + std::to_string(n);
    p += "X"s + static_cast<char>(key.size()) + "\x00\x00\x00"s + key;
    p += "ctorch._utils\n_rebuild_tensor_v2\nq\x02(("s;
    p += "X\x07\x00\x00\x00storageq\x03"s + "ctorch\nFloatStorage\nq\x04"s;
    p += "X\x01\x00\x00\x00"s + "0"s + "X\x03\x00\x00\x00"s + "cpu"s + "K\x06tQ"s;
    p += PickleInt(offset) + "("s;
    for (int64_t v : shape) p += PickleInt(v);
    p += "t("s;
    for (int64_t v : stride) p += PickleInt(v);
    p += "t"s;
    p += "\x89"s + "ccollections\nOrderedDict\n)Rtq\x05R"s;
  }
  p += "u}q\x07"s + "bq\x08."s;
  return p;
}

std::string TensorPickle(int offset, int rows, int cols, int row_stride) {
  return ViewPickle(offset, {rows, cols}, {row_stride, 1});
}

std::string Floats(std::initializer_list<float> v) {
  std::string s(v.size() * 4, '\0');
  std::memcpy(s.data(), std::data(v), s.size());
  return s;
}

TEST(EmbCheckpoint, ReadsHandWrittenStateDictWithViews) {
  const std::string storage = Floats({0, 1, 2, 3, 4, 5});
  struct Case {
    int offset, rows, cols, stride;
    std::vector<float> want;
  } cases[] = {
      {0, 2, 3, 3, {0, 1, 2, 3, 4, 5}},
      {1, 2, 2, 3, {1, 2, 4, 5}},  // offset and a row stride wider than the row
  };
  for (const auto& c : cases) {
    for (bool zip64 : {false, true}) {
      const std::string zip = Zip({{"archive/data.pkl", TensorPickle(c.offset, c.rows, c.cols, c.stride)},
                                   {"archive/data/0", storage}}, 0, zip64);
      std::vector<CkptTensor> t;
      Status st = ReadTorchCheckpointBytes(zip, &t);
      ASSERT_TRUE(st.ok()) << st.message() << (zip64 ? " (zip64)" : "");
      ASSERT_EQ(t.size(), 1u);
      EXPECT_EQ(t[0].name, "w");
      EXPECT_EQ(t[0].shape, (std::vector<int64_t>{c.rows, c.cols}));
      EXPECT_EQ(t[0].data, c.want);
    }
  }
}

TEST(EmbCheckpoint, Zip64EndRecordsMustBeWhereTheyPointTo) {
  const std::string good = Zip({{"archive/data/0", Floats({1, 2})}}, 0, true);
  std::vector<ZipEntry> entries;
  ASSERT_TRUE(ListZip(good, &entries).ok());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(good.substr(entries[0].offset, entries[0].size), Floats({1, 2}));

  const size_t eocd = good.size() - 22, locator = eocd - 20;
  std::string no_locator = good, bad_pointer = good;
  no_locator[locator] = 'X';
  uint64_t past_end = good.size();
  std::memcpy(bad_pointer.data() + locator + 8, &past_end, 8);
  EXPECT_EQ(ListZip(no_locator, &entries).message(), "zip64 locator missing");
  EXPECT_EQ(ListZip(bad_pointer, &entries).message(), "zip64 end record missing");
}

TEST(EmbCheckpoint, RefusesWhatStateDictsDoNotUse) {
  const std::string good = TensorPickle(0, 2, 3, 3);
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string p = good;
    p.replace(p.find(from), from.size(), to);
    return p;
  };
  const std::string storage = Floats({0, 1, 2, 3, 4, 5});
  struct Case {
    const char* what;
    std::string zip;
    const char* error;
  } cases[] = {
      {"os.system as a global", Zip({{"archive/data.pkl", replace("ctorch._utils\n_rebuild_tensor_v2\n", "cos\nsystem\n")},
                                     {"archive/data/0", storage}}),
       "global os.system is not allowed"},
      {"builtins.eval via STACK_GLOBAL",
       Zip({{"archive/data.pkl", std::string("\x80\x04\x8c\x08" "builtins\x8c\x04" "eval\x93)R.")}}),
       "global builtins.eval is not allowed"},
      {"INST opcode", Zip({{"archive/data.pkl", std::string("\x80\x02(iposix\nsystem\n.")}}), "opcode 0x69 is not allowed"},
      {"REDUCE of a storage class", Zip({{"archive/data.pkl", std::string("\x80\x02" "ctorch\nFloatStorage\n)R.")}}),
       "cannot call torch.FloatStorage"},
      {"truncated pickle", Zip({{"archive/data.pkl", good.substr(0, good.size() / 2)}}), "pickle"},
      {"view past its storage", Zip({{"archive/data.pkl", TensorPickle(1, 2, 3, 3)}, {"archive/data/0", storage}}),
       "runs past its storage"},
      {"missing storage", Zip({{"archive/data.pkl", good}}), "storage 0 of w missing"},
      {"compressed entry", Zip({{"archive/data.pkl", good}, {"archive/data/0", storage}}, 8), "compressed"},
      {"no data.pkl", Zip({{"archive/other", good}}), "data.pkl"},
      {"not a zip", "PK not really a zip file at all, just text", "not a zip archive"},
  };
  for (const auto& c : cases) {
    std::vector<CkptTensor> t;
    Status st = ReadTorchCheckpointBytes(c.zip, &t);
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_NE(st.message().find(c.error), std::string::npos) << c.what << ": " << st.message();
  }
}

// Crafted files that once crashed the reader or made it ask for unbounded memory: each must give
// an error naming what is wrong, and the process must live on.
TEST(EmbCheckpoint, HostileFilesGetAnErrorNotACrash) {
  using namespace std::string_literals;
  const std::string storage = Floats({0, 1, 2, 3, 4, 5});
  auto ckpt = [&](const std::string& pickle) {
    return Zip({{"archive/data.pkl", pickle}, {"archive/data/0", storage}});
  };
  // A 42-byte file: a zip64 locator pointing far away, then an end record asking for zip64.
  std::string tiny;
  Put32(&tiny, 0x07064b50), Put32(&tiny, 0), Put64(&tiny, uint64_t{1} << 40), Put32(&tiny, 1);
  Put32(&tiny, 0x06054b50), Put16(&tiny, 0), Put16(&tiny, 0), Put16(&tiny, 0xFFFF), Put16(&tiny, 0xFFFF);
  Put32(&tiny, 0xFFFFFFFF), Put32(&tiny, 0xFFFFFFFF), Put16(&tiny, 0);
  // A zip64 end record that overlaps its own locator.
  std::string overlap = Zip({{"archive/data/0", storage}}, 0, true);
  const uint64_t at = overlap.size() - 22 - 20 - 40;
  std::memcpy(overlap.data() + overlap.size() - 22 - 20 + 8, &at, 8);
  // A list appended to itself: a cycle of values.
  const std::string cycle = "\x80\x02]q\x00h\x00" "a."s;
  // Many entries sharing one storage: together they would be far more floats than the file holds.
  const std::string big_storage(4 << 10, '\0');
  const std::string shared =
      Zip({{"archive/data.pkl", ViewPickle(0, {1024}, {1}, 64)}, {"archive/data/0", big_storage}});
  struct Case {
    const char* what;
    std::string file;
    const char* error;
  } cases[] = {
      {"42-byte zip64 stub", tiny, "zip64 end record missing"},
      {"zip64 end record over its locator", overlap, "zip64 end record missing"},
      {"stride overflowing int64", ckpt(ViewPickle(100, {2}, {INT64_MAX - 50})), "runs past its storage"},
      {"shape times stride overflowing", ckpt(ViewPickle(0, {4, 3}, {INT64_MAX / 2, 1})), "runs past its storage"},
      {"offset near INT64_MAX", ckpt(ViewPickle(INT64_MAX - 1, {2}, {1})), "runs past its storage"},
      {"stride-0 view of a tiny storage", ckpt(ViewPickle(0, {1 << 20, 1 << 20}, {0, 0})),
       "more elements than its storage"},
      {"entries sharing one storage", shared, "more floats than the file"},
      {"a million nested TUPLE1", ckpt("\x80\x02N"s + std::string(1 << 20, '\x85') + "."s), "nested deeper"},
      {"a thousand lists appended into each other",
       ckpt("\x80\x02"s + std::string(1000, ']') + std::string(999, 'a') + "."s), "nested deeper"},
      {"a million marks", ckpt("\x80\x02"s + std::string((1 << 20) + 1, '(') + "."s), "too many marks"},
      {"300000 values made and dropped", ckpt("\x80\x02}"s + [] {
         std::string s;
         for (int n = 0; n < 300000; ++n) s += ")b";
         return s;
       }() + "."s), "too many values"},
      {"list containing itself", ckpt(cycle), "not a state dict"},
      {"string length past the end", ckpt("\x80\x02X\xff\xff\xff\xff" "abc."s), "runs past the end"},
      {"memo index out of range", ckpt("\x80\x02Nr\xff\xff\xff\xff."s), "memo index too large"},
  };
  for (const auto& c : cases) {
    std::vector<CkptTensor> t;
    Status st = ReadTorchCheckpointBytes(c.file, &t);
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_NE(st.message().find(c.error), std::string::npos) << c.what << ": " << st.message();
  }

  // A folder where the checkpoint file should be.
  TempDir dir;
  std::vector<CkptTensor> t;
  Status st = ReadTorchCheckpoint(dir.str(), &t);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("not a regular file"), std::string::npos) << st.message();
}

TEST(EmbCheckpoint, ReadsGeneratedTorchFile) {
  TempDir dir;
  ASSERT_TRUE(MakeTestModel(dir.path(), "--hidden 16 --heads 2 --intermediate 24 --layers 2 --max-pos 32"));
  std::vector<CkptTensor> tensors;
  Status st = ReadTorchCheckpoint((dir.path() / "pytorch_model.bin").string(), &tensors);
  ASSERT_TRUE(st.ok()) << st.message();
  // 5 embedding tensors + 16 per layer + 2 pooler; the int64 position_ids buffer is skipped.
  EXPECT_EQ(tensors.size(), 5u + 2 * 16 + 2);
  for (const auto& t : tensors) {
    EXPECT_TRUE(t.name.starts_with("bert.")) << t.name;
    EXPECT_NE(t.name, "bert.embeddings.position_ids");
  }
  // The generator stores output.dense.weight [16, 24] as a transposed view; the converted copy
  // must hold it row-major, which the reference-vector test checks end to end. Here: shapes.
  auto find = [&](const std::string& name) -> const CkptTensor* {
    for (const auto& t : tensors) {
      if (t.name == name) return &t;
    }
    return nullptr;
  };
  const CkptTensor* out_w = find("bert.encoder.layer.1.output.dense.weight");
  ASSERT_NE(out_w, nullptr);
  EXPECT_EQ(out_w->shape, (std::vector<int64_t>{16, 24}));
  EXPECT_EQ(out_w->data.size(), 16u * 24u);
  const CkptTensor* ln = find("bert.encoder.layer.0.output.LayerNorm.bias");
  ASSERT_NE(ln, nullptr);
  EXPECT_EQ(ln->shape, (std::vector<int64_t>{16}));

  // Conversion checks every tensor against config.json and says what it got.
  BertConfig cfg;
  ASSERT_TRUE(ParseBertConfig(ReadFile(dir.path() / "config.json"), &cfg).ok());
  cfg.intermediate_size = 20;
  st = WriteConvertedWeights(tensors, cfg, (dir.path() / "w.safetensors").string());
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("intermediate.dense.weight has shape [24, 16], expected [20, 16]"),
            std::string::npos) << st.message();
  tensors.erase(tensors.begin() + 2);
  cfg.intermediate_size = 24;
  st = WriteConvertedWeights(tensors, cfg, (dir.path() / "w.safetensors").string());
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("lacks tensor embeddings.token_type_embeddings.weight"), std::string::npos)
      << st.message();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "w.safetensors"));
}

TEST(EmbCheckpoint, ConfigChecks) {
  BertConfig cfg;
  EXPECT_TRUE(ParseBertConfig(R"({"model_type":"bert","vocab_size":10,"hidden_size":8,
      "num_hidden_layers":1,"num_attention_heads":2,"intermediate_size":16,
      "max_position_embeddings":32,"layer_norm_eps":1e-5})", &cfg).ok());
  EXPECT_FLOAT_EQ(cfg.layer_norm_eps, 1e-5f);
  EXPECT_EQ(cfg.type_vocab_size, 2);
  for (const char* bad : {R"({"model_type":"roberta"})", "not json",
                          R"({"model_type":"bert","hidden_act":"relu"})",
                          R"({"model_type":"bert","vocab_size":10,"hidden_size":9,"num_hidden_layers":1,
                              "num_attention_heads":2,"intermediate_size":16,"max_position_embeddings":32})"}) {
    EXPECT_FALSE(ParseBertConfig(bad, &cfg).ok()) << bad;
  }
}

}  // namespace
}  // namespace tw::nlp
