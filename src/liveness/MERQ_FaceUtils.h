// Screen utilities of the liveness library: screen metrics computed once, the lookup of its
// resource files in the resource bundle, and the names of its two fonts.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/device_info.h"

namespace mvs {

// What the utilities ask of the host: the main screen, the system version the screens compare
// against, and the first window's bottom safe-area inset (nullopt while there is no window).
struct FaceUtilsHost {
  std::function<platform::ScreenMetrics()> screen;
  std::function<std::string()> systemVersion;
  std::function<std::optional<double>()> firstWindowBottomInset;
};

struct FaceUtilsFont {
  std::string name;
  double size = 0;
  bool operator==(const FaceUtilsFont&) const = default;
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
};

}  // namespace mvs
