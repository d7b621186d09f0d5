// The segmenter's start-up step.
#include "core/log.h"
#include "nlp/segmenter.h"

namespace tw::nlp {

// *out is assigned only after both checks pass, so on error the caller's pointer keeps what it
// held.
Status InitSegmenter(std::unique_ptr<Segmenter>* out) {
  const SegData* data = nullptr;
  Status st = LoadBuiltinSegData(&data);
  if (!st.ok()) {
    log::Error("participle load dictionary failed:", {log::Err(st.message())});
    return st;
  }
  // Data that loads but has no stop words also ends start-up, since WordCutString would then
  // filter out nothing.
  if (data->stop_words.empty()) {
    st = Status::Error("segmenter data: the stop-word list is empty");
    log::Error("participle load stop words failed:", {log::Err(st.message())});
    return st;
  }
  *out = std::make_unique<Segmenter>(*data);
  log::Info("Loading the Chinese word segmentation dictionary success... ");
  return Status::OK();
}

}  // namespace tw::nlp
