// A text field typed on the library's keypad instead of the system keyboard: the keypad sits in
// a grey input view of the screen's width and the field passes the key events to merqDelegate.
#pragma once

#include <memory>

#include "platform/ui/controls.h"
#include "screens/pin/MERQKeyTextFieldDelegate.h"
#include "screens/pin/MERQKeyboardView.h"

namespace mvs {

class MERQKeyTextField : public ui::TextField, public MERQKeyboardViewDelegate {
 public:
  // Makes the field and its input view (screenWidth × 216) holding a keypad of the same frame.
  static std::shared_ptr<MERQKeyTextField> create(double screenWidth, platform::Rng& rng);

  std::weak_ptr<MERQKeyTextFieldDelegate> merqDelegate;
  ui::View& inputView() { return *inputView_; }
  MERQKeyboardView& keyboard() { return *keyboard_; }

  void keyboardInput(MERQKeyboardView&, int digit) override;
  void keyboardDelete(MERQKeyboardView&, bool deleted) override;
  void keyboardFinish(MERQKeyboardView&, bool finished) override;
  const char* kind() const override { return "MERQKeyTextField"; }

 private:
  std::shared_ptr<ui::View> inputView_;
  std::shared_ptr<MERQKeyboardView> keyboard_;
};

}  // namespace mvs
