/*
 * Delivers PCM buffers to a handler from a worker thread, either read from an ALSA device or cut
 * from a buffer held in memory. start() prepares the source and spawns the thread, which stamps,
 * paces and hands over one period after another until stopping_ is set. stop() sets that flag and
 * joins the thread, and both destructors call it, so the thread cannot outlive the members it
 * reads. mutex_ serialises starting and stopping, while the thread takes no lock and watches the
 * atomic flag.
 */
#include "platform/media/audio_source.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <chrono>

#include "platform/log.h"
#include "platform/media/audio_generators.h"

namespace mvs::platform {
namespace {

constexpr const char* kAudioSourceLogTag = "media";

// Sleeps until `frames` at `rate` have had their real time since `start`, so a device that
// answers at once (ALSA's null) still delivers at the pace of a microphone.
void paceTo(int64_t startNs, size_t frames, int rate) {
  // Counting from the start of the run keeps rounding from adding up: 1024 frames at 44100 Hz are
  // due 23,219,954 ns after startNs.
  int64_t due = startNs + int64_t(frames) * 1'000'000'000 / rate;
  int64_t now = mediaClockNowNs();
  if (due > now) std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
}

}  // namespace

AlsaAudioSource::AlsaAudioSource(std::string device, int sampleRate, int channels, int periodFrames)
    : device_(std::move(device)), sampleRate_(sampleRate), channels_(channels),
      periodFrames_(periodFrames) {}

AlsaAudioSource::~AlsaAudioSource() { stop(); }

AudioAccess AlsaAudioSource::start(AudioBufferHandler handler) {
  std::lock_guard lock(mutex_);
  if (running_) return AudioAccess::Authorized;
  snd_pcm_t* pcm = nullptr;
  int rc = snd_pcm_open(&pcm, device_.c_str(), SND_PCM_STREAM_CAPTURE, 0);
  if (rc < 0) {
    logWarn(kAudioSourceLogTag, "cannot open microphone " + device_ + ": " + snd_strerror(rc));
    return (rc == -EACCES || rc == -EPERM) ? AudioAccess::Denied : AudioAccess::Unavailable;
  }
  // The 1 lets ALSA resample in software when the hardware lacks the rate; 500000 is the latency
  // asked for in microseconds, half a second.
  rc = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED,
                          unsigned(channels_), unsigned(sampleRate_), 1, 500000);
  if (rc < 0) {
    logWarn(kAudioSourceLogTag, "microphone " + device_ + " refuses S16: " + snd_strerror(rc));
    snd_pcm_close(pcm);
    return AudioAccess::Unavailable;
  }
  stopping_ = false;
  running_ = true;
  // From here the thread owns pcm and closes it when run() ends; until then each failure path has
  // to close it.
  thread_ = std::thread([this, pcm, handler = std::move(handler)] { run(pcm, handler); });
  return AudioAccess::Authorized;
}

void AlsaAudioSource::run(void* handle, AudioBufferHandler handler) {
  auto* pcm = static_cast<snd_pcm_t*>(handle);
  int64_t startNs = mediaClockNowNs();
  size_t delivered = 0;
  int64_t lastNs = 0;
  std::vector<int16_t> period(size_t(periodFrames_) * size_t(channels_));
  while (!stopping_) {
    snd_pcm_sframes_t n = snd_pcm_readi(pcm, period.data(), snd_pcm_uframes_t(periodFrames_));
    if (n < 0) {
      // Handles an overrun, an interrupted call or a suspend, after which reading goes on; other
      // errors end the thread.
      if (snd_pcm_recover(pcm, int(n), 1) < 0) {
        logError(kAudioSourceLogTag, std::string("microphone read failed: ") + snd_strerror(int(n)));
        break;
      }
      continue;
    }
    if (n == 0) continue;
    paceTo(startNs, delivered + size_t(n), sampleRate_);
    auto b = std::make_shared<AudioBuffer>();
    b->sampleRate = sampleRate_;
    b->channels = channels_;
    // A read may return less than a period, so just the n frames it filled are copied.
    b->samples.assign(period.begin(), period.begin() + n * channels_);
    // The first frame was heard one buffer's length before the read returned.
    b->timestampNs = std::max(mediaClockNowNs() - b->durationNs(), lastNs + 1);
    // The next stamp is at least 1 ns later than this one, so stamps rise strictly even when reads
    // bunch up.
    lastNs = b->timestampNs;
    delivered += size_t(n);
    // stop() may have come during the read or the pacing sleep.
    if (stopping_) break;
    handler(std::move(b));
  }
  snd_pcm_close(pcm);
}

void AlsaAudioSource::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  running_ = false;
}

GeneratedAudioSource::GeneratedAudioSource(AudioBuffer content, int periodFrames, bool realTime, bool loop)
    : content_(std::move(content)), periodFrames_(periodFrames), realTime_(realTime), loop_(loop) {}

GeneratedAudioSource::~GeneratedAudioSource() { stop(); }

AudioAccess GeneratedAudioSource::start(AudioBufferHandler handler) {
  std::lock_guard lock(mutex_);
  if (running_) return AudioAccess::Authorized;
  if (!content_.valid() || periodFrames_ <= 0) return AudioAccess::Unavailable;
  stopping_ = false;
  running_ = true;
  thread_ = std::thread([this, handler = std::move(handler)] {
    int64_t startNs = mediaClockNowNs();
    size_t delivered = 0;
    do {
      for (auto& b : splitAudio(content_, size_t(periodFrames_), 0)) {
        if (stopping_) return;
        auto s = std::make_shared<AudioBuffer>(*b);
        // The stamp goes on a copy because split buffers are shared and immutable. delivered is
        // not reset between loops, so time runs on when the content repeats.
        s->timestampNs = startNs + int64_t(delivered) * 1'000'000'000 / content_.sampleRate;
        delivered += s->frames();
        if (realTime_) paceTo(startNs, delivered, content_.sampleRate);
        handler(std::move(s));
      }
    } while (loop_ && !stopping_);
  });
  return AudioAccess::Authorized;
}

void GeneratedAudioSource::waitUntilDone() {
  std::lock_guard lock(mutex_);
  // A looping source's thread does not end by itself, so joining it here would block forever.
  if (!loop_ && thread_.joinable()) thread_.join();
}

void GeneratedAudioSource::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  // Cleared even when waitUntilDone() has already joined the thread, so that start() can play
  // again.
  running_ = false;
}

}  // namespace mvs::platform
