// What the dictionary routes ask of the knowledge base after a change of the users' words or stop
// words: re-cut the stored sections' keyword rows with the changed segmenter. An interface, so the
// dictionary module needs no more of the knowledge base than this header.
#pragma once

#include <cstdint>

namespace tw::knowledge {

class SectionRecut {
 public:
  virtual ~SectionRecut() = default;
  // The segmenter has changed: (re)starts the re-cut in the background and returns at once.
  virtual void Request() = 0;
  // How many requests there have been. A writer that cut its sections before a change and stores
  // them after it sees this move, and asks again (the re-cut may have passed its rows).
  virtual uint64_t Requests() const = 0;
};

}  // namespace tw::knowledge
