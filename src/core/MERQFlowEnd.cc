#include "core/MERQFlowEnd.h"

#include <utility>

namespace mvs {

MERQFlowEnd::MERQFlowEnd(platform::MainLoop& loop, std::function<void()> cancel)
    : loop_(loop.link()), cancel_(std::move(cancel)) {}

MERQFlowEnd::~MERQFlowEnd() {
  if (ended_ || !cancel_ || !loop_) return;
  loop_->post(std::move(cancel_));
}

bool MERQFlowEnd::end() {
  if (ended_) return false;
  ended_ = true;
  // What the cancel path holds (the host's blocks among it) goes with the end.
  cancel_ = nullptr;
  return true;
}

void MERQFlowEnd::reportWhenLeft(std::function<void()> outcome) {
  if (!ended_) cancel_ = std::move(outcome);
}

}  // namespace mvs
