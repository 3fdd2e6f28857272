// How a host replaces the loop it runs the library on: it ends the loop and then makes the next,
// the next takes the very place of the one that went, or it runs a second loop beside the first.
#pragma once

#include <optional>

namespace mvs::test {

enum class NextLoop { AfterTheFirstEnds, InTheFirstsPlace, BesideTheFirst };

struct LoopWay {
  const char* name;
  NextLoop next;
};

inline constexpr LoopWay kLoopWays[] = {
    {"the host ends its loop, then makes the next", NextLoop::AfterTheFirstEnds},
    {"the next loop takes the place of the one that went", NextLoop::InTheFirstsPlace},
    {"the host runs a second loop beside the first", NextLoop::BesideTheFirst},
};

// A host's first loop and its next, made as a way says. end() ends both, the next first, as
// going out of scope does.
template <class Loop>
class LoopPair {
 public:
  Loop& first() { return a_.emplace(); }
  Loop& next(NextLoop way) {
    if (way == NextLoop::BesideTheFirst) return b_.emplace();
    a_.reset();
    return way == NextLoop::AfterTheFirstEnds ? b_.emplace() : a_.emplace();
  }
  void end() {
    b_.reset();
    a_.reset();
  }

 private:
  std::optional<Loop> a_, b_;
};

}  // namespace mvs::test
