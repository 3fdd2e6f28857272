// The verify screens' camera preview, the eye animation of the framing stage and the weak-light
// tip. The eye animation and the tip share one rule: the first request after a reset shows the
// view and plays its sound; later requests only keep or move it until the next reset.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "face_verification/NQFaceCaptureService.h"
#include "platform/capture/capture_preview.h"
#include "platform/loop_timer.h"
#include "platform/main_loop.h"
#include "platform/ui/controls.h"

namespace mvs {

inline constexpr const char* NQFaceVideoGravityResizeAspect = "AVLayerVideoGravityResizeAspect";
inline constexpr const char* NQFaceVideoGravityResizeAspectFill = "AVLayerVideoGravityResizeAspectFill";
inline constexpr const char* NQFaceVideoGravityResize = "AVLayerVideoGravityResize";

// A face the platform found: where its right eye is, in image pixels.
struct NQFaceFeature {
  ui::Point rightEyePosition;
};

class NQFacePreviewView : public platform::CapturePreviewView, public NQcaptureServiceFaceDetectDelegate {
 public:
  explicit NQFacePreviewView(ui::Rect frame = {});
  ~NQFacePreviewView() override;

  platform::CapturePreviewView& previewLayer() { return *this; }
  platform::CapturePreviewView* getSessionLayer() override { return this; }

  // A point of the camera image (pixels; the image's size) in this view's coordinates, through
  // the aspect-fill crop the preview shows.
  ui::Point convertViewPointFromSourceImagePoint(ui::Point point, ui::Size imageSize) const;
  ui::Rect convertFaceFrameFromSourceImageRect(const ui::Rect& rect, ui::Size imageSize) const;
  // Where the video lies in a view for a gravity; the zero rectangle for an unknown gravity.
  static ui::Rect videoPreviewBoxForGravity(const std::string& gravity, ui::Size frameSize, ui::Size apertureSize);
  void drawFaceBoxesForFeatures(const std::vector<NQFaceFeature>& features, const ui::Rect& videoBox, long orientation);
  ui::ImageView& leftEyeImageView();
  void showAnimationForLeftEye(ui::Point point);

  const char* kind() const override { return "NQFacePreviewView"; }

 private:
  std::string gravityName() const;
  std::shared_ptr<ui::ImageView> leftEye_;
};

// The ten eye images, loaded from the bundle; a file that does not load is left out.
std::vector<ui::ImagePtr> NQFaceEyeAnimationImages();

class NQFaceAnimationEyeView : public ui::ImageView {
 public:
  // 45 × 45, hidden, centred on the superview, animating.
  static std::shared_ptr<NQFaceAnimationEyeView> initWithSuperView(ui::View& superview);
  explicit NQFaceAnimationEyeView(ui::Rect frame);

  bool audioEnable = true;
  std::function<void()> finishedBlock;

  // Any thread: hops to the main loop.
  void showAnimationEyeWithTime(double seconds, ui::Point center, std::function<void()> playAudioBlock,
                                std::function<void()> finishedBlock);
  void hiddenAnimationEye();
  void resetAnimationEye();

  const char* kind() const override { return "NQFaceAnimationEyeView"; }

 private:
  // The loop the view was made on: a show from another thread reaches it while it lives.
  mutable platform::LinkedLoop loop_;
  platform::LoopTimer pendingHide_;
};

class NQFaceLightTipsView : public ui::Button {
 public:
  static std::shared_ptr<NQFaceLightTipsView> create(ui::Rect frame = {});
  explicit NQFaceLightTipsView(ui::Rect frame);

  bool audioEnable = true;
  std::function<void()> block;  // kept; nothing runs it

  // Any thread: hops to the main loop.
  void showLightTipsWithTime(double seconds, const std::optional<std::string>& tips, std::function<void()> playAudioBlock);
  void hiddenTipsLabel();
  void resetTipsLabel();
  void setTipsFont(const ui::Font& font) { this->font = font; }
  const ui::Font& tipsFont() const { return font; }

  const char* kind() const override { return "NQFaceLightTipsView"; }

 private:
  mutable platform::LinkedLoop loop_;
  platform::LoopTimer pendingHide_;
};

}  // namespace mvs
