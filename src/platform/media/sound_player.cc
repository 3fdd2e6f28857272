#include "platform/media/sound_player.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cmath>

#include "platform/log.h"
#include "platform/media/sound_decoder.h"

namespace mvs::platform {
namespace {

constexpr const char* kSoundPlayerLogTag = "media";

class AlsaSoundPlayer : public SoundPlayer {
 public:
  explicit AlsaSoundPlayer(std::string device) : device_(std::move(device)) {}
  ~AlsaSoundPlayer() override { stop(); }

  bool open(const std::string& path) override {
    stop();
    // Decoded before the lock is taken, so duration() need not wait for a long file. A failed
    // decode clears the previous sound, and play() then returns false.
    auto sound = decodeSoundFile(path);
    std::lock_guard lock(mutex_);
    sound_ = sound ? std::make_shared<const AudioBuffer>(std::move(*sound)) : nullptr;
    return sound_ != nullptr;
  }

  double duration() const override {
    std::lock_guard lock(mutex_);
    return sound_ ? double(sound_->frames()) / sound_->sampleRate : 0.0;
  }

  bool play() override {
    // Joins the previous thread first: assigning to a std::thread that is still joinable
    // terminates the program.
    stop();
    std::lock_guard lock(mutex_);
    if (!sound_) return false;
    stopping_ = false;
    // Set before the thread starts, so that isPlaying() does not miss a sound whose thread has yet
    // to run.
    playing_ = true;
    thread_ = std::thread([this, sound = sound_] { run(*sound); });
    return true;
  }

  // Blocks until the playback thread has left run(), with mutex_ held. So run() must not lock
  // mutex_, and a completion must not call stop(), open() or play() directly, as it runs on the
  // very thread being joined; PromptPlayer posts to its loop instead.
  void stop() override {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    playing_ = false;
  }

  bool isPlaying() const override { return playing_; }
  void setVolume(double v) override { volume_ = std::clamp(v, 0.0, 1.0); }
  void setFades(std::chrono::milliseconds in, std::chrono::milliseconds out) override {
    fadeInMs_ = std::max<int64_t>(0, in.count());
    fadeOutMs_ = std::max<int64_t>(0, out.count());
  }
  void setCompletion(std::function<void()> done) override {
    std::lock_guard lock(doneMutex_);
    done_ = std::move(done);
  }

 private:
  // The gain for one frame, with volume_ read afresh so that a change takes effect during
  // playback. At 22050 Hz a 200 ms fade-in covers 4410 frames, and frame 2205 gets half the
  // volume. In a sound shorter than both fades together the two factors multiply. frame must be
  // below frames, or the unsigned subtraction wraps.
  double gainAt(size_t frame, size_t frames, int rate) const {
    double g = volume_;
    size_t in = size_t(fadeInMs_.load() * rate / 1000), out = size_t(fadeOutMs_.load() * rate / 1000);
    if (in > 0 && frame < in) g *= double(frame) / double(in);
    if (out > 0 && frames - frame <= out) g *= double(frames - frame) / double(out);
    return g;
  }

  void run(const AudioBuffer& sound) {
    snd_pcm_t* pcm = nullptr;
    int rc = snd_pcm_open(&pcm, device_.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
    // The last two arguments let ALSA resample when the device lacks the file's rate, and ask for
    // a latency of 100000 µs.
    if (rc >= 0)
      rc = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED,
                              unsigned(sound.channels), unsigned(sound.sampleRate), 1, 100000);
    if (rc < 0) {
      logWarn(kSoundPlayerLogTag, "cannot play on " + device_ + ": " + snd_strerror(rc));
      if (pcm) snd_pcm_close(pcm);
      playing_ = false;
      return;
    }
    const size_t chunk = size_t(sound.sampleRate) / 50;  // 20 ms: a stop is heard at once
    const size_t ch = size_t(sound.channels), frames = sound.frames();
    std::vector<int16_t> buf(chunk * ch);
    int64_t startNs = mediaClockNowNs();
    bool finished = true;
    for (size_t f = 0; f < frames;) {
      if (stopping_) {
        finished = false;
        break;
      }
      size_t n = std::min(chunk, frames - f);
      for (size_t i = 0; i < n; ++i) {
        double g = gainAt(f + i, frames, sound.sampleRate);
        for (size_t c = 0; c < ch; ++c)
          buf[i * ch + c] = int16_t(std::lround(sound.samples[(f + i) * ch + c] * g));
      }
      snd_pcm_sframes_t w = snd_pcm_writei(pcm, buf.data(), n);
      if (w < 0) {
        // Recovers from an underrun or a suspend. f has not moved, so the loop prepares and writes
        // the same chunk again.
        if (snd_pcm_recover(pcm, int(w), 1) < 0) {
          finished = false;
          break;
        }
        continue;
      }
      // A write may take fewer than n frames; the next pass resumes after those accepted.
      f += size_t(w);
      // The null device takes samples without waiting; keep real time anyway.
      int64_t due = startNs + int64_t(f) * 1'000'000'000 / sound.sampleRate - 100'000'000;
      // Writing runs up to 100 ms ahead of real time, matching the latency asked for above. At
      // 22050 Hz, 4410 written frames last 200 ms, so the next write waits until 100 ms after the
      // start; the first five chunks are not held back.
      int64_t now = mediaClockNowNs();
      if (due > now) std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
    }
    // Drain waits for the buffered tail to be heard; drop discards it, so a stopped sound ends
    // without playing out the buffer.
    if (finished && !stopping_) snd_pcm_drain(pcm);
    else snd_pcm_drop(pcm);
    snd_pcm_close(pcm);
    // Cleared before the completion runs, so that isPlaying() is already false there.
    playing_ = false;
    // stopping_ is tested again because stop() can arrive during the drain; the sound then counts
    // as stopped and no completion runs.
    if (finished && !stopping_) {
      std::function<void()> done;
      {
        std::lock_guard lock(doneMutex_);  // not mutex_: stop() holds that while joining us
        done = done_;
      }
      if (done) done();
    }
  }

  std::string device_;
  mutable std::mutex mutex_;
  std::mutex doneMutex_;
  std::shared_ptr<const AudioBuffer> sound_;
  std::function<void()> done_;
  // Atomic rather than guarded by mutex_, since the playback thread uses them while stop() holds
  // that mutex.
  std::atomic<bool> playing_{false}, stopping_{false};
  std::atomic<double> volume_{1.0};
  std::atomic<int64_t> fadeInMs_{0}, fadeOutMs_{0};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<SoundPlayer> AlsaSoundSink::makePlayer() {
  return std::make_unique<AlsaSoundPlayer>(device_);
}

// Owned jointly by the sink and its players, so a player that outlives the sink can still log and
// remove itself.
struct RecordingSoundSink::Shared {
  std::mutex mutex;
  std::vector<Event> events;
  std::vector<SoundPlayer*> live;  // RecordingPlayers, each removing itself when it dies
};

namespace {

// Decodes like the real player, so durations are the files' own, and plays nothing.
class RecordingPlayer : public SoundPlayer {
 public:
  explicit RecordingPlayer(std::shared_ptr<RecordingSoundSink::Shared> s) : shared_(std::move(s)) {
    std::lock_guard lock(shared_->mutex);
    shared_->live.push_back(this);
  }
  ~RecordingPlayer() override {
    std::lock_guard lock(shared_->mutex);
    std::erase(shared_->live, this);
  }

  bool open(const std::string& path) override {
    auto sound = decodeSoundFile(path);
    std::lock_guard lock(shared_->mutex);
    path_ = path;
    duration_ = sound ? double(sound->frames()) / sound->sampleRate : 0.0;
    playing_ = false;
    shared_->events.push_back({sound ? RecordingSoundSink::Event::Open : RecordingSoundSink::Event::OpenFailed, path});
    return sound.has_value();
  }
  double duration() const override { return duration_; }
  bool play() override {
    std::lock_guard lock(shared_->mutex);
    // A failed open() leaves the duration at 0, so nothing is played or logged.
    if (duration_ <= 0) return false;
    playing_ = true;
    shared_->events.push_back({RecordingSoundSink::Event::Play, path_});
    return true;
  }
  void stop() override {
    std::lock_guard lock(shared_->mutex);
    // Only a playing sound logs a Stop; repeated stops add no events.
    if (!playing_) return;
    playing_ = false;
    shared_->events.push_back({RecordingSoundSink::Event::Stop, path_});
  }
  bool isPlaying() const override { return playing_; }
  void setVolume(double) override {}
  void setFades(std::chrono::milliseconds, std::chrono::milliseconds) override {}
  void setCompletion(std::function<void()> done) override { done_ = std::move(done); }

  // Called under the sink's lock; returns the completion to run outside it.
  std::function<void()> finishLocked() {
    // The empty function tells finishPlaying() that there is nothing to run for this player.
    if (!playing_) return {};
    playing_ = false;
    shared_->events.push_back({RecordingSoundSink::Event::Finish, path_});
    return done_;
  }

 private:
  std::shared_ptr<RecordingSoundSink::Shared> shared_;
  std::string path_;
  double duration_ = 0;
  std::atomic<bool> playing_{false};
  std::function<void()> done_;
};

}  // namespace

RecordingSoundSink::RecordingSoundSink() : shared_(std::make_shared<Shared>()) {}
RecordingSoundSink::~RecordingSoundSink() = default;

std::unique_ptr<SoundPlayer> RecordingSoundSink::makePlayer() {
  return std::make_unique<RecordingPlayer>(shared_);
}

std::vector<RecordingSoundSink::Event> RecordingSoundSink::events() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->events;
}

std::vector<std::string> RecordingSoundSink::played() const {
  std::vector<std::string> out;
  for (auto& e : events())
    if (e.kind == Event::Play) out.push_back(e.path);
  return out;
}

void RecordingSoundSink::clear() {
  std::lock_guard lock(shared_->mutex);
  shared_->events.clear();
}

void RecordingSoundSink::finishPlaying() {
  // Collected under the lock but run after it is released: a completion may call play() or stop()
  // on a player, and these lock the same non-recursive mutex.
  std::vector<std::function<void()>> done;
  {
    std::lock_guard lock(shared_->mutex);
    for (auto* p : shared_->live)
      if (auto d = static_cast<RecordingPlayer*>(p)->finishLocked()) done.push_back(std::move(d));
  }
  for (auto& d : done) d();
}

}  // namespace mvs::platform
