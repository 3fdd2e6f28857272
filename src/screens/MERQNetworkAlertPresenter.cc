#include "screens/MERQNetworkAlertPresenter.h"

#include "platform/log.h"
#include "platform/ui/alert.h"
#include "platform/ui/ui_host.h"

namespace mvs {

namespace {

constexpr const char* kNetworkAlertLogTag = "screens";

// Shows the alert over the screen on top when it is there to be seen: after a dismissal under
// way, or after the alert already up, the screen on top is picked again.
void showWhenSeen(ui::UiHost& host, const std::string& title, const std::string& message,
                  const std::string& buttonTitle) {
  const ui::PresentPlace place = ui::findPresentPlace(host);
  switch (place.obstacle) {
    case ui::PresentObstacle::None: {
      auto alert = ui::AlertController::create(title, message);
      alert->addAction({buttonTitle, ui::AlertActionStyle::Default, nullptr});
      place.controller->present(alert, true);
      return;
    }
    case ui::PresentObstacle::Alert: {
      auto* up = static_cast<ui::AlertController*>(place.presented);
      if (up->alertTitle() == title && up->message() == message) {
        logInfo(kNetworkAlertLogTag, "network alert \"" + title + "\" already on screen");
        return;
      }
      [[fallthrough]];
    }
    case ui::PresentObstacle::Dismissing:
      // The wait may outlive the host: it goes as the host does, and the alert with it.
      host.afterNextDismissal([weak = host.weak(), title, message, buttonTitle] {
        if (ui::UiHost* alive = weak.lock()) showWhenSeen(*alive, title, message, buttonTitle);
      });
      return;
    case ui::PresentObstacle::NoScreen:
    case ui::PresentObstacle::NotInWindow:
    case ui::PresentObstacle::Presenting:
      logInfo(kNetworkAlertLogTag,
              "network alert \"" + title + "\" not shown: no screen to show it over");
      return;
  }
}

}  // namespace

void MERQNetworkAlertPresenter::creatAlertWithTitle(const std::string& title, const std::string& message,
                                                    const std::string& buttonTitle) {
  ui::UiHost* host = host_.get();
  if (!host) {
    logInfo(kNetworkAlertLogTag, "network alert \"" + title + "\" not shown: its screen host has gone");
    return;
  }
  showWhenSeen(*host, title, message, buttonTitle);
}

}  // namespace mvs
