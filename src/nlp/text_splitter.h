// The text splitter: cuts a document's plain text into overlapping sections of bounded length,
// preferring blank lines, then line breaks, then spaces, and only as a last resort the boundaries
// between single characters.
//
// Lengths are counted in Unicode code points; a byte that is not part of valid UTF-8 counts as
// one and is kept as it is (a cut never falls inside a valid multi-byte character).
//
// split(text, separators):
//   1. the separator is the first of "\n\n", "\n", " ", "" that occurs in the text ("" always
//      does); the entries after it are the finer separators;
//   2. the text is cut at every occurrence of the separator, which is removed ("" cuts between
//      every two characters); pieces may be empty;
//   3. pieces shorter than the chunk size gather in a pending list; any other piece first merges
//      the pending list (below) into sections, then is split with the finer separators, or, with
//      none left, becomes a section unchanged (not trimmed);
//   4. the pending list left at the end is merged.
// merge(pieces, separator) builds a section piece by piece, `total` counting its length with
// the separators between pieces. When the next piece would make it longer than the chunk size,
// the section is emitted (joined with the separator, trimmed of white space at both ends, left
// out when empty), and pieces are dropped from its front until what remains is at most the
// chunk overlap and leaves room for the next piece; the remainder is the overlap that starts the
// next section. A section under construction longer than the chunk size (possible by one
// separator when the overlap is large) writes a dated warning line to standard error.
//
// Thread safety: immutable after construction; Split may be called from any number of threads
// at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace tw::nlp {

class TextSplitter {
 public:
  // Both settings are taken unchanged from the configuration. A chunk size of 0 or below makes
  // every character that is not cut away as a separator a section of its own.
  TextSplitter(int64_t chunk_size, int64_t chunk_overlap)
      : chunk_size_(chunk_size), chunk_overlap_(chunk_overlap) {}

  // Replaces *sections with the sections of `text` in document order (none for an empty text or
  // one made only of white space). The text is taken exactly as given (no trimming, no change of
  // line endings). Never fails; the Status is there for callers that treat it as fallible.
  Status Split(std::string_view text, std::vector<std::string>* sections) const;

  int64_t chunk_size() const { return chunk_size_; }
  int64_t chunk_overlap() const { return chunk_overlap_; }

 private:
  class Merger;
  // Splits `text` with separators kSeparators[level..] and appends the sections to *out.
  void SplitLevel(std::string_view text, size_t level, std::vector<std::string>* out) const;

  const int64_t chunk_size_;
  const int64_t chunk_overlap_;
};

// The warning line written when a section under construction is longer than the chunk size:
// "YYYY/MM/DD HH:MM:SS [WARN] created a chunk with size of <size>, which is longer then the
// specified <chunk_size>\n", with the local date and time of `when` (seconds since the epoch).
std::string ChunkSizeWarning(int64_t when, int64_t size, int64_t chunk_size);

// Start-up step: builds the splitter from the configured chunk size and overlap and logs
// "Loading split success... ". Has no failure; returns OK with *out set.
Status InitSplitter(int64_t chunk_size, int64_t chunk_overlap, std::unique_ptr<TextSplitter>* out);

}  // namespace tw::nlp
