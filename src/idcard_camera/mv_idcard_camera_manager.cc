/*
 * Hands out camera sets and handles refused camera access. cameraSetting() is the way in: it asks
 * shareInstance() for the process-wide manager, reuses the set stored under the key or builds one,
 * and runs the caller's setting on it. Three kinds of lock keep separate state: managerMutex the
 * one-time camera check, the manager's mutex_ its map, and each set's mutex_ its device and queue.
 * None of them is held while a caller's setting runs, so a setting may use the accessors.
 */
#include "idcard_camera/mv_idcard_camera_manager.h"

#include "idcard_camera/mv_idcard_utils.h"
#include "platform/log.h"
#include "platform/ui/alert.h"
#include "platform/ui/ui_host.h"

namespace mvs {
namespace {

constexpr const char* kCardCameraManagerLogTag = "idcard";

// Guards both managerChecked and the slot; whoever calls managerSlot() must hold it.
std::mutex managerMutex;
bool managerChecked = false;
std::unique_ptr<MV_idCard_CameraManager>& managerSlot() {
  static std::unique_ptr<MV_idCard_CameraManager> m;
  return m;
}

}  // namespace

// --- Set ------------------------------------------------------------------------------------

MV_idCard_CameraSet::MV_idCard_CameraSet()
    : previewLayer(std::make_shared<platform::CapturePreviewView>()),
      queue_(platform::DispatchQueue::serial(kDefaultQueueLabel)) {}

platform::CaptureDevicePtr MV_idCard_CameraSet::videoDevice() const {
  std::lock_guard lock(mutex_);
  return videoDevice_;
}

void MV_idCard_CameraSet::setVideoDevice(platform::CaptureDevicePtr device) {
  std::lock_guard lock(mutex_);
  videoDevice_ = std::move(device);
}

std::shared_ptr<platform::DispatchQueue> MV_idCard_CameraSet::queue() const {
  std::lock_guard lock(mutex_);
  return queue_;
}

void MV_idCard_CameraSet::setQueue(std::shared_ptr<platform::DispatchQueue> queue) {
  std::lock_guard lock(mutex_);
  queue_ = std::move(queue);
}

void MV_idCard_CameraSet::setCamera(platform::DevicePosition position,
                                    const std::function<void(const platform::CaptureDevicePtr&)>& deviceSetting) {
  for (const auto& d : platform::captureSystem().videoDevices()) {
    if (d->position == position) {
      setVideoDevice(d);
      break;
    }
  }
  // When no camera matches the position, videoDevice_ keeps its earlier value, so the steps below
  // work on whatever device the set holds; a set without one stops here.
  auto device = videoDevice();
  if (!device) return;
  // The old inputs go first, so canAddInput() is asked about a session that no longer holds the
  // previous camera. If the new input is then refused or cannot be made, the session is left
  // without one.
  for (const auto& input : session->inputs()) session->removeInput(input);
  std::string error;
  if (auto input = platform::DeviceInput::make(device, &error)) {
    if (session->canAddInput(input)) session->addInput(input);
  } else {
    logError(kCardCameraManagerLogTag, "camera input: " + error);
  }
  if (deviceSetting) deviceSetting(device);
}

// --- Manager --------------------------------------------------------------------------------

MV_idCard_CameraManager* MV_idCard_CameraManager::shareInstance() {
  std::lock_guard lock(managerMutex);
  // A separate flag is needed because null is a valid result: a failed check is remembered too,
  // and cameras are not looked for again until resetForTesting(). The returned pointer stays owned
  // by the slot, so that reset also ends its validity.
  if (!managerChecked) {
    managerChecked = true;
    managerSlot() = checkDeviceCamera({deviceType::video});
  }
  return managerSlot().get();
}

void MV_idCard_CameraManager::resetForTesting() {
  std::lock_guard lock(managerMutex);
  managerChecked = false;
  managerSlot().reset();
}

std::unique_ptr<MV_idCard_CameraManager> MV_idCard_CameraManager::checkDeviceCamera(
    const std::vector<deviceType>& types) {
  auto& system = platform::captureSystem();
  for (deviceType t : types) {
    if (t == deviceType::video && system.videoDevices().empty()) {
      logError(kCardCameraManagerLogTag, "没可用的摄像头");
      return nullptr;
    }
    if (t == deviceType::audio) {
      auto audio = system.defaultAudioDevice();
      std::string error;
      if (!audio || !platform::DeviceInput::make(audio, &error)) {
        logError(kCardCameraManagerLogTag, "获取音频过程中有异常");
        return nullptr;
      }
    }
  }
  return std::unique_ptr<MV_idCard_CameraManager>(new MV_idCard_CameraManager());
}

std::shared_ptr<MV_idCard_CameraSet> MV_idCard_CameraManager::set(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = sets_.find(key);
  // The shared pointer is copied under the lock, so the set stays alive for the caller even if
  // store() replaces the entry afterwards.
  return it == sets_.end() ? nullptr : it->second;
}

std::vector<std::string> MV_idCard_CameraManager::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [k, v] : sets_) out.push_back(k);
  return out;
}

void MV_idCard_CameraManager::store(const std::string& key, std::shared_ptr<MV_idCard_CameraSet> set) {
  std::lock_guard lock(mutex_);
  sets_[key] = std::move(set);
}

std::shared_ptr<MV_idCard_CameraSet> MV_idCard_CameraManager::cameraSetting(
    const std::optional<std::string>& persistenceKey, const std::function<void(MV_idCard_CameraSet&)>& setting) {
  auto fresh = std::make_shared<MV_idCard_CameraSet>();
  if (!persistenceKey) {
    if (setting) setting(*fresh);
    return fresh;
  }
  // Null when no camera was found; a keyed set is then still built and returned but not kept, so
  // the next call with the key builds another.
  MV_idCard_CameraManager* manager = shareInstance();
  if (manager) {
    if (auto stored = manager->set(*persistenceKey)) {
      // The session is stopped before its setup changes, and it is not restarted here. The setting
      // runs again on the same objects, so it must cope with outputs it added to the session last
      // time.
      stored->session->stopRunning();
      if (setting) setting(*stored);
      return stored;
    }
  }
  // The setting runs with the default queue, so a new set's first frames come there; the keyed
  // queue serves from its next setting on.
  if (setting) setting(*fresh);
  fresh->setQueue(platform::DispatchQueue::serial("cameraManager_" + *persistenceKey));
  // Stored last, so set() cannot find a half-prepared set. Lookup and store lock separately;
  // keeping to the main loop is what stops one key from being built twice.
  if (manager) manager->store(*persistenceKey, fresh);
  return fresh;
}

std::string MV_idCard_CameraManager::permissionTitle(const std::string& displayName) {
  if (displayName.empty()) return "请在系统设置内设置允许应用访问您的相机。";
  return "请在iPhone的\"设置-" + displayName + "-相机\"选项中，允许" + displayName + "访问您的相机。";
}

void MV_idCard_CameraManager::cameraAuthorization(std::function<void()> failure) {
  // The answer comes on another thread, perhaps after the loop has gone.
  std::shared_ptr<platform::LoopLink> loop = MV_idCard_Utils::resolvedLoopLink();
  std::string name = MV_idCard_Utils::environment().hostInfo.displayName;
  platform::captureSystem().requestAccess(
      platform::MediaType::Video, [loop, name, failure = std::move(failure)](bool granted) {
        // A grant is not reported back; the caller hears only of a refusal.
        if (granted) return;
        if (!loop) {
          logWarn(kCardCameraManagerLogTag, "camera access refused; no main loop to tell");
          return;
        }
        loop->post([name, failure] {
          // Runs before the alert is presented. The top controller is looked up later still, after
          // the delay in currentViewControllerPresent(), so a screen that `failure` closes at once
          // need not end up carrying the alert.
          if (failure) failure();
          auto alert = ui::AlertController::create(permissionTitle(name), "");
          alert->addAction({"好", ui::AlertActionStyle::Cancel, nullptr});
          MV_idCard_Utils::currentViewControllerPresent(alert, true);
        });
      });
}

}  // namespace mvs
