/*
 * Plays one voice prompt at a time and runs its completion by timer, not by a signal from the
 * player. playSound starts the sound and an end timer; doComplete then adds the optional pause,
 * and runCompletion calls the stored function. A new prompt or isStop raises token_, which makes
 * older timers do nothing.
 */
#include "liveness/PlayCenter.h"

#include <chrono>
#include <cmath>

#include "liveness/MERQ_FaceUtils.h"

namespace mvs {
namespace {

// Counts in milliseconds: 1.0012 s becomes 1002. The small subtraction keeps floating-point noise,
// such as 2000.0000000001, from adding one more.
platform::Duration toDuration(double seconds) {
  // Rounded up, so a completion never runs before its sound has ended.
  return platform::Duration(int64_t(std::ceil(seconds * 1000.0 - 1e-6)));
}

}  // namespace

PlayCenter& PlayCenter::share() {
  static PlayCenter center;
  return center;
}

// Timers are cancelled first, while loop_ is still the loop that holds them.
void PlayCenter::setEnvironment(const platform::LoopRef& loop, platform::SoundSink* sink) {
  cancelTimers();
  loop_ = loop.link();
  sink_ = sink;
}

void PlayCenter::resetForTesting() {
  cancelTimers();
  if (newPlayer) newPlayer->stop();
  newPlayer.reset();
  completeHandle = nullptr;
  afterDelay = 0;
  isPlaySound = true;
  loop_ = nullptr;
  sink_ = nullptr;
  ++token_;
}

// Dropping loop_ first keeps cancelTimers from calling into it.
void PlayCenter::resetAfterLoopGoneForTesting() {
  loop_ = nullptr;
  endTimer_ = delayTimer_ = 0;
  resetForTesting();
}

void PlayCenter::cancelTimers() {
  if (loop_) {
    if (endTimer_) loop_->cancel(endTimer_);
    if (delayTimer_) loop_->cancel(delayTimer_);
  }
  endTimer_ = delayTimer_ = 0;
}

// A refused request returns before the current prompt is touched, so that one plays on.
void PlayCenter::playSound(const std::string& name, double delay, std::function<void()> complete) {
  if (!isPlaySound || name.empty() || !loop_ || !sink_) return;
  auto path = MERQ_FaceUtils::getResurce(name, "mp3", "voice");
  if (!path) return;
  if (newPlayer) {
    if (newPlayer->isPlaying()) newPlayer->stop();
    newPlayer.reset();
  }
  // From here on the previous prompt's timers may run nothing.
  ++token_;
  cancelTimers();
  auto player = sink_->makePlayer();
  if (player->open(*path)) newPlayer = std::move(player);
  if (newPlayer) newPlayer->play();
  completeHandle = std::move(complete);
  afterDelay = delay;
  if (newPlayer) {
    uint64_t token = token_;
    endTimer_ = loop_->postAfter(toDuration(newPlayer->duration()), [this, token] { doComplete(token); });
  }
}

void PlayCenter::isPlay() { isPlaySound = true; }

void PlayCenter::isStop() {
  isPlaySound = false;
  if (newPlayer) newPlayer->stop();
  completeHandle = nullptr;
  ++token_;
  cancelTimers();
}

void PlayCenter::doComplete(uint64_t token) {
  endTimer_ = 0;
  if (token != token_) return;
  if (afterDelay > 0) {
    delayTimer_ = loop_->postAfter(toDuration(afterDelay), [this, token] { delayComplete(token); });
  } else {
    runCompletion();
  }
}

void PlayCenter::delayComplete(uint64_t token) {
  delayTimer_ = 0;
  if (token != token_) return;
  runCompletion();
}

void PlayCenter::runCompletion() {
  // Moved out before the call, because the completion may start another prompt that stores its own
  // completeHandle.
  auto done = std::move(completeHandle);
  completeHandle = nullptr;
  if (done) done();
}

}  // namespace mvs
