#include "platform/capture/capture_session.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "platform/log.h"

namespace mvs::platform {

// --- Video data output ----------------------------------------------------------------------

VideoDataOutput::VideoDataOutput() = default;
VideoDataOutput::~VideoDataOutput() = default;

void VideoDataOutput::setSampleBufferDelegate(std::weak_ptr<VideoDataOutputDelegate> delegate,
                                              std::shared_ptr<DispatchQueue> queue) {
  std::shared_ptr<DispatchQueue> old;
  {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
    old = std::move(queue_);
    queue_ = std::move(queue);
    if (delegate_.expired()) {
      dropped_ += waiting_.size();
      waiting_.clear();
    }
  }
}

std::shared_ptr<VideoDataOutputDelegate> VideoDataOutput::sampleBufferDelegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

std::shared_ptr<DispatchQueue> VideoDataOutput::sampleBufferCallbackQueue() const {
  std::lock_guard lock(mutex_);
  return queue_;
}

void VideoDataOutput::setAlwaysDiscardsLateVideoFrames(bool discard) {
  std::lock_guard lock(mutex_);
  discard_ = discard;
}

bool VideoDataOutput::alwaysDiscardsLateVideoFrames() const {
  std::lock_guard lock(mutex_);
  return discard_;
}

void VideoDataOutput::setPixelFormatType(uint32_t fourCC) {
  std::lock_guard lock(mutex_);
  fourCC_ = fourCC;
}

uint32_t VideoDataOutput::pixelFormatType() const {
  std::lock_guard lock(mutex_);
  return fourCC_;
}

void VideoDataOutput::enqueue(const CameraFramePtr& frame) {
  std::shared_ptr<DispatchQueue> queue;
  {
    std::lock_guard lock(mutex_);
    if (!queue_ || delegate_.expired()) {
      ++dropped_;
      return;
    }
    if (discard_) {
      dropped_ += waiting_.size();
      waiting_.clear();
    } else if (waiting_.size() >= kBacklog) {
      waiting_.pop_front();
      ++dropped_;
    }
    waiting_.push_back(frame);
    // Each waiting frame takes its turn on the queue as it comes, so work queued after it
    // (sound, a stop) waits for it and work queued before it does not. A turn takes the oldest
    // frame then waiting; a frame that replaced a late one uses the turn that one took.
    if (turnsQueued_ >= waiting_.size()) return;
    ++turnsQueued_;
    queue = queue_;
  }
  std::weak_ptr<VideoDataOutput> weak = weak_from_this();
  queue->async([weak] {
    if (auto self = weak.lock()) self->drain();
  });
}

void VideoDataOutput::drain() {
  CameraFramePtr frame;
  std::shared_ptr<VideoDataOutputDelegate> delegate;
  std::shared_ptr<DispatchQueue> next;
  uint32_t fourCC;
  {
    std::lock_guard lock(mutex_);
    --turnsQueued_;
    // A delegate still busy on another worker queues the next turn when it is done.
    if (delivering_ || waiting_.empty()) return;
    if (!queue_ || !(delegate = delegate_.lock())) {
      dropped_ += waiting_.size();
      waiting_.clear();
      return;
    }
    if (!queue_->isCurrent()) {
      next = queue_;  // the delegate moved to another queue: go on there
      ++turnsQueued_;
    } else {
      frame = std::move(waiting_.front());
      waiting_.pop_front();
      delivering_ = true;
    }
    fourCC = fourCC_;
  }
  if (frame) {
    PixelFormat want = fourCC == kPixelFormat420v ? PixelFormat::NV12VideoRange : PixelFormat::BGRA;
    CameraFramePtr out =
        frame->format == want ? frame : std::make_shared<const CameraFrame>(convertFrame(*frame, want));
    ++delivered_;
    delegate->captureOutput(*this, out);
    delegate.reset();
    // One frame a turn: frames that came meanwhile have queued theirs, unless the delegate's
    // queue runs turns side by side and one ended while this one was busy.
    std::lock_guard lock(mutex_);
    delivering_ = false;
    if (turnsQueued_ >= waiting_.size() || !queue_) return;
    ++turnsQueued_;
    next = queue_;
  }
  delegate.reset();
  std::weak_ptr<VideoDataOutput> weak = weak_from_this();
  next->async([weak] {
    if (auto self = weak.lock()) self->drain();
  });
}

// --- Session --------------------------------------------------------------------------------

CaptureSession::CaptureSession() = default;
CaptureSession::~CaptureSession() { stopRunning(); }

bool CaptureSession::canAddInput(const std::shared_ptr<DeviceInput>& input) const {
  if (!input) return false;
  std::lock_guard lock(mutex_);
  for (const auto& i : inputs_) {
    if (i == input) return false;
    if (i->device()->mediaType == input->device()->mediaType) return false;
  }
  return true;
}

void CaptureSession::addInput(std::shared_ptr<DeviceInput> input) {
  if (!canAddInput(input)) return;
  std::lock_guard lock(mutex_);
  inputs_.push_back(std::move(input));
  updateConnections();
}

void CaptureSession::removeInput(const std::shared_ptr<DeviceInput>& input) {
  std::lock_guard lock(mutex_);
  inputs_.erase(std::remove(inputs_.begin(), inputs_.end(), input), inputs_.end());
  updateConnections();
}

std::vector<std::shared_ptr<DeviceInput>> CaptureSession::inputs() const {
  std::lock_guard lock(mutex_);
  return inputs_;
}

bool CaptureSession::canAddOutput(const std::shared_ptr<VideoDataOutput>& output) const {
  if (!output) return false;
  std::lock_guard lock(mutex_);
  return std::find(outputs_.begin(), outputs_.end(), output) == outputs_.end();
}

void CaptureSession::addOutput(std::shared_ptr<VideoDataOutput> output) {
  if (!canAddOutput(output)) return;
  std::lock_guard lock(mutex_);
  outputs_.push_back(std::move(output));
}

std::vector<std::shared_ptr<VideoDataOutput>> CaptureSession::outputs() const {
  std::lock_guard lock(mutex_);
  return outputs_;
}

bool CaptureSession::canAddOutput(const std::shared_ptr<MetadataOutput>& output) const {
  if (!output) return false;
  std::lock_guard lock(mutex_);
  return std::find(metadataOutputs_.begin(), metadataOutputs_.end(), output) == metadataOutputs_.end();
}

void CaptureSession::addOutput(std::shared_ptr<MetadataOutput> output) {
  if (!canAddOutput(output)) return;
  std::lock_guard lock(mutex_);
  metadataOutputs_.push_back(std::move(output));
  updateConnections();
}

bool CaptureSession::canAddOutput(const std::shared_ptr<StillImageOutput>& output) const {
  if (!output) return false;
  std::lock_guard lock(mutex_);
  return std::find(stillOutputs_.begin(), stillOutputs_.end(), output) == stillOutputs_.end();
}

void CaptureSession::addOutput(std::shared_ptr<StillImageOutput> output) {
  if (!canAddOutput(output)) return;
  std::lock_guard lock(mutex_);
  stillOutputs_.push_back(std::move(output));
  updateConnections();
}

void CaptureSession::updateConnections() {
  bool camera = std::any_of(inputs_.begin(), inputs_.end(),
                            [](const auto& i) { return i->device()->mediaType == MediaType::Video; });
  for (const auto& o : metadataOutputs_) o->setConnected(camera);
  for (const auto& o : stillOutputs_) o->setConnected(camera);
}

bool CaptureSession::canSetSessionPreset(SessionPreset preset) const {
  if (preset == SessionPreset::High || preset == SessionPreset::Medium) return true;
  std::lock_guard lock(mutex_);
  for (const auto& i : inputs_) {
    if (i->device()->mediaType == MediaType::Video)
      return preset == SessionPreset::Vga640x480 || i->device()->supports1280x720;
  }
  return false;
}

void CaptureSession::setSessionPreset(SessionPreset preset) {
  if (!canSetSessionPreset(preset)) return;
  std::lock_guard lock(mutex_);
  preset_ = preset;
}

SessionPreset CaptureSession::sessionPreset() const {
  std::lock_guard lock(mutex_);
  return preset_;
}

void CaptureSession::startRunning() {
  std::lock_guard run(runMutex_);
  {
    std::lock_guard lock(mutex_);
    if (running_) return;
    running_ = true;
    stop_ = false;
  }
  for (const auto& i : inputs()) {
    std::string error;
    if (!i->acquire(&error)) logError("capture", "camera input: " + error);
  }
  thread_ = std::thread([this] { this->run(); });
}

void CaptureSession::stopRunning() {
  std::lock_guard run(runMutex_);
  {
    std::unique_lock lock(mutex_);
    if (!running_) {
      // A still asked for before the start waits for a frame that will not come.
      auto stills = stillOutputs_;
      lock.unlock();
      for (const auto& o : stills) o->cancelPending("session not running");
      return;
    }
    stop_ = true;
    for (const auto& i : inputs_)
      if (auto* source = i->source()) source->interrupt();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::vector<std::shared_ptr<StillImageOutput>> stills;
  std::vector<std::shared_ptr<DeviceInput>> inputs;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    stills = stillOutputs_;
    inputs = inputs_;
  }
  for (const auto& i : inputs) i->release();
  for (const auto& o : stills) o->cancelPending("session stopped");
}

bool CaptureSession::isRunning() const {
  std::lock_guard lock(mutex_);
  return running_ && !stop_;
}

uint64_t CaptureSession::addFrameTap(FrameTap tap) {
  std::lock_guard lock(mutex_);
  taps_.emplace_back(nextTap_, std::move(tap));
  return nextTap_++;
}

uint64_t CaptureSession::addNotificationObserver(NotificationObserver observer) {
  std::lock_guard lock(mutex_);
  observers_.emplace_back(nextTap_, std::move(observer));
  return nextTap_++;
}

void CaptureSession::removeNotificationObserver(uint64_t id) {
  std::lock_guard lock(mutex_);
  observers_.erase(std::remove_if(observers_.begin(), observers_.end(), [id](const auto& o) { return o.first == id; }),
                   observers_.end());
}

void CaptureSession::postNotification(SessionNotification notification, int errorCode) {
  decltype(observers_) observers;
  {
    std::lock_guard lock(mutex_);
    observers = observers_;
  }
  for (const auto& o : observers) o.second(notification, errorCode);
}

void CaptureSession::removeFrameTap(uint64_t id) {
  std::lock_guard lock(mutex_);
  taps_.erase(std::remove_if(taps_.begin(), taps_.end(), [id](const auto& t) { return t.first == id; }),
              taps_.end());
}

namespace {

// Plays a recorded source on the session's timeline, in nanoseconds from its first frame.
// Without a frame duration each frame is due at its own time; with one, a frame is due every
// duration and shows the newest picture whose time has come, so a faster source is thinned and
// a slower one shown again, as a camera set to that rate would deliver. The duration may change
// between frames; the pace changes from the last frame shown. The timeline never looks at the
// wall clock: a session that runs late still gives every frame it owes, late, each stamped with
// the beat it was due on (see run()).
class RecordedPacer {
 public:
  static constexpr int64_t kSlackNs = 1'000'000;

  // The next frame and its time on the timeline; nullopt at the source's end.
  std::optional<std::pair<CameraFrame, int64_t>> next(FrameSource& source, int64_t durationNs) {
    if (durationNs <= 0) {
      if (!take(source)) return std::nullopt;
      held_.reset();
      dueNs_ = pendingAt_;
      shown_ = true;
      auto out = std::make_pair(std::move(*pending_), pendingAt_);
      pending_.reset();
      return out;
    }
    if (shown_) dueNs_ += durationNs;
    // No picture to show again (a duration set while the source plays): the next one is shown
    // on the first beat at or after its time.
    if (!held_ && take(source) && pendingAt_ > dueNs_ + kSlackNs)
      dueNs_ += (pendingAt_ - dueNs_ - kSlackNs + durationNs - 1) / durationNs * durationNs;
    // Every frame whose time has come is taken, a stamp rounded a hair late included; the
    // newest one is shown.
    while (take(source) && pendingAt_ <= dueNs_ + kSlackNs) {
      held_ = std::move(pending_);
      pending_.reset();
      heldShown_ = false;
    }
    // At the source's end its last picture is not shown again.
    if (!held_ || (ended_ && heldShown_)) return std::nullopt;
    heldShown_ = shown_ = true;
    return std::make_pair(*held_, dueNs_);
  }

 private:
  // Makes sure a frame waits in `pending_`; false at the source's end.
  bool take(FrameSource& source) {
    if (pending_) return true;
    if (ended_) return false;
    pending_ = source.read();
    if (!pending_) {
      ended_ = true;
      return false;
    }
    if (firstNs_ < 0) firstNs_ = pending_->timestampNs;
    pendingAt_ = std::max<int64_t>(0, pending_->timestampNs - firstNs_);
    return true;
  }

  std::optional<CameraFrame> held_, pending_;
  int64_t pendingAt_ = 0, dueNs_ = 0, firstNs_ = -1;
  bool ended_ = false, heldShown_ = false, shown_ = false;
};

}  // namespace

void CaptureSession::run() {
  using Clock = std::chrono::steady_clock;
  // Recorded sources stamp from their own start: their frames are stamped on the media clock
  // the microphones use when they are due, so sound and picture recorded together line up.
  // Live cameras stamp on that clock themselves.
  const auto start = Clock::now();
  const int64_t startNs = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
  RecordedPacer pacer;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stop_) return;
    std::shared_ptr<DeviceInput> input;
    for (const auto& i : inputs_) {
      if (i->source()) {
        input = i;
        break;
      }
    }
    if (!input) {
      // No camera: the session runs and gives nothing until it is stopped.
      wake_.wait(lock, [&] { return stop_; });
      return;
    }
    lock.unlock();
    FrameSource& source = *input->source();
    std::optional<CameraFrame> frame;
    if (source.live()) {
      frame = source.read();
    } else if (auto paced = pacer.next(source, input->activeVideoFrameDuration().count())) {
      frame = std::move(paced->first);
      frame->timestampNs = startNs + paced->second;
    }
    lock.lock();
    if (!frame) {
      wake_.wait(lock, [&] { return stop_; });
      return;
    }
    // A recorded frame waits for its time. One whose time has passed (the capture thread ran late:
    // a busy machine, a slow frame tap) goes at once, stamped with its beat, rather than being
    // skipped to keep up with the clock: what it shows stays true to its stamp and its sound, and
    // a consumer that keeps late frames gets each one, as far as its output's backlog holds them.
    if (!source.live()) {
      auto due = start + std::chrono::nanoseconds(frame->timestampNs - startNs);
      if (wake_.wait_until(lock, due, [&] { return stop_; })) return;
    }
    SessionPreset preset = preset_;
    auto outputs = outputs_;
    auto metadata = metadataOutputs_;
    auto stills = stillOutputs_;
    auto taps = taps_;
    lock.unlock();
    CameraFramePtr shared = std::make_shared<const CameraFrame>(
        preset == SessionPreset::Hd1280x720   ? scaleFrame(*frame, 1280, 720)
        : preset == SessionPreset::Vga640x480 ? portraitFrame(*frame, 480, 640)
                                              : std::move(*frame));
    for (const auto& o : outputs) o->enqueue(shared);
    for (const auto& o : metadata) o->enqueue(shared);
    for (const auto& o : stills) o->offer(shared);
    for (const auto& t : taps) t.second(shared);
    lock.lock();
  }
}

}  // namespace mvs::platform
