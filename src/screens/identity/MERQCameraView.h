// The built-in ID-card camera's overlay: the card frame with its dashed outline, the dimmed
// surround with the frame cut out, the shutter button, and the title and tip turned a quarter
// to read along the card's long edge. layout() gives every frame as data.
#pragma once

#include <memory>
#include <string>

#include "platform/device_info.h"
#include "platform/ui/controls.h"
#include "platform/ui/shape_view.h"
#include "platform/ui/view.h"

namespace mvs {

class MERQCameraView;

class MERQCameraViewDelegate {
 public:
  virtual ~MERQCameraViewDelegate() = default;
  // The shutter button was touched.
  virtual void didShutter(MERQCameraView& /*view*/) {}
};

class MERQCameraView : public ui::View {
 public:
  static constexpr const char* kDefaultTitle = "提示文字";
  static constexpr const char* kDefaultTip = "请将身份证国徽面四周贴近边框";
  static constexpr double kCornerRadius = 20;
  static constexpr double kMaskAlpha = 0.6;
  static constexpr double kLabelAlpha = 0.7;

  struct Layout {
    ui::Rect card;     // scanRect
    ui::Rect title;    // before the quarter turn, centred where it reads
    ui::Rect tip;      // likewise
    ui::Rect shutter;
    ui::Rect close;    // on the controller's view
    double titleFontSize = 0;
    double tipFontSize = 0;
  };
  static Layout layout(const platform::ScreenMetrics& screen);

  // An overlay covering a screen of these metrics; with a title, that title.
  explicit MERQCameraView(const platform::ScreenMetrics& screen, const std::string& title = kDefaultTitle);

  // The outline's and the title background's colour.
  void setFrameColor(const ui::Color& color);

  std::shared_ptr<ui::Label> idCardBackTipsLab;
  std::shared_ptr<ui::Label> titleLab;
  std::shared_ptr<ui::ShapeView> border;
  std::shared_ptr<ui::ShapeView> mask;
  std::shared_ptr<ui::Button> shutterBtn;
  std::weak_ptr<MERQCameraViewDelegate> delegate;
  const ui::Rect& scanRect() const { return scanRect_; }

  const char* kind() const override { return "MERQCameraView"; }

 private:
  ui::Rect scanRect_;
};

}  // namespace mvs
