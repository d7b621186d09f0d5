#include "nlp/text_splitter.h"

#include <cstdio>
#include <ctime>
#include <deque>
#include <iterator>
#include <string>

#include "core/log.h"
#include "core/utf8.h"

namespace tw::nlp {
namespace {

// Coarsest first; the empty separator cuts between single characters and always applies.
constexpr std::string_view kSeparators[] = {"\n\n", "\n", " ", ""};
constexpr size_t kSeparatorCount = std::size(kSeparators);

// Length in code points; a byte that starts no valid sequence counts as one.
int64_t CodePoints(std::string_view s) {
  int64_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      utf8::DecodeNext(s, &i);
    }
  }
  return n;
}

// Unicode White_Space.
bool IsWhiteSpace(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `s` without white space at either end.
std::string_view TrimWhiteSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t i = b;
    if (!IsWhiteSpace(utf8::DecodeNext(s, &i))) break;
    b = i;
  }
  size_t e = s.size();
  while (e > b) {
    // The last character starts at most three bytes before e; it must decode to exactly [start, e).
    size_t start = e - 1;
    while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t i = start;
    const char32_t c = utf8::DecodeNext(s, &i);
    if (i != e || !IsWhiteSpace(c)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

}  // namespace

std::string ChunkSizeWarning(int64_t when, int64_t size, int64_t chunk_size) {
  const std::time_t t = static_cast<std::time_t>(when);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(stamp, n) + "[WARN] created a chunk with size of " + std::to_string(size) +
         ", which is longer then the specified " + std::to_string(chunk_size) + "\n";
}

// merge(pieces, separator), fed one piece at a time so that a long run of small pieces (a text
// with no separator but the empty one) never lies in memory as a list: only the section under
// construction is kept.
class TextSplitter::Merger {
 public:
  Merger(const TextSplitter& splitter, std::string_view separator, std::vector<std::string>* out)
      : chunk_size_(splitter.chunk_size_),
        chunk_overlap_(splitter.chunk_overlap_),
        separator_(separator),
        sep_len_(CodePoints(separator)),
        out_(out) {}

  // Takes the next piece, of `len` code points.
  void Add(std::string_view piece, int64_t len) {
    const int64_t grown = total_ + len + (section_.empty() ? 0 : sep_len_);
    if (total_ > chunk_size_) {
      const std::string line = ChunkSizeWarning(std::time(nullptr), total_, chunk_size_);
      std::fwrite(line.data(), 1, line.size(), stderr);  // one call: lines never interleave
    }
    if (grown > chunk_size_ && !section_.empty()) {
      Emit();
      // Keep as overlap the trailing pieces that fit in chunk_overlap and leave room for `piece`.
      while (!section_.empty() &&
             (total_ > chunk_overlap_ ||
              (total_ + len + (section_.size() >= 2 ? sep_len_ : 0) > chunk_size_ && total_ > 0))) {
        total_ -= section_.front().len + (section_.size() > 1 ? sep_len_ : 0);
        section_.pop_front();
      }
    }
    section_.push_back({piece, len});
    total_ += len + (section_.size() > 1 ? sep_len_ : 0);
  }

  // Emits the last section and starts over with an empty one.
  void Finish() {
    Emit();
    section_.clear();
    total_ = 0;
  }

 private:
  struct Piece {
    std::string_view text;
    int64_t len;
  };

  // Appends the section's pieces joined with the separator, trimmed, unless that is empty.
  void Emit() {
    if (section_.empty()) return;
    std::string joined;
    for (const Piece& p : section_) {
      if (&p != &section_.front()) joined.append(separator_);
      joined.append(p.text);
    }
    const std::string_view kept = TrimWhiteSpace(joined);
    if (kept.empty()) return;
    if (kept.size() == joined.size()) {
      out_->push_back(std::move(joined));
    } else {
      out_->emplace_back(kept);
    }
  }

  const int64_t chunk_size_;
  const int64_t chunk_overlap_;
  const std::string_view separator_;
  const int64_t sep_len_;
  std::vector<std::string>* out_;
  std::deque<Piece> section_;  // the section under construction, views into the text
  int64_t total_ = 0;          // its length, separators between pieces included
};

void TextSplitter::SplitLevel(std::string_view text, size_t level, std::vector<std::string>* out) const {
  size_t s = level;
  while (!kSeparators[s].empty() && text.find(kSeparators[s]) == std::string_view::npos) ++s;
  const std::string_view sep = kSeparators[s];
  const bool finer = s + 1 < kSeparatorCount;

  Merger pending(*this, sep, out);
  auto walk = [&](std::string_view piece, int64_t len) {
    if (len < chunk_size_) {
      pending.Add(piece, len);
      return;
    }
    pending.Finish();
    if (finer) {
      SplitLevel(piece, s + 1, out);
    } else {
      out->emplace_back(piece);
    }
  };

  if (sep.empty()) {
    // Between single characters; a byte that starts no valid sequence is a piece of its own.
    for (size_t i = 0; i < text.size();) {
      const size_t start = i;
      utf8::DecodeNext(text, &i);
      walk(text.substr(start, i - start), 1);
    }
  } else {
    size_t pos = 0;
    for (size_t hit; (hit = text.find(sep, pos)) != std::string_view::npos; pos = hit + sep.size()) {
      const std::string_view piece = text.substr(pos, hit - pos);
      walk(piece, CodePoints(piece));
    }
    const std::string_view last = text.substr(pos);
    walk(last, CodePoints(last));
  }
  pending.Finish();
}

Status TextSplitter::Split(std::string_view text, std::vector<std::string>* sections) const {
  sections->clear();
  SplitLevel(text, 0, sections);
  return Status::OK();
}

Status InitSplitter(int64_t chunk_size, int64_t chunk_overlap, std::unique_ptr<TextSplitter>* out) {
  *out = std::make_unique<TextSplitter>(chunk_size, chunk_overlap);
  log::Info("Loading split success... ");
  return Status::OK();
}

}  // namespace tw::nlp
