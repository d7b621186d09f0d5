#include "core/foreground.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tw {
namespace {

using namespace std::chrono_literals;

TEST(Foreground, MarksCountAndEndOnce) {
  Foreground fg;
  EXPECT_FALSE(fg.ShouldPause());
  fg.StepAside();  // nothing marked: returns at once
  {
    Foreground::Mark a = fg.Begin();
    Foreground::Mark b = fg.Begin();
    EXPECT_EQ(fg.marks(), 2);
    EXPECT_TRUE(fg.ShouldPause());
    a.End();
    a.End();  // a second End is nothing
    EXPECT_EQ(fg.marks(), 1);
    Foreground::Mark moved = std::move(b);
    EXPECT_EQ(fg.marks(), 1);
    b = fg.Begin();  // assigning over a moved-from mark
    EXPECT_EQ(fg.marks(), 2);
    moved = std::move(b);  // ends the mark it held
    EXPECT_EQ(fg.marks(), 1);
  }
  EXPECT_EQ(fg.marks(), 0);
  EXPECT_FALSE(fg.ShouldPause());
}

// The background waits at its pause point until the question's mark is down.
TEST(Foreground, StepAsideWaitsForTheMark) {
  Foreground fg(60s);  // a cap never reached here
  Foreground::Mark mark = fg.Begin();
  std::atomic<bool> ended{false};
  std::atomic<bool> returned{false};
  std::thread background([&] {
    fg.StepAside();
    EXPECT_TRUE(ended.load());
    returned = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load());
  ended = true;
  mark.End();
  background.join();
  EXPECT_TRUE(returned.load());
}

// A mark that stays up holds the background for the cap at most; then the background has the
// rest of the period to itself, and steps aside again in the next one.
TEST(Foreground, AMarkThatStaysUpCostsTheBackgroundTheCapAtMost) {
  Foreground fg(30ms);
  Foreground::Mark stuck = fg.Begin();
  fg.StepAside();  // returns once the budget is spent
  EXPECT_FALSE(fg.ShouldPause());
  fg.StepAside();  // the background's turn: at once
  std::this_thread::sleep_for(70ms);  // past the period
  Foreground::Mark next = fg.Begin();  // the next change of the marks sees the period's end
  EXPECT_TRUE(fg.ShouldPause());
  next.End();
  stuck.End();
  EXPECT_FALSE(fg.ShouldPause());
}

}  // namespace
}  // namespace tw
