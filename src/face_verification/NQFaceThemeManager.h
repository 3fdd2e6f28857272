// The package's look: the light or dark theme, where its images and voice prompts lie in the
// resource bundle, the colour of every themed element, and the drawing helpers the screens
// share (bar buttons from image files, colours from hex text, screen scaling, and the point
// mapping between a camera image, its centre crop and an aspect-fit view).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/image/image.h"
#include "platform/ui/controls.h"
#include "platform/ui/geometry.h"
#include "platform/ui/view_controller.h"

namespace mvs {

class NQFaceThemeManager {
 public:
  using Color = ui::Color;

  static NQFaceThemeManager& sharedManager();

  // 0 light; any other value dark. Any thread.
  long theme() const { return theme_.load(); }
  void setTheme(long theme) { theme_.store(theme); }

  // The bundle under the resource root; empty when it is missing.
  std::string bundlePath() const;
  // "middle" or "high"; other values leave it as it was.
  void setFaceVerifyType(const std::string& type);
  std::string type() const;
  std::string resourcePath;

  std::string themePath() const { return theme() == 0 ? "lightness" : "darkness"; }
  std::string voiceDocPath() const { return bundlePath() + "/voice"; }
  std::string imageDocPath() const { return bundlePath() + "/" + themePath(); }
  // Empty name: nothing. A leading "/" is dropped and ".mp3" added unless the name ends in "mp3".
  std::optional<std::string> voicePathWithVoiceName(const std::string& name) const;
  // ".png" added unless the name ends in it; the file is not looked for.
  std::string imagePathWithImageName(const std::string& name) const;

  Color lightBlueColor;
  Color darkBlueColor;
  Color blueColor() const;
  Color navBarBgColor() const;
  Color navTitleColor() const;
  Color navbarShadowColor() const;
  Color bigNumColor() const;
  Color lineBoarderColor() const;
  Color smallNumColor() const;
  Color bottomTipsLabelColor() const;
  Color kalaokInitColor() const;
  Color kalaokEndColor() const;
  Color bottomStartButtonBgColor() const;
  Color guideViewBgColor() const;
  Color vcBgColor() const;
  Color guideViewTextColor() const;
  Color resultVCTitleColor() const;
  Color resultVCBtnTextColor() const;
  Color progressVCTextColor() const;
  // 0 dark text (light theme), 1 light content (dark theme).
  int statusBarStyle() const { return light() ? 0 : 1; }

  NQFaceThemeManager();

 private:
  bool light() const { return theme() == 0; }
  std::atomic<long> theme_{1};
  mutable std::mutex mutex_;
  std::string type_;
};

// A 30 × 30 button showing the first file normally and when pressed, the second when selected,
// as a bar item's custom view. A file that does not decode shows nothing.
std::shared_ptr<ui::BarButtonItem> NQFaceUIBarButtonItemWithImage(const std::string& imagePath,
                                                                  const std::string& selectedImagePath,
                                                                  std::function<void()> action);
ui::Color NQFaceUIColorWithRGBHex(uint32_t hex);
// The leading hexadecimal number of the text ("0x" allowed); nothing when there is none.
std::optional<ui::Color> NQFaceUIColorWithHexString(const std::string& text);
platform::Image NQFaceCreateImageWithColor(const ui::Color& color);
// The picture of an image path as the screens load it: the "@2x" file beside it when there is
// one (at scale 2), else the file itself; nothing when neither decodes.
std::optional<platform::Image> NQFaceImageWithContentsOfFile(const std::string& path);
// The named picture of the current theme's folder, shared for views; null when it is missing.
ui::ImagePtr NQFaceThemeImage(const std::string& name);
// A rectangle laid out for a 375 × 667 screen, scaled to the main screen.
ui::Rect NQCGRectMakeScale(const ui::Rect& rect);
ui::Rect NQCGRectMakeScale(const ui::Rect& rect, ui::Size screen);
ui::Point NQCenterCropImagePointFromSourceImagePoint(ui::Point point, ui::Size source, ui::Size target);
ui::Rect NQCenterCropImageRect(const ui::Rect& source, const ui::Rect& target);
ui::Point NQConvertViewPointFromImagePoint(ui::Point point, ui::Size image, ui::Size view);
ui::Rect NQConvertViewRectFromImageRect(const ui::Rect& rect, ui::Size image, ui::Size view);

}  // namespace mvs
