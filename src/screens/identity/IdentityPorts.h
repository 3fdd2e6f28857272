// The two libraries the identity screens open: the card camera, which hands back the picture of
// one card side, and the face liveness check. Behind ports so tests can script them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/MERQErrorTable.h"
#include "liveness/MV_LivingCheckViewController.h"
#include "platform/image/image.h"
#include "platform/ui/view_controller.h"

namespace mvs {

class IdCardCameraPort {
 public:
  using PhotoCallBack = std::function<void(std::shared_ptr<const platform::Image> idCardImage)>;
  virtual ~IdCardCameraPort() = default;
  // Opens the camera for one side over `currentVC`; `done` hears only of a captured card,
  // never of a camera closed without one.
  virtual void openIdCardCamera(const std::shared_ptr<ui::ViewController>& currentVC, bool isFace,
                                PhotoCallBack done) = 0;
};

class FaceLivenessPort {
 public:
  virtual ~FaceLivenessPort() = default;
  virtual void faceLivingCheck(const std::shared_ptr<ui::ViewController>& currentVC, FaceLiveSuccessHandler handler,
                               std::function<void()> success, MERQFailureBlock failure) = 0;
};

// The ports the screens use: the real libraries unless a test installs its own. Installing null
// restores the real one.
std::shared_ptr<IdCardCameraPort> idCardCameraPort();
std::shared_ptr<IdCardCameraPort> setIdCardCameraPort(std::shared_ptr<IdCardCameraPort> port);
std::shared_ptr<FaceLivenessPort> faceLivenessPort();
std::shared_ptr<FaceLivenessPort> setFaceLivenessPort(std::shared_ptr<FaceLivenessPort> port);

}  // namespace mvs
