// A screen host for tests: a manual loop, a fixed 375 × 667 device, a notification centre,
// one key window and a strict driver.
#pragma once

#include <memory>
#include <vector>

#include "platform/fixed_device_info.h"
#include "platform/manual_loop.h"
#include "platform/notification_center.h"
#include "platform/ui/ui_driver.h"
#include "platform/ui/ui_host.h"

namespace mvs::test {

struct UiTestBed {
  explicit UiTestBed(platform::ScreenMetrics metrics = {});
  ~UiTestBed();

  // Runs the loop for d of manual time (tasks and due timers included).
  void advance(platform::Duration d) { loop.advance(d); }
  void settle() { loop.drain(); }
  // Puts a controller at the root of the key window.
  void setRoot(std::shared_ptr<ui::ViewController> root);
  // Closes the key window as a host does, and everything in it with it. With `keep` the host
  // holds on to the window, so only what the close itself does takes the screens away.
  void closeWindow(bool keep = false);
  // After closeWindow: a new key window with a plain root. Nothing when the window is there.
  void reopenWindow();
  // Puts a plain root in place of the key window's; with `keepOld` the host holds the old one.
  void replaceRoot(bool keepOld = false);

  platform::ManualLoop loop;
  platform::FixedDeviceInfo device;
  platform::NotificationCenter notifications{loop};
  std::unique_ptr<ui::UiHost> host;
  std::shared_ptr<ui::Window> window;
  std::unique_ptr<ui::UiDriver> driver;
  // What the host held on to of closed windows and replaced roots; let go before the host.
  std::vector<std::shared_ptr<const void>> keptByHost;
};

}  // namespace mvs::test
