/*
 * Takes buffers from the capture side, encodes them on a serial write queue and reports on the
 * main loop. startWrite fixes the settings, appendSampleBuffer accepts and queues buffers under
 * the mutex, and append opens the file at the first picture. Endings go through stopLocked, which
 * arranges a single finishOnQueue, at once or after the capture queue has passed the stop.
 * Functions named with Locked, and setUpWriter, expect the mutex to be held; encoding and closing
 * the file run without it.
 */
#include "liveness/AVAssetWriteManager.h"

#include <chrono>
#include <cmath>
#include <utility>

#include "liveness/RZFileManager.h"
#include "platform/log.h"

namespace mvs {
namespace {

constexpr const char* kAssetWriterLogTag = "liveness";
constexpr platform::Duration kTick{50};

// On a screen 375 points wide, type 1 gives 375 × 500, type 2 the full screen and any other type a
// 375 × 375 square.
OutputSize sizeFor(long viewType, const platform::ScreenMetrics& screen) {
  double w = screen.width, h = screen.height;
  switch (viewType) {
    case 1: return {w, w * 4 / 3};
    case 2: return {w, h};
    default: return {w, w};
  }
}

// 4:2:0 halves both sides, so the encoded size is the output size rounded down to even.
int evenFloor(double v) { return std::max(2, int(std::floor(v)) & ~1); }

}  // namespace

std::optional<MediaFormatDescription> MediaFormatDescription::of(const platform::MediaSample& s) {
  MediaFormatDescription d;
  // Video is looked at first; the fields of the other kind keep their defaults.
  if (s.video) {
    d.type = platform::MediaType::Video;
    d.pixelFormat = s.video->format;
    d.width = s.video->width;
    d.height = s.video->height;
  } else if (s.audio) {
    d.type = platform::MediaType::Audio;
    d.sampleRate = s.audio->sampleRate;
    d.channels = s.audio->channels;
  } else {
    return std::nullopt;
  }
  return d;
}

std::shared_ptr<AVAssetWriteManager> AVAssetWriteManager::initWithURL(platform::MainLoop& loop, std::string videoUrl,
                                                                      long viewType,
                                                                      const platform::ScreenMetrics& screen) {
  return initWithURL(loop.link(), std::move(videoUrl), viewType, screen);
}

std::shared_ptr<AVAssetWriteManager> AVAssetWriteManager::initWithURL(std::shared_ptr<platform::LoopLink> loop,
                                                                      std::string videoUrl, long viewType,
                                                                      const platform::ScreenMetrics& screen) {
  // The constructor is private, so make_shared cannot reach it. Shared ownership is needed because
  // the stop and the timer take weak_from_this.
  return std::shared_ptr<AVAssetWriteManager>(
      new AVAssetWriteManager(std::move(loop), std::move(videoUrl), viewType, screen));
}

AVAssetWriteManager::AVAssetWriteManager(std::shared_ptr<platform::LoopLink> loop, std::string videoUrl,
                                         long viewType, const platform::ScreenMetrics& screen)
    : loop_(std::move(loop)),
      viewType_(viewType),
      outputSize_(sizeFor(viewType, screen)),
      videoUrl_(std::move(videoUrl)),
      writeQueue_(std::make_unique<platform::SerialQueue>("LivenessWrite")) {
  // These settings describe the recording to callers, while setUpWriter fills the writer's own, so
  // a change belongs in both. The size here is not rounded: 375 × 375 is listed as such with a bit
  // rate of 140625, but encoded as 374 × 374.
  videoCompressionSettings_ = {{"codec", "h264"},
                               {"scalingMode", "aspectFill"},
                               {"width", outputSize_.width},
                               {"height", outputSize_.height},
                               {"averageBitRate", int64_t(outputSize_.width * outputSize_.height)},
                               {"expectedFrameRate", 30},
                               {"maxKeyFrameInterval", 30},
                               {"profile", "baseline"}};
  audioCompressionSettings_ = {{"format", "aac"}, {"channels", 1}, {"sampleRate", 22050}, {"bitRatePerChannel", 28000}};
}

AVAssetWriteManager::~AVAssetWriteManager() {
  destroyWrite();
  writeQueue_.reset();  // runs the finishing task before anything else of ours goes
}

HJRecordState AVAssetWriteManager::writeState() const {
  std::lock_guard lock(mutex_);
  return writeState_;
}

std::shared_ptr<AVAssetWriteManagerDelegate> AVAssetWriteManager::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

void AVAssetWriteManager::setDelegate(std::weak_ptr<AVAssetWriteManagerDelegate> d) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(d);
}

std::string AVAssetWriteManager::videoUrl() const {
  std::lock_guard lock(mutex_);
  return videoUrl_;
}

double AVAssetWriteManager::recordTime() const {
  std::lock_guard lock(mutex_);
  return recordTime_;
}

std::optional<MediaFormatDescription> AVAssetWriteManager::outputVideoFormatDescription() const {
  std::lock_guard lock(mutex_);
  return videoFormat_;
}
void AVAssetWriteManager::setOutputVideoFormatDescription(std::optional<MediaFormatDescription> d) {
  std::lock_guard lock(mutex_);
  videoFormat_ = d;
}
std::optional<MediaFormatDescription> AVAssetWriteManager::outputAudioFormatDescription() const {
  std::lock_guard lock(mutex_);
  return audioFormat_;
}
void AVAssetWriteManager::setOutputAudioFormatDescription(std::optional<MediaFormatDescription> d) {
  std::lock_guard lock(mutex_);
  audioFormat_ = d;
}

void AVAssetWriteManager::failWritesForTesting(bool fail) {
  std::lock_guard lock(mutex_);
  failWrites_ = fail;
}

void AVAssetWriteManager::setStopDrainLimitForTesting(std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  drainLimit_ = limit;
}

void AVAssetWriteManager::waitForWriteQueueForTesting() { writeQueue_->waitIdle(); }

void AVAssetWriteManager::startWrite() {
  std::lock_guard lock(mutex_);
  writeState_ = HJRecordStateStarting;
  // Settings are made once per recorder, and only setUpWriter moves the state on to Writing.
  if (!settings_ && !videoUrl_.empty()) setUpWriter();
}

void AVAssetWriteManager::setUpWriter() {
  platform::Mp4WriterSettings s;
  // destroyWrite clears videoUrl_, so this copy is what append and report still use afterwards.
  s.path = videoUrl_;
  s.width = evenFloor(outputSize_.width);
  s.height = evenFloor(outputSize_.height);
  s.videoBitRate = int64_t(outputSize_.width * outputSize_.height);
  s.frameRate = 30;
  s.keyFrameInterval = 30;
  s.rotationDegrees = 0;  // a turn the first video buffer declares is added (append)
  s.audio = true;
  s.audioSampleRate = 22050;
  s.audioChannels = 1;
  s.audioBitRate = 28000;
  settings_ = s;
  writeState_ = HJRecordStateWriting;
}

bool AVAssetWriteManager::stopWrite() {
  std::lock_guard lock(mutex_);
  return stopLocked();
}

void AVAssetWriteManager::setCaptureQueue(std::weak_ptr<platform::DispatchQueue> queue) {
  std::lock_guard lock(mutex_);
  captureQueue_ = std::move(queue);
}

bool AVAssetWriteManager::stopLocked() {
  // Read before the state is overwritten: stopping a recorder that never started also leaves it
  // Stopped, but posts no finish and returns false.
  bool started = writeState_ != HJRecordStateIdle;
  writeState_ = HJRecordStateStopped;
  if (timer_) loop_->cancel(timer_);
  timer_ = 0;
  // finishPosted_ lets only the first stop of a started recording go on, so the file is finished
  // and reported once.
  if (!started || finishPosted_) return false;
  finishPosted_ = true;
  // The media clock time is compared with buffer timestamps in takesLocked; the steady clock
  // deadline limits how long append goes on working through the backlog.
  stopAtNs_ = platform::mediaClockNowNs();
  drainUntil_ = std::chrono::steady_clock::now() + drainLimit_;
  // What waits on the capture queue was captured before the stop, the more so on a busy
  // machine: the file is finished once that queue has offered it. A recorder going away, or a
  // failed write, finishes at once.
  auto capture = captureQueue_.lock();
  if (!capture || destroyed_ || writeFailed_) {
    writeQueue_->post([this] { finishOnQueue(); });
    return true;
  }
  intakeOpen_ = true;
  // The waiting task does not keep the recorder alive. If the recorder goes first, destroyWrite
  // has already closed the intake.
  std::weak_ptr<AVAssetWriteManager> weak = weak_from_this();
  capture->async([weak] {
    // self is declared before the lock, so the mutex is released before a last reference can run
    // the destructor, which locks it again.
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mutex_);
      self->closeIntakeLocked();
    }
  });
  return true;
}

void AVAssetWriteManager::closeIntakeLocked() {
  // The capture queue's task and destroyWrite may both get here; the flag lets only the first post
  // the finish.
  if (!intakeOpen_) return;
  intakeOpen_ = false;
  // Queued after every buffer already accepted, which a buffer can only be under this lock.
  writeQueue_->post([this] { finishOnQueue(); });
}

bool AVAssetWriteManager::takesSampleAt(int64_t timestampNs) const {
  std::lock_guard lock(mutex_);
  return takesLocked(timestampNs);
}

bool AVAssetWriteManager::takesLocked(int64_t timestampNs) const {
  if (destroyed_) return false;
  // A buffer stamped exactly at the stop is still taken, one stamped a nanosecond later is not.
  if (writeState_ == HJRecordStateStopped) return intakeOpen_ && timestampNs <= stopAtNs_;
  return writeState_ == HJRecordStateWriting;
}

void AVAssetWriteManager::destroyWrite() {
  std::lock_guard lock(mutex_);
  // Set before stopLocked, which then posts the finish at once instead of waiting for the capture
  // queue.
  destroyed_ = true;
  videoUrl_.clear();
  recordTime_ = 0;
  // A recording still going is finished, not abandoned: its file stays playable.
  if (writeState_ == HJRecordStateStarting || writeState_ == HJRecordStateWriting) stopLocked();
  // Matters when an earlier stop is still waiting for the capture queue: the finish is posted now,
  // and the later task finds the intake closed.
  closeIntakeLocked();  // nothing more is taken
  if (timer_) loop_->cancel(timer_);
  timer_ = 0;
}

bool AVAssetWriteManager::checkPathUrl(const std::string& url) {
  if (url.empty()) return false;
  if (RZFileManager::isExistsAtPath(url)) return RZFileManager::removeItemAtPath(url);
  return true;
}

void AVAssetWriteManager::appendSampleBuffer(const platform::MediaSample& sample, platform::MediaType type) {
  bool video = type == platform::MediaType::Video;
  // The payload has to match the type, because append dereferences it without checking again.
  if (video ? !sample.video : !sample.audio) {
    logInfo(kAssetWriterLogTag, "empty sampleBuffer");
    return;
  }
  bool notReady = false;
  {
    std::lock_guard lock(mutex_);
    // Relies on the enum's order: Idle and Starting lie below Writing. A destroyed recorder
    // refuses buffers without this message.
    if (writeState_ < HJRecordStateWriting && !destroyed_) {
      notReady = true;
    } else if (takesLocked(sample.timestampNs())) {
      if (video) {
        // With 30 pictures waiting the next one is dropped. append lowers the count when it takes
        // a buffer up, so the one being encoded is not counted; sound has no such limit.
        if (queuedVideo_ >= kMaxQueuedVideo) {
          if (!dropLogged_) logWarn(kAssetWriterLogTag, "video buffers dropped: the encoder is behind");
          dropLogged_ = true;
          return;
        }
        ++queuedVideo_;
      }
      writeQueue_->post([this, sample, type] { append(sample, type); });
    }
  }
  if (notReady) logInfo(kAssetWriterLogTag, "not ready yet");
}

void AVAssetWriteManager::append(platform::MediaSample sample, platform::MediaType type) {
  bool video = type == platform::MediaType::Video;
  platform::Mp4WriterSettings settings;
  bool cut = false;
  {
    std::lock_guard lock(mutex_);
    // Done before any early return, so a buffer that is then discarded also frees its place.
    if (video) --queuedVideo_;
    // A stop keeps what came before it, unless a write failed or the encoder is too far behind.
    if (writeState_ == HJRecordStateStopped) {
      if (writeFailed_) return;
      if (std::chrono::steady_clock::now() > drainUntil_) {
        // The first buffer past the limit sets cut and goes on to the warning below, outside the
        // lock; later ones return silently.
        cut = !std::exchange(drainCutLogged_, true);
        if (!cut) return;
      }
    }
    settings = *settings_;
  }
  if (cut) {
    logWarn(kAssetWriterLogTag, "buffers still queued at the stop's limit dropped");
    return;
  }
  if (!writer_) {
    if (!video) {
      // The timeline starts at the first video buffer; sound that came before it waits, so the
      // part of it past that buffer's time opens the audio track with the picture.
      if (!writerTried_) keepEarlyAudio(std::move(sample));
      return;
    }
    if (writerTried_) return;
    // The file is tried once. If it cannot be made, later pictures return above and sound is no
    // longer kept.
    writerTried_ = true;
    // The file shows what the preview shows: the picture filling the output size, cut from the
    // middle of an upright buffer of any shape, never turned. Only a buffer its source marks as
    // stored turned is kept as it is stored, with the turn left to the player.
    const int turn = ((sample.video->displayRotation % 360) + 360) % 360;
    // The picture is stored lying on its side, so a 374 × 498 output is encoded as 498 × 374 and
    // the player's turn restores the shape. A turn that is no multiple of 90 is ignored.
    if (turn == 90 || turn == 270) std::swap(settings.width, settings.height);
    if (turn % 90 == 0) settings.rotationDegrees = turn;
    writer_ = platform::Mp4Writer::create(settings);  // logs FFmpeg's reason, leaves no file
    if (!writer_) {
      logError(kAssetWriterLogTag, "AssetWriter videoInput append Failed");
      logError(kAssetWriterLogTag, "AssetWriter audioInput Append Failed");
      // No writer exists, so the finishing task reports NothingRecorded.
      stopWrite();
      return;
    }
    canWrite_ = true;
  }
  // Reached only with an open file, so recording time counts from the first picture and not from
  // startWrite.
  requestTimer();
  bool ok;
  {
    std::lock_guard lock(mutex_);
    ok = !failWrites_;
  }
  ok = ok && (video ? writer_->writeVideo(*sample.video) : writer_->writeAudio(*sample.audio));
  // Holds something only on the pass that opened the file: the kept sound follows the first
  // picture, oldest first. After a failure the rest is skipped.
  for (const auto& early : earlyAudio_) ok = ok && writer_->writeAudio(*early.audio);
  earlyAudio_.clear();
  if (!ok) {
    {
      std::lock_guard lock(mutex_);
      // Set before stopWrite, which then finishes at once; buffers still queued see the flag and
      // are skipped, and finishOnQueue reports Failed.
      writeFailed_ = true;
    }
    stopWrite();
    // If a stop had come earlier, stopWrite does nothing, and this call closes an intake that is
    // still open.
    destroyWrite();
  }
}

void AVAssetWriteManager::keepEarlyAudio(platform::MediaSample sample) {
  earlyAudio_.push_back(std::move(sample));
  int64_t held = 0;
  for (const auto& a : earlyAudio_) held += a.audio->durationNs();
  // Whole buffers go from the old end until at most one second is left: with 100 ms buffers, the
  // eleventh pushes out the first. The last one stays even if it is longer than a second.
  while (held > kEarlyAudioNs && earlyAudio_.size() > 1) {
    held -= earlyAudio_.front().audio->durationNs();
    earlyAudio_.pop_front();
  }
}

void AVAssetWriteManager::finishOnQueue() {
  auto writer = std::move(writer_);
  HJRecordOutcome outcome = HJRecordOutcome::NothingRecorded;
  if (writer) {
    bool ok = writer->finish();
    // The writer is gone before the report is posted, so the delegate hears of a file that is
    // already closed.
    writer.reset();
    std::lock_guard lock(mutex_);
    outcome = ok && !writeFailed_ ? HJRecordOutcome::Finished : HJRecordOutcome::Failed;
  }
  report(outcome);
}

void AVAssetWriteManager::report(HJRecordOutcome outcome) {
  std::weak_ptr<AVAssetWriteManagerDelegate> d;
  std::string url;
  {
    std::lock_guard lock(mutex_);
    // The posted task carries copies and never touches the recorder, which may be gone by the time
    // it runs.
    d = delegate_;
    url = settings_ ? settings_->path : std::string();
  }
  loop_->post([d, outcome, url] {
    if (auto delegate = d.lock()) delegate->recordingEnded(outcome, url);
  });
}

void AVAssetWriteManager::requestTimer() {
  {
    std::lock_guard lock(mutex_);
    if (timerRequested_) return;  // one timer per recording, however appends interleave
    timerRequested_ = true;
  }
  std::weak_ptr<AVAssetWriteManager> weak = weak_from_this();
  // append runs on the write queue, so arming the timer is passed to the main loop, where the
  // ticks run.
  loop_->post([weak] {
    if (auto self = weak.lock()) self->startTimerOnLoop();
  });
}

void AVAssetWriteManager::startTimerOnLoop() {
  std::lock_guard lock(mutex_);
  // Checked again here because a stop may have come between the request and this call; a nonzero
  // timer_ means a tick is already pending.
  if (writeState_ != HJRecordStateWriting || destroyed_ || timer_) return;
  std::weak_ptr<AVAssetWriteManager> weak = weak_from_this();
  timer_ = loop_->postAfter(kTick, [weak] {
    if (auto self = weak.lock()) self->onTick();
  });
}

void AVAssetWriteManager::onTick() {
  {
    std::lock_guard lock(mutex_);
    // The timer fires once. Unless its id is cleared, startTimerOnLoop would take it as pending
    // and the ticks would end.
    timer_ = 0;
    if (writeState_ != HJRecordStateWriting || destroyed_) return;
  }
  updateProgress();
  // Does nothing if updateProgress has just stopped the recording, which ends the chain.
  startTimerOnLoop();
}

void AVAssetWriteManager::updateProgress() {
  double t;
  std::shared_ptr<AVAssetWriteManagerDelegate> d;
  {
    std::lock_guard lock(mutex_);
    t = recordTime_;
    // The delegate is called only after the lock is released, so it may call back into the
    // recorder.
    d = delegate_.lock();
  }
  // Tested before the step, so the stop comes on the tick after the one that reached 60 s, after
  // about 1200 steps. The time is a sum of ticks, not a clock reading: a late tick still adds
  // 0.05.
  if (t >= 60.0) {
    stopWrite();
    if (d) d->finishWriting();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    recordTime_ += 0.05;
    t = recordTime_;
  }
  if (d) d->updateWritingProgress(t / 60);
}

}  // namespace mvs
