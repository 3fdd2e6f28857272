// The panel over the liveness screen once the actions have passed: uploading, succeeded or
// failed. It only shows; the screen binds its buttons and picks the look.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/controls.h"

namespace mvs {

class FaceCheckView : public ui::View {
 public:
  // The frames of the panel's elements within bounds of this size.
  struct Layout {
    ui::Rect backView, animtionImage, checkLabel, confirmBtn, againBtn, cancelBtn;
  };

  explicit FaceCheckView(ui::Rect frame = {});

  // Shown one after another by the uploading look, over one second.
  static constexpr platform::Duration kUploadCycle{1000};

  void showAnimation(platform::Duration now);
  void showSuccess();
  void showFailure(const std::string& message);
  // The upload frames found in the bundle, in order; at most 12.
  static std::vector<ui::ImagePtr> images();

  Layout layout(ui::Size size) const;
  void layoutSubviews() override;
  const char* kind() const override { return "FaceCheckView"; }

  std::shared_ptr<ui::View> backView;
  std::shared_ptr<ui::ImageView> animtionImage;
  std::shared_ptr<ui::Label> checkLabel;
  std::shared_ptr<ui::Button> confirmBtn;
  std::shared_ptr<ui::Button> cancelBtn;
  std::shared_ptr<ui::Button> againBtn;
};

// The size an image view takes by itself: its still image, else its first animation frame.
ui::Size naturalSize(const ui::ImageView& view);

}  // namespace mvs
