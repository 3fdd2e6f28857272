/*
 * Keeps at most one live prompt in current_. play() ends the old prompt before making a fresh
 * player; a natural end, a failed start, a replacement and a stop all go through end(), which
 * posts the completion to the loop instead of calling it. The ended flag and the comparison with
 * current_ show when a late report from the player's thread or a fade step is stale.
 */
#include "platform/media/prompt_player.h"

namespace mvs::platform {

struct PromptPlayer::Current {
  std::unique_ptr<SoundPlayer> player;
  Completion completion;
  bool ended = false;
};

PromptPlayer::PromptPlayer(SoundSink& sink, MainLoop& loop) : sink_(sink), loop_(loop.link()) {}

PromptPlayer::~PromptPlayer() {
  if (fadeTimer_) loop_->cancel(fadeTimer_);
  if (current_) {
    // An end report may already wait on the loop; this flag, or the expired weak pointer, keeps it
    // from using the destroyed PromptPlayer. The completion is not run here.
    current_->ended = true;
    current_->player->stop();
  }
}

bool PromptPlayer::play(const std::string& path, bool fadeIn, Completion completion) {
  stop(false);
  auto current = std::make_shared<Current>();
  current->player = sink_.makePlayer();
  current->completion = std::move(completion);
  current_ = current;
  auto& player = *current->player;
  player.setVolume(volume_);
  player.setFades(fadeIn ? kFadeIn : std::chrono::milliseconds(0), std::chrono::milliseconds(0));
  // The player's thread reports the end; the loop decides whether it still counts.
  std::weak_ptr<Current> weak = current;
  std::shared_ptr<LoopLink> loop = loop_;
  PromptPlayer* self = this;
  player.setCompletion([weak, loop, self] {
    loop->post([weak, self] {
      auto c = weak.lock();
      // Keep this order: self may be read only once c proves alive and not ended.
      if (c && !c->ended && self->current_ == c) self->end(true);
    });
  });
  if (!player.open(path) || !player.play()) {
    end(false);
    return false;
  }
  return true;
}

void PromptPlayer::end(bool finished) {
  auto c = std::move(current_);
  current_ = nullptr;
  if (!c || c->ended) return;
  c->ended = true;
  c->player->stop();
  if (c->completion) {
    auto done = std::move(c->completion);
    // Holding c keeps the player alive until done has run.
    loop_->post([done, finished, c] { done(finished); });
  }
}

void PromptPlayer::stop(bool fadeOut) {
  if (fadeTimer_) {
    loop_->cancel(fadeTimer_);
    fadeTimer_ = 0;
  }
  if (!current_) return;
  if (!fadeOut || volume_ <= 0) return end(false);
  // Three steps down, then stop; the prompt's completion waits for the end of the fade.
  auto c = current_;
  static constexpr int kSteps = 3;
  auto step = std::make_shared<std::function<void(int)>>();
  std::weak_ptr<std::function<void(int)>> weakStep = step;  // the pending timer owns the step
  *step = [this, c, weakStep](int n) {
    fadeTimer_ = 0;
    if (current_ != c) return;
    if (n >= kSteps) return end(false);
    // From volume 1 the steps set 2/3 at once, 1/3 after 100 ms and 0 after 200 ms; the call with
    // n = 3 ends the prompt at 300 ms.
    c->player->setVolume(volume_ * (kSteps - 1 - n) / kSteps);
    auto next = weakStep.lock();
    fadeTimer_ = loop_->postAfter(kFadeOut / kSteps, [next, n] { (*next)(n + 1); });
  };
  (*step)(0);
}

bool PromptPlayer::isPlaying() const { return current_ && current_->player->isPlaying(); }

void PromptPlayer::setVolume(double volume) {
  volume_ = volume > 0 ? 1 : 0;
  if (current_) current_->player->setVolume(volume_);
}

double PromptPlayer::duration() const { return current_ ? current_->player->duration() : 0; }

bool AudioPlayer::playFile(const std::string& path) {
  if (player_) player_->stop();
  player_ = sink_.makePlayer();
  return player_->open(path) && player_->play();
}

void AudioPlayer::stop() {
  if (player_) player_->stop();
}

}  // namespace mvs::platform
