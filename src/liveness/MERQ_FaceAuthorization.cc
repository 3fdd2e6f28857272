/*
 * Asks the capture system for camera or microphone access and deals with a refusal. Both public
 * methods go through one request function, which moves the answer to the main loop, runs the
 * caller's failure step and then presents an alert whose title comes from tipsText. A grant ends
 * silently, so callers hear of refusals alone.
 */
#include "liveness/MERQ_FaceAuthorization.h"

#include "liveness/MERQ_FaceUtils.h"
#include "platform/ui/alert.h"

namespace mvs {
namespace {

void request(platform::MediaType type, const std::string& hardwareName, std::function<void()> failure) {
  LivenessEnvironment env = LivenessEnvironment::shared().resolved();
  if (!env.mainLoop) return;
  // The answer comes on another thread, perhaps after the loop has gone.
  std::shared_ptr<platform::LoopLink> loop = env.mainLoop->link();
  env.captureSystem->requestAccess(type, [loop, hardwareName, failure = std::move(failure)](bool granted) {
    if (granted) return;
    loop->post([hardwareName, failure] {
      // The caller's step runs before the alert is asked for, so whatever it changes on screen is
      // already under way when the alert looks for a controller to present on.
      if (failure) failure();
      auto alert = ui::AlertController::create(MERQ_FaceAuthorization::tipsText(hardwareName), "");
      alert->addAction({"好", ui::AlertActionStyle::Cancel, nullptr});
      MERQ_FaceUtils::currentViewControllerPresent(alert, true);
    });
  });
}

}  // namespace

void MERQ_FaceAuthorization::cameraAuthorization(std::function<void()> failure) {
  request(platform::MediaType::Video, "相机", std::move(failure));
}

void MERQ_FaceAuthorization::microphoneAuthorization(std::function<void()> failure) {
  request(platform::MediaType::Audio, "麦克风", std::move(failure));
}

std::string MERQ_FaceAuthorization::tipsText(const std::string& hardwareName) {
  // The name is read from the shared environment when the alert is built, not when access was
  // requested.
  const std::string& name = LivenessEnvironment::shared().hostInfo.displayName;
  if (!name.empty()) {
    return "请在iPhone的\"设置-" + name + "-" + hardwareName + "\"选项中，允许" + name + "访问您的" + hardwareName + "。";
  }
  return "请在系统设置内设置允许应用访问您的" + hardwareName + "。";
}

}  // namespace mvs
