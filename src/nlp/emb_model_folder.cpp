/*
 * Judges whether a model folder can be used and turns a failure into text for the console. A
 * ModelFault carries the result between the two halves: CheckModelFolder, DescribeOpenFailure and
 * MissingFiles fill one in, and ModelHelpText renders it. Its `file` member picks the message,
 * since a non-empty name means one bad file and an empty one means files could not be obtained.
 * Nothing is cached, so each check reads the folder as it is at that moment.
 */
#include "nlp/emb_model_folder.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "nlp/emb_download.h"
#include "nlp/emb_weights.h"
#include "nlp/embedder.h"

namespace tw::nlp {
namespace fs = std::filesystem;

// Binary mode keeps line endings as they are on disk, so callers must handle '\r' themselves. An
// empty file gives an empty *text and OK, which leaves the caller to reject it.
Status ReadModelText(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Error("open " + path + " failed");
  std::ostringstream ss;
  ss << in.rdbuf();
  *text = std::move(ss).str();
  return Status::OK();
}

// Stops at the first problem, so *fault describes one file even if several are bad; on success
// *fault is not touched. config.json has to come first because the vocabulary check compares
// against its vocab_size.
Status CheckModelFolder(const std::string& model_dir, ModelFault* fault) {
  const fs::path dir(model_dir);
  // Splits one failure into two forms: the bilingual explanation goes into *fault for the user,
  // and the returned Status carries the path and technical error. Clearing `missing` keeps names
  // from an earlier use of the same fault out of this one.
  auto wrong = [&](const char* file, std::string zh, std::string en, const std::string& error) {
    fault->missing.clear();
    fault->file = file;
    fault->zh = std::move(zh);
    fault->en = std::move(en);
    return Status::Error(model_dir + "/" + file + ": " + error);
  };
  auto json_of = [&](const char* file, nlohmann::json* j, std::string* error) {
    std::string text;
    if (Status st = ReadModelText((dir / file).string(), &text); !st.ok()) {
      *error = st.message();
      return false;
    }
    *j = nlohmann::json::parse(text, nullptr, false);
    // With exceptions turned off, parse reports bad or truncated text as a discarded value. Valid
    // JSON such as `[]` is refused too, because an object is required.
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
    // Asked only after the BERT parse has failed, to tell another model's configuration from a
    // BERT one with unusable values. If the type cannot be read either, the general message below
    // is used.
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
  // Overwrites j, which is fine because cfg already holds what is needed from config.json.
  if (!json_of("tokenizer_config.json", &j, &error)) {
    return wrong("tokenizer_config.json", "不是完整的 JSON 文件:文件不完整(被截断)或已损坏。",
                 "not a complete JSON file: cut short or damaged.", error);
  }
  // One token a line; an empty last line (a final line break) is no token.
  std::string vocab;
  if (Status st = ReadModelText((dir / "vocab.txt").string(), &vocab); !st.ok()) {
    return wrong("vocab.txt", "无法读取。", "cannot be read.", st.message());
  }
  while (!vocab.empty() && (vocab.back() == '\n' || vocab.back() == '\r')) vocab.pop_back();
  // Counts separators plus one: "a\nb\n" is trimmed to "a\nb", which has one '\n' and so two
  // tokens. The empty case needs its own branch, or an empty file would count as one token.
  const int64_t tokens = vocab.empty() ? 0 : std::count(vocab.begin(), vocab.end(), '\n') + 1;
  if (tokens != cfg.vocab_size) {
    const std::string n = std::to_string(tokens), m = std::to_string(cfg.vocab_size);
    return wrong("vocab.txt", "有 " + n + " 个词,config.json 说应有 " + m + " 个:文件不完整(被截断)或属于其他模型。",
                 "holds " + n + " tokens, config.json says " + m + ": cut short, or another model's.",
                 "holds " + n + " tokens, config.json's vocab_size is " + m);
  }
  return Status::OK();
}

ModelFault DescribeOpenFailure(const std::string& file, const std::string& error) {
  ModelFault f;
  f.file = file.empty() ? "pytorch_model.bin" : file;
  if (f.file == kEmbConvertedFile) {
    f.zh = "本系统由 pytorch_model.bin 转换出的副本无法使用(" + error + ")。删除它,下次启动会重新转换。";
    f.en = "our converted copy of pytorch_model.bin cannot be used (" + error +
           "). Delete it; the next start converts pytorch_model.bin again.";
  } else if (f.file == "pytorch_model.bin" && error.starts_with(kEmbConvertError)) {
    // Drops the fixed prefix so the message shows just the reason: "convert pytorch_model.bin: X"
    // becomes "X". This branch must precede the plain pytorch_model.bin one, which would otherwise
    // report a mismatched checkpoint as damaged.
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

ModelFault MissingFiles(const std::string& model_dir) {
  ModelFault fault;
  std::error_code ec;
  for (const char* f : kEmbModelFiles) {
    // The error_code overload does not throw; a path that cannot be examined counts as missing.
    // Only existence is tested, so a truncated file is not listed.
    if (!fs::exists(fs::path(model_dir) / f, ec)) fault.missing.push_back(f);
  }
  return fault;
}

std::string ModelHelpText(const std::string& model_dir, const std::string& hub, const ModelFault& fault) {
  const std::string folder = ConsolePath(model_dir);
  const std::string hub_name = HubOrDefault(hub);
  const std::string id = kEmbModelId;
  std::string files;
  for (const char* f : kEmbModelFiles) files += (files.empty() ? "" : ", ") + std::string(f);
  std::string t = "\n";
  // `missing` is read only in this branch; a fault that names a file takes the other one, whatever
  // the list holds.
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
  // The remaining suggestions apply to both kinds of fault, so they are appended after the
  // branches.
  t += "  - 或者从任何一台已有这些文件的机器上,把它们手工复制到上面的文件夹。\n";
  t += "    Or copy the files by hand into the folder above from any machine that has them.\n";
  t += "  - 或者在源代码目录运行 make demo,用替代模型(随机权重)试用整个系统。\n";
  t += "    Or run `make demo` in the source folder to try the whole product with a stand-in model "
       "(random weights).\n";
  return t;
}

}  // namespace tw::nlp
