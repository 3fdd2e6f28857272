// Voice prompts one at a time over a SoundSink: a new prompt replaces the one playing, and each
// prompt's completion runs once on the main loop, when the prompt ends or is stopped (a replaced
// prompt counts as stopped). Stopping may fade out over a few volume steps on the loop. And a
// plain player for short sounds such as a beep. Main loop only; the player's own thread, which
// reports a prompt's end, reaches the loop through its link, so either may outlive the loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/main_loop.h"
#include "platform/media/sound_player.h"

namespace mvs::platform {

class PromptPlayer {
 public:
  // finished: true when the prompt played to its end, false when it was stopped or replaced.
  using Completion = std::function<void(bool finished)>;
  static constexpr std::chrono::milliseconds kFadeIn{200};
  static constexpr std::chrono::milliseconds kFadeOut{300};

  PromptPlayer(SoundSink& sink, MainLoop& loop);
  ~PromptPlayer();
  PromptPlayer(const PromptPlayer&) = delete;
  PromptPlayer& operator=(const PromptPlayer&) = delete;

  // False (and the completion at once, through the loop, as not finished) when the file does
  // not play.
  bool play(const std::string& path, bool fadeIn, Completion completion);
  void stop(bool fadeOut);
  bool isPlaying() const;
  // 0 (muted) or 1; applies to the prompt playing and the ones after.
  void setVolume(double volume);
  double volume() const { return volume_; }
  // Seconds of the prompt playing (from the decoded file); 0 when none.
  double duration() const;

 private:
  struct Current;
  void end(bool finished);
  SoundSink& sink_;
  const std::shared_ptr<LoopLink> loop_;
  double volume_ = 1;
  std::shared_ptr<Current> current_;
  TimerId fadeTimer_ = 0;
};

// Plays one sound file now, without fades or completion; a new play restarts it.
class AudioPlayer {
 public:
  explicit AudioPlayer(SoundSink& sink) : sink_(sink) {}
  bool playFile(const std::string& path);
  void stop();
  bool isPlaying() const { return player_ && player_->isPlaying(); }

 private:
  SoundSink& sink_;
  std::unique_ptr<SoundPlayer> player_;
};

}  // namespace mvs::platform
