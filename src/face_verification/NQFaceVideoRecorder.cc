/*
 * Writes camera frames and audio buffers into one MPEG-4 file on a serial queue, while callers
 * check the state, queue the work and return. Tracks are declared first, prepareToRecord creates
 * the file, samples are taken once the status is Recording, and finishRecording completes the file
 * behind the samples already queued. mutex_ guards the status, tracks, delegate and observer; the
 * writer and the session flag belong to the queue. Changes of status go through
 * transitionToStatus, which also queues the clean-up and the delegate's callbacks.
 */
#include "face_verification/NQFaceVideoRecorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "face_verification/NQFaceContract.h"
#include "platform/log.h"

namespace mvs {
namespace {

constexpr const char* kFaceRecorderLogTag = "face_verification";

// A null or non-object value, a missing key or a non-number gives the fallback, so settings may be
// partial. A fraction is cut: 29.97 reads as 29.
int jsonInt(const nlohmann::json& object, const char* key, int fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<int>() : fallback;
}

std::string jsonString(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

NQFaceMediaError writerError(const std::string& reason) {
  return {"com.ostbank.nqrecorder", -1, "Recording failed", reason};
}

// Only this user may be able to enter the folder, so nobody can put a link or a file of their
// own where the recording goes.
bool inPrivateFolder(const std::string& url) {
  // lstat does not follow a link, so a folder that is itself a link is turned away. Any group or
  // other permission bit fails the mask: 0700 passes, while 0750 leaves 050 and does not. A bare
  // file name has no parent folder and fails too.
  std::string folder = std::filesystem::path(url).parent_path().string();
  struct stat st {};
  return !folder.empty() && ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::optional<NQFaceFormatDescription> NQFaceFormatDescription::of(const platform::MediaSample& sample) {
  if (sample.video && sample.video->valid())
    return NQFaceFormatDescription{platform::MediaType::Video, sample.video->width, sample.video->height, 0, 0};
  if (sample.audio && sample.audio->valid())
    return NQFaceFormatDescription{platform::MediaType::Audio, 0, 0, sample.audio->sampleRate, sample.audio->channels};
  return std::nullopt;
}

// Null for an empty path. The recorder must live in a shared_ptr, because its queued steps call
// shared_from_this().
std::shared_ptr<NQFaceVideoRecorder> NQFaceVideoRecorder::initWithURL(std::string url) {
  if (url.empty()) return nullptr;
  return std::shared_ptr<NQFaceVideoRecorder>(new NQFaceVideoRecorder(std::move(url)));
}

NQFaceVideoRecorder::NQFaceVideoRecorder(std::string url)
    : url_(std::move(url)), writing_(platform::DispatchQueue::serial("com.ostbank.nqrecorder.writing")) {}

NQFaceVideoRecorder::~NQFaceVideoRecorder() = default;

NQFaceMediaError NQFaceVideoRecorder::cannotSetupInputError() {
  return {"com.ostbank.captureservice", 0, "Recording cannot be started", "Cannot setup asset writer input."};
}

// The bit rate is 2.1 bits per pixel of one frame: 640 x 480 gives 307200 * 2.1 = 645120.
nlohmann::json NQFaceVideoRecorder::defaultVideoSettings(int width, int height) {
  return {{"AVVideoCodecKey", "avc1"},
          {"AVVideoWidthKey", width},
          {"AVVideoHeightKey", height},
          {"AVVideoCompressionPropertiesKey",
           {{"AverageBitRate", int(double(width * height) * 2.1)},
            {"ExpectedFrameRate", 30},
            {"MaxKeyFrameInterval", 30}}}};
}

// Tracks are accepted while Idle because setUpWriter copies them once. A missing format is ignored
// without an error, and null settings are replaced by defaults in setUpWriter.
void NQFaceVideoRecorder::addVideoTrackWithSourceFormatDescription(std::optional<NQFaceFormatDescription> format,
                                                                   NQFaceAffineTransform transform,
                                                                   nlohmann::json settings) {
  if (!format) return;
  std::lock_guard lock(mutex_);
  if (status_ != NQFaceRecorderStatusIdle) return NQFaceContractBreach("Cannot add tracks while not idle");
  if (videoFormat_) return NQFaceContractBreach("Cannot add more than one video track");
  videoFormat_ = format;
  videoTransform_ = transform;
  videoSettings_ = std::move(settings);
}

void NQFaceVideoRecorder::addAudioTrackWithSourceFormatDescription(std::optional<NQFaceFormatDescription> format,
                                                                   nlohmann::json settings) {
  if (!format) return;
  std::lock_guard lock(mutex_);
  if (status_ != NQFaceRecorderStatusIdle) return NQFaceContractBreach("Cannot add tracks while not idle");
  if (audioFormat_) return NQFaceContractBreach("Cannot add more than one audio track");
  audioFormat_ = format;
  audioSettings_ = std::move(settings);
}

void NQFaceVideoRecorder::setDelegate(std::weak_ptr<NQFaceVideoRecorderDelegate> delegate,
                                      std::shared_ptr<platform::DispatchQueue> callbackQueue) {
  // Throws before anything is changed, so the earlier delegate stays. Clearing the delegate needs
  // no queue.
  if (!delegate.expired() && !callbackQueue)
    throw std::invalid_argument("Caller must provide a delegateCallbackQueue");
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
  callbackQueue_ = std::move(callbackQueue);
}

std::shared_ptr<NQFaceVideoRecorderDelegate> NQFaceVideoRecorder::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

NQFaceRecorderStatus NQFaceVideoRecorder::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void NQFaceVideoRecorder::prepareToRecord() {
  {
    std::lock_guard lock(mutex_);
    if (status_ != NQFaceRecorderStatusIdle) return NQFaceContractBreach("Already prepared, cannot prepare again");
    transitionToStatus(NQFaceRecorderStatusPreparingToRecord, std::nullopt);
  }
  writing_->async([self = shared_from_this()] { self->prepareOnQueue(); });
}

void NQFaceVideoRecorder::prepareOnQueue() {
  // Runs without the lock held across it, so status() and abandonRecording() need not wait for
  // file work. That is why the status is checked again afterwards.
  std::optional<NQFaceMediaError> error = setUpWriter();
  std::lock_guard lock(mutex_);
  if (status_ != NQFaceRecorderStatusPreparingToRecord) {
    // Abandoned while preparing: the failure already reported; the file goes with the writer.
    writer_.reset();
    std::error_code ec;
    std::filesystem::remove(url_, ec);
    return;
  }
  transitionToStatus(error ? NQFaceRecorderStatusFailed : NQFaceRecorderStatusRecording, error);
}

std::optional<NQFaceMediaError> NQFaceVideoRecorder::setUpWriter() {
  std::optional<NQFaceFormatDescription> video, audio;
  NQFaceAffineTransform transform;
  nlohmann::json videoSettings, audioSettings;
  {
    std::lock_guard lock(mutex_);
    video = videoFormat_;
    audio = audioFormat_;
    transform = videoTransform_;
    videoSettings = videoSettings_;
    audioSettings = audioSettings_;
  }
  if (!inPrivateFolder(url_)) return writerError("The recording folder is not private: " + url_);
  std::error_code ec;
  std::filesystem::remove(url_, ec);
  // The file is created here with O_EXCL and mode 0600, so it is a new one that other users cannot
  // open, before the writer gets the path.
  int fd = ::open(url_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return writerError("Cannot create the file " + url_);
  ::close(fd);

  platform::Mp4WriterSettings s;
  s.path = url_;
  s.video = video.has_value();
  if (video) {
    // Defaults replace the settings just when none were given. Given settings without a width or
    // height read as 0 and are refused below, while missing rates fall back one by one.
    if (videoSettings.is_null()) videoSettings = defaultVideoSettings(video->width, video->height);
    const nlohmann::json props = videoSettings.is_object() && videoSettings.contains("AVVideoCompressionPropertiesKey")
                                     ? videoSettings["AVVideoCompressionPropertiesKey"]
                                     : nlohmann::json();
    s.width = jsonInt(videoSettings, "AVVideoWidthKey", 0);
    s.height = jsonInt(videoSettings, "AVVideoHeightKey", 0);
    s.videoBitRate = jsonInt(props, "AverageBitRate", int(double(s.width * s.height) * 2.1));
    s.frameRate = jsonInt(props, "ExpectedFrameRate", 30);
    s.keyFrameInterval = jsonInt(props, "MaxKeyFrameInterval", 30);
    // The rotation comes from the transform's a and b, in whole degrees: a = 0, b = 1 gives 90,
    // and a = 1, b = 0 gives 0.
    s.rotationDegrees = int(std::lround(std::atan2(transform.b, transform.a) * 180.0 / M_PI));
    // H.264 with 4:2:0 colour halves both dimensions, so odd sizes such as 641 x 480 are turned
    // away.
    bool applicable = jsonString(videoSettings, "AVVideoCodecKey") == "avc1" && s.width > 0 && s.height > 0 &&
                      s.width % 2 == 0 && s.height % 2 == 0 && s.frameRate > 0 && s.videoBitRate > 0;
    if (!applicable) {
      std::filesystem::remove(url_, ec);
      return cannotSetupInputError();
    }
    // Our own keys, one per item, so each of the four reads back apart from the others.
    s.metadataAsKeys = true;
    s.metadata = {{"quicktime.userdata.fullname", "mumble faceVerify"},
                  {"quicktime.userdata.author", "brother"},
                  {"common.author", "ostbank"},
                  {"isouserdata.3gpp.title", "mumble video"}};
  }
  s.audio = audio.has_value();
  if (audio) {
    // The four-character name ends in a space, and the comparison below needs it.
    if (audioSettings.is_null()) audioSettings = {{"AVFormatIDKey", "aac "}};
    s.audioSampleRate = jsonInt(audioSettings, "AVSampleRateKey", audio->sampleRate);
    s.audioChannels = jsonInt(audioSettings, "AVNumberOfChannelsKey", audio->channels);
    s.audioBitRate = jsonInt(audioSettings, "AVEncoderBitRateKey", 64000);
    if (jsonString(audioSettings, "AVFormatIDKey") != "aac " || s.audioSampleRate <= 0 || s.audioChannels <= 0) {
      std::filesystem::remove(url_, ec);
      return cannotSetupInputError();
    }
  }
  writer_ = platform::Mp4Writer::create(s);
  if (!writer_) return writerError("Cannot create the MPEG-4 writer");
  return std::nullopt;
}

// Null is a caller's error here, whereas appendVideoPixelBuffer skips a null or invalid frame and
// takes the time from its caller instead of the frame.
void NQFaceVideoRecorder::appendVideoSampleBuffer(const platform::CameraFramePtr& frame) {
  if (!frame) throw std::invalid_argument("NULL sample buffer");
  appendSample(platform::MediaSample::of(frame), frame->timestampNs, true);
}

void NQFaceVideoRecorder::appendVideoPixelBuffer(const platform::CameraFramePtr& frame, int64_t presentationTimeNs) {
  if (!frame || !frame->valid()) return;  // nothing to wrap: the frame is skipped
  appendSample(platform::MediaSample::of(frame), presentationTimeNs, true);
}

void NQFaceVideoRecorder::appendAudioSampleBuffer(const platform::AudioBufferPtr& audio) {
  if (!audio) throw std::invalid_argument("NULL sample buffer");
  appendSample(platform::MediaSample::of(audio), audio->timestampNs, false);
}

// Checks and counts on the caller's thread, then writes on the queue. For a sample that gets past
// the checks, an observer hears kHanded first and then kWritten or kDropped, except when the write
// fails.
void NQFaceVideoRecorder::appendSample(platform::MediaSample sample, int64_t ptsNs, bool isVideo) {
  std::shared_ptr<const std::function<void(const SampleNote&)>> observer;
  bool finishing;
  {
    std::lock_guard lock(mutex_);
    // This and the tests below rely on the order of the status values, so a new status must be
    // placed with care.
    if (status_ < NQFaceRecorderStatusRecording) return NQFaceContractBreach("Not ready to record yet");
    // A track that was not declared has no input to be ready.
    if (isVideo ? !videoFormat_ : !audioFormat_) return;
    // Copied under the lock and called outside it, so an observer may call back into the recorder,
    // and a replaced one stays alive for samples already queued.
    observer = observer_;
    finishing = status_ >= NQFaceRecorderStatusFinishingRecordingPart1;
  }
  const int64_t durationNs = sample.audio ? sample.audio->durationNs() : 0;
  if (observer) (*observer)({isVideo, ptsNs, durationNs, SampleNote::kHanded, finishing});
  // Counts first and tests the previous value, so two threads cannot both take the last place. At
  // the limit the count is undone and the sample dropped, which bounds the memory held behind a
  // slow writer.
  if (queued_.fetch_add(1) >= kMaxQueuedBuffers) {
    queued_.fetch_sub(1);
    ++dropped_;
    if (observer) (*observer)({isVideo, ptsNs, durationNs, SampleNote::kDropped});
    return;
  }
  writing_->async([self = shared_from_this(), sample = std::move(sample), ptsNs, isVideo, observer, durationNs] {
    self->queued_.fetch_sub(1);
    {
      std::unique_lock lock(self->mutex_);
      // Queued behind the file's completion, or past the time finishing waits for a slow writer.
      if (self->status_ >= NQFaceRecorderStatusFinishingRecordingPart2 || !self->writer_ ||
          (self->status_ == NQFaceRecorderStatusFinishingRecordingPart1 &&
           std::chrono::steady_clock::now() > self->drainUntil_)) {
        ++self->dropped_;
        lock.unlock();
        if (observer) (*observer)({isVideo, ptsNs, durationNs, SampleNote::kDropped});
        return;
      }
    }
    // The first sample to be written, video or audio, sets the session's start time. The flag
    // needs no lock because it is touched on the serial queue alone.
    if (!self->sessionStarted_) {
      self->writer_->startSession(ptsNs);
      self->sessionStarted_ = true;
    }
    bool ok = !self->failNextAppend_.exchange(false) &&
              (isVideo ? self->writer_->writeVideo(*sample.video, ptsNs) : self->writer_->writeAudio(*sample.audio));
    if (!ok) {
      std::lock_guard lock(self->mutex_);
      self->transitionToStatus(NQFaceRecorderStatusFailed, writerError("Appending a sample failed"));
    } else if (observer) {
      (*observer)({isVideo, ptsNs, durationNs, SampleNote::kWritten});
    }
  });
}

void NQFaceVideoRecorder::finishRecording() {
  {
    std::lock_guard lock(mutex_);
    // The failure was already reported, so a finish that comes after it is silent.
    if (status_ == NQFaceRecorderStatusFailed) return;
    if (status_ != NQFaceRecorderStatusRecording) return NQFaceContractBreach("Not recording");
    // Samples queued before this call are still written until the deadline, and those reached
    // later are dropped. With a limit of 2000 ms, a sample whose turn comes 2001 ms after the call
    // is lost.
    drainUntil_ = std::chrono::steady_clock::now() + drainLimit_;
    transitionToStatus(NQFaceRecorderStatusFinishingRecordingPart1, std::nullopt);
  }
  writing_->async([self = shared_from_this()] {
    {
      std::lock_guard lock(self->mutex_);
      // The recording may have failed or been abandoned while the queued samples were written.
      if (self->status_ != NQFaceRecorderStatusFinishingRecordingPart1) return;
      self->transitionToStatus(NQFaceRecorderStatusFinishingRecordingPart2, std::nullopt);
    }
    // Outside the lock, since completing the file may take time and status() must not wait for it.
    bool ok = self->writer_ && self->writer_->finish();
    std::lock_guard lock(self->mutex_);
    if (ok) self->transitionToStatus(NQFaceRecorderStatusFinished, std::nullopt);
    else self->transitionToStatus(NQFaceRecorderStatusFailed, writerError("Completing the file failed"));
  });
}

void NQFaceVideoRecorder::setFinishDrainLimitForTesting(std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  drainLimit_ = limit;
}

void NQFaceVideoRecorder::setSampleObserverForTesting(std::function<void(const SampleNote&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = observer ? std::make_shared<const std::function<void(const SampleNote&)>>(std::move(observer)) : nullptr;
}

void NQFaceVideoRecorder::abandonRecording() {
  std::lock_guard lock(mutex_);
  // A finished recording keeps its file. From other statuses, Idle included, this fails the
  // recording and removes whatever is at url_.
  if (status_ == NQFaceRecorderStatusFinished || status_ == NQFaceRecorderStatusFailed) return;
  transitionToStatus(NQFaceRecorderStatusFailed, writerError("The recording was abandoned"));
}

// The caller holds mutex_. What follows from a change is queued instead of run here, so neither
// file work nor a delegate's callback happens under the lock.
void NQFaceVideoRecorder::transitionToStatus(NQFaceRecorderStatus status, std::optional<NQFaceMediaError> error) {
  // Makes a repeated failure count once, with the first error reported.
  if (status == status_) return;
  if (status == NQFaceRecorderStatusFinished || status == NQFaceRecorderStatusFailed) {
    bool remove = status == NQFaceRecorderStatusFailed;
    // Queued because the writer may be in use on the queue at this moment; it is released between
    // steps, and self stays alive until then.
    writing_->async([self = shared_from_this(), remove] {
      self->writer_.reset();
      if (remove) {
        std::error_code ec;
        std::filesystem::remove(self->url_, ec);
      }
    });
  }
  status_ = status;
  if (status == NQFaceRecorderStatusFailed && error)
    logWarn(kFaceRecorderLogTag, "recording failed: " + error->localizedFailureReason);
  auto delegate = delegate_;
  auto queue = callbackQueue_;
  if (delegate.expired() || !queue) return;
  // Preparing and both finishing stages stay internal; the delegate hears of Recording, Finished
  // and Failed.
  if (status != NQFaceRecorderStatusRecording && status != NQFaceRecorderStatusFinished &&
      status != NQFaceRecorderStatusFailed)
    return;
  queue->async([self = shared_from_this(), delegate, status, error = error.value_or(NQFaceMediaError{})] {
    auto d = delegate.lock();
    if (!d) return;
    if (status == NQFaceRecorderStatusRecording) d->recorderDidFinishPreparing(*self);
    else if (status == NQFaceRecorderStatusFinished) d->recorderDidFinishRecording(*self);
    else d->recorderDidFailWithError(*self, error);
  });
}

}  // namespace mvs
