// Camera sets: one capture session with its outputs, preview and delivery queue, kept by key for
// the life of the process and set up again for every screen that uses the key; and the camera
// permission with its alert.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/capture_device.h"
#include "platform/capture/capture_preview.h"
#include "platform/capture/capture_session.h"
#include "platform/dispatch_queue.h"

namespace mvs {

enum class deviceType { video = 0, audio = 1 };

class MV_idCard_CameraSet {
 public:
  static constexpr const char* kDefaultQueueLabel = "cameraManager_default";

  // Made on the main loop (the preview is a view).
  MV_idCard_CameraSet();

  platform::CaptureDevicePtr videoDevice() const;
  void setVideoDevice(platform::CaptureDevicePtr device);
  // The delivery queue; read on the camera queue after a reading, so guarded.
  std::shared_ptr<platform::DispatchQueue> queue() const;
  void setQueue(std::shared_ptr<platform::DispatchQueue> queue);

  // Takes the first camera at `position` and makes it the session's only input. Without such
  // a camera nothing changes and `deviceSetting` is not called; an input that cannot be made
  // is logged and `deviceSetting` still runs.
  void setCamera(platform::DevicePosition position,
                 const std::function<void(const platform::CaptureDevicePtr&)>& deviceSetting = {});

  const std::shared_ptr<platform::CaptureSession> session = std::make_shared<platform::CaptureSession>();
  const std::shared_ptr<platform::StillImageOutput> photoOutput = std::make_shared<platform::StillImageOutput>();
  const std::shared_ptr<platform::VideoDataOutput> videoOutPut = std::make_shared<platform::VideoDataOutput>();
  const std::shared_ptr<platform::MetadataOutput> metadataOutput = std::make_shared<platform::MetadataOutput>();
  const std::shared_ptr<platform::CapturePreviewView> previewLayer;

 private:
  mutable std::mutex mutex_;
  platform::CaptureDevicePtr videoDevice_;
  std::shared_ptr<platform::DispatchQueue> queue_;
};

class MV_idCard_CameraManager {
 public:
  // The shared manager, made once by checkDeviceCamera({video}); null without a camera.
  static MV_idCard_CameraManager* shareInstance();

  // The stored set for the key, stopped and set up again; else a new set, set up, given the
  // queue "cameraManager_" + key and stored. Without a key: a new set, never stored. Main loop.
  static std::shared_ptr<MV_idCard_CameraSet> cameraSetting(const std::optional<std::string>& persistenceKey,
                                                            const std::function<void(MV_idCard_CameraSet&)>& setting);

  // Asks for camera access; on refusal, on the main loop, `failure` runs and then the
  // permission alert is shown over the top controller.
  static void cameraAuthorization(std::function<void()> failure);
  // The alert's title for a host display name (empty: none).
  static std::string permissionTitle(const std::string& displayName);

  // Any thread.
  std::shared_ptr<MV_idCard_CameraSet> set(const std::string& key) const;
  std::vector<std::string> keys() const;

  // Forgets the shared manager so the next use checks the cameras again (tests only).
  static void resetForTesting();

 private:
  static std::unique_ptr<MV_idCard_CameraManager> checkDeviceCamera(const std::vector<deviceType>& types);
  void store(const std::string& key, std::shared_ptr<MV_idCard_CameraSet> set);

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<MV_idCard_CameraSet>> sets_;
};

}  // namespace mvs
