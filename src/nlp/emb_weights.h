// The BERT model's configuration and weights.
//
// The published checkpoint (pytorch_model.bin) is converted once into our own copy in the
// safetensors layout: an 8-byte little-endian header length, a JSON header naming each tensor's
// dtype ("F32"), shape and byte range, then the tensors' float32 data. The header is padded with
// spaces so the data starts on a 64-byte boundary. The query, key and value projections of each
// layer are stored fused as one [3H, H] matrix so one matrix product computes all three.
// Later starts memory-map the copy; the weights are never copied into the heap.
//
// Thread safety: BertConfig and BertWeights are immutable after loading and shared read-only by
// all callers. MappedWeights owns the mapping; it must outlive every user of weights().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"
#include "nlp/emb_checkpoint.h"

namespace tw::nlp {

// The fields of config.json the encoder needs.
struct BertConfig {
  int vocab_size = 0;
  int hidden_size = 0;          // H
  int num_hidden_layers = 0;
  int num_attention_heads = 0;  // H must be a multiple of it
  int intermediate_size = 0;    // I
  int max_position_embeddings = 0;
  int type_vocab_size = 0;
  float layer_norm_eps = 1e-12f;
};

// Parses config.json text. Fails unless model_type is "bert", hidden_act is "gelu" (the exact
// erf form) and every size is positive and consistent.
Status ParseBertConfig(const std::string& json_text, BertConfig* cfg);
// The model_type of config.json text ("" when absent); fails on text that is not JSON.
Status ReadModelType(const std::string& json_text, std::string* model_type);

// Read-only views into the weight block. Shapes are row-major; linear weights are [out, in]
// as PyTorch stores them. Checkpoint names in the comments drop the optional "bert." prefix.
struct BertLayerWeights {
  const float* qkv_w = nullptr;       // [3H, H] attention.self.{query,key,value}.weight, stacked
  const float* qkv_b = nullptr;       // [3H]
  const float* attn_out_w = nullptr;  // [H, H] attention.output.dense.weight
  const float* attn_out_b = nullptr;  // [H]
  const float* attn_ln_g = nullptr;   // [H]    attention.output.LayerNorm.weight
  const float* attn_ln_b = nullptr;   // [H]    attention.output.LayerNorm.bias
  const float* inter_w = nullptr;     // [I, H] intermediate.dense.weight
  const float* inter_b = nullptr;     // [I]
  const float* out_w = nullptr;       // [H, I] output.dense.weight
  const float* out_b = nullptr;       // [H]
  const float* out_ln_g = nullptr;    // [H]    output.LayerNorm.weight
  const float* out_ln_b = nullptr;    // [H]    output.LayerNorm.bias
};

struct BertWeights {
  const float* word_emb = nullptr;  // [V, H] embeddings.word_embeddings.weight
  const float* pos_emb = nullptr;   // [P, H] embeddings.position_embeddings.weight
  const float* type_emb = nullptr;  // [T, H] embeddings.token_type_embeddings.weight
  const float* emb_ln_g = nullptr;  // [H]    embeddings.LayerNorm.weight
  const float* emb_ln_b = nullptr;  // [H]    embeddings.LayerNorm.bias
  std::vector<BertLayerWeights> layers;
};

// Writes our copy of the weights from checkpoint tensors: names with or without "bert.", old
// LayerNorm names (gamma/beta) accepted, tensors the encoder does not use (pooler, heads)
// ignored. Every needed tensor must be present with its expected shape; errors say got/expected.
// The file is written under a temporary name and renamed when complete.
Status WriteConvertedWeights(const std::vector<CkptTensor>& tensors, const BertConfig& cfg,
                             const std::string& path);

// A memory-mapped copy of the weights.
class MappedWeights {
 public:
  MappedWeights() = default;
  ~MappedWeights();
  MappedWeights(const MappedWeights&) = delete;
  MappedWeights& operator=(const MappedWeights&) = delete;

  // Maps the file and checks every tensor's name, dtype, shape and byte range against cfg.
  Status Open(const std::string& path, const BertConfig& cfg);
  const BertWeights& weights() const { return weights_; }
  // Drops the whole pages of [p, p + bytes) from this process's memory; a later read maps them
  // in again from the file. For tensors whose packed copy the encoder reads instead.
  void ReleasePages(const void* p, size_t bytes) const;

 private:
  void* base_ = nullptr;
  size_t size_ = 0;
  BertWeights weights_;
};

}  // namespace tw::nlp
