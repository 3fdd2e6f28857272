// The screen host that an object of the library's screens was made for, held weakly (the core's
// host of the moment when it was made for none), with the loop its flows report on.
#pragma once

#include <memory>

#include "platform/loop_ref.h"
#include "platform/ui/weak_host.h"

namespace mvs {

namespace ui {
class UiHost;
}

class ScreenHostRef {
 public:
  explicit ScreenHostRef(ui::UiHost* host = nullptr);

  // The host while it lives; null once the one given has gone. The core's when none was given
  // (null once the core's loop has gone).
  ui::UiHost* get() const;
  // The loop of the host given, even once that host has gone, else the core's: where a flow
  // that cannot show still reports its end. It reads "gone" once that loop has gone.
  platform::LoopRef loop() const;

 private:
  bool given_;
  ui::WeakHost host_;
};

}  // namespace mvs
