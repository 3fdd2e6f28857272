// The on-screen keyboard of the focused field, drawn at the bottom of the screen: a number pad,
// a phone pad or letters. Both the picture and the window's clicks use the same key layout.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/controls.h"
#include "platform/ui/display_list.h"

namespace mvs::ui::qt {

struct Key {
  enum Kind { Character, Delete, Return, Space } kind = Character;
  Rect rect;          // screen points
  std::string text;   // what a Character key types; the label otherwise
};

inline constexpr double kKeyboardHeight = 216;

std::vector<Key> keyboardKeys(KeyboardType type, Size screen);
// The key under a screen point, or null.
const Key* keyAt(const std::vector<Key>& keys, Point p);
// The keyboard as display items, over everything else.
std::vector<DisplayItem> keyboardItems(KeyboardType type, Size screen);

}  // namespace mvs::ui::qt
