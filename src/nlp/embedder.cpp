#include "nlp/embedder.h"

#include <algorithm>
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

// Start of the error of a checkpoint that was read but does not fit config.json.
constexpr const char* kEmbConvertError = "convert pytorch_model.bin: ";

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

// The model's folder as a path to paste: absolute, from the working folder.
std::string PastePath(const std::string& model_dir) {
  std::error_code ec;
  const fs::path abs = fs::absolute(model_dir, ec);
  return ec ? model_dir : abs.lexically_normal().string();
}

// What Open's failure means for the user, by the file it names.
ModelFault DescribeOpenFailure(const std::string& file, const std::string& error) {
  ModelFault f;
  f.file = file.empty() ? "pytorch_model.bin" : file;
  if (f.file == kEmbConvertedFile) {
    f.zh = "本系统由 pytorch_model.bin 转换出的副本无法使用(" + error + ")。删除它,下次启动会重新转换。";
    f.en = "our converted copy of pytorch_model.bin cannot be used (" + error +
           "). Delete it; the next start converts pytorch_model.bin again.";
  } else if (f.file == "pytorch_model.bin" && error.starts_with(kEmbConvertError)) {
    const std::string why = error.substr(std::string_view(kEmbConvertError).size());
    f.zh = "权重与 config.json 不符(" + why + "):这是其他模型的文件。";
    f.en = "the weights do not match config.json (" + why + "): another model's files.";
  } else if (f.file == "pytorch_model.bin") {
    f.zh = "无法读取(" + error + "):文件不完整(被截断)或已损坏。";
    f.en = "cannot be read (" + error + "): cut short or damaged.";
  } else {
    f.zh = "无法使用(" + error + ")。";
    f.en = "cannot be used (" + error + ").";
  }
  return f;
}

// The console's few lines when the model cannot be had or is wrong: what, where, and what to do.
std::string ModelHelpText(const std::string& model_dir, const std::string& hub, const ModelFault& fault) {
  const std::string folder = PastePath(model_dir);
  const std::string hub_name = hub.empty() ? "https://huggingface.co" : hub;
  const std::string id = kEmbModelId;
  std::string files;
  for (const char* f : kEmbModelFiles) files += (files.empty() ? "" : ", ") + std::string(f);
  std::string t = "\n";
  if (fault.file.empty()) {
    std::string missing;
    for (const auto& f : fault.missing) missing += (missing.empty() ? "" : ", ") + f;
    t += "无法获得嵌入模型 " + id + " 的文件(从 " + hub_name + " 下载失败)。\n";
    t += "The embedding model " + id + " could not be had (fetching from " + hub_name + " failed).\n";
    t += "  模型文件夹 / model folder: " + folder + "\n";
    t += "  需要的四个文件 / the four files: " + files + "\n";
    if (!missing.empty()) t += "  缺少 / missing: " + missing + "\n";
    t += "怎么办 / What to do:\n";
    t += "  - 在 config.yaml 中把 model_hub 设为镜像站,例如 model_hub: \"https://hf-mirror.com\",再启动。\n";
    t += "    Set model_hub in config.yaml to a mirror, e.g. model_hub: \"https://hf-mirror.com\", "
         "and start again.\n";
  } else {
    t += "嵌入模型 " + id + " 的文件有误 / A file of the embedding model " + id + " is wrong:\n";
    t += "  " + (fs::path(folder) / fault.file).string() + "\n";
    t += "  " + fault.zh + "\n";
    t += "  " + fault.en + "\n";
    t += "  模型文件夹 / model folder: " + folder + "\n";
    t += "  需要的四个文件 / the four files: " + files + "\n";
    t += "怎么办 / What to do:\n";
    t += "  - 删除有误的文件(若整个文件夹是其他模型的,删除其中所有文件),下次启动会从 model_hub(" + hub_name +
         ")重新下载;config.yaml 中的 model_hub 可设为镜像站,例如 \"https://hf-mirror.com\"。\n";
    t += "    Delete the wrong file (every file, if the folder holds another model): the next start fetches "
         "it from model_hub (" + hub_name + "); model_hub in config.yaml can name a mirror, "
         "e.g. \"https://hf-mirror.com\".\n";
  }
  t += "  - 或者从任何一台已有这些文件的机器上,把它们手工复制到上面的文件夹。\n";
  t += "    Or copy the files by hand into the folder above from any machine that has them.\n";
  t += "  - 或者在源代码目录运行 make demo,用替代模型(随机权重)试用整个系统。\n";
  t += "    Or run `make demo` in the source folder to try the whole product with a stand-in model "
       "(random weights).\n";
  return t;
}

}  // namespace

Status Embedder::Open(const std::string& model_dir, std::unique_ptr<Embedder>* out,
                      std::string* failed_file, EmbProducts products) {
  const fs::path dir(model_dir);
  std::unique_ptr<Embedder> e(new Embedder());
  auto fail = [failed_file](const char* file, Status st) {
    if (failed_file != nullptr) *failed_file = file;
    return st;
  };
  std::string config_text;
  if (Status st = ReadText(dir / "config.json", &config_text); !st.ok()) return fail("config.json", st);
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
  PrepareBertProducts(e->cfg_, e->weights_.weights(), products, &e->products_);
  // The encoder reads packed copies of the linear weights; the stored ones need not stay resident.
  for (const BertLayerProducts& l : e->products_.layers) {
    for (const PackedLinear* p : {&l.qkv, &l.attn_out, &l.inter, &l.out}) {
      if (p->packed_bytes() > 0) e->weights_.ReleasePages(p->stored(), p->packed_bytes());
    }
  }
  *out = std::move(e);
  return Status::OK();
}

void Embedder::Forward(const std::vector<int32_t>& ids, const std::vector<int32_t>& starts,
                       std::vector<float>* out) const {
  const int batch = static_cast<int>(starts.size()) - 1;
  out->resize(static_cast<size_t>(batch) * static_cast<size_t>(cfg_.hidden_size));
  // One encoding at a time: ws_ is shared scratch (see the header).
  std::lock_guard<std::mutex> lock(mu_);
  BertForward(cfg_, weights_.weights(), products_, ids.data(), starts.data(), batch, &ws_, out->data());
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
    if (config_st.ok() || fault.file != "config.json") {
      fault = ModelFault();
      for (const char* f : kEmbModelFiles) {
        if (!fs::exists(fs::path(model_dir) / f, ec)) fault.missing.push_back(f);
      }
    }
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

Status CheckModelFolder(const std::string& model_dir, ModelFault* fault) {
  const fs::path dir(model_dir);
  auto wrong = [&](const char* file, std::string zh, std::string en, const std::string& error) {
    fault->missing.clear();
    fault->file = file;
    fault->zh = std::move(zh);
    fault->en = std::move(en);
    return Status::Error(model_dir + "/" + file + ": " + error);
  };
  auto json_of = [&](const char* file, nlohmann::json* j, std::string* error) {
    std::string text;
    if (Status st = ReadText(dir / file, &text); !st.ok()) {
      *error = st.message();
      return false;
    }
    *j = nlohmann::json::parse(text, nullptr, false);
    if (j->is_discarded() || !j->is_object()) {
      *error = "not a complete JSON object";
      return false;
    }
    return true;
  };

  nlohmann::json j;
  std::string error;
  if (!json_of("config.json", &j, &error)) {
    return wrong("config.json", "不是完整的 JSON 文件:文件不完整(被截断)或已损坏。",
                 "not a complete JSON file: cut short or damaged.", error);
  }
  BertConfig cfg;
  if (Status st = ParseBertConfig(j.dump(), &cfg); !st.ok()) {
    std::string type;
    if (ReadModelType(j.dump(), &type).ok() && type != "bert") {
      return wrong("config.json", "模型类型是 \"" + type + "\",不是 bert:这是其他模型的文件。",
                   "model type \"" + type + "\" is not bert: another model's files.", st.message());
    }
    return wrong("config.json", "无法使用(" + st.message() + ")。", "cannot be used: " + st.message() + ".",
                 st.message());
  }
  if (cfg.hidden_size != kEmbVectorDim) {
    const std::string h = std::to_string(cfg.hidden_size), want = std::to_string(kEmbVectorDim);
    return wrong("config.json", "隐藏层大小是 " + h + ",本系统需要 " + want + ":这是其他模型的文件。",
                 "hidden size is " + h + ", this server needs " + want + ": another model's files.",
                 "hidden size " + h + " does not match the vector table's " + want);
  }
  if (!json_of("tokenizer_config.json", &j, &error)) {
    return wrong("tokenizer_config.json", "不是完整的 JSON 文件:文件不完整(被截断)或已损坏。",
                 "not a complete JSON file: cut short or damaged.", error);
  }
  // One token a line; an empty last line (a final line break) is no token.
  std::string vocab;
  if (Status st = ReadText(dir / "vocab.txt", &vocab); !st.ok()) {
    return wrong("vocab.txt", "无法读取。", "cannot be read.", st.message());
  }
  while (!vocab.empty() && (vocab.back() == '\n' || vocab.back() == '\r')) vocab.pop_back();
  const int64_t tokens = vocab.empty() ? 0 : std::count(vocab.begin(), vocab.end(), '\n') + 1;
  if (tokens != cfg.vocab_size) {
    const std::string n = std::to_string(tokens), m = std::to_string(cfg.vocab_size);
    return wrong("vocab.txt", "有 " + n + " 个词,config.json 说应有 " + m + " 个:文件不完整(被截断)或属于其他模型。",
                 "holds " + n + " tokens, config.json says " + m + ": cut short, or another model's.",
                 "holds " + n + " tokens, config.json's vocab_size is " + m);
  }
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
