/*
 * Captures camera frames and microphone buffers, brings both onto one serial queue and hands them
 * to a delegate and the current recorder. setManager picks the devices and builds the preview,
 * startRunning opens the flow, and captureOutput and captureAudio wrap their input as a media
 * sample for deliver. The delegate, recorder and file path are replaced under mutex_ while the
 * queue reads them, so deliver works on strong references taken under that lock. stopRunning
 * closes the flow in a fixed order: flag, sources, queue, then recorder.
 */
#include "liveness/MV_LivingCheckCameraManger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "liveness/MERQ_FaceUtils.h"
#include "liveness/RZFileManager.h"
#include "platform/log.h"
#include "platform/random_uuid_source.h"

namespace mvs {
namespace {
constexpr const char* kLivingCameraLogTag = "liveness";
}  // namespace

std::shared_ptr<MV_LivingCheckCameraManger> MV_LivingCheckCameraManger::create(LivingCheckCaptureEnvironment env) {
  return std::shared_ptr<MV_LivingCheckCameraManger>(new MV_LivingCheckCameraManger(std::move(env)));
}

MV_LivingCheckCameraManger::MV_LivingCheckCameraManger(LivingCheckCaptureEnvironment env)
    : env_(std::move(env)),
      session_(std::make_shared<platform::CaptureSession>()),
      videoOutPut_(std::make_shared<platform::VideoDataOutput>()),
      queue_(platform::DispatchQueue::serial("LivingCheckCameraQueue")) {
  // Fills in the ALSA factory only when the caller gave none, so setManager can call
  // makeMicrophone without testing it. An empty device id opens "default", at 44100 Hz with one
  // channel.
  if (!env_.makeMicrophone) {
    env_.makeMicrophone = [](const platform::CaptureDevice& d) -> std::unique_ptr<platform::AudioSource> {
      return std::make_unique<platform::AlsaAudioSource>(d.uniqueID.empty() ? "default" : d.uniqueID, 44100, 1);
    };
  }
}

MV_LivingCheckCameraManger::~MV_LivingCheckCameraManger() {
  delivering_ = false;
  if (microphone_) microphone_->stop();
  session_->stopRunning();
  // The audio task in startRunning holds a strong reference while it runs, so the last one may be
  // dropped on the queue itself. Waiting there would wait for the very task that is running.
  if (!queue_->isCurrent()) queue_->waitIdle();
}

void MV_LivingCheckCameraManger::setManager(ui::View& view) {
  auto& system = env_.system ? *env_.system : platform::captureSystem();
  auto cameras = system.videoDevices();
  auto front = std::find_if(cameras.begin(), cameras.end(), [](const platform::CaptureDevicePtr& d) {
    return d && d->position == platform::DevicePosition::Front;
  });
  // A front camera wins, otherwise the first one listed, otherwise null. The list may hold null
  // entries, which the search skips.
  platform::CaptureDevicePtr camera = front != cameras.end() ? *front : cameras.empty() ? nullptr : cameras.front();
  std::string error;
  auto cameraInput = camera ? platform::DeviceInput::make(camera, &error) : nullptr;
  if (!cameraInput) {
    logError(kLivingCameraLogTag, "获取摄像头过程中有异常");
    return;
  }
  auto mic = system.defaultAudioDevice();
  // A default audio device that carries an input error counts as no microphone. Both devices are
  // settled before the members and the session are touched, so a failure up to here leaves them as
  // they were.
  std::unique_ptr<platform::AudioSource> microphone =
      mic && mic->audioInputError.empty() ? env_.makeMicrophone(*mic) : nullptr;
  if (!microphone) {
    logError(kLivingCameraLogTag, "获取音频过程中有异常");
    return;
  }
  camera_ = camera;
  microphone_ = std::move(microphone);

  videoOutPut_->setAlwaysDiscardsLateVideoFrames(true);
  videoOutPut_->setPixelFormatType(0x42475241);  // 'BGRA'
  if (session_->canSetSessionPreset(platform::SessionPreset::High)) session_->setSessionPreset(platform::SessionPreset::High);
  if (session_->canAddInput(cameraInput)) session_->addInput(cameraInput);
  if (session_->canAddOutput(videoOutPut_)) session_->addOutput(videoOutPut_);
  // 30 frames a second; a camera that cannot change its rate keeps its own.
  cameraInput->setActiveVideoFrameDuration(std::chrono::nanoseconds(1'000'000'000 / 30));

  // Sorting the two sides gives an upright preview however the screen is reported: 667 x 375 still
  // becomes 375 wide and 667 high.
  double w = std::min(env_.screen.width, env_.screen.height), h = std::max(env_.screen.width, env_.screen.height);
  previewLayer_ = std::make_shared<platform::CapturePreviewView>(ui::Rect{0, 0, w, h});
  previewLayer_->videoGravity = platform::VideoGravity::ResizeAspectFill;
  previewLayer_->quarterTurns = 0;  // sources give upright frames
  // Only a front camera is mirrored; the fallback to another camera shows its picture unmirrored.
  previewLayer_->mirrored = camera->position == platform::DevicePosition::Front;
  previewLayer_->setSession(session_, env_.loop);
  view.insertSubview(previewLayer_, 0);
}

void MV_LivingCheckCameraManger::startRunning() {
  // Set before the sources start, because deliver drops what arrives while this is false.
  delivering_ = true;
  session_->startRunning();
  if (microphone_) {
    std::weak_ptr<MV_LivingCheckCameraManger> weak = weak_from_this();
    auto queue = queue_;
    // The callback only passes the buffer on to the serial queue, where audio is handled one
    // buffer at a time. It holds the queue itself but the manager weakly, so a running microphone
    // does not keep the manager alive.
    auto access = microphone_->start([weak, queue](platform::AudioBufferPtr audio) {
      queue->async([weak, audio] {
        if (auto self = weak.lock()) self->captureAudio(audio);
      });
    });
    if (access != platform::AudioAccess::Authorized) logWarn(kLivingCameraLogTag, "microphone did not start");
  }
}

void MV_LivingCheckCameraManger::setUpWriter() {
  std::string url = createVideoFilePath();
  auto recorder = AVAssetWriteManager::initWithURL(env_.loop, url, 2, env_.screen);
  recorder->setDelegate(weak_from_this());
  recorder->setCaptureQueue(queue_);
  // Declared outside the locked block so that the replaced recorder is released after mutex_ is
  // free; its destructor then cannot hold up or re-enter the lock.
  std::shared_ptr<AVAssetWriteManager> old;
  {
    std::lock_guard lock(mutex_);
    old = std::move(writeManager_);
    writeManager_ = std::move(recorder);
    videoUrl_ = url;
  }
}

void MV_LivingCheckCameraManger::stopRunning() {
  // Cleared first, so buffers still waiting in the queue return early from deliver while the
  // sources are being stopped. The recorder is destroyed only after the queue has drained, except
  // when this runs on the queue itself, where waiting is impossible.
  delivering_ = false;
  videoOutPut_->setSampleBufferDelegate({}, queue_);
  if (microphone_) microphone_->stop();
  session_->stopRunning();
  // A buffer already being handled finishes first; none starts after this.
  if (!queue_->isCurrent()) queue_->waitIdle();
  if (auto recorder = writeManager()) recorder->destroyWrite();
  if (previewLayer_) previewLayer_->removeFromSuperview();
}

std::string MV_LivingCheckCameraManger::videoFolder() {
  std::string caches = RZFileManager::cachesDir();
  if (caches.empty()) return {};
  std::string folder = caches + "/videoFolder";
  if (!RZFileManager::isExistsAtPath(folder)) RZFileManager::createDirectoryAtPath(folder);
  // The user's face is recorded here: a folder an earlier version left open to others is
  // narrowed, and one that is not the user's own is not used.
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link fails the directory test instead of being
  // followed.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return {};
  // 077 selects the group and other permission bits: 0755 leaves 055 and is narrowed to 0700,
  // while 0700 leaves 0 and needs no change.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return {};
  return folder;
}

std::string MV_LivingCheckCameraManger::createVideoFilePath() {
  std::string name;
  // A supplied source decides the file names; without one a random source is made for this single
  // name.
  if (env_.uuids) {
    name = env_.uuids->nextText(true);
  } else {
    platform::RandomUuidSource random;
    name = random.nextText(true);
  }
  return videoFolder() + "/" + name + ".mp4";
}

void MV_LivingCheckCameraManger::captureOutput(platform::VideoDataOutput&, const platform::CameraFramePtr& frame) {
  if (frame) deliver(platform::MediaSample::of(frame));
}

void MV_LivingCheckCameraManger::captureAudio(const platform::AudioBufferPtr& audio) {
  if (audio) deliver(platform::MediaSample::of(audio));
}

void MV_LivingCheckCameraManger::deliver(const platform::MediaSample& sample) {
  if (!delivering_) return;
  // Called without holding mutex_, so the delegate may call back into this object. The recorder is
  // read afterwards, so one installed during the call already gets this sample.
  if (auto d = delegate()) d->facecaptureOutput(sample);
  auto recorder = writeManager();
  if (!recorder) return;
  bool video = sample.type() == platform::MediaType::Video;
  auto known = video ? recorder->outputVideoFormatDescription() : recorder->outputAudioFormatDescription();
  if (!known) {
    // The first buffer of each kind only tells the recorder its format.
    if (video) {
      recorder->setOutputVideoFormatDescription(MediaFormatDescription::of(sample));
    } else {
      recorder->setOutputAudioFormatDescription(MediaFormatDescription::of(sample));
    }
  } else if (recorder->takesSampleAt(sample.timestampNs())) {
    // After a stop too, for what was captured before it and waited here.
    recorder->appendSampleBuffer(sample, sample.type());
  }
}

void MV_LivingCheckCameraManger::setDelegate(std::weak_ptr<MV_LivingCheckCameraMangerProtocol> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<MV_LivingCheckCameraMangerProtocol> MV_LivingCheckCameraManger::delegate() const {
  std::lock_guard lock(mutex_);
  // Locking the weak pointer gives the caller a strong reference, which keeps the delegate alive
  // through its call; null once it is gone.
  return delegate_.lock();
}

std::shared_ptr<AVAssetWriteManager> MV_LivingCheckCameraManger::writeManager() const {
  std::lock_guard lock(mutex_);
  return writeManager_;
}

std::optional<std::string> MV_LivingCheckCameraManger::videoUrl() const {
  std::lock_guard lock(mutex_);
  return videoUrl_;
}

}  // namespace mvs
