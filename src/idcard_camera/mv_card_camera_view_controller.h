// The card camera screen and the library's entry. The screen shows the back camera under the
// guide overlay, turns the view model's four reports into colours and texts, shows the shutter
// once a fallback reading is cached, and ends with its dismissal and, as that starts, one delivery
// to the caller (a reading or the shutter), or with the close button and no delivery.
#pragma once

#include <memory>
#include <string>

#include "idcard_camera/mv_card_camera_view_model.h"
#include "idcard_camera/mv_id_camera_view.h"
#include "idcard_camera/mv_id_card_info.h"
#include "platform/capture/capture_session.h"
#include "platform/ui/view_controller.h"

namespace mvs {

class MV_CardCameraViewController : public ui::ViewController, public MV_CardCameraViewModelProtocol {
 public:
  static constexpr int kShutterSoundId = 1108;
  static constexpr platform::Duration kReadingDelay{300};
  static constexpr platform::Duration kTipFade{1000};

  MV_CardCameraViewController();
  ~MV_CardCameraViewController() override;

  std::shared_ptr<MV_IDCameraView> idCameraView;
  bool isFace = false;
  IdCardCameraCallBack photoCallBack;
  const std::shared_ptr<MV_CardCameraViewModel> viewModel;
  const std::string cameraKey = "merq_idcard";
  std::shared_ptr<ui::Button> closeButton;

  bool prefersStatusBarHidden() const { return true; }
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  const char* kind() const override { return "MV_CardCameraViewController"; }

  void clickShutter();
  void dismissController();

  // Reports of the view model, on the camera queue.
  void cameraUndetectableIdCard() override;
  void cameraDetectableButNotPast() override;
  void cameraPhotoPast(std::shared_ptr<MV_idCardInfo> info) override;
  void cameraSavePhotoCache() override;

  // The start title and the tip of a side.
  static std::string startTitle(bool isFace);
  static std::string tipText(bool isFace);

 private:
  class Frames;
  void onMain(std::function<void(MV_CardCameraViewController&)> work);
  void deliver(const std::shared_ptr<MV_idCardInfo>& info);
  // The set is shared by every card screen under one key: a screen stops it (and with
  // `dropFrames` lets go of its frames) only while the set's output still hands its frames to
  // this screen; a later screen may have taken it over.
  void stopCamera(bool dropFrames = false);

  std::shared_ptr<Frames> frames_;  // the output's delegate, held here
  // How the camera queue and the screen's own steps reach the loop: a reading can outlast it.
  std::shared_ptr<platform::LoopLink> loopLink_;
  // Main loop only: the caller hears once per screen, and never after the close button.
  bool delivered_ = false;
  bool readingPending_ = false;
  bool closed_ = false;
};

class MV_idCardCamera {
 public:
  // Presents a new card camera screen for one side over `currentVC` 0.05 s later, full screen
  // and animated. Main loop.
  static void openIdCardCamera(const std::shared_ptr<ui::ViewController>& currentVC, bool isFace,
                               IdCardCameraCallBack cameraCallBack);
};

}  // namespace mvs
