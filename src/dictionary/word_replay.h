// Replaying the users' words and stop words that another server changed into this server's
// segmenter: the other server announces "udw" or "udsw" after its commit, and this one re-reads
// the live rows of that table and applies what differs from the rows it saw last - a row gone
// leaves the segmenter, a changed row replaces its text, a new row joins - as the other server's
// own data operations did to its segmenter. Changes this server made itself are already in the
// segmenter; applying them again changes nothing.
//
// Thread safety: one mutex orders the replays; the segmenter locks itself.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "core/status.h"

namespace tw::store { class Pool; }
namespace tw::nlp { class Segmenter; }

namespace tw::dictionary {

class WordReplay {
 public:
  WordReplay() = default;
  WordReplay(const WordReplay&) = delete;
  WordReplay& operator=(const WordReplay&) = delete;

  // Re-reads userdefineword's live rows and applies the difference. A word the segmenter refuses
  // (too long, a bad frequency) is left out with a WARN line, as at start-up.
  Status Words(store::Pool& db, nlp::Segmenter& seg);
  // Re-reads userdefinestopword's live rows and applies the difference.
  Status StopWords(store::Pool& db, nlp::Segmenter& seg);

 private:
  struct Word {
    std::string text;
    double freq = 0;
    std::string pos;
    bool operator==(const Word&) const = default;
  };
  std::mutex mu_;
  std::map<int32_t, Word> words_;         // by row id, as last read
  std::map<int32_t, std::string> stops_;  // by row id, as last read
};

}  // namespace tw::dictionary
