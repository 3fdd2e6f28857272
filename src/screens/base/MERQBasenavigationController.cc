/*
 * Lets the screen on top decide the orientations, with the base class answering when the stack is
 * empty.
 */
#include "screens/base/MERQBasenavigationController.h"

#include "platform/ui/ui_host.h"

namespace mvs {

unsigned MERQBasenavigationController::supportedInterfaceOrientations() const {
  // This query has a side effect: asking it also changes the host's status bar.
  if (ui::UiHost* h = host()) h->statusBarOrientation = ui::InterfaceOrientation::Portrait;
  auto* top = topViewController();
  return top ? top->supportedInterfaceOrientations() : ui::NavigationController::supportedInterfaceOrientations();
}

}  // namespace mvs
