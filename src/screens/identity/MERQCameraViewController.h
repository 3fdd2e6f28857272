// The built-in ID-card camera: the back camera behind the card frame; the portrait side takes
// its picture by itself once a frame shows the card's portrait in place, and either side can
// take it with the shutter. The picture, cut to the card frame, goes to the delegate once and
// the screen pops; closing pops it without a picture.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/image/image.h"
#include "platform/ui/view_controller.h"
#include "screens/capture/MERQCaptureManager.h"
#include "screens/identity/MERQCameraView.h"

namespace mvs {

class MERQCameraViewControllerDelegate {
 public:
  virtual ~MERQCameraViewControllerDelegate() = default;
  // The card picture, the side it was taken for, and success (always true).
  virtual void getIDPhotoWithPhoto(const platform::Image& /*photo*/, bool /*isFace*/, bool /*isSuccess*/) {}
};

class MERQCameraViewController : public ui::ViewController,
                                 public MERQCameraViewDelegate,
                                 public MERQCaptureManagerDelegate {
 public:
  static constexpr const char* kFaceTitle = "请将身份证人像面置于框内";
  static constexpr const char* kEmblemTitle = "请将身份证国徽面置于框内";
  static constexpr const char* kFaceTip = "请不要出现遮挡或反光,保证身份证信息完整";
  static constexpr const char* kEmblemTip = "请将身份证国徽面四周贴近边框";
  static constexpr const char* kSuccessTitle = "识别成功";
  static constexpr const char* kMisplacedTitle = "请将身份证四周贴近边框";
  static constexpr uint32_t kRed = 0xD61400;
  static constexpr uint32_t kGreen = 0x5FB336;
  static const ui::Color kOrange;

  bool isFace = false;
  std::weak_ptr<MERQCameraViewControllerDelegate> delegate;
  std::shared_ptr<MERQCameraView> cameraView;
  std::shared_ptr<ui::Button> closeButton;

  static std::string titleFor(bool isFace) { return isFace ? kFaceTitle : kEmblemTitle; }
  static std::string tipFor(bool isFace) { return isFace ? kFaceTip : kEmblemTip; }

  // The card frame's part of a landscape picture, in its pixels: the portrait screen lies
  // across the picture, the screen's height along its width.
  static platform::Rect cropRectFormImg(const platform::Image& image, const platform::ScreenMetrics& screen,
                                        const platform::Rect& scanRect);
  // That part of the picture's pixels (the part inside the picture), upright at scale 1;
  // empty when nothing of it lies inside.
  static platform::Image cropImage(const platform::Image& image, const platform::Rect& rect);

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  unsigned supportedInterfaceOrientations() const override { return ui::kOrientationMaskPortrait; }
  const char* kind() const override { return "MERQCameraViewController"; }

  // Capture queue.
  long checkIDImageWithPhotoImage(const platform::Image& image) override;
  void didFramePhoto(const platform::Image& image, const platform::CameraFrame* imageBuffer, long result) override;
  // Still completion thread.
  void didPhotoWithPhonto(const platform::Image& image) override;
  // Main loop.
  void didShutter(MERQCameraView& view) override;
  void close();
  void resultHandle(const std::optional<platform::Image>& image);
  // The look a verdict gives the overlay.
  void showVerdict(long result);

 private:
  // The picture cut to the card frame; empty when the frame lies outside it.
  platform::Image crop(const platform::Image& image) const;
  void onMain(std::function<void(MERQCameraViewController&)> work);
  void deliver(platform::Image photo);

  // The frame and still threads reach the loop through its link: they can outlast it.
  std::shared_ptr<platform::LoopLink> loop_;
  // The stack it was shown in: a pop takes the screen off it before it disappears.
  std::weak_ptr<ui::ViewController> navigation_;
  mutable std::mutex mutex_;
  platform::ScreenMetrics screen_;  // with scanRect_, set on load, read on the queues
  platform::Rect scanRect_;
  // One picture per screen: the first of verdict 1, a shutter still or close takes it.
  std::atomic<bool> done_{false};
};

}  // namespace mvs
