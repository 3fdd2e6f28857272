// The voice-prompt player of the liveness check: one prompt at a time, each new one stopping
// the last, with a completion that runs once the prompt's sound and an optional pause are over.
// Main-loop only. Each prompt carries a token; its end timer and delayed call run a completion
// only while that prompt is still the current one. The player lives for the process and reaches
// its loop through the loop's link, so a loop that has gone leaves nothing behind.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/loop_ref.h"
#include "platform/main_loop.h"
#include "platform/media/sound_player.h"

namespace mvs {

class PlayCenter {
 public:
  static PlayCenter& share();

  // The loop that runs end timers and completions, and the sink that makes players. Until set,
  // prompts are not played. Called on the loop's thread.
  void setEnvironment(const platform::LoopRef& loop, platform::SoundSink* sink);

  // Plays voice/<name>.mp3 from the resource bundle; `complete` runs after the sound's
  // duration, plus `afterDelay` seconds when positive. Nothing happens (and `complete` never
  // runs) while prompts are off, for an empty name, or when there is no such file.
  void playSound(const std::string& name, double afterDelay, std::function<void()> complete);
  // Prompts on again.
  void isPlay();
  // Prompts off: stops the current sound and drops its completion.
  void isStop();

  double afterDelay = 0;
  bool isPlaySound = true;
  std::unique_ptr<platform::SoundPlayer> newPlayer;
  std::function<void()> completeHandle;

  // Back to the state of first use, environment included.
  void resetForTesting();
  // The same, for when the loop has already gone (its timers went with it).
  void resetAfterLoopGoneForTesting();

 private:
  PlayCenter() = default;
  void doComplete(uint64_t token);
  void delayComplete(uint64_t token);
  void runCompletion();
  void cancelTimers();

  std::shared_ptr<platform::LoopLink> loop_;
  platform::SoundSink* sink_ = nullptr;
  uint64_t token_ = 0;  // the current prompt's; a timer of another token does nothing
  platform::TimerId endTimer_ = 0, delayTimer_ = 0;
};

}  // namespace mvs
