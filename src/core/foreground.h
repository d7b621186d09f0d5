// Questions first across the server. A question marks the span from its arrival to its first
// answer event (the part of it a user waits on); work in the background (a document's
// ingestion: its cutting, its embedding passes, its writes) looks at the mark at its pause points
// and steps aside while one is up, so a question's own work gets the cores to itself instead of
// a third of them.
//
// Stepping aside is bounded, so neither side starves: in every period of 2 × `cap` the
// background steps aside for at most `cap` in all (a slow provider holds its question's mark that
// long at most), then runs to the period's end without stepping aside. Under a steady stream of
// questions it still gets about half of the time; with a question now and then it steps aside
// for each one whole.
//
// Thread safety: every member may be called from any thread at once. A Mark belongs to one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tw {

class Foreground {
 public:
  explicit Foreground(std::chrono::milliseconds cap = std::chrono::milliseconds(50)) : cap_(cap) {}
  Foreground(const Foreground&) = delete;
  Foreground& operator=(const Foreground&) = delete;

  // A question's mark; taken down by End or the destructor, whichever comes first. Move-only.
  class Mark {
   public:
    Mark() = default;
    ~Mark() { End(); }
    Mark(Mark&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Mark& operator=(Mark&& other) noexcept {
      if (this != &other) {
        End();
        owner_ = other.owner_;
        other.owner_ = nullptr;
      }
      return *this;
    }
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
    void End();

   private:
    friend class Foreground;
    explicit Mark(Foreground* owner) : owner_(owner) {}
    Foreground* owner_ = nullptr;
  };

  // Puts up a question's mark.
  Mark Begin();

  // Non-zero while background work should step aside (a mark is up and the background is not in
  // its own window); read between small slices of background work, e.g. by the embedder's team.
  const std::atomic<int>* pause_flag() const { return &pause_; }
  bool ShouldPause() const { return pause_.load(std::memory_order_relaxed) != 0; }

  // A pause point of background work: returns at once unless ShouldPause; else waits until no
  // mark is up, within what is left of the period's budget (see above).
  void StepAside() const;

  // Marks up now (a snapshot; for tests and logs).
  int marks() const;

 private:
  using Clock = std::chrono::steady_clock;
  void Up();
  void Down();
  // Recomputes pause_ from the marks and the window. REQUIRES: mu_ held.
  void Refresh(Clock::time_point now) const;

  const std::chrono::milliseconds cap_;
  mutable std::mutex mu_;
  mutable std::condition_variable clear_;
  int marks_ = 0;                            // guarded by mu_
  // Guarded by mu_: the budget's period, the time stepped aside in it, and the end of the
  // background's own time (the period's end once the budget is spent).
  mutable Clock::time_point period_start_{};
  mutable Clock::duration aside_{};
  mutable Clock::time_point window_end_{};
  mutable std::atomic<int> pause_{0};        // written under mu_
};

}  // namespace tw
