/*
 * Plays sound files as timers on a ManualLoop instead of through a speaker. A player's open()
 * finds the file's length, play() logs the start and sets a timer for that length, and the timer
 * logs the end and runs the completion. The players of one sink share its log and its table of
 * decoded lengths, both under one mutex.
 */
#include "testsupport/face_verification/stepped_sound.h"

#include <cmath>
#include <filesystem>
#include <map>
#include <optional>

#include "platform/media/sound_decoder.h"

namespace mvs::test {

struct SteppedSoundSink::Shared {
  platform::ManualLoop& loop;
  std::mutex mutex;
  std::vector<Event> events;
  std::map<std::string, double> durations;  // decoded once per file
  explicit Shared(platform::ManualLoop& l) : loop(l) {}
  void add(Event::Kind kind, const std::string& path, double volume) {
    std::lock_guard lock(mutex);
    events.push_back({kind, std::filesystem::path(path).filename().string(), loop.now(), volume});
  }
};

namespace {

class SteppedPlayer : public platform::SoundPlayer {
 public:
  explicit SteppedPlayer(std::shared_ptr<SteppedSoundSink::Shared> s) : s_(std::move(s)) {}
  ~SteppedPlayer() override { cancelTimer(); }

  bool open(const std::string& path) override {
    // Comes before the path changes, so the stop is logged under the old file's name.
    stop();
    std::optional<double> known;
    {
      std::lock_guard lock(s_->mutex);
      if (auto it = s_->durations.find(path); it != s_->durations.end()) known = it->second;
    }
    // Decoded without the lock, so other players aren't held up; two that miss at once both decode
    // and store the same length. A file that can't be decoded is stored as 0, so it isn't tried
    // again and open() returns false.
    if (!known) {
      auto sound = platform::decodeSoundFile(path);
      known = sound && sound->sampleRate > 0 ? double(sound->frames()) / sound->sampleRate : 0.0;
      std::lock_guard lock(s_->mutex);
      s_->durations[path] = *known;
    }
    path_ = path;
    duration_ = *known;
    return duration_ > 0;
  }
  double duration() const override { return duration_; }
  bool play() override {
    if (duration_ <= 0) return false;
    // Playing again while a sound runs starts it over: the old timer goes without a Stop event or
    // a completion.
    cancelTimer();
    playing_ = true;
    s_->add(SteppedSoundSink::Event::Play, path_, volume_);
    auto alive = alive_;
    timer_ = s_->loop.postAfter(std::chrono::milliseconds(std::llround(duration_ * 1000)), [this, alive] {
      if (!*alive) return;
      // Timer and flag are cleared and the end is logged before the completion runs, so the
      // completion can start the next sound on this same player and its Play follows this Finish
      // in the log.
      timer_.reset();
      playing_ = false;
      s_->add(SteppedSoundSink::Event::Finish, path_, volume_);
      if (done_) done_();
    });
    return true;
  }
  // Doesn't run the completion; that belongs to a sound that reached its end.
  void stop() override {
    if (!playing_) return;
    cancelTimer();
    playing_ = false;
    s_->add(SteppedSoundSink::Event::Stop, path_, volume_);
  }
  bool isPlaying() const override { return playing_; }
  void setVolume(double volume) override {
    if (volume == volume_) return;
    volume_ = volume;
    // A change made while silent isn't logged by itself, but the next Play event carries the new
    // volume.
    if (playing_) s_->add(SteppedSoundSink::Event::Volume, path_, volume_);
  }
  void setFades(std::chrono::milliseconds, std::chrono::milliseconds) override {}
  void setCompletion(std::function<void()> done) override { done_ = std::move(done); }

 private:
  void cancelTimer() {
    if (timer_) s_->loop.cancel(*timer_);
    timer_.reset();
  }
  std::shared_ptr<SteppedSoundSink::Shared> s_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::string path_;
  double duration_ = 0, volume_ = 1;
  bool playing_ = false;
  std::optional<platform::TimerId> timer_;
  std::function<void()> done_;
};

}  // namespace

SteppedSoundSink::SteppedSoundSink(platform::ManualLoop& loop) : shared_(std::make_shared<Shared>(loop)) {}
SteppedSoundSink::~SteppedSoundSink() = default;

std::unique_ptr<platform::SoundPlayer> SteppedSoundSink::makePlayer() { return std::make_unique<SteppedPlayer>(shared_); }

std::vector<SteppedSoundSink::Event> SteppedSoundSink::events() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->events;
}

std::vector<std::chrono::milliseconds> SteppedSoundSink::plays(const std::string& name) const {
  std::vector<std::chrono::milliseconds> out;
  // Walks a copy of the log, so the lock isn't held during the search.
  for (const auto& e : events())
    if (e.kind == Event::Play && e.name == name) out.push_back(e.at);
  return out;
}

std::vector<std::chrono::milliseconds> SteppedSoundSink::heard(const std::string& name) const {
  std::vector<std::chrono::milliseconds> out;
  for (const auto& e : events())
    if (e.kind == Event::Play && e.name == name && e.volume > 0) out.push_back(e.at);
  return out;
}

void SteppedSoundSink::clear() {
  std::lock_guard lock(shared_->mutex);
  shared_->events.clear();
}

}  // namespace mvs::test
