// What the flows need of the library's screens: the two PIN pop-ups, and a flow's first screen
// presented in its own navigation controller. The screens implement this port; the operations
// never include them.
#pragma once

#include <memory>
#include <string>

#include "core/MERQPasswordViewPort.h"

namespace mvs {

namespace ui {
class NavigationController;
class ViewController;
}  // namespace ui

class ScreenPort {
 public:
  virtual ~ScreenPort() = default;

  // The signing-PIN pop-up covering the main screen; autoFinish confirms at the sixth digit.
  virtual std::shared_ptr<MERQPasswordViewPort> createPasswordView(bool autoFinish) = 0;
  // The remember-PIN pop-up, filled from the cache for voucherId (the run's own voucher, never
  // the current one); null while the screens offer none.
  virtual std::shared_ptr<MERQPasswordViewPort> createCashePinPasswordView(bool autoFinish,
                                                                           const std::string& voucherId) = 0;

  // How a flow's first screen is wrapped: the library's navigation controller, or a plain one.
  enum class FlowNavigation { Base, Plain };
  // Puts root into a new navigation controller of that kind with the shared transition
  // animator, full screen, and presents it from the top screen. Returns the controller.
  virtual std::shared_ptr<ui::NavigationController> presentFlowRoot(std::shared_ptr<ui::ViewController> root,
                                                                    FlowNavigation navigation = FlowNavigation::Base) = 0;
};

}  // namespace mvs
