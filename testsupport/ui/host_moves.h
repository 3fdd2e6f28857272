// What a host does with its own screens as a call reports: logs out (dismisses what its root
// presents, then shows its log-in screen) or shows a screen of its own over its root.
#pragma once

#include <memory>

#include "platform/ui/view_controller.h"

namespace mvs::test {

struct HostMoves {
  std::shared_ptr<ui::ViewController> login = named("log-in");
  std::shared_ptr<ui::ViewController> own = named("host-screen");

  void logOut(ui::ViewController& root) {
    root.dismiss(false, [&root, login = login] { root.present(login, false); });
  }
  void showOwnScreen(ui::ViewController& root) { root.present(own, true); }

  static std::shared_ptr<ui::ViewController> named(const char* id) {
    auto screen = std::make_shared<ui::ViewController>();
    screen->id = id;
    return screen;
  }
};

}  // namespace mvs::test
