/*
 * Builds a text field together with its own keypad and relays the keypad's events. A key press
 * arrives in the keyboard methods here and goes on to merqDelegate; once that delegate has gone,
 * the event is dropped.
 */
#include "screens/pin/MERQKeyTextField.h"

namespace mvs {

std::shared_ptr<MERQKeyTextField> MERQKeyTextField::create(double screenWidth, platform::Rng& rng) {
  auto f = std::make_shared<MERQKeyTextField>();
  ui::Rect frame{0, 0, screenWidth, MERQKeyboardView::keyBoardHeight};
  f->inputView_ = std::make_shared<ui::View>(frame);
  f->inputView_->backgroundColor = ui::Color::rgb(MERQKeyboardView::kGrey);
  f->keyboard_ = std::make_shared<MERQKeyboardView>(frame, rng);
  // The keypad points back weakly because the field already owns it; owning pointers both ways
  // would keep both alive for good.
  f->keyboard_->delegate = std::static_pointer_cast<MERQKeyboardViewDelegate>(f);
  f->inputView_->addSubview(f->keyboard_);
  return f;
}

void MERQKeyTextField::keyboardInput(MERQKeyboardView&, int digit) {
  if (auto d = merqDelegate.lock()) d->merqtextFileInput(digit);
}

void MERQKeyTextField::keyboardDelete(MERQKeyboardView&, bool deleted) {
  if (auto d = merqDelegate.lock()) d->merqtextFiledDelete(deleted);
}

void MERQKeyTextField::keyboardFinish(MERQKeyboardView&, bool finished) {
  if (auto d = merqDelegate.lock()) d->merqtextFiledFinish(finished);
}

}  // namespace mvs
