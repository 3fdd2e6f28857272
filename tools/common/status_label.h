// A demo's own root shows between the library's screens (while it starts one, logs in, or has
// just seen one go): a centred line there says what the demo is doing, so the window is never
// a blank page.
#pragma once

#include <memory>
#include <string>

#include "platform/ui/controls.h"
#include "platform/ui/view_controller.h"

namespace mvs::tools {

inline std::shared_ptr<ui::Label> addStatusLabel(ui::ViewController& root, const std::string& text) {
  const ui::Rect bounds = root.view().bounds();
  auto label = std::make_shared<ui::Label>(ui::Rect{20, 0, bounds.width - 40, bounds.height});
  label->alignment = ui::TextAlignment::Center;
  label->numberOfLines = 0;
  label->textColor = ui::Color::rgb(0x555555);
  label->text = text;
  root.view().addSubview(label);
  return label;
}

}  // namespace mvs::tools
