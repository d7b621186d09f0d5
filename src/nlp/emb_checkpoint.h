// Reader of PyTorch checkpoints (`torch.save` of a state dict, the zip format).
//
// The file is a zip archive with `<prefix>/data.pkl` (a pickle of the state dict) and one entry
// `<prefix>/data/<key>` per tensor storage. Entries must be stored uncompressed, as torch writes
// them. The pickle reader understands exactly what state dicts use: `collections.OrderedDict`,
// `torch._utils._rebuild_tensor_v2`, the storage classes named below as persistent ids, plain
// containers, numbers, strings and the memo. Any other global, and any opcode outside that set,
// is refused with an error naming it; nothing in the file is ever executed. A malformed or crafted
// file gets an error, never a crash: offsets and sizes are checked without overflow, the pickle's
// values are capped in number and nesting, and the tensors together may hold at most twice as
// many floats as the file has bytes.
//
// Thread safety: plain functions over their arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/status.h"

namespace tw::nlp {

// One tensor of the state dict, converted to 32-bit floats in row-major order.
struct CkptTensor {
  std::string name;
  std::vector<int64_t> shape;
  std::vector<float> data;
};

// Reads every floating-point tensor (float32, float16, bfloat16 storages) of the state dict in
// the checkpoint file into *tensors, in the dict's order. Integer tensors (such as the
// `position_ids` buffer) are skipped. On failure *tensors is unspecified and the error names the
// file and what was wrong.
Status ReadTorchCheckpoint(const std::string& path, std::vector<CkptTensor>* tensors);

// The same over a checkpoint already in memory (the bytes of the whole file).
Status ReadTorchCheckpointBytes(std::string_view file, std::vector<CkptTensor>* tensors);

// Zip entries of an archive: name and (offset, size) of the stored data within the archive.
struct ZipEntry {
  std::string name;
  uint64_t offset = 0;
  uint64_t size = 0;
};
// Lists the entries of a zip archive held in memory. Fails on a malformed archive and on
// compressed entries (torch stores its entries uncompressed).
Status ListZip(std::string_view archive, std::vector<ZipEntry>* entries);

}  // namespace tw::nlp
