/*
 * Finds the host and its loop afresh at each call, through the weak reference when a host was
 * given and through the core's environment otherwise.
 */
#include "screens/ScreenHostRef.h"

#include "core/CoreEnvironment.h"
#include "platform/ui/ui_host.h"

namespace mvs {

// given_ tells "made for none" from "given but gone", since locking host_ gives null in both
// cases.
ScreenHostRef::ScreenHostRef(ui::UiHost* host) : given_(host != nullptr), host_(host ? host->weak() : ui::WeakHost()) {}

ui::UiHost* ScreenHostRef::get() const {
  if (given_) return host_.lock();
  return CoreEnvironment::shared().resolvedUiHost();
}

platform::LoopRef ScreenHostRef::loop() const {
  if (given_) return platform::LoopRef(host_.loop());
  if (ui::UiHost* host = get()) return host->loop();
  return CoreEnvironment::shared().resolvedMainLoop();
}

}  // namespace mvs
