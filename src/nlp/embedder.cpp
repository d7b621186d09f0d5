#include "nlp/embedder.h"

#include <cblas.h>

#include <bit>
#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "nlp/emb_checkpoint.h"
#include "nlp/emb_download.h"
#include "nlp/emb_model_folder.h"

namespace tw::nlp {
namespace fs = std::filesystem;
namespace {

// do_lower_case of tokenizer_config.json; BERT's default (true) when the key is absent.
Status ReadLowerCase(const fs::path& path, bool* lower) {
  std::string text;
  if (Status st = ReadModelText(path.string(), &text); !st.ok()) return st;
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Status::Error(path.string() + " is not a JSON object");
  auto it = j.find("do_lower_case");
  *lower = it == j.end() || !it->is_boolean() || it->get<bool>();
  return Status::OK();
}

}  // namespace

Status Embedder::Open(const std::string& model_dir, std::unique_ptr<Embedder>* out,
                      std::string* failed_file, EmbProducts products, int threads) {
  const fs::path dir(model_dir);
  std::unique_ptr<Embedder> e(new Embedder());
  auto fail = [failed_file](const char* file, Status st) {
    if (failed_file != nullptr) *failed_file = file;
    return st;
  };
  std::string config_text;
  if (Status st = ReadModelText((dir / "config.json").string(), &config_text); !st.ok()) {
    return fail("config.json", st);
  }
  if (Status st = ParseBertConfig(config_text, &e->cfg_); !st.ok()) return fail("config.json", st);
  bool lower = true;
  if (Status st = ReadLowerCase(dir / "tokenizer_config.json", &lower); !st.ok()) {
    return fail("tokenizer_config.json", st);
  }
  if (Status st = EmbTokenizer::Load((dir / "vocab.txt").string(), lower, &e->tok_); !st.ok()) {
    return fail("vocab.txt", st);
  }
  if (e->tok_.vocab_size() > static_cast<size_t>(e->cfg_.vocab_size)) {
    return fail("vocab.txt", Status::Error("vocab.txt has " + std::to_string(e->tok_.vocab_size()) +
                                           " tokens, more than the model's vocab_size " +
                                           std::to_string(e->cfg_.vocab_size)));
  }

  const fs::path converted = dir / kEmbConvertedFile;
  std::error_code ec;
  if (!fs::exists(converted, ec)) {
    std::vector<CkptTensor> tensors;
    if (Status st = ReadTorchCheckpoint((dir / "pytorch_model.bin").string(), &tensors); !st.ok()) {
      return fail("pytorch_model.bin", st);
    }
    if (Status st = WriteConvertedWeights(tensors, e->cfg_, converted.string()); !st.ok()) {
      return fail("pytorch_model.bin", Status::Error(std::string(kEmbConvertError) + st.message()));
    }
  }
  if (Status st = e->weights_.Open(converted.string(), e->cfg_); !st.ok()) return fail(kEmbConvertedFile, st);
  PrepareBertProducts(e->cfg_, e->weights_.weights(), products, DetectEmbCpu(), &e->products_);
  // The encoder reads packed copies of the linear weights; the stored ones need not stay resident.
  for (const BertLayerProducts& l : e->products_.layers) {
    for (const PackedLinear* p : {&l.qkv, &l.attn_out, &l.inter, &l.out}) {
      if (p->packed_bytes() > 0) e->weights_.ReleasePages(p->stored(), p->packed_bytes());
    }
  }
  // The encoder's own team does the sharing; products that fall back to OpenBLAS run inside its
  // units, so OpenBLAS must not start threads of its own. Its thread count is process-wide: it is
  // set here, where the engine opens (the engine is the process's only OpenBLAS user).
  if (threads <= 0) threads = EmbDefaultThreads();
  openblas_set_num_threads(1);
  if (threads > 1) e->team_ = std::make_unique<BertTeam>(threads - 1);
  *out = std::move(e);
  return Status::OK();
}

void Embedder::TeamGate::EnterQuestion() {
  std::unique_lock<std::mutex> lock(mu_);
  waiting_.fetch_add(1, std::memory_order_relaxed);
  free_.wait(lock, [this] { return !busy_; });
  waiting_.fetch_sub(1, std::memory_order_relaxed);
  busy_ = true;
}

void Embedder::TeamGate::EnterBatch() {
  std::unique_lock<std::mutex> lock(mu_);
  free_.wait(lock, [this] { return !busy_ && waiting_.load(std::memory_order_relaxed) == 0; });
  busy_ = true;
}

void Embedder::TeamGate::Leave() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    busy_ = false;
  }
  // Waiting questions and batch passes wait on one condition: wake them all, the predicates sort
  // out who goes (a question first).
  free_.notify_all();
}

void Embedder::TeamGate::YieldToQuestions(const Foreground* foreground) {
  // A stale read only moves the pause to the next point, a slice later.
  const bool aside = foreground != nullptr && foreground->ShouldPause();
  if (waiting_.load(std::memory_order_relaxed) == 0 && !aside) return;
  Leave();
  if (aside) foreground->StepAside();
  EnterBatch();
}

void Embedder::Forward(Lane lane, const std::vector<int32_t>& ids, const std::vector<int32_t>& starts,
                       std::vector<float>* out) const {
  const int batch = static_cast<int>(starts.size()) - 1;
  out->resize(static_cast<size_t>(batch) * static_cast<size_t>(cfg_.hidden_size));
  struct Held {  // leaves the gate on every way out (a failed allocation throws)
    TeamGate& gate;
    ~Held() { gate.Leave(); }
  };
  if (lane == Lane::kQuestion) {
    gate_.EnterQuestion();
    const Held held{gate_};
    BertForward(cfg_, weights_.weights(), products_, ids.data(), starts.data(), batch, team_.get(), &question_ws_,
                out->data());
    return;
  }
  // One batch pass at a time: batch_ws_ stays with this pass while it lets questions through.
  std::lock_guard<std::mutex> batch_lock(batch_mu_);
  gate_.EnterBatch();
  const Held held{gate_};
  const BertPause pause{[](void* self) {
                          const auto* e = static_cast<const Embedder*>(self);
                          if (e->batch_pause_hook_) e->batch_pause_hook_();
                          e->gate_.YieldToQuestions(e->foreground_);
                        },
                        const_cast<Embedder*>(this), gate_.waiting_count(),
                        foreground_ != nullptr ? foreground_->pause_flag() : nullptr};
  BertForward(cfg_, weights_.weights(), products_, ids.data(), starts.data(), batch, team_.get(), &batch_ws_,
              out->data(), &pause);
}

namespace {

// Moved-from by fresh vectors, so the capacity goes too (assigning {} would keep it). The
// attention kernels stay: they are small and dispatched once per length.
void ReleaseWorkspace(BertWorkspace* ws) {
  ws->x = std::vector<float>();
  ws->qkv = std::vector<float>();
  ws->ctx = std::vector<float>();
  ws->inter = std::vector<float>();
  ws->scores = std::vector<std::vector<float>>();
  ws->keys = std::vector<std::vector<float>>();
  ws->heads = std::vector<std::vector<float>>();
}

size_t WorkspaceBytes(const BertWorkspace& ws) {
  size_t floats = ws.x.capacity() + ws.qkv.capacity() + ws.ctx.capacity() + ws.inter.capacity();
  for (const auto& v : ws.scores) floats += v.capacity();
  for (const auto& v : ws.keys) floats += v.capacity();
  for (const auto& v : ws.heads) floats += v.capacity();
  return floats * sizeof(float);
}

}  // namespace

void Embedder::ReleaseScratch() const {
  // Both lanes idle: no batch pass (batch_mu_) and no question pass (the gate).
  std::lock_guard<std::mutex> batch_lock(batch_mu_);
  gate_.EnterBatch();
  ReleaseWorkspace(&batch_ws_);
  ReleaseWorkspace(&question_ws_);
  gate_.Leave();
}

size_t Embedder::scratch_bytes() const {
  std::lock_guard<std::mutex> batch_lock(batch_mu_);
  gate_.EnterBatch();
  const size_t bytes = WorkspaceBytes(batch_ws_) + WorkspaceBytes(question_ws_);
  gate_.Leave();
  return bytes;
}

Status Embedder::Embed(std::string_view text, std::vector<float>* vec) const {
  std::vector<int32_t> ids;
  if (Status st = tok_.Encode(text, static_cast<size_t>(cfg_.max_position_embeddings), &ids); !st.ok()) {
    return st;
  }
  const std::vector<int32_t> starts = {0, static_cast<int32_t>(ids.size())};
  std::vector<float> out;
  Forward(Lane::kQuestion, ids, starts, &out);
  *vec = std::move(out);
  return Status::OK();
}

Status Embedder::EmbedBatch(const std::vector<std::string>& texts, std::vector<std::vector<float>>* vecs,
                            EmbedFailure* failure) const {
  const size_t H = static_cast<size_t>(cfg_.hidden_size);
  std::vector<std::vector<int32_t>> seqs(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    Status st = tok_.Encode(texts[i], static_cast<size_t>(cfg_.max_position_embeddings), &seqs[i]);
    if (!st.ok()) {
      if (failure != nullptr) *failure = {i, st};
      return Status::Error("text " + std::to_string(i) + ": " + st.message());
    }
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
    Forward(Lane::kBatch, ids, starts, &out);
    for (size_t i = first; i < next; ++i) {
      const float* v = out.data() + (i - first) * H;
      result[i].assign(v, v + H);
    }
  }
  *vecs = std::move(result);
  return Status::OK();
}

Status InitEmbedder(const std::string& models_dir, const std::string& hub, std::unique_ptr<Embedder>* out,
                    std::FILE* console) {
  const std::string model_dir = (fs::path(models_dir) / kEmbModelId).string();
  ModelFault fault;
  std::unique_ptr<Embedder> engine;
  Status st = EnsureModelFiles(model_dir, hub, kEmbModelId, console);
  if (!st.ok()) {
    // A config.json that is there but wrong stops the fetching too; say so rather than "missing".
    std::error_code ec;
    const bool has_config = fs::exists(fs::path(model_dir) / "config.json", ec);
    const Status config_st = has_config ? CheckModelFolder(model_dir, &fault) : Status::OK();
    if (config_st.ok() || fault.file != "config.json") fault = MissingFiles(model_dir);
  } else {
    st = CheckModelFolder(model_dir, &fault);
    if (st.ok()) {
      std::string failed_file;
      st = Embedder::Open(model_dir, &engine, &failed_file);
      if (!st.ok()) fault = DescribeOpenFailure(failed_file, st.message());
    }
  }
  if (!st.ok()) {
    log::Error("new embedder failed:", {log::Err(st.message())});
    if (console != nullptr) {
      std::fputs(ModelHelpText(model_dir, hub, fault).c_str(), console);
      std::fflush(console);
    }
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
