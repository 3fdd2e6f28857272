// Screen utilities of the liveness library: screen metrics computed once, the lookup of its
// resource files in the resource bundle, and the names of its two fonts.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/device_info.h"
#include "platform/image/image.h"
#include "platform/ui/controls.h"
#include "platform/ui/view_controller.h"

namespace mvs::ui {
class UiHost;
}

namespace mvs {

// What the utilities ask of the host: the main screen, the system version the screens compare
// against, and the first window's bottom safe-area inset (nullopt while there is no window).
struct FaceUtilsHost {
  std::function<platform::ScreenMetrics()> screen;
  std::function<std::string()> systemVersion;
  std::function<std::optional<double>()> firstWindowBottomInset;
  // The windows a presentation looks through, held weakly; none, or gone: nothing is presented.
  ui::WeakHost uiHost;
};

struct FaceUtilsFont {
  std::string name;
  double size = 0;
  bool operator==(const FaceUtilsFont&) const = default;
  ui::Font font() const { return ui::Font{size, false, name}; }
};

class MERQ_FaceUtils {
 public:
  struct Size {
    double width = 0, height = 0;
  };

  static void setHost(FaceUtilsHost host);
  // Forgets every value computed so far, and the host.
  static void resetForTesting();

  // Each computed on its first use and kept for the life of the process.
  static Size kScreenBounds();
  static Size kScreenSize();
  static double kScreenWidth();   // the shorter side
  static double kScreenHeight();  // the longer side
  static double topSafeHeight();     // 22 with a bottom safe area, else 0
  static double bottomSafeHeight();  // 34 with a bottom safe area, else 0
  static double topBarHeight();      // topSafeHeight + 64
  // The bottom safe-area test, made afresh at every call.
  static bool isIphoneX();

  // Full path of `directory`/`name`.`type` in RUDoviZ2Azid.bundle under the resource root;
  // nullopt when the bundle or the file is missing.
  static std::optional<std::string> getResurce(const std::string& name, const std::string& type,
                                               const std::string& directory);

  static FaceUtilsFont mediumFont(double size);
  static FaceUtilsFont lightFont(double size);

  // The picture at a path from getResurce, at scale 2 or 3 for "@2x"/"@3x" names; null for none
  // or a file that is no picture.
  static ui::ImagePtr imageAtPath(const std::optional<std::string>& path);
  // imageAtPath(getResurce(name, "png", directory)).
  static ui::ImagePtr pngNamed(const std::string& name, const std::string& directory);

  // One pixel of the colour, at scale 1.
  static platform::Image imageWithColor(const ui::Color& color);
  // The library's button look: white title in the system font of 15 on a (214, 20, 0) ground
  // and border unless told otherwise; `action` runs on touch-up-inside.
  static void configureButtonStyle(ui::Button& button, const std::string& title, std::optional<ui::Font> titleFont,
                                   std::optional<ui::Color> titleColor, std::optional<ui::Color> bgColor,
                                   std::optional<ui::Color> borderColor, std::function<void()> action,
                                   bool isTotalBtn);
  static void configureLabelStyle(ui::Label& label, const std::optional<std::string>& text, const ui::Font& font,
                                  std::optional<ui::Color> textColor, std::optional<ui::TextAlignment> aligment);
  // 0.05 s later, on the main loop: presents `controller` on the top controller found then
  // (full screen, unless it is an alert). A screen still leaving is waited for, so what is
  // presented lands on the screen it uncovers. Without a top controller nothing happens and the
  // completion never runs.
  static void currentViewControllerPresent(std::shared_ptr<ui::ViewController> controller, bool animated,
                                           std::function<void()> completion = {});
};

}  // namespace mvs
