// The sideways slide of the library's screens: in from the right like a navigation push, and
// back out to the right on dismissal. One shared object is delegate and animator both.
#pragma once

#include "platform/ui/view_controller.h"

namespace mvs {

class MERQAnimationModel : public ui::TransitioningDelegate, public ui::AnimatedTransitioning {
 public:
  static constexpr ui::Duration kDuration{270};

  static MERQAnimationModel& shareInstance();

  ui::AnimatedTransitioning* animationControllerForPresented(ui::ViewController& presented,
                                                             ui::ViewController& presenting,
                                                             ui::ViewController& source) override;
  ui::AnimatedTransitioning* animationControllerForDismissed(ui::ViewController& dismissed) override;
  ui::Duration transitionDuration(ui::TransitionContext& context) override;
  void animateTransition(ui::TransitionContext& context) override;
};

}  // namespace mvs
