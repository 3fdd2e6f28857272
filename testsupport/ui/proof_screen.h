// The proof screen: a small flow that uses every piece of the view layer the way the
// library's screens will (a themed navigation controller, a two-line CJK label, a six-digit
// number field, a HUD, a push, a presented flow with a sideways animator, an alert and a
// toast). Its layout is data, the style every screen follows.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/device_info.h"
#include "platform/ui/alert.h"
#include "platform/ui/view_controller.h"

namespace mvs::test {

// Named frames in the content area (below an opaque bar), for a screen of the given size.
struct ProofLayout {
  std::map<std::string, ui::Rect> frames;
  double contentHeight = 0;
};
ProofLayout proofLayout(const platform::ScreenMetrics& metrics);

inline constexpr const char* kProofIntro = "请设置六位数字签名密码，用于保护您在本机申请的数字证书";
inline constexpr uint32_t kProofTheme = 0xD61400;

// Slides the new screen in from the right and the old one out to the left; back the other way.
// A cancelled transition takes its incoming view away again.
class ProofSideAnimator : public ui::AnimatedTransitioning, public ui::TransitioningDelegate {
 public:
  static constexpr platform::Duration kDuration{270};
  // For tests: the context of the transition under way, and how each one ended.
  ui::TransitionContext* running = nullptr;
  std::vector<bool> completions;

  ui::AnimatedTransitioning* animationControllerForPresented(ui::ViewController&, ui::ViewController&,
                                                             ui::ViewController&) override {
    return this;
  }
  ui::AnimatedTransitioning* animationControllerForDismissed(ui::ViewController&) override { return this; }
  platform::Duration transitionDuration(ui::TransitionContext&) override { return kDuration; }
  void animateTransition(ui::TransitionContext& context) override;
};

// The first screen of the proof flow; make it the root of proofNavigation().
class ProofHome : public ui::ViewController {
 public:
  void viewDidLoad() override;
  std::shared_ptr<ui::TextField> pin;
};

// The themed navigation controller holding ProofHome.
std::shared_ptr<ui::NavigationController> proofNavigation();

}  // namespace mvs::test
