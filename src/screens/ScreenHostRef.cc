#include "screens/ScreenHostRef.h"

#include "core/CoreEnvironment.h"
#include "platform/ui/ui_host.h"

namespace mvs {

ScreenHostRef::ScreenHostRef(ui::UiHost* host) : given_(host != nullptr), host_(host ? host->weak() : ui::WeakHost()) {}

ui::UiHost* ScreenHostRef::get() const {
  if (given_) return host_.lock();
  return &CoreEnvironment::shared().resolvedUiHost();
}

platform::MainLoop& ScreenHostRef::loop() const {
  if (ui::UiHost* host = get()) return host->loop();
  return CoreEnvironment::shared().resolvedMainLoop();
}

}  // namespace mvs
