// libFuzzer target of the checkpoint reader: any bytes must give either tensors whose data
// matches their shapes or an error, never a crash, a sanitizer report or a runaway allocation.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "nlp/emb_checkpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  std::vector<tw::nlp::ZipEntry> entries;
  if (tw::nlp::ListZip(file, &entries).ok()) {
    for (const auto& e : entries) {
      if (e.offset > size || e.size > size - e.offset) __builtin_trap();  // entry outside the file
    }
  }
  std::vector<tw::nlp::CkptTensor> tensors;
  if (tw::nlp::ReadTorchCheckpointBytes(file, &tensors).ok()) {
    for (const auto& t : tensors) {
      uint64_t numel = 1;
      for (int64_t d : t.shape) numel *= static_cast<uint64_t>(d);
      if (numel != t.data.size()) __builtin_trap();  // data that does not match the shape
    }
  }
  return 0;
}
