/*
 * Converts checkpoint tensors into a single weights file and maps that file back as pointers into
 * memory. Layout is the plan both sides share: WriteConvertedWeights walks it to choose what to
 * write and in which order, and MappedWeights::Open walks it to check each header entry and fill
 * the matching pointer. Both take a BertConfig, which ParseBertConfig reads and checks; a file
 * written for another hidden size is refused by the shape check. The pointers lead into the
 * mapping, so they end with it.
 */
#include "nlp/emb_weights.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

namespace tw::nlp {
namespace {

constexpr size_t kDataAlign = 64;             // the tensor data starts on this boundary
// Open refuses a file with another tag. A change to the meaning of the data that leaves names and
// shapes alone can be told apart only by this tag.
constexpr const char* kFormatTag = "tw-bert-f32-v1";  // __metadata__.format of our copy

// One tensor of our copy: its name, shape and the slot in BertWeights it fills.
struct Spec {
  std::string name;
  std::vector<int64_t> shape;
  const float** slot;
};

// Lists every tensor of the file with its expected shape and the pointer in *w to fill. The order
// of the list is the order of the data in a written file. The slots point into *w, so *w must
// outlive the list.
std::vector<Spec> Layout(const BertConfig& c, BertWeights* w) {
  const int64_t H = c.hidden_size, I = c.intermediate_size;
  // Sized once, before any slot is taken: growing the vector later would move its elements and
  // leave the slots of the layers dangling.
  w->layers.assign(static_cast<size_t>(c.num_hidden_layers), {});
  std::vector<Spec> s = {
      {"embeddings.word_embeddings.weight", {c.vocab_size, H}, &w->word_emb},
      {"embeddings.position_embeddings.weight", {c.max_position_embeddings, H}, &w->pos_emb},
      {"embeddings.token_type_embeddings.weight", {c.type_vocab_size, H}, &w->type_emb},
      {"embeddings.LayerNorm.weight", {H}, &w->emb_ln_g},
      {"embeddings.LayerNorm.bias", {H}, &w->emb_ln_b},
  };
  for (int i = 0; i < c.num_hidden_layers; ++i) {
    const std::string p = "encoder.layer." + std::to_string(i) + ".";
    BertLayerWeights& l = w->layers[static_cast<size_t>(i)];
    // Three [H, H] matrices stacked by rows; WriteConvertedWeights recognises this name and
    // assembles the tensor from the separate query, key and value.
    s.push_back({p + "attention.self.qkv.weight", {3 * H, H}, &l.qkv_w});
    s.push_back({p + "attention.self.qkv.bias", {3 * H}, &l.qkv_b});
    s.push_back({p + "attention.output.dense.weight", {H, H}, &l.attn_out_w});
    s.push_back({p + "attention.output.dense.bias", {H}, &l.attn_out_b});
    s.push_back({p + "attention.output.LayerNorm.weight", {H}, &l.attn_ln_g});
    s.push_back({p + "attention.output.LayerNorm.bias", {H}, &l.attn_ln_b});
    s.push_back({p + "intermediate.dense.weight", {I, H}, &l.inter_w});
    s.push_back({p + "intermediate.dense.bias", {I}, &l.inter_b});
    s.push_back({p + "output.dense.weight", {H, I}, &l.out_w});
    s.push_back({p + "output.dense.bias", {H}, &l.out_b});
    s.push_back({p + "output.LayerNorm.weight", {H}, &l.out_ln_g});
    s.push_back({p + "output.LayerNorm.bias", {H}, &l.out_ln_b});
  }
  return s;
}

std::string ShapeText(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// The number of elements; an empty shape gives 1, the count of a scalar.
int64_t Numel(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

// The checkpoint name in our naming: without "bert.", LayerNorm gamma/beta as weight/bias.
std::string Canonical(std::string name) {
  // For example, "bert.embeddings.LayerNorm.gamma" loses its prefix here and leaves the loop as
  // "embeddings.LayerNorm.weight", the name Layout uses.
  if (name.starts_with("bert.")) name.erase(0, 5);
  for (auto [from, to] : {std::pair{"LayerNorm.gamma", "LayerNorm.weight"},
                          std::pair{"LayerNorm.beta", "LayerNorm.bias"}}) {
    if (name.ends_with(from)) name = name.substr(0, name.size() - std::strlen(from)) + to;
  }
  return name;
}

// A value that is present but not an integer, such as "768" in quotes, counts as absent and gives
// the fallback.
int GetInt(const nlohmann::json& j, const char* key, int fallback) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return fallback;
  return it->get<int>();
}

// model_type of a parsed config.json object; "" when absent or not a string.
std::string ModelTypeOf(const nlohmann::json& j) {
  auto it = j.find("model_type");
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

Status ReadModelType(const std::string& json_text, std::string* model_type) {
  // The last argument turns exceptions off: bad JSON comes back as a discarded value, which the
  // next line tests.
  const auto j = nlohmann::json::parse(json_text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Status::Error("config.json is not a JSON object");
  *model_type = ModelTypeOf(j);
  return Status::OK();
}

Status ParseBertConfig(const std::string& json_text, BertConfig* cfg) {
  const auto j = nlohmann::json::parse(json_text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Status::Error("config.json is not a JSON object");
  const std::string type = ModelTypeOf(j);
  if (type != "bert") return Status::Error("config.json: model_type \"" + type + "\" is not bert");
  // An absent hidden_act counts as "gelu".
  const std::string act = j.value("hidden_act", std::string("gelu"));
  if (act != "gelu") return Status::Error("config.json: hidden_act \"" + act + "\" is not supported");
  BertConfig c;
  // The fallback 0 marks a required size as missing, since the check below refuses anything not
  // positive. Only type_vocab_size has a usable default.
  c.vocab_size = GetInt(j, "vocab_size", 0);
  c.hidden_size = GetInt(j, "hidden_size", 0);
  c.num_hidden_layers = GetInt(j, "num_hidden_layers", 0);
  c.num_attention_heads = GetInt(j, "num_attention_heads", 0);
  c.intermediate_size = GetInt(j, "intermediate_size", 0);
  c.max_position_embeddings = GetInt(j, "max_position_embeddings", 0);
  c.type_vocab_size = GetInt(j, "type_vocab_size", 2);
  if (auto it = j.find("layer_norm_eps"); it != j.end() && it->is_number()) {
    c.layer_norm_eps = it->get<float>();
  }
  // The remainder test comes after the test for a positive head count, so it cannot divide by
  // zero. The upper limits also keep later products small: vocab_size * hidden_size stays below
  // 2^31 * 2^16 = 2^47, so element and byte counts fit in 64 bits.
  if (c.vocab_size <= 0 || c.hidden_size <= 0 || c.num_hidden_layers <= 0 ||
      c.num_attention_heads <= 0 || c.intermediate_size <= 0 || c.max_position_embeddings <= 0 ||
      c.type_vocab_size <= 0 || c.hidden_size % c.num_attention_heads != 0 ||
      c.hidden_size > 65536 || c.intermediate_size > 262144 || c.num_hidden_layers > 256) {
    return Status::Error("config.json: missing or inconsistent model sizes");
  }
  *cfg = c;
  return Status::OK();
}

Status WriteConvertedWeights(const std::vector<CkptTensor>& tensors, const BertConfig& cfg,
                             const std::string& path) {
  std::map<std::string, const CkptTensor*> by_name;
  // The map holds pointers into tensors, which must stay unchanged during the call. If two
  // checkpoint names reduce to the same one, the first is kept.
  for (const auto& t : tensors) by_name.emplace(Canonical(t.name), &t);
  // Looks a tensor up by its canonical name and checks its shape; *out is set only on success.
  auto find = [&](const std::string& name, const std::vector<int64_t>& shape,
                  const CkptTensor** out) -> Status {
    auto it = by_name.find(name);
    if (it == by_name.end()) return Status::Error("checkpoint lacks tensor " + name);
    if (it->second->shape != shape) {
      return Status::Error("tensor " + name + " has shape " + ShapeText(it->second->shape) +
                           ", expected " + ShapeText(shape));
    }
    *out = it->second;
    return Status::OK();
  };

  // Gather each output tensor as a list of source pieces (the fused qkv has three).
  BertWeights dummy;
  // Only names and shapes matter here; dummy gives the slots something to point at, and nothing is
  // written through them.
  const std::vector<Spec> specs = Layout(cfg, &dummy);
  std::vector<std::vector<const CkptTensor*>> sources(specs.size());
  // All tensors are found and checked before any file is created, so an unsuitable checkpoint
  // leaves nothing on disk.
  for (size_t i = 0; i < specs.size(); ++i) {
    const Spec& s = specs[i];
    const size_t qkv = s.name.find("attention.self.qkv.");
    if (qkv == std::string::npos) {
      const CkptTensor* t = nullptr;
      if (Status st = find(s.name, s.shape, &t); !st.ok()) return st;
      sources[i].push_back(t);
      continue;
    }
    std::vector<int64_t> part = s.shape;
    // [3H, H] becomes [H, H] for a weight, and [3H] becomes [H] for a bias.
    part[0] /= 3;
    // "encoder.layer.0.attention.self.qkv.weight" splits into "encoder.layer.0.attention.self."
    // and ".weight", between which each of the three names is put.
    const std::string head = s.name.substr(0, qkv) + "attention.self.";
    const std::string tail = s.name.substr(qkv + std::strlen("attention.self.qkv"));
    // The order fixes which third of the fused rows is which. Since the data is row-major, writing
    // the three pieces one after another stacks them without rearranging anything.
    for (const char* which : {"query", "key", "value"}) {
      const CkptTensor* t = nullptr;
      if (Status st = find(head + which + tail, part, &t); !st.ok()) return st;
      sources[i].push_back(t);
    }
  }

  nlohmann::ordered_json header;
  header["__metadata__"] = {{"format", kFormatTag}};
  // Offsets count from the start of the tensor data, not of the file, so they do not depend on the
  // header's own length. The tensors follow one another without gaps, in the order in which the
  // data is written below.
  uint64_t off = 0;
  for (const Spec& s : specs) {
    const uint64_t bytes = static_cast<uint64_t>(Numel(s.shape)) * 4;
    header[s.name] = {{"dtype", "F32"}, {"shape", s.shape}, {"data_offsets", {off, off + bytes}}};
    off += bytes;
  }
  // The 8 bytes of the length field count towards the alignment: a header of 100 bytes makes 108
  // and gets 20 spaces, so the data starts at 128. JSON allows trailing white space, so the padded
  // text still parses.
  std::string htext = header.dump();
  while ((8 + htext.size()) % kDataAlign != 0) htext.push_back(' ');

  // Written beside the target, so the rename stays within one directory and path never names a
  // half-written file.
  const std::string tmp = path + ".part";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return Status::Error("create " + tmp + " failed");
    // The length includes the padding, because Open finds the data at 8 + hlen.
    const uint64_t hlen = htext.size();
    out.write(reinterpret_cast<const char*>(&hlen), 8);  // little-endian machine
    out.write(htext.data(), static_cast<std::streamsize>(htext.size()));
    for (const auto& pieces : sources) {
      for (const CkptTensor* t : pieces) {
        out.write(reinterpret_cast<const char*>(t->data.data()),
                  static_cast<std::streamsize>(t->data.size() * sizeof(float)));
      }
    }
    // Stream errors stick, so one test after the flush covers every write above. The flush must
    // come first, or a failure on data still in the buffer would be missed.
    out.flush();
    if (!out) {
      out.close();
      std::remove(tmp.c_str());
      return Status::Error("write " + tmp + " failed");
    }
  }
  // The stream was closed at the end of the block above, before the file takes its final name. The
  // error_code overload reports failure without throwing.
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::remove(tmp.c_str());
    return Status::Error("rename " + tmp + " failed: " + ec.message());
  }
  return Status::OK();
}

void MappedWeights::ReleasePages(const void* p, size_t bytes) const {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t lo = reinterpret_cast<uintptr_t>(p), hi = lo + bytes;
  const uintptr_t base = reinterpret_cast<uintptr_t>(base_);
  // A range that is not wholly inside the mapping is left alone, for instance one in a heap
  // buffer; so is everything when no file is mapped.
  if (base_ == nullptr || lo < base || hi > base + size_) return;
  // The start is rounded up and the end down, because the pages at the edges may also hold
  // neighbouring tensors. With 4096-byte pages, a range from 5000 to 15000 releases only 8192 to
  // 12288. A range without a whole page gives first >= last, and nothing happens.
  const uintptr_t first = (lo + page - 1) / page * page, last = hi / page * page;
  if (first < last) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

MappedWeights::~MappedWeights() {
  if (base_ != nullptr) munmap(base_, size_);
}

// May be called again on an open object. A failure up to and including mmap keeps the earlier
// mapping; after that the old one is gone, and pointers taken from weights() before are invalid.
Status MappedWeights::Open(const std::string& path, const BertConfig& cfg) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::Error("open " + path + " failed: " + std::strerror(errno));
  struct stat st {};
  // At least 8 bytes are needed for the length field, and this also keeps size - 8 below from
  // wrapping round.
  if (fstat(fd, &st) != 0 || st.st_size < 8) {
    ::close(fd);
    return Status::Error(path + ": too short for a weights file");
  }
  const size_t size = static_cast<size_t>(st.st_size);
  // MAP_POPULATE reads the whole file in now, so the first encodings pay no page faults.
  void* base = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  ::close(fd);
  if (base == MAP_FAILED) return Status::Error("mmap " + path + " failed: " + std::strerror(errno));
  if (base_ != nullptr) munmap(base_, size_);
  base_ = base;
  size_ = size;
  const char* bytes = static_cast<const char*>(base);

  // Every failure after the mapping is in place goes through here: it unmaps the file and clears
  // weights_, some of whose pointers may already be set, so none is left pointing at unmapped
  // memory.
  auto fail = [&](const std::string& what) {
    munmap(base_, size_);
    base_ = nullptr;
    size_ = 0;
    weights_ = {};
    return Status::Error(path + ": " + what + " (delete the file to convert the checkpoint again)");
  };
  uint64_t hlen;
  // The length is read in the machine's own byte order, as it was written.
  std::memcpy(&hlen, bytes, 8);
  // Compared in this form because 8 + hlen could overflow with a corrupt length. It also ensures
  // data_start <= size, on which the range check below relies.
  if (hlen > size - 8) return fail("header length out of range");
  const auto header = nlohmann::json::parse(bytes + 8, bytes + 8 + hlen, nullptr, false);
  if (header.is_discarded() || !header.is_object()) return fail("header is not JSON");
  const auto meta = header.find("__metadata__");
  if (meta == header.end() || !meta->is_object() || meta->value("format", "") != kFormatTag) {
    return fail("not a weights file of this version");
  }
  const uint64_t data_start = 8 + hlen;
  // Sizes weights_.layers and yields slots inside weights_, which the loop fills as each tensor
  // passes its checks.
  const std::vector<Spec> specs = Layout(cfg, &weights_);
  for (const Spec& s : specs) {
    const auto it = header.find(s.name);
    if (it == header.end() || !it->is_object()) return fail("tensor " + s.name + " missing");
    const auto& e = *it;
    std::vector<int64_t> shape;
    uint64_t b = 0, en = 0;
    // at() throws on a missing key or a wrong type, and get() on an unsuitable value; the handler
    // turns these into an ordinary error.
    try {
      if (e.at("dtype") != "F32") return fail("tensor " + s.name + " is not F32");
      shape = e.at("shape").get<std::vector<int64_t>>();
      b = e.at("data_offsets").at(0).get<uint64_t>();
      en = e.at("data_offsets").at(1).get<uint64_t>();
    } catch (const nlohmann::json::exception&) {
      return fail("tensor " + s.name + " has a malformed entry");
    }
    if (shape != s.shape) {
      return fail("tensor " + s.name + " has shape " + ShapeText(shape) + ", expected " + ShapeText(s.shape));
    }
    // en < b is tested first so that en - b cannot wrap round. The length must match the shape
    // exactly, and the end must lie within the data, so a read within the tensor's shape stays
    // inside the mapping.
    if (en < b || en - b != static_cast<uint64_t>(Numel(s.shape)) * 4 || b % 4 != 0 ||
        en > size - data_start) {
      return fail("tensor " + s.name + " has a bad byte range");
    }
    *s.slot = reinterpret_cast<const float*>(bytes + data_start + b);
  }
  return Status::OK();
}

}  // namespace tw::nlp
