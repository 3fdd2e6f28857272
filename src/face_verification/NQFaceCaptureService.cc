/*
 * Runs the camera and microphone, passes frames to the detection delegate and writes recordings
 * through a recorder. Session work is serialised on one queue, while frames and sound arrive on
 * their own queues and meet at the state guarded by mutex_: formats, recorder and recording
 * status. A recording moves from Idle through StartingRecording, Recording and StoppingRecording
 * back to Idle, driven by the start and stop calls and by the recorder's replies. The delegate
 * hears of these steps on the queue it was registered with. A failed set-up or an unrecoverable
 * session error tears the session down and is reported the same way.
 */
#include "face_verification/NQFaceCaptureService.h"

#include <time.h>

#include <cmath>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "face_verification/NQFaceContract.h"
#include "face_verification/NQFaceRecordFolder.h"
#include "platform/log.h"
#include "platform/ui/ui_host.h"

namespace mvs {
namespace {

constexpr const char* kCaptureServiceLogTag = "face_verification";
constexpr int kErrorDeviceNotAvailableInBackground = -11837;
constexpr int kErrorMediaServicesWereReset = -11819;

// Frames in delivery to a detector, across every service of the process.
std::atomic<int> gFramesInDelivery{0};

std::string makeRecordingURL() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Nanoseconds of the monotonic clock make the name: 12 s and 345 ns give
  // NQFaceRecord-12000000345.mp4.
  unsigned long long now = static_cast<unsigned long long>(ts.tv_sec) * 1'000'000'000ull + static_cast<unsigned long long>(ts.tv_nsec);
  std::string folder = NQFaceRecordFolder();
  // Without a folder the path stays empty; the constructor keeps it, and the failure surfaces only
  // when a recording is started.
  if (folder.empty()) return {};
  char name[64];
  std::snprintf(name, sizeof name, "NQFaceRecord-%llu.mp4", now);
  return folder + "/" + name;
}

double angleOf(long orientation) {
  // Angles are in radians relative to portrait; an unknown value counts as portrait.
  switch (orientation) {
    case NQFaceOrientationPortrait: return 0;
    case NQFaceOrientationPortraitUpsideDown: return M_PI;
    case NQFaceOrientationLandscapeRight: return -M_PI / 2;
    case NQFaceOrientationLandscapeLeft: return M_PI / 2;
    default: return 0;
  }
}

}  // namespace

// The video data output's delegate: a weak hop to the service.
struct NQFaceCaptureService::OutputAdapter : platform::VideoDataOutputDelegate {
  std::weak_ptr<NQFaceCaptureService> service;
  void captureOutput(platform::VideoDataOutput&, const platform::CameraFramePtr& frame) override {
    auto s = service.lock();
    if (!s) return;
    // Sources stamp from their own start; the microphone stamps on the media clock. The first
    // frame ties the two together, keeping the source's spacing.
    if (!offsetKnown) {
      // If the first frame is stamped 2 s while the media clock reads 100 s, the offset is 98 s,
      // and a frame stamped 2.04 s lands at 100.04 s. Each session set-up makes a new adapter, so
      // the offset is measured afresh.
      s->videoClockOffsetNs_ = platform::mediaClockNowNs() - frame->timestampNs;
      offsetKnown = true;
    }
    s->captureVideoFrame(frame);
  }
  bool offsetKnown = false;
};

std::shared_ptr<NQFaceCaptureService> NQFaceCaptureService::create(platform::NotificationCenter* notifications,
                                                                   platform::MainLoop* loop) {
  // The service hands out weak and shared references to itself, which works only when a shared_ptr
  // owns it.
  return std::shared_ptr<NQFaceCaptureService>(new NQFaceCaptureService(notifications, loop));
}

// Each kind of work has its own serial queue, so slow detection on frameQueue_ does not hold up
// the frames on videoQueue_. The loop is kept as a link rather than a pointer, and the recording
// path is fixed here for the life of the service.
NQFaceCaptureService::NQFaceCaptureService(platform::NotificationCenter* notifications, platform::MainLoop* loop)
    : notifications_(notifications),
      loop_(loop ? loop->link() : nullptr),
      recordingURL_(makeRecordingURL()),
      sessionQueue_(platform::DispatchQueue::serial("com.ostbank.CaptureService.session")),
      videoQueue_(platform::DispatchQueue::serial("com.ostbank.CaptureService.video")),
      frameQueue_(platform::DispatchQueue::serial("com.ostbank.CaptureService.lumiodelegate")),
      audioQueue_(platform::DispatchQueue::serial("com.ostbank.CaptureService.audio")),
      recorderCallbackQueue_(platform::DispatchQueue::serial("com.ostbank.CaptureService.recordercallback")) {}

NQFaceCaptureService::~NQFaceCaptureService() {
  // The sources are stopped before the members go. No shared owner is left at this point, so weak
  // references in blocks still queued no longer lock.
  if (microphone_) microphone_->stop();
  if (session_) {
    session_->removeNotificationObserver(sessionObserver_);
    session_->stopRunning();
  }
  foregroundObservation_.remove();
}

void NQFaceCaptureService::onSessionQueue(std::function<void()> task) {
  // Already on the queue, the task runs in place; queueing it and waiting would block the queue on
  // itself. Session methods can therefore call one another.
  if (sessionQueue_->isCurrent()) return task();
  std::promise<void> done;
  // Capturing by reference is sound because the caller waits below until the task has finished.
  // For the same reason a caller must not hold mutex_, which many tasks take.
  sessionQueue_->async([&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

void NQFaceCaptureService::setDelegate(std::weak_ptr<NQFaceCaptureServiceDelegate> delegate,
                                       std::shared_ptr<platform::DispatchQueue> callbackQueue) {
  // A live delegate needs a queue because notifyDelegate drops the call without one. An expired or
  // empty delegate may come without a queue, which is how it is unset.
  if (!delegate.expired() && !callbackQueue) throw std::invalid_argument("Caller must provide a delegateCallbackQueue");
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
  delegateQueue_ = std::move(callbackQueue);
}

void NQFaceCaptureService::setFaceDetectDelegate(std::weak_ptr<NQcaptureServiceFaceDetectDelegate> delegate,
                                                 std::shared_ptr<platform::DispatchQueue> callbackQueue) {
  if (!delegate.expired() && !callbackQueue) throw std::invalid_argument("Caller must provide a delegateCallbackQueue");
  std::lock_guard lock(mutex_);
  faceDetectDelegate_ = std::move(delegate);
  faceDetectQueue_ = std::move(callbackQueue);
}

std::shared_ptr<NQFaceCaptureServiceDelegate> NQFaceCaptureService::delegate() const {
  // The reference returned keeps the delegate alive for the caller's use, after the lock is
  // released.
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

std::shared_ptr<platform::CaptureSession> NQFaceCaptureService::captureSession() const {
  std::lock_guard lock(mutex_);
  return session_;
}

std::shared_ptr<NQFaceVideoRecorder> NQFaceCaptureService::recorder() const {
  std::lock_guard lock(mutex_);
  return recorder_;
}

std::optional<NQFaceFormatDescription> NQFaceCaptureService::outputVideoFormatDescription() const {
  std::lock_guard lock(mutex_);
  return videoFormat_;
}

std::optional<NQFaceFormatDescription> NQFaceCaptureService::outputAudioFormatDescription() const {
  std::lock_guard lock(mutex_);
  return audioFormat_;
}

std::pair<int, int> NQFaceCaptureService::videoDimensions() const {
  // Stopping the pipeline clears the format but not these, so the last known size remains
  // readable.
  std::lock_guard lock(mutex_);
  return {videoWidth_, videoHeight_};
}

std::string NQFaceCaptureService::assetURL() const {
  std::lock_guard lock(mutex_);
  return assetURL_;
}

NQFaceRecordingStatus NQFaceCaptureService::recordingStatus() const {
  std::lock_guard lock(mutex_);
  return recordingStatus_;
}

// False while a recording is starting or stopping, even though samples may still be written during
// the stop.
bool NQFaceCaptureService::isRecording() const { return recordingStatus() == NQFaceRecordingStatusRecording; }

// --- session ---------------------------------------------------------------------------------

void NQFaceCaptureService::startRunning() {
  onSessionQueue([this] {
    setUpSession();
    // A set-up that failed has already torn the session down and told the delegate, so there is
    // nothing to start.
    if (!session_) return;
    session_->startRunning();
    if (microphone_) {
      std::weak_ptr<NQFaceCaptureService> weak = weak_from_this();
      auto queue = audioQueue_;
      // The callback holds only the queue and a weak reference: a microphone block never keeps the
      // service alive, and the audio is handled on audioQueue_ instead of the microphone's thread.
      microphone_->start([weak, queue](platform::AudioBufferPtr audio) {
        queue->async([weak, audio] {
          if (auto s = weak.lock()) s->captureAudioBuffer(audio);
        });
      });
    }
    // Set last, so the session's error and foreground handlers restart only a session that was
    // really started.
    running_ = true;
  });
}

void NQFaceCaptureService::stopRunning() {
  onSessionQueue([this] {
    running_ = false;
    // Only an active recording is stopped here; one still starting is left alone by stopRecording
    // and handled just below.
    stopRecording();
    {
      // Nobody would finish a recording that is still starting: it is given up here.
      std::lock_guard lock(mutex_);
      if (recordingStatus_ == NQFaceRecordingStatusStartingRecording && recorder_) recorder_->abandonRecording();
    }
    if (session_) session_->stopRunning();
    if (microphone_) microphone_->stop();
    // Calls stopRecording again, which does nothing now that the status has left Recording; what
    // matters here is the reset of the video format.
    stopVideoPipeline();
    teardownSession();
  });
}

void NQFaceCaptureService::setUpSession() {
  // A session is built once and reused until teardownSession clears it, so repeated starts do not
  // add inputs or outputs twice.
  if (session_) return;
  auto session = std::make_shared<platform::CaptureSession>();
  std::weak_ptr<NQFaceCaptureService> weak = weak_from_this();
  sessionObserver_ = session->addNotificationObserver([weak](platform::SessionNotification n, int code) {
    auto s = weak.lock();
    if (!s) return;
    // The notice moves to the session queue without waiting, so the thread that delivers it is
    // never blocked by the handling.
    s->sessionQueue_->async([weak, n, code] {
      if (auto s = weak.lock()) s->captureSessionNotification(n, code);
    });
  });
  // Without a notification centre the service does not resume by itself after a background error.
  if (notifications_ && !foregroundObservation_.active()) {
    foregroundObservation_ = notifications_->observe(ui::kApplicationWillEnterForegroundNotification,
                                                     [weak](const std::string&, const nlohmann::json&) {
                                                       if (auto s = weak.lock()) s->applicationWillEnterForeground();
                                                     });
  }
  {
    std::lock_guard lock(mutex_);
    // Published before the camera is found, so that the failure path below can take it down
    // through teardownSession.
    session_ = session;
  }

  auto& system = platform::captureSystem();
  if (shouldRecordAudio_) {
    auto mic = system.defaultAudioDevice();
    if (mic && mic->audioInputError.empty()) {
      // A maker set beforehand wins. Otherwise the device's own maker is used, and failing that an
      // ALSA source at 44100 Hz, mono. A missing or faulty microphone is no error: the service
      // goes on with video only.
      if (!makeMicrophone_)
        makeMicrophone_ = [](const platform::CaptureDevice& d) -> std::unique_ptr<platform::AudioSource> {
          if (d.makeMicrophone) return d.makeMicrophone();
          return std::make_unique<platform::AlsaAudioSource>(d.uniqueID.empty() ? "default" : d.uniqueID, 44100, 1);
        };
      microphone_ = makeMicrophone_(*mic);
    }
  }

  platform::CaptureDevicePtr camera;
  // The first device at the preferred position is taken; no other position is tried.
  for (const auto& d : system.videoDevices())
    if (d->position == preferedDevicePosition) {
      camera = d;
      break;
    }
  std::string why = "no camera at the preferred position";
  // The text in why already fits the case of no camera; with a camera, make can replace it with
  // its own reason.
  auto input = camera ? platform::DeviceInput::make(camera, &why) : nullptr;
  if (!input || !session->canAddInput(input)) {
    handleNonRecoverableError({"com.ostbank.captureservice", -11814, "Cannot use the camera", why});
    return;
  }
  session->addInput(input);
  videoOutput_ = std::make_shared<platform::VideoDataOutput>();
  videoOutput_->setPixelFormatType(0x42475241);  // 'BGRA'
  adapter_ = std::make_shared<OutputAdapter>();
  adapter_->service = weak;
  videoOutput_->setSampleBufferDelegate(adapter_, videoQueue_);
  // Recording paces itself by time stamps, so it must see every frame.
  videoOutput_->setAlwaysDiscardsLateVideoFrames(false);
  if (session->canAddOutput(videoOutput_)) session->addOutput(videoOutput_);
  // The session turns the pictures upright.
  videoBufferOrientation_ = NQFaceOrientationPortrait;
  session->setSessionPreset(session->canSetSessionPreset(platform::SessionPreset::Vga640x480)
                                ? platform::SessionPreset::Vga640x480
                                : platform::SessionPreset::Medium);
  frameDuration_ = frameDurationForProcessorCount(std::thread::hardware_concurrency());
  // The duration is in seconds and is rounded to whole nanoseconds: 1/30 s becomes 33333333.
  input->setActiveVideoFrameDuration(std::chrono::nanoseconds(std::llround(frameDuration_ * 1e9)));
  if (microphone_)
    audioCompressionSettings_ = {{"AVFormatIDKey", "aac "}, {"AVNumberOfChannelsKey", 1}, {"AVSampleRateKey", 44100},
                                 {"AVEncoderBitRateKey", 64000}};
  // The size is upright, 480 wide and 640 high, matching pictures the session has already turned.
  // The average bit rate comes to 480 × 640 × 2.1 = 645120.
  videoCompressionSettings_ = {{"AVVideoCodecKey", "avc1"},
                               {"AVVideoWidthKey", 480},
                               {"AVVideoHeightKey", 640},
                               {"AVVideoScalingModeKey", "AVVideoScalingModeResizeAspect"},
                               {"AVVideoCompressionPropertiesKey",
                                {{"AverageBitRate", 480 * 640 * 2.1},
                                 {"ExpectedFrameRate", 30},
                                 {"MaxKeyFrameInterval", 30},
                                 {"ProfileLevel", "H264_Baseline_AutoLevel"}}}};
  std::shared_ptr<NQcaptureServiceFaceDetectDelegate> detect;
  {
    std::lock_guard lock(mutex_);
    // Locked under the mutex but called after it is released, so the delegate's own code does not
    // run while frames wait for the lock. The layer gets the session last, once its input and
    // output are in place.
    detect = faceDetectDelegate_.lock();
  }
  if (detect)
    if (auto* layer = detect->getSessionLayer()) layer->setSession(session, loop_);
}

void NQFaceCaptureService::teardownSession() {
  std::shared_ptr<platform::CaptureSession> session;
  {
    std::lock_guard lock(mutex_);
    // The pointer is taken out under the lock and the session stopped outside it, because frame
    // handling needs mutex_ as well. A second call finds nothing left to stop.
    session = std::move(session_);
  }
  if (session) {
    session->removeNotificationObserver(sessionObserver_);
    session->stopRunning();
  }
  foregroundObservation_.remove();
  // Detached before the output and the adapter are released, so the output is not left with a
  // delegate that is going away.
  if (videoOutput_) videoOutput_->setSampleBufferDelegate({}, nullptr);
  videoOutput_.reset();
  adapter_.reset();
  if (microphone_) microphone_->stop();
  microphone_.reset();
}

void NQFaceCaptureService::stopVideoPipeline() {
  stopRecording();
  std::weak_ptr<NQFaceCaptureService> weak = weak_from_this();
  // The reset waits its turn behind the frames already queued. Done at once, it would make one of
  // them look like a first frame, which is kept out of the recording.
  videoQueue_->async([weak] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->mutex_);
    s->videoFormat_.reset();
  });
}

void NQFaceCaptureService::handleNonRecoverableError(const NQFaceMediaError& error) {
  running_ = false;
  teardownSession();
  // Taken only now because teardownSession locks the same mutex; notifyDelegate expects it to be
  // held.
  std::lock_guard lock(mutex_);
  // The strong reference keeps the service alive until the delegate has been told.
  notifyDelegate([self = shared_from_this(), error](NQFaceCaptureServiceDelegate& d) {
    d.captureServiceDidStopRunningWithError(*self, error);
  });
}

void NQFaceCaptureService::captureSessionNotification(platform::SessionNotification notification, int errorCode) {
  onSessionQueue([&] {
    switch (notification) {
      // An interruption ends the recording and forgets the format but leaves the session and
      // running_ as they are.
      case platform::SessionNotification::WasInterrupted: stopVideoPipeline(); break;
      case platform::SessionNotification::RuntimeError:
        stopVideoPipeline();
        // The camera cannot run in the background, so the session is stopped and marked to start
        // again on return to the foreground. Nothing is marked when the service was not running.
        if (errorCode == kErrorDeviceNotAvailableInBackground) {
          if (running_) {
            startOnForeground_ = true;
            if (session_) session_->stopRunning();
          }
        } else if (errorCode == kErrorMediaServicesWereReset) {
          if (running_ && session_) {
            session_->stopRunning();
            session_->startRunning();
          }
        } else {
          handleNonRecoverableError({"com.ostbank.captureservice", errorCode, "The capture session failed",
                                     "Runtime error " + std::to_string(errorCode)});
        }
        break;
      default: break;
    }
  });
}

void NQFaceCaptureService::applicationWillEnterForeground() {
  onSessionQueue([this] {
    // The exchange uses up the mark, so one background error leads to at most one restart; an
    // ordinary return to the foreground does nothing.
    if (!startOnForeground_.exchange(false)) return;
    if (running_ && session_) session_->startRunning();
  });
}

// --- frames and audio ------------------------------------------------------------------------

void NQFaceCaptureService::captureVideoFrame(const platform::CameraFramePtr& frame) {
  if (!frame) return;
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    // True again after each stopVideoPipeline, so the size is read anew from the next frame.
    if (!videoFormat_) {
      // The first frame starts the pipeline and is not recorded.
      if (auto f = NQFaceFormatDescription::of(platform::MediaSample::of(frame))) {
        videoFormat_ = f;
        videoWidth_ = f->width;
        videoHeight_ = f->height;
        first = true;
      }
    }
  }
  // Detection sees a frame only once its format is known to the service.
  handOffForDetection(frame);
  if (!first) recordVideoFrame(frame);
}

void NQFaceCaptureService::handOffForDetection(const platform::CameraFramePtr& frame) {
  int idle = 0;
  // One slot for the whole process: while a frame is with a detector, further frames skip
  // detection instead of piling up. They still go on to the recording.
  if (!gFramesInDelivery.compare_exchange_strong(idle, 1)) return;
  std::weak_ptr<NQFaceCaptureService> weak = weak_from_this();
  frameQueue_->async([weak, frame] {
    if (auto s = weak.lock())
      if (auto d = s->delegate()) d->captureServiceDidOutputSampleBuffer(*s, frame);
    // Freed even when the service or its delegate has gone; otherwise detection would stay blocked
    // for every service.
    gFramesInDelivery.store(0);
  });
}

void NQFaceCaptureService::recordVideoFrame(const platform::CameraFramePtr& frame) {
  std::lock_guard lock(mutex_);
  // Checked before the recording state, so an invalid frame is reported whether or not a recording
  // is on.
  if (!frame->valid()) {
    notifyDelegate([self = shared_from_this()](NQFaceCaptureServiceDelegate& d) {
      d.captureServiceDidRunOutOfPreviewBuffers(*self);
    });
    return;
  }
  if (!recorder_ || !recordsSampleAt(frame->timestampNs)) return;
  // The period is 1000 units of a (rate × 1000) timescale; camera stamps are whole
  // nanoseconds, so a frame within half a millisecond of its slot keeps it.
  int32_t timescale = int32_t(videoFrameRate * 1000.0);
  if (timescale <= 0) return;
  // At 30 frames a second the timescale is 30000 and the period 33333333 ns.
  int64_t periodNs = int64_t(std::llround(1000.0 * 1e9 / timescale));
  // Moves the frame onto the media clock, the one the microphone stamps with, so picture and sound
  // line up in the file.
  const int64_t pts = frame->timestampNs + videoClockOffsetNs_;
  if (nextIsZero_) {
    // The first frame of a recording is always written and sets the slots for those after it.
    nextPresentationNs_ = pts + periodNs;
    nextIsZero_ = false;
  } else {
    // With a 33333333 ns period, a frame 16.7 ms after the first is dropped. One at 33.0 ms is
    // kept, since 33.0 + 0.5 ms passes the slot at about 33.33 ms.
    if (pts + 500'000 < nextPresentationNs_) return;
    // The slot moves on from the last slot, not from the frame's own time, so small delays do not
    // add up and lower the rate.
    nextPresentationNs_ += periodNs;
  }
  recorder_->appendVideoPixelBuffer(frame, pts);
}

void NQFaceCaptureService::captureAudioBuffer(const platform::AudioBufferPtr& audio) {
  if (!audio) return;
  std::lock_guard lock(mutex_);
  // Noted for every block, recording or not, because startRecording adds an audio track only when
  // a format is known.
  audioFormat_ = NQFaceFormatDescription::of(platform::MediaSample::of(audio));
  if (!recordsSampleAt(audio->timestampNs)) return;
  if (recorder_) recorder_->appendAudioSampleBuffer(audio);
  // While stopping, late sound still goes into the file above but no longer to the delegate.
  if (recordingStatus_ != NQFaceRecordingStatusRecording) return;
  auto d = delegate_.lock();
  if (!d || !d->answersDidGetAudioData()) return;
  // This call is made directly on the audio queue with mutex_ held, unlike the other notices, so
  // the delegate should return quickly and not call back into methods that take the lock.
  if (auto data = getAudioData(*audio)) d->captureServiceDidGetAudioData(*this, *data);
}

size_t NQFaceCaptureService::audioOutputSize(const platform::AudioBuffer& audio) {
  const size_t bytesPerPacket = size_t(audio.channels) * 2;
  if (audio.sampleRate <= 0 || bytesPerPacket == 0) return 0;
  const size_t inputBytes = audio.samples.size() * 2;
  // The size in bytes after conversion to 8000 Hz. For 1024 mono samples at 44100 Hz it is 1024 ×
  // 8000 / 44100 × 2, about 371.5, cut to 371.
  return size_t(double(inputBytes / bytesPerPacket) * 8000.0 / audio.sampleRate * double(bytesPerPacket));
}

std::optional<Bytes> NQFaceCaptureService::getAudioData(const platform::AudioBuffer& audio) {
  // The samples are interleaved, so their count must divide evenly by the channels; a remainder
  // would mean a broken packet.
  if (audio.sampleRate <= 0 || audio.channels <= 0 || audio.samples.size() % size_t(audio.channels) != 0) {
    logWarn(kCaptureServiceLogTag, "skipped a microphone block without a usable rate or whole packets");
    return std::nullopt;
  }
  const size_t bytesPerPacket = size_t(audio.channels) * 2;
  Bytes out(audioOutputSize(audio), 0);
  // Whole packets only: 371 bytes of mono sound hold 185, and the odd byte goes at the final
  // resize.
  const int capacity = int(out.size() / bytesPerPacket);
  // A block too short for even one output packet gives empty data, not a failure.
  if (capacity == 0) return Bytes();
  AVChannelLayout layout;
  av_channel_layout_default(&layout, audio.channels);
  SwrContext* swr = nullptr;
  // Layout and sample format are the same on both sides; only the rate changes. A new converter is
  // made for each block, so no filter state carries over to the next.
  int rc = swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_S16, 8000, &layout, AV_SAMPLE_FMT_S16, audio.sampleRate, 0,
                               nullptr);
  if (rc < 0 || swr_init(swr) < 0) {
    swr_free(&swr);
    av_channel_layout_uninit(&layout);
    return std::nullopt;
  }
  const uint8_t* in = reinterpret_cast<const uint8_t*>(audio.samples.data());
  uint8_t* dst = out.data();
  int produced = swr_convert(swr, &dst, capacity, &in, int(audio.frames()));
  if (produced >= 0 && produced < capacity) {
    // The filter's tail, never past the capacity.
    uint8_t* rest = out.data() + size_t(produced) * bytesPerPacket;
    // A null input flushes what the converter still holds, into the space after the packets
    // already written.
    int more = swr_convert(swr, &rest, capacity - produced, nullptr, 0);
    if (more > 0) produced += more;
  }
  swr_free(&swr);
  av_channel_layout_uninit(&layout);
  if (produced < 0) return std::nullopt;
  // Trims the buffer to what was really produced, so no zero padding reaches the delegate.
  out.resize(size_t(produced) * bytesPerPacket);
  return out;
}

// --- recording -------------------------------------------------------------------------------

void NQFaceCaptureService::notifyDelegate(std::function<void(NQFaceCaptureServiceDelegate&)> call) {
  // Both members are read without locking, so the caller must hold mutex_. The call itself runs
  // later on the delegate's queue, outside this lock, and is dropped without a queue or a living
  // delegate.
  auto queue = delegateQueue_;
  auto delegate = delegate_;
  if (!queue || delegate.expired()) return;
  queue->async([delegate, call = std::move(call)] {
    if (auto d = delegate.lock()) call(*d);
  });
}

// The one place where the status changes; the caller holds mutex_, so notices are queued in the
// order of the changes.
void NQFaceCaptureService::transitionTo(NQFaceRecordingStatus status, std::optional<NQFaceMediaError> error) {
  NQFaceRecordingStatus old = recordingStatus_;
  recordingStatus_ = status;
  auto self = shared_from_this();
  // An error outranks the pair of states: a failure is reported as such and never also as a stop.
  // Pairs not listed below change the status silently.
  if (error) {
    notifyDelegate([self, e = *error](NQFaceCaptureServiceDelegate& d) { d.captureServiceRecordingDidFailWithError(*self, e); });
  } else if (old == NQFaceRecordingStatusStartingRecording && status == NQFaceRecordingStatusRecording) {
    notifyDelegate([self](NQFaceCaptureServiceDelegate& d) { d.captureServiceRecordingDidStart(*self); });
  } else if (old == NQFaceRecordingStatusRecording && status == NQFaceRecordingStatusStoppingRecording) {
    notifyDelegate([self](NQFaceCaptureServiceDelegate& d) { d.captureServiceRecordingWillStop(*self); });
  } else if (old == NQFaceRecordingStatusStoppingRecording && status == NQFaceRecordingStatusIdle) {
    notifyDelegate([self](NQFaceCaptureServiceDelegate& d) { d.captureServiceRecordingDidStop(*self); });
  }
}

void NQFaceCaptureService::startRecording() {
  std::optional<NQFaceFormatDescription> video, audio;
  {
    std::lock_guard lock(mutex_);
    // Leaving Idle under this lock reserves the service, so a second start is refused while the
    // recorder is still being made outside it.
    if (recordingStatus_ != NQFaceRecordingStatusIdle) return NQFaceContractBreach("Already recording");
    nextIsZero_ = true;
    nextPresentationNs_ = 0;
    transitionTo(NQFaceRecordingStatusStartingRecording, std::nullopt);
    video = videoFormat_;
    audio = audioFormat_;
  }
  auto recorder = NQFaceVideoRecorder::initWithURL(recordingURL_);
  if (!recorder) {
    std::lock_guard lock(mutex_);
    transitionTo(NQFaceRecordingStatusIdle, NQFaceMediaError{"com.ostbank.captureservice", 0, "Recording cannot be started",
                                                              "No private folder for the recording."});
    return;
  }
  // Sound joins only if a block has already arrived; a recording started before that has no audio
  // track.
  if (shouldRecordAudio_ && audio) recorder->addAudioTrackWithSourceFormatDescription(audio, audioCompressionSettings_);
  recorder->addVideoTrackWithSourceFormatDescription(
      video, transformFromVideoBufferOrientationToOrientation(recordingOrientation, false),
      videoCompressionSettings_.is_null() ? nlohmann::json() : videoCompressionSettings_);
  recorder->setDelegate(weak_from_this(), recorderCallbackQueue_);
  {
    std::lock_guard lock(mutex_);
    // Stored before prepareToRecord, because replies from a recorder other than recorder_ are
    // ignored and the recording would stay in StartingRecording.
    recorder_ = recorder;
    assetURL_.clear();
  }
  recorder->prepareToRecord();
}

bool NQFaceCaptureService::recordsSampleAt(int64_t timestampNs) const {
  // Reads the status without locking, so the caller holds mutex_. During a stop, samples stamped
  // up to the moment of stopping still pass, which lets blocks waiting on a queue into the file.
  return recordingStatus_ == NQFaceRecordingStatusRecording ||
         (recordingStatus_ == NQFaceRecordingStatusStoppingRecording && timestampNs <= stopAtNs_);
}

void NQFaceCaptureService::stopRecording() {
  std::shared_ptr<NQFaceVideoRecorder> recorder;
  {
    std::lock_guard lock(mutex_);
    // Calling this when nothing is being recorded is harmless, and the stop paths rely on it.
    if (recordingStatus_ != NQFaceRecordingStatusRecording) return;
    stopAtNs_ = platform::mediaClockNowNs();
    transitionTo(NQFaceRecordingStatusStoppingRecording, std::nullopt);
    recorder = recorder_;
  }
  if (!recorder) return;
  // Frames and sound captured before the stop may still wait on their queues, the more so on a
  // busy machine: the file is finished once both queues have handed them over.
  auto left = std::make_shared<std::atomic<int>>(2);
  // Each queue runs this once behind its waiting samples, and the second to arrive finishes the
  // file, whichever it is. The block owns the recorder, so finishing does not depend on the
  // service still being there.
  auto finish = [recorder, left] {
    if (--*left == 0) recorder->finishRecording();
  };
  videoQueue_->async(finish);
  audioQueue_->async(finish);
}

void NQFaceCaptureService::recorderDidFinishPreparing(NQFaceVideoRecorder& recorder) {
  std::lock_guard lock(mutex_);
  // A late reply from an earlier recorder must not move the state of the current recording.
  if (&recorder != recorder_.get()) return;
  if (recordingStatus_ != NQFaceRecordingStatusStartingRecording)
    return NQFaceContractBreach("Expected to be in StartingRecording state");
  transitionTo(NQFaceRecordingStatusRecording, std::nullopt);
}

void NQFaceCaptureService::recorderDidFinishRecording(NQFaceVideoRecorder& recorder) {
  std::lock_guard lock(mutex_);
  if (&recorder != recorder_.get()) return;
  if (recordingStatus_ != NQFaceRecordingStatusStoppingRecording)
    return NQFaceContractBreach("Expected to be in StoppingRecording state");
  // Cleared before the return to Idle, so no sample can be appended to a finished file.
  recorder_.reset();
  transitionTo(NQFaceRecordingStatusIdle, std::nullopt);
}

void NQFaceCaptureService::recorderDidFailWithError(NQFaceVideoRecorder& recorder, const NQFaceMediaError& error) {
  std::lock_guard lock(mutex_);
  if (&recorder != recorder_.get()) return;
  // Accepted in any state: a failure while preparing, recording or finishing leads straight to
  // Idle, from where a new recording can start.
  recorder_.reset();
  transitionTo(NQFaceRecordingStatusIdle, error);
}

// --- helpers ---------------------------------------------------------------------------------

NQFaceAffineTransform NQFaceCaptureService::transformFromVideoBufferOrientationToOrientation(long orientation,
                                                                                           bool autoMirroring) const {
  // With an upright buffer and LandscapeLeft asked for, the angle is π/2 − 0, so c is 0, s is 1
  // and the matrix is 0, 1, −1, 0.
  double angle = angleOf(orientation) - angleOf(videoBufferOrientation_);
  double c = std::cos(angle), s = std::sin(angle);
  NQFaceAffineTransform t{c, s, -s, c, 0, 0};
  if (autoMirroring && preferedDevicePosition == platform::DevicePosition::Front) {
    // The flip applies to the points first: (x, y) → (−x, y), then the rotation.
    t.a = -t.a;
    t.b = -t.b;
  }
  return t;
}

platform::Image NQFaceCaptureService::imageWithImageCutToFrame(const platform::Image& image, const platform::Rect& r) {
  // The rectangle is in points and the pixels are scale times as many: at scale 2, x = 90 and
  // width = 20 become 180 and 40.
  int x = int(std::lround(r.x * image.scale())), y = int(std::lround(r.y * image.scale()));
  int w = int(std::lround(r.width * image.scale())), h = int(std::lround(r.height * image.scale()));
  x = std::clamp(x, 0, image.width());
  y = std::clamp(y, 0, image.height());
  // Limited to what lies right of x: in an image 200 pixels wide, 40 pixels from x = 180 shrink to
  // 20. As x was clamped first, the upper bound cannot be negative.
  w = std::clamp(w, 0, image.width() - x);
  h = std::clamp(h, 0, image.height() - y);
  if (w == 0 || h == 0) return {};
  // Four bytes a pixel, packed without row padding; the loop steps through the source by its full
  // width and through the result by w.
  Bytes px(size_t(w) * size_t(h) * 4);
  for (int row = 0; row < h; ++row)
    std::memcpy(px.data() + size_t(row) * size_t(w) * 4,
                image.rgba().data() + (size_t(y + row) * size_t(image.width()) + size_t(x)) * 4, size_t(w) * 4);
  // The cut is made on the stored pixels, so the orientation mark is passed on. The scale becomes
  // 1, so the result's size in points equals its pixels.
  return platform::Image(w, h, std::move(px), 1.0, image.orientation());
}

std::optional<platform::Image> NQFaceCaptureService::imageByRotatingImage(const platform::Image& image, int orientation) {
  if (orientation < 0 || orientation > 7) throw std::logic_error("Invalid image orientation");
  if (image.empty()) return std::nullopt;
  // The given orientation replaces the image's own mark instead of adding to it; upright() then
  // turns the pixels accordingly.
  platform::Image oriented(image.width(), image.height(), image.rgba(), image.scale(),
                           static_cast<platform::ImageOrientation>(orientation));
  auto upright = oriented.upright();
  if (upright.empty()) return std::nullopt;
  // Rebuilt without an orientation argument, since the pixels are already turned, and with the
  // source's scale.
  return platform::Image(upright.width(), upright.height(), upright.rgba(), image.scale());
}

std::string NQFaceCaptureService::stringForRecordingStatus(long status) {
  switch (status) {
    case 0: return "Idle";
    case 1: return "StartingRecording";
    case 2: return "Recording";
    case 3: return "StoppingRecording";
    default: return "Unknown";
  }
}

}  // namespace mvs
