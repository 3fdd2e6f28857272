// The ID-card capture screen: one tile per card side, a camera for the tapped tile, the photo in
// the tile, its outcome icon, and "next" once both sides are recognised. The recognition itself
// and the end of the flow belong to the concrete screens, through the two hooks.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/MERQErrorTable.h"
#include "core/MERQFlowEnd.h"
#include "core/MERQUserInfo.h"
#include "platform/device_info.h"
#include "platform/image/image.h"
#include "platform/loop_ref.h"
#include "platform/ui/controls.h"
#include "screens/base/MERQBaseViewController.h"
#include "screens/identity/MERQCameraViewController.h"

namespace mvs {

// A capture tile: the side's sample picture with its tip and camera icon, covered by the photo
// once there is one, with the outcome icon in the photo's lower right.
class MERQIDFaceButton : public ui::Button {
 public:
  struct Layout {
    ui::Rect tipsImage, tipsLabel, addImage, idPhoto, successImage, maskImage;
  };
  // Subview frames for a tile of `size` on `screen`.
  static Layout layout(const platform::ScreenMetrics& screen, ui::Size size, ui::Size addImageSize);

  MERQIDFaceButton(const platform::ScreenMetrics& screen, ui::Rect frame);

  std::shared_ptr<ui::ImageView> tipsImage;
  std::shared_ptr<ui::Label> tipsLabel;
  std::shared_ptr<ui::ImageView> addImage;
  std::shared_ptr<ui::ImageView> idPhoto;
  std::shared_ptr<ui::ImageView> successImage;
  std::shared_ptr<ui::ImageView> maskImage;

  // Lays the subviews out again for the tile's current frame.
  void relayout();

 private:
  platform::ScreenMetrics screen_;
};

class MERQOCRBaseViewController : public MERQBaseViewController, public MERQCameraViewControllerDelegate {
 public:
  static constexpr const char* kTitle = "身份证上传";
  static constexpr const char* kNextTitle = "下一步";
  static constexpr const char* kFaceTip = "点击拍摄身份证人像面";
  static constexpr const char* kBackTip = "点击拍摄身份证国徽面";
  static constexpr const char* kFaceSample = "idcard_back.png";
  static constexpr const char* kBackSample = "idcard_front.png";
  static constexpr const char* kSuccessIcon = "idcard_success.png";
  static constexpr const char* kFailureIcon = "idcard_failure.png";
  static constexpr int kFaceTag = 10001;
  static constexpr int kBackTag = 10002;
  static constexpr const char* kCameraRefused = "请前往设置允许访问相机";
  static constexpr const char* kNoFacePhoto = "请拍摄身份证人像面";
  static constexpr const char* kFaceNotRecognised = "请重新拍摄身份证人像面";
  static constexpr const char* kNoBackPhoto = "请拍摄身份证国徽面";
  static constexpr const char* kBackNotRecognised = "请重新拍摄身份证国徽面";
  static constexpr const char* kWrongFace = "请上传正确的身份证人像面";
  static constexpr size_t kBuiltInPhotoLimit = 600000;
  // From this system version on, the card camera library; below it, the built-in camera.
  static constexpr double kLibraryCameraVersion = 9.0;
  static constexpr platform::Duration kAlertDelay{500};
  static constexpr platform::Duration kLeaveRetry{50};

  struct Layout {
    ui::Rect idFaceBtn, idBackBtn, nextBtn;
  };
  static Layout layout(const platform::ScreenMetrics& screen);

  bool isFacePhotoSuccess = false;
  bool isBackPhotoSuccess = false;
  MERQUserInfo backUserInfoM;
  MERQUserInfo faceUserInfoM;
  std::string facePhotoBase64;
  std::string backPhotoBase64;
  std::shared_ptr<MERQIDFaceButton> idFaceBtn;
  std::shared_ptr<MERQIDFaceButton> idBackBtn;
  std::shared_ptr<ui::Button> nextBtn;
  std::function<void(const std::string& message)> authSuccessBlock;
  MERQFailureBlock authFailureBlock;
  std::function<void(const MERQUserInfo&)> authUserInfoBlock;
  // The voucher identifier of the run that opened the screen, under which its requests go.
  // Without one (a screen opened outside a run) each request takes the settings' current one.
  std::optional<std::string> voucherId;
  void setVoucherId(const std::string& value) { voucherId = value; }
  // The flow's one end, shared with the confirmation screen it leads to.
  std::shared_ptr<MERQFlowEnd> flowEnd = std::make_shared<MERQFlowEnd>();
  // From now on, screens the host takes away before the flow ended (dismissed by a log-out,
  // their window closed) fail once with 10003 "取消成功" on `loop`. Called once the blocks are set.
  void cancelWhenLeft(platform::MainLoop& loop);

  void viewDidLoad() override;
  const char* kind() const override { return "MERQOCRBaseViewController"; }

  void createSubviews();
  void openCamera(const ui::Button& sender);
  void openCameraSDKwithIsFace(bool isFace);
  // Hooks: send one side (0 portrait, 1 emblem) for recognition; finish once both are done.
  virtual void identifierType(long type, const std::string& attachment);
  virtual void complete();
  void nextAction();
  void back() override;
  void alertView(const std::string& message);
  // The screens' one-button alert ("提示", "确定"), presented by `screen` 0.5 s later.
  static void scheduleAlert(ui::ViewController& screen, platform::MainLoop& loop, const std::string& message);
  void getIDPhotoWithPhoto(const platform::Image& photo, bool isFace, bool isSuccess) override;
  // Shrinks until the quality-1.0 JPEG fits `limit` bytes or a pass no longer changes its length.
  static platform::Image compressImageSize(const platform::Image& image, size_t limit);
  // Quality-1.0 JPEG as Base64 on one line.
  static std::string jpegBase64(const platform::Image& image);

  // True once the flow has been left (back, or its end): replies arriving later only hide
  // the HUD.
  bool flowLeft() const { return flowLeft_; }

 protected:
  MERQIDFaceButton& tile(bool isFace) { return isFace ? *idFaceBtn : *idBackBtn; }
  void showOutcome(bool isFace, bool success);
  // The partner recognition shared by the OCR and identity-check screens; `portraitCode` is
  // what a failed portrait side reports.
  void partnerRecognition(long type, const std::string& attachment, long portraitCode);
  // A failed recognition of either side; `emblemWrongText` is alerted for an emblem code -1.
  void recognitionFailed(bool isFace, long code, const std::string& message, long portraitCode,
                         const std::string& emblemWrongText);
  void hideHud();
  // Marks the flow left and dismisses the navigation controller; `done` runs after it.
  void leaveFlow(std::function<void()> done);
  // The loop and the screen of the host it is shown on, else the core's.
  platform::LoopRef loop();
  platform::ScreenMetrics screen();
  // Runs `work` only while the screen lives.
  std::function<void()> guarded(std::function<void(MERQOCRBaseViewController&)> work);

 private:
  void showPhoto(bool isFace, const platform::Image& image);
  void dismissFlow(std::function<void()> done);
  bool flowLeft_ = false;
};

}  // namespace mvs
