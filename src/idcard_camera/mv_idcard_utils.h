// The card camera library's small shared pieces: what it runs on, the screen scale base, the
// two button pictures, the text font and presenting a controller over whatever the host shows.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/environment.h"
#include "platform/ui/controls.h"
#include "platform/ui/view_controller.h"

namespace mvs {

class MV_idCard_Utils {
 public:
  // What the library runs on; the host sets it before first use and clears what it lets go.
  // The library never writes to it: what the host leaves unset comes from the caller's screen
  // host, which the entry keeps weakly.
  static platform::Environment& environment();
  // The screen host of the entry's latest caller, held weakly.
  static void setCallerHost(ui::UiHost* host);
  // For use within a call: the environment's screen host, else the caller's while it lives.
  static ui::UiHost* resolvedUiHost();
  // The link of the environment's loop, else of that screen host's loop; null without either.
  static std::shared_ptr<platform::LoopLink> resolvedLoopLink();

  // The shorter side of the main screen in points, worked out on first use and kept; layouts
  // scale by it over 375. 375 when no screen is known yet.
  static double kScreenWidth();
  // Forgets the kept value (tests and the screen renderer, which start several screens).
  static void resetScreenWidthForTesting();

  // Decoded again on every call; null when the text or the picture is bad.
  static ui::ImagePtr closeButtonImage();
  static ui::ImagePtr cameraButtonImage();
  static ui::ImagePtr imageFromBase64(std::string_view base64);

  static ui::Font regularFont(double size);

  // Presents `controller` full screen over the top controller 0.05 s later, on the main loop:
  // the key window's root (else the root of the first normal-level window), followed through
  // presented controllers but never onto an alert. The top is looked for when it presents.
  // Nothing happens, and `completion` never runs, when there is no such controller.
  static void currentViewControllerPresent(std::shared_ptr<ui::ViewController> controller, bool animated,
                                           std::function<void()> completion = {});
  // The controller currentViewControllerPresent would present on now; null when none.
  static ui::ViewController* topPresentingController(ui::UiHost& host);
};

}  // namespace mvs
