/*
 * Puts the files of an embedding model into a local folder, downloading over libcurl those not
 * already there. EnsureModelFiles gets config.json first, since the model type read from it
 * decides whether the rest is fetched, and calls FetchFile for each absent file. FetchFile streams
 * into a temporary file beside the target and renames it only after success, so a file's presence
 * under its final name serves as the mark that it is complete. During a transfer libcurl calls
 * OnData and OnProgress, which share one Transfer record with FetchFile; failures come back as a
 * Status.
 */
#include "nlp/emb_download.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/config.h"
#include "nlp/emb_weights.h"

namespace tw::nlp {
namespace fs = std::filesystem;
namespace {

// Sizes and speeds as people read them: 512 B, 12.3 kB, 45.2 MB, 1.20 GB.
std::string HumanBytes(double n) {
  // Units are decimal, not powers of 1024: 45,200,000 falls in the third range and prints as 45.2
  // MB.
  char buf[32];
  if (n < 1e3) {
    std::snprintf(buf, sizeof buf, "%.0f B", n);
  } else if (n < 1e6) {
    std::snprintf(buf, sizeof buf, "%.1f kB", n / 1e3);
  } else if (n < 1e9) {
    std::snprintf(buf, sizeof buf, "%.1f MB", n / 1e6);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f GB", n / 1e9);
  }
  return buf;
}

// The progress of one file on the console: one line rewritten in place on a terminal, plain
// lines at each further tenth (or after a quiet spell) when the console is a file or a pipe.
class ProgressLine {
 public:
  // The console is borrowed and not closed here; null silences the whole object. The clock starts
  // at construction, so connection time counts in the speeds shown.
  ProgressLine(std::FILE* console, std::string label)
      : console_(console), label_(std::move(label)),
        tty_(console != nullptr && ::isatty(::fileno(console)) == 1),
        start_(std::chrono::steady_clock::now()), last_(start_) {}

  // libcurl calls in here far more often than a line is wanted, so most calls return without
  // printing. A total of 0 means the length is unknown.
  void Update(uint64_t now, uint64_t total) {
    if (console_ == nullptr || now == 0) return;
    const auto tick = std::chrono::steady_clock::now();
    const double since_last = std::chrono::duration<double>(tick - last_).count();
    // With 130 MB of 400 MB this is 3. An unknown total gives -1, which is never above
    // last_tenth_, so on a plain console the quiet interval alone then decides when to print.
    const int tenth = total > 0 ? static_cast<int>(std::min<uint64_t>(now * 10 / total, 10)) : -1;
    // The first line waits for a first tenth (or the first interval), so it can tell a speed.
    if (tty_) {
      if (since_last < kFetchProgressInterval) return;
      // The carriage return goes back to the line's start and the escape erases to its end, so a
      // shorter text leaves no remains of a longer one. No newline follows, hence open_.
      std::fprintf(console_, "\r%s\x1b[K", Text(now, total, tick).c_str());
      open_ = true;
    } else {
      if (tenth <= last_tenth_ && since_last < kFetchPlainQuietSeconds) return;
      std::fprintf(console_, "%s\n", Text(now, total, tick).c_str());
    }
    std::fflush(console_);
    last_ = tick;
    // The maximum keeps the mark from falling back when a later call has no total or a smaller
    // share.
    last_tenth_ = std::max(last_tenth_, tenth);
  }

  // The file's last line: where the in-place line stood on a terminal.
  void Done(uint64_t bytes) {
    if (console_ == nullptr) return;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // The average over the whole fetch; left out when the clock shows no elapsed time, which would
    // divide by zero.
    std::string speed = secs > 0 ? ", " + HumanBytes(static_cast<double>(bytes) / secs) + "/s" : "";
    char secs_text[32];
    std::snprintf(secs_text, sizeof secs_text, "%.1f s", secs);
    std::fprintf(console_, "%sfetched %s: %s (%llu bytes) in %s%s%s\n", tty_ ? "\r" : "", label_.c_str(),
                 HumanBytes(static_cast<double>(bytes)).c_str(), static_cast<unsigned long long>(bytes),
                 secs_text, speed.c_str(), tty_ ? "\x1b[K" : "");
    std::fflush(console_);
    open_ = false;
  }

  // Ends an in-place line, so that what follows starts on a line of its own.
  void Break() {
    if (console_ != nullptr && open_) {
      std::fputc('\n', console_);
      std::fflush(console_);
    }
    open_ = false;
  }

 private:
  std::string Text(uint64_t now, uint64_t total, std::chrono::steady_clock::time_point tick) const {
    const double secs = std::chrono::duration<double>(tick - start_).count();
    std::string text = "fetching " + label_ + ": " + HumanBytes(static_cast<double>(now));
    if (total > 0) {
      // Capped because more bytes can arrive than were announced.
      const uint64_t pct = std::min<uint64_t>(now * 100 / total, 100);
      text += " / " + HumanBytes(static_cast<double>(total)) + " " + std::to_string(pct) + "%";
    }
    // The floor of one millisecond avoids a division by zero on a very early call.
    text += ", " + HumanBytes(static_cast<double>(now) / std::max(secs, 0.001)) + "/s";
    return text;
  }

  std::FILE* console_;
  std::string label_;
  bool tty_;
  std::chrono::steady_clock::time_point start_;
  // Initialized from start_, so it must stay declared after it: members are initialized in
  // declaration order.
  std::chrono::steady_clock::time_point last_;
  bool open_ = false;
  int last_tenth_ = 0;
};

// State of one transfer, living on FetchFile's stack and handed to both callbacks as their user
// pointer. The two flags record why OnData stopped, since libcurl reports either case as the same
// write error.
struct Transfer {
  std::FILE* file = nullptr;
  ProgressLine* progress = nullptr;
  uint64_t max_bytes = 0;
  uint64_t written = 0;
  bool write_failed = false;
  bool too_large = false;
};

// libcurl's write callback: returning anything other than the byte count it was given aborts the
// transfer. As written never passes max_bytes, the subtraction below cannot wrap around; with a
// limit of 100 and 90 written, a block of 11 is refused whole.
size_t OnData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // A body without a length, or longer than it said, is stopped at the limit.
  if (n > t->max_bytes - t->written) {
    t->too_large = true;
    return 0;
  }
  t->written += n;
  if (std::fwrite(data, 1, n, t->file) != n) {
    t->write_failed = true;
    return 0;  // makes libcurl abort the transfer
  }
  return n;
}

// Returning 0 lets the transfer go on; another value would generally abort it. The counters are
// signed, so they are clamped before the conversion to unsigned.
int OnProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  t->progress->Update(now > 0 ? static_cast<uint64_t>(now) : 0, total > 0 ? static_cast<uint64_t>(total) : 0);
  return 0;
}

// The protocols url may be fetched with: "https", or "http,https" for a plain-http address on
// the loopback; empty when the address is neither.
std::string AllowedProtocols(const std::string& url) {
  // libcurl's own parser splits the address, so this check reads it as the transfer will. An
  // address that does not parse leaves the scheme empty and ends in the empty result.
  CURLU* u = curl_url();
  if (u == nullptr) return "";
  std::string scheme, host;
  char* part = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) scheme = part;
    curl_free(part);
    // Cleared so that the second curl_free cannot release the scheme string again if the host
    // lookup fails.
    part = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) host = part;
    curl_free(part);
  }
  curl_url_cleanup(u);
  if (scheme == "https") return "https";
  const bool loopback = host == "localhost" || host == "[::1]" || host == "::1" || host.starts_with("127.");
  if (scheme == "http" && loopback) return "http,https";
  return "";
}

}  // namespace

std::string HubOrDefault(const std::string& hub) { return hub.empty() ? config::kDefaultModelHub : hub; }

// Makes the folder absolute for messages, folding "." and ".." by text alone without resolving
// symbolic links: "./a/../m" under /srv becomes /srv/m. If that fails, dir is shown as given.
std::string ConsolePath(const std::string& dir) {
  std::error_code ec;
  const fs::path abs = fs::absolute(dir, ec);
  return ec ? dir : abs.lexically_normal().string();
}

// Trailing slashes of the hub are dropped so the join yields exactly one.
std::string HubFileUrl(const std::string& hub, const std::string& model_id, const std::string& file) {
  std::string base = HubOrDefault(hub);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + model_id + "/resolve/main/" + file;
}

Status FetchFile(const std::string& url, const std::string& path, uint64_t max_bytes, std::FILE* console) {
  const std::string protocols = AllowedProtocols(url);
  if (protocols.empty()) {
    return Status::Error("fetch " + url + " refused: only https addresses are fetched (plain http only "
                         "from this machine's loopback)");
  }
  // Lies in the target's own folder, so the final rename stays within one filesystem.
  const std::string tmp = path + ".part";
  ProgressLine progress(console, fs::path(path).filename().string());
  Transfer t;
  t.progress = &progress;
  t.max_bytes = max_bytes;
  t.file = std::fopen(tmp.c_str(), "wb");
  if (t.file == nullptr) return Status::Error("create " + tmp + " failed");

  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    std::fclose(t.file);
    std::remove(tmp.c_str());
    return Status::Error("curl_easy_init failed");
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols.c_str());
  // Stricter than the first request: even a fetch begun with plain http on the loopback may be
  // redirected only to https.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // A length announced beyond the limit is refused before the body comes.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);  // an error status is a failed fetch
  // Keeps libcurl from using signals for timeouts, which matters in a program with several
  // threads. The options are variadic, so numeric values have to be passed as long.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kFetchConnectSeconds);
  // A stalled transfer ends once its rate stays below the limit for the given seconds. No overall
  // time limit is set, so a large file may take as long as it keeps moving.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kFetchLowSpeedBytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kFetchLowSpeedSeconds);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // The progress callback is not called unless this is switched off.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "tidewell-embedder/1");
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t bytes = 0;
  curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &bytes);
  const char* last_url = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &last_url);
  // Copied before the cleanup, because the handle owns the string behind last_url.
  const std::string where = last_url != nullptr ? last_url : url;
  curl_easy_cleanup(curl);

  // Buffered bytes may reach the disk only here, so a full disk can show up first as a failed
  // close; the result is checked before the rename.
  const bool closed = std::fclose(t.file) == 0;
  std::string err;
  // A 3xx status tells a refused redirect from other protocol errors. The size cases come before
  // the general one, where an abort by OnData would otherwise appear as a mere write error.
  if (rc == CURLE_UNSUPPORTED_PROTOCOL && status >= 300 && status < 400) {
    err = "redirect to " + where + " refused: only https redirects are followed";
  } else if (rc == CURLE_FILESIZE_EXCEEDED || t.too_large) {
    err = "file larger than the limit of " + std::to_string(max_bytes) + " bytes";
  } else if (rc != CURLE_OK) {
    // The error buffer can stay empty, in which case the generic text for the code is used.
    err = t.write_failed ? "writing " + tmp + " failed" : (errbuf[0] ? errbuf : curl_easy_strerror(rc));
  } else if (!closed) {
    err = "writing " + tmp + " failed";
  }
  if (err.empty()) {
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) err = "rename " + tmp + " failed: " + ec.message();
  }
  if (!err.empty()) {
    progress.Break();
    std::remove(tmp.c_str());
    return Status::Error("fetch " + url + " failed: " + err);
  }
  progress.Done(static_cast<uint64_t>(bytes));
  return Status::OK();
}

// Can be called again after a failure: files already present are skipped and only the others are
// tried.
Status EnsureModelFiles(const std::string& model_dir, const std::string& hub,
                        const std::string& model_id, std::FILE* console) {
  std::error_code ec;
  fs::create_directories(model_dir, ec);
  if (ec) return Status::Error("create model folder " + model_dir + " failed: " + ec.message());

  std::vector<std::string> missing;
  std::string first_error;
  bool announced = false;
  // Returns whether the file is in place afterwards. A failure is noted in missing and first_error
  // rather than ending the run, so the final message can name each file still needed.
  auto ensure = [&](const std::string& file) {
    const std::string path = (fs::path(model_dir) / file).string();
    if (fs::exists(path, ec)) {
      if (console != nullptr) std::fprintf(console, "model file %s present, skipped\n", file.c_str());
      return true;
    }
    if (console != nullptr && !announced) {
      std::fprintf(console, "正在下载嵌入模型 %s / fetching the embedding model %s\n  from %s\n  into %s\n",
                   model_id.c_str(), model_id.c_str(), HubOrDefault(hub).c_str(), ConsolePath(model_dir).c_str());
      std::fflush(console);
      announced = true;
    }
    // The weights get a limit of their own; the other files share the small one.
    const uint64_t limit = file == "pytorch_model.bin" ? kFetchMaxWeightsBytes : kFetchMaxSmallFileBytes;
    Status st = FetchFile(HubFileUrl(hub, model_id, file), path, limit, console);
    if (st.ok()) return true;
    if (console != nullptr) std::fprintf(console, "%s\n", st.message().c_str());
    if (first_error.empty()) first_error = st.message();
    missing.push_back(file);
    return false;
  };

  const std::vector<std::string> bert_files = {"pytorch_model.bin", "vocab.txt", "tokenizer_config.json"};
  if (ensure("config.json")) {
    std::ifstream in(fs::path(model_dir) / "config.json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string type;
    if (Status st = ReadModelType(ss.str(), &type); !st.ok()) return Status::Error(model_dir + "/" + st.message());
    if (type != "bert") {
      // config.json stays in the folder, so the next run reaches this answer without fetching it
      // again.
      return Status::Error(model_dir + "/config.json: model type \"" + type + "\" is not supported");
    }
    for (const auto& f : bert_files) ensure(f);
  } else {
    // Without config.json the type is unknown, so nothing more is fetched; files not on disk are
    // only added to the list, after config.json itself.
    for (const auto& f : bert_files) {
      if (!fs::exists(fs::path(model_dir) / f, ec)) missing.push_back(f);
    }
  }
  if (console != nullptr) std::fflush(console);
  if (missing.empty()) return Status::OK();
  std::string list;
  for (const auto& f : missing) list += (list.empty() ? "" : ", ") + f;
  // first_error is set by now, since missing gets its first entry from a failed fetch.
  return Status::Error("model files missing in " + model_dir + " and not fetched (" + first_error +
                       "); put " + list + " of " + model_id + " into " + model_dir);
}

}  // namespace tw::nlp
