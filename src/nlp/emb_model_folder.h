// The embedding model's folder as the user sees it: which files it must hold, whether they belong
// to the server's model, and the console's help when they do not.
//
// Thread safety: pure functions over the file system; any thread.
#pragma once

#include <string>
#include <vector>

#include "core/status.h"

namespace tw::nlp {

// The files of the model's folder, as the hub names them.
inline constexpr const char* kEmbModelFiles[] = {"config.json", "pytorch_model.bin", "vocab.txt",
                                                 "tokenizer_config.json"};
// Start of the error of a checkpoint that was read but does not fit config.json.
inline constexpr const char* kEmbConvertError = "convert pytorch_model.bin: ";

// Why the server's model cannot be loaded, for the console: the files neither present nor
// fetched, or else the one file that is wrong and what is wrong with it (Chinese and English).
struct ModelFault {
  std::vector<std::string> missing;
  std::string file;
  std::string zh, en;
};

// The whole of a small file (configuration, vocabulary) into *text; "open {path} failed" when it
// cannot be opened (*text is then unchanged).
Status ReadModelText(const std::string& path, std::string* text);

// Checks that the small files of the folder belong to the server's model before the weights are
// read: config.json is complete JSON of a BERT model with hidden size kEmbVectorDim,
// tokenizer_config.json is complete JSON, vocab.txt holds config.json's vocab_size tokens.
// On failure *fault names the file and the problem.
Status CheckModelFolder(const std::string& model_dir, ModelFault* fault);

// What a failed Embedder::Open means for the user, by the file it names ("" meaning the
// checkpoint) and its error.
ModelFault DescribeOpenFailure(const std::string& file, const std::string& error);

// The files of kEmbModelFiles not in model_dir, as a fault to show.
ModelFault MissingFiles(const std::string& model_dir);

// The console's few lines when the model cannot be had or is wrong: what, where (the folder as an
// absolute path), the four files, the file at fault, and what to do (model_hub as a mirror,
// copying the files by hand, `make demo`). An empty hub is the default hub.
std::string ModelHelpText(const std::string& model_dir, const std::string& hub, const ModelFault& fault);

}  // namespace tw::nlp
