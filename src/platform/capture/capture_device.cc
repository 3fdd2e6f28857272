#include "platform/capture/capture_device.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace mvs::platform {
namespace {

std::mutex systemMutex;
// Lives as long as the process: capture threads ask for it while the process exits.
std::shared_ptr<CaptureSystem>& installedCaptureSystem() {
  static auto* s = new std::shared_ptr<CaptureSystem>;
  return *s;
}

// /dev/videoN numbers, ascending.
std::vector<int> videoNodes() {
  std::vector<int> out;
  DIR* dir = opendir("/dev");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name.rfind("video", 0) != 0 || name.size() == 5) continue;
    char* end = nullptr;
    long n = std::strtol(name.c_str() + 5, &end, 10);
    if (*end == '\0' && n >= 0) out.push_back(static_cast<int>(n));
  }
  closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::shared_ptr<DeviceInput> DeviceInput::make(const CaptureDevicePtr& device, std::string* error) {
  if (!device) {
    if (error) *error = "no device";
    return nullptr;
  }
  if (device->mediaType == MediaType::Audio) {
    if (!device->audioInputError.empty()) {
      if (error) *error = device->audioInputError;
      return nullptr;
    }
    return std::shared_ptr<DeviceInput>(new DeviceInput(device, nullptr));
  }
  std::unique_ptr<FrameSource> source = device->makeSource ? device->makeSource() : nullptr;
  if (!source) {
    if (error) *error = "device " + device->uniqueID + " gives no pictures";
    return nullptr;
  }
  std::string why;
  if (!source->open(&why)) {
    if (error) *error = why.empty() ? "cannot open device " + device->uniqueID : why;
    return nullptr;
  }
  if (source->live()) source.reset();
  return std::shared_ptr<DeviceInput>(new DeviceInput(device, std::move(source)));
}

bool DeviceInput::acquire(std::string* error) {
  if (source_ || device_->mediaType != MediaType::Video || !device_->makeSource) return true;
  auto source = device_->makeSource();
  std::string why;
  if (!source || !source->open(&why)) {
    if (error) *error = why.empty() ? "cannot open device " + device_->uniqueID : why;
    return false;
  }
  if (frameDurationNs_ > 0) source->setFrameDuration(activeVideoFrameDuration());
  source_ = std::move(source);
  return true;
}

bool DeviceInput::setActiveVideoFrameDuration(std::chrono::nanoseconds duration) {
  if (device_->mediaType != MediaType::Video) return false;
  frameDurationNs_ = std::max<int64_t>(0, duration.count());
  if (source_ && source_->live()) source_->setFrameDuration(activeVideoFrameDuration());
  return true;
}

void DeviceInput::release() {
  if (source_ && source_->live()) source_.reset();
}

CaptureSystem& captureSystem() {
  std::lock_guard lock(systemMutex);
  auto& s = installedCaptureSystem();
  if (!s) s = std::make_shared<V4l2CaptureSystem>();
  return *s;
}

std::shared_ptr<CaptureSystem> setCaptureSystem(std::shared_ptr<CaptureSystem> system) {
  std::lock_guard lock(systemMutex);
  auto previous = std::move(installedCaptureSystem());
  installedCaptureSystem() = std::move(system);
  return previous;
}

// --- V4L2 -----------------------------------------------------------------------------------

std::vector<CaptureDevicePtr> V4l2CaptureSystem::videoDevices() {
  std::vector<CaptureDevicePtr> out;
  bool first = true;
  for (int n : videoNodes()) {
    auto d = std::make_shared<CaptureDevice>();
    d->uniqueID = "/dev/video" + std::to_string(n);
    d->localizedName = d->uniqueID;
    d->position = first ? DevicePosition::Back : DevicePosition::Unspecified;
    d->makeSource = [n] { return std::make_unique<VideoCaptureSource>(n); };
    out.push_back(std::move(d));
    first = false;
  }
  return out;
}

CaptureDevicePtr V4l2CaptureSystem::defaultAudioDevice() {
  if (access("/dev/snd", F_OK) != 0) return nullptr;
  auto d = std::make_shared<CaptureDevice>();
  d->uniqueID = "default";
  d->localizedName = "default";
  d->mediaType = MediaType::Audio;
  return d;
}

void V4l2CaptureSystem::requestAccess(MediaType type, std::function<void(bool granted)> answer) {
  answers_->async([type, answer = std::move(answer)] {
    // Refused only when the system refuses: no device at all is no refusal.
    bool granted = true;
    if (type == MediaType::Video) {
      for (int n : videoNodes()) {
        std::string path = "/dev/video" + std::to_string(n);
        int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          ::close(fd);
          granted = true;
          break;
        }
        if (errno == EACCES || errno == EPERM) granted = false;
      }
    }
    answer(granted);
  });
}

// --- Scripted -------------------------------------------------------------------------------

ScriptedCaptureSystem::ScriptedCaptureSystem() = default;
ScriptedCaptureSystem::~ScriptedCaptureSystem() = default;

CaptureDevicePtr ScriptedCaptureSystem::camera(std::string id, DevicePosition position,
                                               std::function<std::unique_ptr<FrameSource>()> makeSource) {
  auto d = std::make_shared<CaptureDevice>();
  d->uniqueID = id;
  d->localizedName = std::move(id);
  d->position = position;
  d->makeSource = std::move(makeSource);
  return d;
}

std::vector<CaptureDevicePtr> ScriptedCaptureSystem::videoDevices() {
  std::lock_guard lock(mutex_);
  return video_;
}

CaptureDevicePtr ScriptedCaptureSystem::defaultAudioDevice() {
  std::lock_guard lock(mutex_);
  return audio_;
}

void ScriptedCaptureSystem::requestAccess(MediaType type, std::function<void(bool granted)> answer) {
  bool granted;
  {
    std::lock_guard lock(mutex_);
    ++requests_;
    ++typeRequests_[int(type)];
    granted = granted_;
    if (status_[int(type)] == AuthorizationStatus::NotDetermined)
      status_[int(type)] = granted ? AuthorizationStatus::Authorized : AuthorizationStatus::Denied;
  }
  answers_->async([granted, answer = std::move(answer)] { answer(granted); });
}

void ScriptedCaptureSystem::setVideoDevices(std::vector<CaptureDevicePtr> devices) {
  std::lock_guard lock(mutex_);
  video_ = std::move(devices);
}

void ScriptedCaptureSystem::setAudioDevice(CaptureDevicePtr device) {
  std::lock_guard lock(mutex_);
  audio_ = std::move(device);
}

void ScriptedCaptureSystem::setAccessGranted(bool granted) {
  std::lock_guard lock(mutex_);
  granted_ = granted;
}

int ScriptedCaptureSystem::accessRequests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int ScriptedCaptureSystem::accessRequests(MediaType type) const {
  std::lock_guard lock(mutex_);
  return typeRequests_[int(type)];
}

AuthorizationStatus ScriptedCaptureSystem::authorizationStatus(MediaType type) {
  std::lock_guard lock(mutex_);
  return status_[int(type)];
}

void ScriptedCaptureSystem::setAuthorizationStatus(MediaType type, AuthorizationStatus status) {
  std::lock_guard lock(mutex_);
  status_[int(type)] = status;
}

void ScriptedCaptureSystem::waitForAnswers() { answers_->waitIdle(); }

}  // namespace mvs::platform
