// The core's colour settings as the view tree's colours.
#pragma once

#include "core/MERQCommonFunction.h"
#include "platform/ui/geometry.h"

namespace mvs {

inline ui::Color toUiColor(const Color& c) { return {c.red, c.green, c.blue, c.alpha}; }

}  // namespace mvs
