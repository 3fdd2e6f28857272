// The QR scanner's overlay: a white-bordered scan window under a dimmed surround, the tip
// below it and the red scan line. Every frame comes from layout(), a pure function of the
// screen, so the numbers can be checked without drawing.
#pragma once

#include <memory>

#include "platform/device_info.h"
#include "platform/ui/controls.h"
#include "platform/ui/view.h"

namespace mvs {

class MERQQRCodeView : public ui::View {
 public:
  static constexpr const char* kTipText = "将二维码放入框内，即可自动扫描";
  static constexpr double kMaskAlpha = 0.4;

  struct Layout {
    ui::Rect window;  // the scan window, also scanRect
    ui::Rect topMask, bottomMask, leftMask, rightMask;
    ui::Rect tip;
    ui::Rect scanLine;  // at its start
    double tipFontSize = 0;
  };
  // The overlay covering a whole screen of these metrics.
  static Layout layout(const platform::ScreenMetrics& screen);

  explicit MERQQRCodeView(const platform::ScreenMetrics& screen);

  const ui::Rect& scanRect() const { return scanRect_; }
  // Window side in points, the line's travel.
  double windowSide() const { return scanRect_.width; }

  std::shared_ptr<ui::View> lineView;
  std::shared_ptr<ui::ImageView> windowView;
  std::shared_ptr<ui::Label> tipLabel;
  std::shared_ptr<ui::View> masks[4];  // top, bottom, left, right

  void layoutSubviews() override;
  const char* kind() const override { return "MERQQRCodeView"; }

 private:
  platform::ScreenMetrics screen_;
  ui::Rect scanRect_;
};

}  // namespace mvs
