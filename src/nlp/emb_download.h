// Fetching the embedding model's files from a Hugging Face style model hub with libcurl.
//
// A file is fetched from `{hub}/{model id}/resolve/main/{file}`, following redirects to https, with proxies
// taken from the environment (http_proxy, https_proxy, no_proxy, as libcurl reads them). It is
// written under a temporary name (`{file}.part`) and renamed only when the transfer completed
// with a success status, so an interrupted or refused fetch never leaves a file that a later
// start would take as present.
//
// Progress goes to the given console stream, one line per file: "fetching {file}: {done} /
// {size} {percent}%, {speed}/s". On a terminal that line is rewritten in place; into a file or a
// pipe it is printed again at each further tenth of the file (or after a quiet spell). Each
// fetched file ends with "fetched {file}: {size} ({bytes} bytes) in {seconds} s, {speed}/s".
//
// Thread safety: the functions may run on any thread; two fetches of the same path at once are
// not supported (start-up runs them once). REQUIRES: libcurl's global set-up has run (main does it
// first thing).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/status.h"

namespace tw::nlp {

// Abort a transfer that moves fewer than kFetchLowSpeedBytes per second for this long.
inline constexpr long kFetchLowSpeedSeconds = 60;
inline constexpr long kFetchLowSpeedBytes = 1;
// Time allowed to connect to the hub (or proxy).
inline constexpr long kFetchConnectSeconds = 30;
// Seconds between two rewrites of a file's progress line on a terminal.
inline constexpr double kFetchProgressInterval = 0.25;
// Off a terminal, a progress line comes at each tenth of the file, or after this many seconds
// without one.
inline constexpr double kFetchPlainQuietSeconds = 10;
// Largest file fetched: the weights (pytorch_model.bin of bge-small-zh is about 96 MB), and every
// other file of a model (configuration, vocabulary: kilobytes).
inline constexpr uint64_t kFetchMaxWeightsBytes = uint64_t{2} << 30;
inline constexpr uint64_t kFetchMaxSmallFileBytes = uint64_t{8} << 20;

// Fetches url into path (see above). Only https addresses are fetched and followed through
// redirects; plain http is taken only for an address on this machine's loopback (a hub or mirror
// run locally), and a redirect from there must still lead to https. A file announced or growing
// beyond max_bytes is refused. On failure nothing is left at path or at its temporary name.
Status FetchFile(const std::string& url, const std::string& path, uint64_t max_bytes, std::FILE* console);

// The hub to fetch from: hub, or config::kDefaultModelHub when hub is empty.
std::string HubOrDefault(const std::string& hub);

// A folder as the console shows it, to paste: absolute (from the working folder) and normalised;
// as given when it cannot be made absolute.
std::string ConsolePath(const std::string& dir);

// The download address of one file of a model: HubOrDefault(hub) without trailing '/', then
// "/{model_id}/resolve/main/{file}".
std::string HubFileUrl(const std::string& hub, const std::string& model_id, const std::string& file);

// Makes sure the model's folder exists and holds config.json and, for a BERT model, vocab.txt,
// tokenizer_config.json and pytorch_model.bin; missing files are fetched from the hub, present
// ones are left alone. Reports each file on the console, and before the first fetch the hub and
// the folder (as an absolute path). Fails, naming the folder and every file
// still missing, when a file cannot be fetched; fails for a model type other than "bert".
Status EnsureModelFiles(const std::string& model_dir, const std::string& hub,
                        const std::string& model_id, std::FILE* console);

}  // namespace tw::nlp
