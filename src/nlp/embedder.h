// The embedding engine: text → 512 float sentence vector with BAAI/bge-small-zh-v1.5 on the CPU.
//
// An Embedder holds one model: its configuration, tokenizer and memory-mapped weights (all
// read-only after Open) and one set of scratch buffers for the forward pass. Encodings are
// serialised by the engine's own lock: the matrix products already use every core inside one
// call, so running two at once would gain nothing and need twice the buffers. Tokenising runs
// outside the lock. Any number of threads may call Embed and EmbedBatch at the same time.
//
// Start-up makes the server's one engine (InitEmbedder) and hands it to the code that embeds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "nlp/emb_bert.h"
#include "nlp/emb_tokenizer.h"
#include "nlp/emb_weights.h"

namespace tw::nlp {

// The model the server uses and where its files live, relative to the working folder.
inline constexpr const char* kEmbModelId = "BAAI/bge-small-zh-v1.5";
inline constexpr const char* kEmbModelsDir = "models";
// Length of the vectors the vector table stores; the server's model must have this hidden size.
inline constexpr int kEmbVectorDim = 512;
// Our converted copy of the weights, beside pytorch_model.bin in the model's folder.
inline constexpr const char* kEmbConvertedFile = "model_f32.safetensors";
// Tokens encoded in one forward pass of a batch; longer batches run as several passes. Bounds
// the scratch buffers (about 40 KiB per token for the bge-small-zh shape).
inline constexpr int kEmbMaxBatchTokens = 4096;

class Embedder {
 public:
  // Loads the model in model_dir (config.json, vocab.txt, tokenizer_config.json and either our
  // converted copy or pytorch_model.bin, which is then converted once into the copy) and
  // prepares the weights for `products`. On failure *failed_file, when given, receives the name
  // of the file at fault.
  static Status Open(const std::string& model_dir, std::unique_ptr<Embedder>* out,
                     std::string* failed_file = nullptr, EmbProducts products = EmbProducts::kLibxsmm);

  Embedder(const Embedder&) = delete;
  Embedder& operator=(const Embedder&) = delete;

  // The unit-length sentence vector (hidden-size floats) of text. Fails for a text whose tokens
  // exceed the model's positions ("input sequence too long: N > M"); *vec is then unchanged.
  Status Embed(std::string_view text, std::vector<float>* vec) const;

  // The vectors of many texts, in the order given, equal to calling Embed on each. Fails as a
  // whole when any text fails (the error names its index); *vecs is then unchanged.
  Status EmbedBatch(const std::vector<std::string>& texts, std::vector<std::vector<float>>* vecs) const;

  const BertConfig& config() const { return cfg_; }
  const EmbTokenizer& tokenizer() const { return tok_; }
  int dim() const { return cfg_.hidden_size; }

 private:
  Embedder() = default;
  // Runs the packed batch; out receives batch·H floats.
  void Forward(const std::vector<int32_t>& ids, const std::vector<int32_t>& starts,
               std::vector<float>* out) const;

  // Constant after Open.
  BertConfig cfg_;
  EmbTokenizer tok_;
  MappedWeights weights_;
  BertProducts products_;

  // Scratch of the forward pass; guarded by mu_ (one encoding at a time, see above).
  mutable std::mutex mu_;
  mutable BertWorkspace ws_;
};

// The files of the model's folder, as the hub names them.
inline constexpr const char* kEmbModelFiles[] = {"config.json", "pytorch_model.bin", "vocab.txt",
                                                 "tokenizer_config.json"};

// Why the server's model cannot be loaded, for the console: the files neither present nor
// fetched, or else the one file that is wrong and what is wrong with it (Chinese and English).
struct ModelFault {
  std::vector<std::string> missing;
  std::string file;
  std::string zh, en;
};

// Checks that the small files of the folder belong to the server's model before the weights are
// read: config.json is complete JSON of a BERT model with hidden size kEmbVectorDim,
// tokenizer_config.json is complete JSON, vocab.txt holds config.json's vocab_size tokens.
// On failure *fault names the file and the problem.
Status CheckModelFolder(const std::string& model_dir, ModelFault* fault);

// Start-up step: makes sure the model's files are in {models_dir}/BAAI/bge-small-zh-v1.5
// (fetching missing ones from hub, an empty hub meaning https://huggingface.co), checks them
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
