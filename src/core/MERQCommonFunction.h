// Small helpers shared by the core: colours and the remember-until date text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/image/camera_frame.h"
#include "platform/image/image.h"

namespace mvs::ui {
class UiHost;
class View;
class ViewController;
}  // namespace mvs::ui

namespace mvs {

// An RGBA colour, each component 0..1.
struct Color {
  float red = 0;
  float green = 0;
  float blue = 0;
  float alpha = 0;
  bool operator==(const Color&) const = default;
};

// 0xRRGGBB as an opaque colour, each component divided by 255 in single precision.
Color UIColorFromRGB(int rgb);

// A request value as text: numbers as their nearest integer (integers exactly, fractions
// rounded half to even), booleans as 1 or 0, text as it is; null and empty text as "".
std::string isVaildStr(const nlohmann::json& value);
std::string isVaildStr(const nlohmann::ordered_json& value);
std::string isVaildStr(double number);
std::string isVaildStr(const std::string& value);
std::string isVaildStr(const std::optional<std::string>& value);
std::string isVaildStr(const char* value);

class MERQCommonFunction {
 public:
  MERQCommonFunction() = delete;

  static constexpr int kHudTag = 9999;
  // What presentToViewControllers waits before presenting.
  static constexpr std::chrono::milliseconds kPresentDelay{50};

  // The controller owning the front view of the normal-level window (presented controllers
  // are not followed). The host is the core's unless given; without one (the core's loop has
  // gone), these find nothing and present nothing.
  static ui::ViewController* getCurrentViewController(ui::UiHost* host = nullptr);
  // The topmost presented controller from the key window's root, skipping an alert on top.
  static ui::ViewController* currentViewController(ui::UiHost* host = nullptr);
  // That top, but never a screen on its way out: it gives way to the screen it leaves showing,
  // over which a presentation waits for the dismissal to end.
  static ui::ViewController* currentStayingViewController(ui::UiHost* host = nullptr);
  // Full screen and animated on the top controller, 0.05 s later on the main loop. The top
  // is found when presenting, so a screen presented meanwhile is presented on, not refused;
  // screens being dismissed are not the top, and the presentation follows their dismissal.
  static void presentToViewControllers(std::shared_ptr<ui::ViewController> controller, ui::UiHost* host = nullptr);

  // The view's HUD (tag 9999), made when missing, shown with the label when one is given.
  static void showLoadingInView(ui::View& view, const std::optional<std::string>& label = std::nullopt);
  // Hides the view's HUD, which stays for the next show; a view without one is left alone.
  static void HideLoadingHudInView(ui::View& view);
  static void HideLoadingHudWithDelay(float delaySeconds, ui::View& view, const std::optional<std::string>& msg);

  // A PNG of the MVSignature bundle under the resource root; ".png" is added when missing.
  static std::optional<platform::Image> imagesNamedFromCustomBundleWithImageName(const std::string& name);
  static platform::Image imageWithColor(const Color& color);
  // "#RRGGBB", "0XRRGGBB" or "RRGGBB" (blanks around, any case); the clear colour otherwise.
  static Color colorWithHexString(const std::string& text);
  // The whole frame as RGBA at scale 1; nullopt for an invalid frame.
  static std::optional<platform::Image> getImageFromCVImageBuffer(const platform::CameraFrame& frame);
  // Redrawn to the size in points at scale 1, aspect not kept; nullopt below one pixel.
  static std::optional<platform::Image> compressImage(const platform::Image& image, double width, double height);

  // Pretty-printed JSON; nullopt when it cannot be written (text that is not UTF-8).
  // Members spaced " : " and indented by two, the form the service checks the signature over.
  static std::optional<std::string> objectToJSONString(const nlohmann::ordered_json& object);
  static std::optional<std::string> objectToJSONString(const nlohmann::json& object);

  // 1 when the first is later, -1 when earlier, 0 within the same whole second.
  static int compareOneDay(std::chrono::system_clock::time_point one, std::chrono::system_clock::time_point another);

  // The current time plus the given calendar amounts, as "yyyy-MM-dd HH:mm:ss". Computed and
  // written in UTC with the calendar year, so the text is the same in every time zone and
  // right across a year's edge. Years and months move the date (a day past the new month's
  // end becomes its last day); days, hours, minutes and seconds are then added as elapsed time.
  static std::string dayeStringAfterLocalDateForYear(int year, int month, int day, int our, int minute, int second);
  // The same from the given clock's now.
  static std::string dayeStringAfterLocalDateForYear(const platform::Clock& clock, int year, int month, int day,
                                                     int our, int minute, int second);
  // The same from a moment in milliseconds since 1970 (UTC).
  static std::string dayeStringAfterDate(int64_t nowMillis, int year, int month, int day, int our, int minute,
                                         int second);
};

}  // namespace mvs
