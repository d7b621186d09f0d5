// The layout of the segmenter's built-in data blob, shared by the build-time converter
// (tools/segdata) and the run-time reader (seg_data.h). Plain constants and POD types only.
//
// The blob is one little-endian byte block, 64-byte aligned, compiled into the program:
//
//   BlobHeader                     magic, version, section table
//   section kCharMap               uint16[65536]   BMP code point -> character id (0 = unknown)
//   section kCharMapSupp           SuppChar[]      code points above U+FFFF, sorted by code point
//   section kIdToCp                uint32[ids]     character id -> code point (id 0 unused)
//   section kSlots                 TrieSlot[]      double-array trie over character ids
//   section kFreq                  double[slots]   word frequency of a word slot
//   section kPos                   uint8[slots]    index into kPosNames of a word slot
//   section kPosNames              char[]          part-of-speech tags, each ended by '\0'
//   section kFirstCount            uint32[ids]     number of words that begin with the character
//   section kEmit                  double[ids][4]  HMM emission log probabilities, states B E M S
//   section kStartTrans            double[4 + 16]  HMM start log probabilities, then from x to
//   section kStopWords             char[]          built-in stop words, one a line ('\n')
//   section kLowerStage1           uint16[0x1100]  code point >> 8 -> block of kLowerStage2
//   section kLowerStage2           int32[blocks][256]  lower-case code point minus code point
//   section kMeta                  BlobMeta
//
// Trie: a node is a slot index; the root is slot 0. The child of node s for character id c is
// slot t = base[s] + c when check[t] == s. A slot is a word when its logf is finite (logf is
// the natural logarithm of its frequency; +inf marks a prefix-only node). kSlots holds at least
// max(base) + ids slots, so base[s] + c never leaves the array.
#pragma once

#include <cstdint>

namespace tw::nlp::segfmt {

inline constexpr char kMagic[8] = {'T', 'W', 'S', 'E', 'G', 'D', 'A', 'T'};
inline constexpr uint32_t kVersion = 1;

// HMM states, in alphabetical order so that "the later letter wins a tie" is "the higher index".
enum State : int { kB = 0, kE = 1, kM = 2, kS = 3 };
inline constexpr int kStates = 4;

enum Section : int {
  kCharMap = 0,
  kCharMapSupp,
  kIdToCp,
  kSlots,
  kFreq,
  kPos,
  kPosNames,
  kFirstCount,
  kEmit,
  kStartTrans,
  kStopWords,
  kLowerStage1,
  kLowerStage2,
  kMeta,
  kSectionCount
};

struct SectionRef {
  uint64_t offset;  // from the start of the blob, a multiple of 64
  uint64_t size;    // bytes
};

struct BlobHeader {
  char magic[8];
  uint32_t version;
  uint32_t section_count;
  SectionRef sections[kSectionCount];
};

struct TrieSlot {
  int32_t base;
  int32_t check;  // parent slot, -1 when the slot is free or the root
  double logf;    // ln(frequency) of a word; +inf when the node is only a prefix
};
static_assert(sizeof(TrieSlot) == 16);

struct SuppChar {
  uint32_t cp;
  uint32_t id;
};

struct BlobMeta {
  double total_freq;    // sum of the frequencies of every loaded word
  uint64_t word_count;  // number of loaded words
  uint64_t char_ids;    // number of character ids, including the unused id 0
  uint64_t slot_count;  // number of trie slots
};

}  // namespace tw::nlp::segfmt
