// The navigation controller the flows are presented in: portrait only, never autorotating.
#pragma once

#include "platform/ui/view_controller.h"

namespace mvs {

class MERQBasenavigationController : public ui::NavigationController {
 public:
  using ui::NavigationController::NavigationController;

  bool shouldAutorotate() const override { return false; }
  // Puts the status bar in portrait, then answers what the top screen answers.
  unsigned supportedInterfaceOrientations() const override;
  ui::InterfaceOrientation preferredInterfaceOrientationForPresentation() const override {
    return ui::InterfaceOrientation::Portrait;
  }
  const char* kind() const override { return "MERQBasenavigationController"; }
};

}  // namespace mvs
