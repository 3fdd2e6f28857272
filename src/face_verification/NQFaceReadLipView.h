// The row of four boxes in which the digit prompter shows, one by one, the digits the user
// reads aloud; a box without a digit shows a grey dot.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/controls.h"

namespace mvs {

class NQFaceReadLipView : public ui::View {
 public:
  // Four boxes with their dots; the string does not change that.
  static std::shared_ptr<NQFaceReadLipView> initWithString(const std::optional<std::string>& string, ui::Rect frame);

  // The box with that tag shows the text and no dot; "*" brings the dot back. Other tags:
  // nothing.
  void setText(const std::string& text, long tag);
  void setAllDefaultValue();
  // The character at that index, or "*" past the end.
  static std::string getStringWithCount(long index, const std::optional<std::string>& string);
  std::shared_ptr<ui::Button> getLabelWithFrame(ui::Rect frame, const std::string& text);
  ui::ImagePtr dotImage();
  static ui::ImagePtr generateDotImageFromColor(const ui::Color& color);

  // Box side and gap: 35 and 10 on a screen whose longer side is 480, else 40 and 13.
  static double boxSide();
  static double boxGap();

  const char* kind() const override { return "NQFaceReadLipView"; }

 private:
  explicit NQFaceReadLipView(ui::Rect frame) : ui::View(frame) {}
  ui::Button* box(long tag);
  ui::ImagePtr dotImage_;
};

// The main screen's size in points, as the package's screens lay out against it.
ui::Size NQFaceMainScreenSize();
// A view animation through the screen host when there is one; else the change at once and the
// completion on the main loop after the duration.
void NQFaceAnimate(double seconds, const std::function<void()>& changes, std::function<void(bool)> completion = {});

}  // namespace mvs
