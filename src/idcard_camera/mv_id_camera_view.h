// The card camera's overlay: a guide frame with the proportions of an ID card standing on its
// short edge, its dashed outline, a mask that darkens everything but the inside of the guide,
// the shutter below it and two strips turned a quarter clockwise along its long sides (the
// title on the right, the tip on the left).
#pragma once

#include <memory>

#include "platform/ui/controls.h"
#include "platform/ui/shape_view.h"

namespace mvs {

struct MV_IDCameraLayout {
  double scale = 1;     // kScreenWidth / 375
  ui::Rect guide;       // the guide frame (scanRect)
  ui::Rect shutter;     // 80 × 80, 30 below the guide, centred
  ui::Rect title;       // before the quarter turn
  ui::Rect tips;        // before the quarter turn
  ui::Rect closeButton;  // the screen's close button, top right
};

class MV_IDCameraView : public ui::View {
 public:
  static const ui::Color kThemeRed;
  static const ui::Color kOrange;
  static const ui::Color kSuccessGreen;
  static constexpr double kCornerRadius = 20;

  // Where everything goes in a view of `size` on a screen whose shorter side is kScreenWidth.
  static MV_IDCameraLayout layout(ui::Size size, double kScreenWidth);

  // A button picture larger than its button, shrunk to fit it (as a button's image view does).
  static ui::ImagePtr fitted(ui::ImagePtr image, double side);

  MV_IDCameraView(ui::Rect frame, double kScreenWidth);

  // The guide in this view's coordinates.
  std::optional<ui::Rect> scanRect;
  std::shared_ptr<ui::Button> shutterButton;
  std::shared_ptr<ui::Label> titleLabel;
  std::shared_ptr<ui::Label> idCardBackTips;
  std::shared_ptr<ui::ShapeView> border;
  std::shared_ptr<ui::ShapeView> mask;
  std::shared_ptr<ui::View> guideView;

  // The border's stroke and the title's background at 0.7.
  void setThemeColor(const ui::Color& color);
  const char* kind() const override { return "MV_IDCameraView"; }
};

}  // namespace mvs
