// The library's own number keypad: ten digit keys in a new random order for every keypad, an
// inert blank key bottom left and "删除" bottom right, on a grey background that shows through
// 1-point gaps.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/rng.h"
#include "platform/ui/controls.h"

namespace mvs {

class MERQKeyboardView;

// What the keypad tells the view it types for; every call is optional.
class MERQKeyboardViewDelegate {
 public:
  virtual ~MERQKeyboardViewDelegate() = default;
  virtual void keyboardInput(MERQKeyboardView& /*keyboard*/, int /*digit*/) {}
  virtual void keyboardDelete(MERQKeyboardView& /*keyboard*/, bool /*deleted*/) {}
  virtual void keyboardFinish(MERQKeyboardView& /*keyboard*/, bool /*finished*/) {}
};

class MERQKeyboardView : public ui::View {
 public:
  static constexpr double keyBoardHeight = 216;
  static constexpr double gaps = 1;
  static constexpr uint32_t kGrey = 0xC6CBD2;
  static constexpr size_t kKeys = 12;
  static constexpr size_t kFinishKey = 9;
  static constexpr size_t kDeleteKey = 11;
  static constexpr const char* kDeleteTitle = "删除";

  // Builds the keys for a keypad of the given width; the order comes from rng.
  MERQKeyboardView(ui::Rect frame, platform::Rng& rng);

  // The twelve titles: the digits in a uniformly random order, "" at 9, "删除" at 11.
  static std::vector<std::string> randomNumber(platform::Rng& rng);
  // Key i's frame in a keypad `width` wide.
  static ui::Rect keyFrame(size_t i, double width);

  std::weak_ptr<MERQKeyboardViewDelegate> delegate;
  ui::Color deleteColor = ui::Color::rgb(kGrey);
  ui::Color selectColor = ui::Color::rgb(kGrey);

  void input(const ui::Button& key);
  void deleteKey();
  void finish();

  // The keys in title order (index 0 top left).
  const std::vector<std::shared_ptr<ui::Button>>& keys() const { return keys_; }
  void layoutSubviews() override;
  const char* kind() const override { return "MERQKeyboardView"; }

 private:
  void createSubviews(platform::Rng& rng);
  std::shared_ptr<ui::Button> createButton(const std::string& title);
  std::vector<std::shared_ptr<ui::Button>> keys_;
};

}  // namespace mvs
