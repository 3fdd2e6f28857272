/*
 * Keeps one process-wide port for the card camera and one for the liveness check, each built on
 * first use by an adapter that forwards to the real library. Getters and setters share one mutex,
 * which guards the two pointers but not the calls made through a port. A caller that already holds
 * a port keeps using it after another is installed.
 */
#include "screens/identity/IdentityPorts.h"

#include <mutex>

#include "idcard_camera/mv_card_camera_view_controller.h"
#include "liveness/MERQFaceManger.h"

namespace mvs {

namespace {

class CardCameraAdapter : public IdCardCameraPort {
 public:
  void openIdCardCamera(const std::shared_ptr<ui::ViewController>& currentVC, bool isFace,
                        PhotoCallBack done) override {
    MV_idCardCamera::openIdCardCamera(currentVC, isFace, [done = std::move(done)](std::shared_ptr<MV_idCardInfo> info) {
      // A missing result, a result without a picture and an empty callback all end here silently.
      if (info && info->idCardImage && done) done(info->idCardImage);
    });
  }
};

class LivenessAdapter : public FaceLivenessPort {
 public:
  void faceLivingCheck(const std::shared_ptr<ui::ViewController>& currentVC, FaceLiveSuccessHandler handler,
                       std::function<void()> success, MERQFailureBlock failure) override {
    MERQFaceManger::faceLivingCheck(currentVC, std::move(handler), std::move(success), std::move(failure));
  }
};

std::mutex portsMutex;
std::shared_ptr<IdCardCameraPort> cameraPort;
std::shared_ptr<FaceLivenessPort> livenessPort;

}  // namespace

std::shared_ptr<IdCardCameraPort> idCardCameraPort() {
  std::lock_guard lock(portsMutex);
  if (!cameraPort) cameraPort = std::make_shared<CardCameraAdapter>();
  return cameraPort;
}

std::shared_ptr<IdCardCameraPort> setIdCardCameraPort(std::shared_ptr<IdCardCameraPort> port) {
  std::lock_guard lock(portsMutex);
  // Null when no port has been installed or built yet. Handing the returned value back to the
  // setter therefore restores the earlier state in either case, since null makes the next getter
  // build an adapter.
  auto previous = std::move(cameraPort);
  cameraPort = std::move(port);
  return previous;
}

std::shared_ptr<FaceLivenessPort> faceLivenessPort() {
  std::lock_guard lock(portsMutex);
  if (!livenessPort) livenessPort = std::make_shared<LivenessAdapter>();
  return livenessPort;
}

std::shared_ptr<FaceLivenessPort> setFaceLivenessPort(std::shared_ptr<FaceLivenessPort> port) {
  std::lock_guard lock(portsMutex);
  auto previous = std::move(livenessPort);
  livenessPort = std::move(port);
  return previous;
}

}  // namespace mvs
