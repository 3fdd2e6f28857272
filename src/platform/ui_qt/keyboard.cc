/*
 * Lays out the on-screen keyboard in screen points and draws it. keyboardKeys builds the list of
 * keys for a type and screen size, keyAt searches such a list, and keyboardItems builds its own
 * list to draw from. Nothing is kept between calls, so clicks match the picture when both use the
 * same type and size.
 */
#include "platform/ui_qt/keyboard.h"

namespace mvs::ui::qt {

namespace {

// Half the gap comes off each side of a cell: a 32 by 54 cell at x 0 with gap 6 gives a key 26 by
// 48 starting at 3.
void row(std::vector<Key>& keys, const std::vector<std::string>& texts, double x, double y, double w, double h,
         double gap) {
  for (const auto& t : texts) {
    keys.push_back({Key::Character, {x + gap / 2, y + gap / 2, w - gap, h - gap}, t});
    x += w;
  }
}

}  // namespace

std::vector<Key> keyboardKeys(KeyboardType type, Size screen) {
  std::vector<Key> keys;
  double top = screen.height - kKeyboardHeight;
  if (type == KeyboardType::NumberPad || type == KeyboardType::PhonePad) {
    double w = screen.width / 3, h = kKeyboardHeight / 4;
    row(keys, {"1", "2", "3"}, 0, top, w, h, 1);
    row(keys, {"4", "5", "6"}, 0, top + h, w, h, 1);
    row(keys, {"7", "8", "9"}, 0, top + 2 * h, w, h, 1);
    if (type == KeyboardType::PhonePad) row(keys, {"+"}, 0, top + 3 * h, w, h, 1);
    row(keys, {"0"}, w, top + 3 * h, w, h, 1);
    keys.push_back({Key::Delete, {2 * w + 0.5, top + 3 * h + 0.5, w - 1, h - 1}, "⌫"});
    return keys;
  }
  double w = screen.width / 10, h = kKeyboardHeight / 4;
  row(keys, {"q", "w", "e", "r", "t", "y", "u", "i", "o", "p"}, 0, top, w, h, 6);
  // On a 320-point screen w is 32: this row starts at 16 and the next at 48, whose seven letters
  // end at 272, where the Delete cell begins.
  row(keys, {"a", "s", "d", "f", "g", "h", "j", "k", "l"}, w / 2, top + h, w, h, 6);
  row(keys, {"z", "x", "c", "v", "b", "n", "m"}, 1.5 * w, top + 2 * h, w, h, 6);
  keys.push_back({Key::Delete, {8.5 * w + 3, top + 2 * h + 3, 1.5 * w - 6, h - 6}, "⌫"});
  row(keys, {"1", "2", "3"}, 0, top + 3 * h, w, h, 6);
  keys.push_back({Key::Space, {3 * w + 3, top + 3 * h + 3, 4.5 * w - 6, h - 6}, "space"});
  keys.push_back({Key::Return, {7.5 * w + 3, top + 3 * h + 3, 2.5 * w - 6, h - 6}, "return"});
  return keys;
}

// The result points into keys and lasts no longer than that list. A point in a gap gives null.
const Key* keyAt(const std::vector<Key>& keys, Point p) {
  for (const auto& k : keys) {
    if (k.rect.contains(p)) return &k;
  }
  return nullptr;
}

std::vector<DisplayItem> keyboardItems(KeyboardType type, Size screen) {
  Canvas c;
  bool pad = type != KeyboardType::Default;
  c.roundedRect({0, screen.height - kKeyboardHeight, screen.width, kKeyboardHeight}, 0,
                pad ? Color::rgb(0xBCC0C6) : Color::rgb(0xD1D4D9));
  for (const auto& k : keyboardKeys(type, screen)) {
    bool plain = k.kind == Key::Character;
    c.roundedRect(k.rect, pad ? 0 : 5, plain ? Color::white() : Color::rgb(0xADB3BC));
    Font f = Font::system(plain && pad ? 25 : 16);
    double lh = textMeasurer().lineHeight(f);
    c.text({k.rect.x, k.rect.midY() - lh / 2, k.rect.width, lh}, k.text, f, Color::black(), TextAlignment::Center);
  }
  std::vector<DisplayItem> out;
  // The keyboard belongs to no view, so its items carry a null one.
  for (auto& op : c.takeOps()) out.push_back({nullptr, 1.0, std::move(op)});
  return out;
}

}  // namespace mvs::ui::qt
