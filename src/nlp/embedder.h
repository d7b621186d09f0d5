// The embedding engine: text → 512 float sentence vector with BAAI/bge-small-zh-v1.5 on the CPU.
//
// An Embedder holds one model: its configuration, tokenizer and memory-mapped weights (all
// read-only after Open), the processor's features its kernels were chosen for, its thread team
// and two sets of scratch buffers, one per lane. Embed (a question: one short text) and EmbedBatch
// (ingestion: many sections) are two lanes over the one team, questions first: the team already
// uses every core it was given inside one pass, so one pass runs at a time, and a batch's pass
// stops handing out work as soon as a question is waiting (the units in flight finish: a panel
// of a product's rows or one attention head, well under a millisecond), lets the question's pass
// run on the team with the question's own scratch, and then goes on where it stopped. So a
// question waits for about one unit of ingestion, however long the document. Passes of one lane run one after another. Tokenising
// runs outside the lanes. Any number of threads may call Embed and EmbedBatch at the same time.
//
// Start-up makes the server's one engine (InitEmbedder) and hands it to the code that embeds.
// The model folder's checks and the console's help live in emb_model_folder.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/foreground.h"
#include "core/status.h"
#include "nlp/emb_bert.h"
#include "nlp/emb_team.h"
#include "nlp/emb_tokenizer.h"
#include "nlp/emb_weights.h"

namespace tw::nlp {

// The model the server uses.
inline constexpr const char* kEmbModelId = "BAAI/bge-small-zh-v1.5";
// Length of the vectors the vector table stores; the server's model must have this hidden size.
inline constexpr int kEmbVectorDim = 512;
// Our converted copy of the weights, beside pytorch_model.bin in the model's folder.
inline constexpr const char* kEmbConvertedFile = "model_f32.safetensors";
// Tokens encoded in one forward pass of a batch; longer batches run as several passes. Bounds
// the scratch buffers (about 40 KiB per token for the bge-small-zh shape).
inline constexpr int kEmbMaxBatchTokens = 4096;

// Which text of a batch failed, and why (that text's own error, as Embed gives it).
struct EmbedFailure {
  size_t index = 0;
  Status status;
};

class Embedder {
 public:
  // Loads the model in model_dir (config.json, vocab.txt, tokenizer_config.json and either our
  // converted copy or pytorch_model.bin, which is then converted once into the copy), works out
  // the processor's features (DetectEmbCpu), prepares the weights for `products` and starts a
  // team of `threads` threads, the caller included (0: EmbDefaultThreads()). Sets OpenBLAS to
  // one thread for the whole process (see emb_bert.h). On failure *failed_file, when given,
  // receives the name of the file at fault.
  static Status Open(const std::string& model_dir, std::unique_ptr<Embedder>* out,
                     std::string* failed_file = nullptr, EmbProducts products = EmbProducts::kLibxsmm,
                     int threads = 0);

  Embedder(const Embedder&) = delete;
  Embedder& operator=(const Embedder&) = delete;

  // The unit-length sentence vector (hidden-size floats) of text, in the question lane (ahead of
  // any batch, see above). Fails for a text whose tokens exceed the model's positions ("input
  // sequence too long: N > M"); *vec is then unchanged.
  Status Embed(std::string_view text, std::vector<float>* vec) const;

  // The vectors of many texts, in the order given, equal to calling Embed on each, in the batch
  // lane (it lets questions through between slices of each pass). Fails as a whole when any text
  // fails ("text {index}: {its error}"); *vecs is then unchanged and *failure, when given,
  // receives the first failing text's index and its own error, so the caller need not embed the
  // texts again one by one to find it.
  Status EmbedBatch(const std::vector<std::string>& texts, std::vector<std::vector<float>>* vecs,
                    EmbedFailure* failure = nullptr) const;

  // Gives back the forward pass's scratch, which keeps the size of the largest batch encoded
  // (tens of MiB after an ingestion). The next encoding allocates what it needs again. Call
  // after a document's sections are embedded, or when the server goes quiet.
  void ReleaseScratch() const;
  // Bytes the scratch holds now (its capacity).
  size_t scratch_bytes() const;

  // Questions waiting for the team now (a snapshot).
  int questions_waiting() const { return gate_.waiting(); }
  // Test seam: hook(), when set, runs on a batch pass's thread at each of its pause points, just
  // before the pass looks for waiting questions. REQUIRES: set before any call that embeds.
  void SetBatchPauseHook(std::function<void()> hook) { batch_pause_hook_ = std::move(hook); }
  // The server's questions in their own part (see core/foreground.h): batch passes step aside at
  // their pause points while one is marked, after letting any waiting question through. nullptr:
  // only questions waiting for the team count. REQUIRES: set before any call that embeds.
  void SetForeground(const Foreground* foreground) { foreground_ = foreground; }

  const BertConfig& config() const { return cfg_; }
  const EmbCpu& cpu() const { return products_.cpu; }
  // Threads of one encoding, the caller included.
  int threads() const { return team_ ? team_->size() : 1; }
  const EmbTokenizer& tokenizer() const { return tok_; }
  int dim() const { return cfg_.hidden_size; }

 private:
  Embedder() = default;
  enum class Lane { kQuestion, kBatch };
  // Runs the packed batch in the lane; out receives batch·H floats.
  void Forward(Lane lane, const std::vector<int32_t>& ids, const std::vector<int32_t>& starts,
               std::vector<float>* out) const;

  // Who runs a pass on the team: one pass at a time, a waiting question before any batch pass.
  // Locks itself.
  class TeamGate {
   public:
    void EnterQuestion();
    void EnterBatch();
    void Leave();
    // A batch pass's pause point: when a question waits or `foreground` says to step aside,
    // leaves, lets the questions through (and waits as the foreground says) and enters again.
    void YieldToQuestions(const Foreground* foreground);
    int waiting() const { return waiting_.load(std::memory_order_relaxed); }
    // The count itself, for a batch pass to watch between its units.
    const std::atomic<int>* waiting_count() const { return &waiting_; }

   private:
    std::mutex mu_;
    std::condition_variable free_;
    bool busy_ = false;              // guarded by mu_: a pass holds the team
    std::atomic<int> waiting_{0};    // questions waiting to enter; written under mu_
  };

  // Constant after Open.
  BertConfig cfg_;
  EmbTokenizer tok_;
  MappedWeights weights_;
  BertProducts products_;

  // The team, used by whoever holds gate_ (see above).
  mutable TeamGate gate_;
  std::unique_ptr<BertTeam> team_;  // nullptr: one thread
  // The question lane's scratch, used by the question that holds gate_; guarded by gate_.
  mutable BertWorkspace question_ws_;
  // The batch lane's scratch, kept by a batch pass while it waits at a pause point for a
  // question; guarded by batch_mu_ (one batch pass at a time), taken before gate_.
  mutable std::mutex batch_mu_;
  mutable BertWorkspace batch_ws_;
  std::function<void()> batch_pause_hook_;  // constant once embedding starts
  const Foreground* foreground_ = nullptr;  // constant once embedding starts
};

// Start-up step: makes sure the model's files are in {models_dir}/BAAI/bge-small-zh-v1.5
// (fetching missing ones from hub, an empty hub meaning config::kDefaultModelHub), checks them
// (CheckModelFolder), converts the checkpoint on the first start and loads the engine into *out.
// Logs the outcome. When the model cannot be had or is wrong, console gets a few lines in Chinese
// and English: the folder as an absolute path, the four files, the file at fault, and what to do
// (model_hub as a mirror, copying the files by hand, `make demo`).
Status InitEmbedder(const std::string& models_dir, const std::string& hub, std::unique_ptr<Embedder>* out,
                    std::FILE* console = stdout);

// The vector table's blob: each float as its 4 IEEE-754 bytes, least significant first
// (2048 bytes for 512 floats). Pure; cannot fail.
std::string SerializeFloat32(const std::vector<float>& vec);

}  // namespace tw::nlp
