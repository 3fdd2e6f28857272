// The platform's cameras and microphones, the inputs made from them and the answer to "may this
// application use the camera". On Linux the cameras are the V4L2 devices in number order, the
// first one standing at the back; access is granted when a device opens and refused when the
// system refuses it. Tests and tools install a scripted system instead.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/capture/frame_source.h"
#include "platform/dispatch_queue.h"
#include "platform/media/audio_source.h"
#include "platform/media/media_sample.h"

namespace mvs::platform {

enum class DevicePosition { Unspecified = 0, Back = 1, Front = 2 };
// Vga640x480 gives a phone's front camera picture held upright: 480 × 640 portrait, landscape
// camera pictures centre-cropped to 3:4 first. Medium passes frames as they come.
enum class SessionPreset { High, Hd1280x720, Vga640x480, Medium };
// Whether the application may use a medium, as far as the system knows without asking.
enum class AuthorizationStatus { NotDetermined = 0, Restricted = 1, Denied = 2, Authorized = 3 };

struct CaptureDevice {
  std::string uniqueID;
  std::string localizedName;
  MediaType mediaType = MediaType::Video;
  DevicePosition position = DevicePosition::Unspecified;
  // Presets the device can give; High always.
  bool supports1280x720 = true;
  // Makes the device's picture source (video devices); null for a device that gives none.
  std::function<std::unique_ptr<FrameSource>()> makeSource;
  // Audio devices: why an input cannot be made; empty when it can.
  std::string audioInputError;
  // Audio devices: makes the microphone; null for the system's own (ALSA, by uniqueID).
  std::function<std::unique_ptr<AudioSource>()> makeMicrophone;
};
using CaptureDevicePtr = std::shared_ptr<const CaptureDevice>;

// A device opened for a session: for a camera, its source, ready to read.
class DeviceInput {
 public:
  // Null with `error` set when the device cannot be opened.
  static std::shared_ptr<DeviceInput> make(const CaptureDevicePtr& device, std::string* error);
  const CaptureDevicePtr& device() const { return device_; }
  // Null for an audio input, and for a live camera let go. Read by the session's capture
  // thread only.
  FrameSource* source() const { return source_.get(); }
  // A live camera is opened by make() to see that it can be, then let go until a session
  // runs: these open it again (false with `error` when it now fails) and let it go. Sessions
  // call them around their capture thread; recorded sources stay open and keep their place.
  bool acquire(std::string* error);
  void release();

  // The time between frames asked of the camera (zero, the default: its own rate); from any
  // thread. A live camera is asked through its driver, now and whenever it is opened again, and
  // keeps its own rate where it cannot change it; a recorded source is played at it by the
  // session, frames faster than it skipped and slower ones shown again. False for an audio
  // input.
  bool setActiveVideoFrameDuration(std::chrono::nanoseconds duration);
  std::chrono::nanoseconds activeVideoFrameDuration() const { return std::chrono::nanoseconds(frameDurationNs_); }

 private:
  DeviceInput(CaptureDevicePtr device, std::unique_ptr<FrameSource> source)
      : device_(std::move(device)), source_(std::move(source)) {}
  CaptureDevicePtr device_;
  std::unique_ptr<FrameSource> source_;
  std::atomic<int64_t> frameDurationNs_{0};
};

class CaptureSystem {
 public:
  virtual ~CaptureSystem() = default;
  // Cameras in the platform's stable order.
  virtual std::vector<CaptureDevicePtr> videoDevices() = 0;
  virtual CaptureDevicePtr defaultAudioDevice() = 0;
  // Asks for access to a medium; `answer` runs on a thread of the system's own.
  virtual void requestAccess(MediaType type, std::function<void(bool granted)> answer) = 0;
  // Linux keeps no per-application record, so the real system finds out only by asking.
  virtual AuthorizationStatus authorizationStatus(MediaType) { return AuthorizationStatus::NotDetermined; }
};

// The process's capture system (V4L2 until one is installed). Installing null restores it.
CaptureSystem& captureSystem();
std::shared_ptr<CaptureSystem> setCaptureSystem(std::shared_ptr<CaptureSystem> system);

class V4l2CaptureSystem : public CaptureSystem {
 public:
  std::vector<CaptureDevicePtr> videoDevices() override;
  CaptureDevicePtr defaultAudioDevice() override;
  void requestAccess(MediaType type, std::function<void(bool granted)> answer) override;

 private:
  std::shared_ptr<DispatchQueue> answers_ = DispatchQueue::serial("capture.access");
};

// Devices and answers a test or tool sets; access answers still come on a thread of their own.
class ScriptedCaptureSystem : public CaptureSystem {
 public:
  ScriptedCaptureSystem();
  ~ScriptedCaptureSystem() override;

  std::vector<CaptureDevicePtr> videoDevices() override;
  CaptureDevicePtr defaultAudioDevice() override;
  void requestAccess(MediaType type, std::function<void(bool granted)> answer) override;

  // A camera whose sources come from `makeSource` (each input makes a fresh one).
  static CaptureDevicePtr camera(std::string id, DevicePosition position,
                                 std::function<std::unique_ptr<FrameSource>()> makeSource);
  void setVideoDevices(std::vector<CaptureDevicePtr> devices);
  void setAudioDevice(CaptureDevicePtr device);
  void setAccessGranted(bool granted);
  int accessRequests() const;
  int accessRequests(MediaType type) const;
  // NotDetermined (the default) asks; an answer then records Authorized or Denied, as a
  // system remembers the person's choice.
  AuthorizationStatus authorizationStatus(MediaType type) override;
  void setAuthorizationStatus(MediaType type, AuthorizationStatus status);
  // Blocks until every access answer asked for so far has been given.
  void waitForAnswers();

 private:
  mutable std::mutex mutex_;
  std::vector<CaptureDevicePtr> video_;
  CaptureDevicePtr audio_;
  bool granted_ = true;
  int requests_ = 0;
  int typeRequests_[2] = {0, 0};
  AuthorizationStatus status_[2] = {AuthorizationStatus::NotDetermined, AuthorizationStatus::NotDetermined};
  std::shared_ptr<DispatchQueue> answers_ = DispatchQueue::serial("capture.access");
};

}  // namespace mvs::platform
