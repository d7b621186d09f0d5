#include "nlp/embedder.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "nlp/emb_checkpoint.h"
#include "nlp/emb_download.h"

namespace tw::nlp {
namespace fs = std::filesystem;
namespace {

Status ReadText(const fs::path& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Error("open " + path.string() + " failed");
  std::ostringstream ss;
  ss << in.rdbuf();
  *text = std::move(ss).str();
  return Status::OK();
}

// do_lower_case of tokenizer_config.json; BERT's default (true) when the key is absent.
Status ReadLowerCase(const fs::path& path, bool* lower) {
  std::string text;
  if (Status st = ReadText(path, &text); !st.ok()) return st;
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Status::Error(path.string() + " is not a JSON object");
  auto it = j.find("do_lower_case");
  *lower = it == j.end() || !it->is_boolean() || it->get<bool>();
  return Status::OK();
}

}  // namespace

Status Embedder::Open(const std::string& model_dir, std::unique_ptr<Embedder>* out) {
  const fs::path dir(model_dir);
  std::unique_ptr<Embedder> e(new Embedder());
  std::string config_text;
  if (Status st = ReadText(dir / "config.json", &config_text); !st.ok()) return st;
  if (Status st = ParseBertConfig(config_text, &e->cfg_); !st.ok()) return st;
  bool lower = true;
  if (Status st = ReadLowerCase(dir / "tokenizer_config.json", &lower); !st.ok()) return st;
  if (Status st = EmbTokenizer::Load((dir / "vocab.txt").string(), lower, &e->tok_); !st.ok()) return st;
  if (e->tok_.vocab_size() > static_cast<size_t>(e->cfg_.vocab_size)) {
    return Status::Error("vocab.txt has " + std::to_string(e->tok_.vocab_size()) +
                         " tokens, more than the model's vocab_size " + std::to_string(e->cfg_.vocab_size));
  }

  const fs::path converted = dir / kEmbConvertedFile;
  std::error_code ec;
  if (!fs::exists(converted, ec)) {
    std::vector<CkptTensor> tensors;
    if (Status st = ReadTorchCheckpoint((dir / "pytorch_model.bin").string(), &tensors); !st.ok()) {
      return st;
    }
    if (Status st = WriteConvertedWeights(tensors, e->cfg_, converted.string()); !st.ok()) {
      return Status::Error("convert pytorch_model.bin: " + st.message());
    }
  }
  if (Status st = e->weights_.Open(converted.string(), e->cfg_); !st.ok()) return st;
  *out = std::move(e);
  return Status::OK();
}

void Embedder::Forward(const std::vector<int32_t>& ids, const std::vector<int32_t>& starts,
                       std::vector<float>* out) const {
  const int batch = static_cast<int>(starts.size()) - 1;
  out->resize(static_cast<size_t>(batch) * static_cast<size_t>(cfg_.hidden_size));
  // One encoding at a time: ws_ is shared scratch (see the header).
  std::lock_guard<std::mutex> lock(mu_);
  BertForward(cfg_, weights_.weights(), ids.data(), starts.data(), batch, &ws_, out->data());
}

Status Embedder::Embed(std::string_view text, std::vector<float>* vec) const {
  std::vector<int32_t> ids;
  if (Status st = tok_.Encode(text, static_cast<size_t>(cfg_.max_position_embeddings), &ids); !st.ok()) {
    return st;
  }
  const std::vector<int32_t> starts = {0, static_cast<int32_t>(ids.size())};
  std::vector<float> out;
  Forward(ids, starts, &out);
  *vec = std::move(out);
  return Status::OK();
}

Status Embedder::EmbedBatch(const std::vector<std::string>& texts,
                            std::vector<std::vector<float>>* vecs) const {
  const size_t H = static_cast<size_t>(cfg_.hidden_size);
  std::vector<std::vector<int32_t>> seqs(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    Status st = tok_.Encode(texts[i], static_cast<size_t>(cfg_.max_position_embeddings), &seqs[i]);
    if (!st.ok()) return Status::Error("text " + std::to_string(i) + ": " + st.message());
  }
  std::vector<std::vector<float>> result(texts.size());
  std::vector<int32_t> ids;
  std::vector<int32_t> starts;
  std::vector<float> out;
  size_t next = 0;
  while (next < seqs.size()) {
    // Pack whole sequences up to the token budget (always at least one).
    ids.clear();
    starts.assign(1, 0);
    const size_t first = next;
    while (next < seqs.size() &&
           (next == first || ids.size() + seqs[next].size() <= static_cast<size_t>(kEmbMaxBatchTokens))) {
      ids.insert(ids.end(), seqs[next].begin(), seqs[next].end());
      starts.push_back(static_cast<int32_t>(ids.size()));
      ++next;
    }
    Forward(ids, starts, &out);
    for (size_t i = first; i < next; ++i) {
      const float* v = out.data() + (i - first) * H;
      result[i].assign(v, v + H);
    }
  }
  *vecs = std::move(result);
  return Status::OK();
}

Status InitEmbedder(const std::string& models_dir, const std::string& hub, std::unique_ptr<Embedder>* out) {
  const std::string model_dir = (fs::path(models_dir) / kEmbModelId).string();
  Status st = EnsureModelFiles(model_dir, hub, kEmbModelId, stdout);
  std::unique_ptr<Embedder> engine;
  if (st.ok()) st = Embedder::Open(model_dir, &engine);
  if (st.ok() && engine->dim() != kEmbVectorDim) {
    st = Status::Error(model_dir + ": hidden size " + std::to_string(engine->dim()) +
                       " does not match the vector table's " + std::to_string(kEmbVectorDim));
  }
  if (!st.ok()) {
    log::Error("new embedder failed:", {log::Err(st.message())});
    return st;
  }
  *out = std::move(engine);
  log::Info("Loading embedder success...", {log::Str("model", kEmbModelId)});
  return Status::OK();
}

std::string SerializeFloat32(const std::vector<float>& vec) {
  std::string blob(vec.size() * 4, '\0');
  for (size_t i = 0; i < vec.size(); ++i) {
    const uint32_t bits = std::bit_cast<uint32_t>(vec[i]);
    for (size_t b = 0; b < 4; ++b) blob[4 * i + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  return blob;
}

}  // namespace tw::nlp
