// The segmenter's data blob, made at build time by tools/segdata and placed into read-only data
// by the assembler (the generated seg_blob_path.h names the file as TW_SEGDATA_BLOB).
#include <cstddef>

#include "nlp/seg_data.h"
#include "seg_blob_path.h"

#ifndef TW_SEGDATA_BLOB
#error "TW_SEGDATA_BLOB must name the generated blob"
#endif

__asm__(
    ".section .rodata\n"
    ".balign 64\n"
    ".global tw_segdata_begin\n"
    "tw_segdata_begin:\n"
    ".incbin \"" TW_SEGDATA_BLOB "\"\n"
    ".global tw_segdata_end\n"
    "tw_segdata_end:\n"
    ".byte 0\n"
    ".previous\n");

extern "C" const std::byte tw_segdata_begin[];
extern "C" const std::byte tw_segdata_end[];

namespace tw::nlp {

std::span<const std::byte> BuiltinSegBlob() {
  return {tw_segdata_begin, static_cast<size_t>(tw_segdata_end - tw_segdata_begin)};
}

}  // namespace tw::nlp
