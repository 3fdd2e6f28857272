/*
 * Lays out a three-column keypad whose digits are shuffled once, at construction. createSubviews
 * turns the shuffled titles into buttons, and their touch actions call input, deleteKey or finish,
 * which tell the delegate if it still lives. A key's index decides its frame and action, while a
 * digit key's value is read from its title, so the shuffle touches only the titles.
 */
#include "screens/pin/MERQKeyboardView.h"

#include "core/MERQCommonFunction.h"

namespace mvs {

namespace {
ui::ImagePtr colorImage(const ui::Color& c) {
  return ui::makeImage(MERQCommonFunction::imageWithColor(Color{static_cast<float>(c.r), static_cast<float>(c.g),
                                                                static_cast<float>(c.b), static_cast<float>(c.a)}));
}

// Uniform in [0, n) without modulo bias.
uint32_t uniformBelow(platform::Rng& rng, uint32_t n) {
  // n must not be zero. For n = 10 the limit is 4294967290, and the six values from there up are
  // drawn again; kept, they would make the remainders 0 to 5 slightly likelier.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % n;
  uint32_t r;
  do r = rng.next32();
  while (r >= limit);
  return r % n;
}
}  // namespace

MERQKeyboardView::MERQKeyboardView(ui::Rect frame, platform::Rng& rng) : View(frame) {
  id = "keypad";
  backgroundColor = ui::Color::rgb(kGrey);
  createSubviews(rng);
}

std::vector<std::string> MERQKeyboardView::randomNumber(platform::Rng& rng) {
  std::vector<std::string> t = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0"};
  for (size_t i = t.size() - 1; i > 0; --i) std::swap(t[i], t[uniformBelow(rng, static_cast<uint32_t>(i + 1))]);
  // Inserted after the shuffle, so the blank stays at 9 and the last digit moves to 10.
  t.insert(t.begin() + kFinishKey, "");
  t.push_back(kDeleteTitle);
  return t;
}

ui::Rect MERQKeyboardView::keyFrame(size_t i, double width) {
  double w = (width - 2 * gaps) / 3;
  double h = (keyBoardHeight - 3 * gaps) / 4;
  // At width 320 a key is 106 by 53.25, and key 4 sits in row 1, column 1, at x = 107, y = 55.25.
  double r = static_cast<double>(i / 3);
  double c = static_cast<double>(i % 3);
  return {c * w + c * gaps, r * h + (r + 1) * gaps, w, h};
}

std::shared_ptr<ui::Button> MERQKeyboardView::createButton(const std::string& title) {
  auto b = std::make_shared<ui::Button>();
  b->setTitle(title);
  b->setBackgroundImage(colorImage(ui::Color::white()));
  b->setBackgroundImage(colorImage(deleteColor), ui::ControlState::Highlighted);
  b->setTitleColor(ui::Color::black());
  addSubview(b);
  return b;
}

void MERQKeyboardView::createSubviews(platform::Rng& rng) {
  auto titles = randomNumber(rng);
  for (size_t i = 0; i < kKeys; ++i) {
    auto b = createButton(titles[i]);
    b->id = "keypad.key." + std::to_string(i);
    ui::Button* raw = b.get();
    if (i == kFinishKey) {
      b->setBackgroundImage(colorImage(selectColor));
      b->userInteractionEnabled = false;
      b->addAction(ui::ControlEvent::TouchUpInside, [this] { finish(); });
    } else if (i == kDeleteKey) {
      b->setBackgroundImage(colorImage(selectColor));
      b->addAction(ui::ControlEvent::TouchUpInside, [this] { deleteKey(); });
    } else {
      // raw is a plain pointer because the button holds this action: an owning one would make the
      // button keep itself alive.
      b->addAction(ui::ControlEvent::TouchUpInside, [this, raw] { input(*raw); });
    }
    keys_.push_back(std::move(b));
  }
  layoutSubviews();
}

void MERQKeyboardView::layoutSubviews() {
  for (size_t i = 0; i < keys_.size(); ++i) keys_[i]->setFrame(keyFrame(i, frame().width));
}

void MERQKeyboardView::input(const ui::Button& key) {
  // Needs a digit as the title, since std::stoi throws on an empty one; the blank and delete keys
  // therefore have actions of their own.
  if (auto d = delegate.lock()) d->keyboardInput(*this, std::stoi(key.currentTitle()));
}

void MERQKeyboardView::deleteKey() {
  if (auto d = delegate.lock()) d->keyboardDelete(*this, true);
}

void MERQKeyboardView::finish() {
  if (auto d = delegate.lock()) d->keyboardFinish(*this, true);
}

}  // namespace mvs
