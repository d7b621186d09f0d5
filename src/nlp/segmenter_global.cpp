// The process-wide segmenter and its start-up step.
#include <atomic>
#include <mutex>
#include <stdexcept>

#include "core/log.h"
#include "nlp/segmenter.h"

namespace tw::nlp {
namespace {

std::mutex g_init_mu;                     // serialises the one-time construction
std::atomic<Segmenter*> g_segmenter{nullptr};  // set once, never freed (lives as long as the process)

// A caller that waited on the mutex while another thread built the segmenter finds the pointer set
// and returns OK without logging. A failure leaves the pointer null, so the next call goes through
// the steps again.
Status Build(bool log_outcome) {
  std::lock_guard lock(g_init_mu);
  if (g_segmenter.load(std::memory_order_acquire) != nullptr) return Status::OK();
  const SegData* data = nullptr;
  Status st = LoadBuiltinSegData(&data);
  if (!st.ok()) {
    if (log_outcome) log::Error("participle load dictionary failed:", {log::Err(st.message())});
    return st;
  }
  if (data->stop_words.empty()) {
    st = Status::Error("segmenter data: the stop-word list is empty");
    if (log_outcome) log::Error("participle load stop words failed:", {log::Err(st.message())});
    return st;
  }
  // The release store pairs with the acquire load in ProcessSegmenter, which takes no mutex: a
  // thread that sees the pointer also sees the fully constructed object behind it.
  g_segmenter.store(new Segmenter(*data), std::memory_order_release);
  if (log_outcome) log::Info("Loading the Chinese word segmentation dictionary success... ");
  return Status::OK();
}

}  // namespace

Status InitSegmenter() { return Build(/*log_outcome=*/true); }

// Once the segmenter exists this costs one atomic load. A failed build surfaces as an exception,
// also from the wrappers below that return a Status.
Segmenter& ProcessSegmenter() {
  Segmenter* s = g_segmenter.load(std::memory_order_acquire);
  if (s == nullptr) {
    // Used before start-up built it (a tool or a test): build it now, quietly.
    Status st = Build(/*log_outcome=*/false);
    if (!st.ok()) throw std::runtime_error(st.message());
    // Build returned OK, so the pointer is set by now, whether this thread or a concurrent one
    // stored it.
    s = g_segmenter.load(std::memory_order_acquire);
  }
  return *s;
}

std::string WordCutString(std::string_view t) { return ProcessSegmenter().WordCutString(t); }
CutPreview CutWords(std::string_view t) { return ProcessSegmenter().Preview(t); }
Status AddDictWord(std::string_view word, double freq, std::string_view pos) {
  return ProcessSegmenter().AddDictWord(word, freq, pos);
}
bool RemoveDictWord(std::string_view word) { return ProcessSegmenter().RemoveDictWord(word); }
Status ReplaceDictWord(std::string_view old_word, std::string_view word, double freq, std::string_view pos) {
  return ProcessSegmenter().ReplaceDictWord(old_word, word, freq, pos);
}
void AddStopWord(std::string_view word) { ProcessSegmenter().AddStopWord(word); }
void RemoveStopWord(std::string_view word) { ProcessSegmenter().RemoveStopWord(word); }

}  // namespace tw::nlp
