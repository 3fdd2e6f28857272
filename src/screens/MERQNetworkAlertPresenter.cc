#include "screens/MERQNetworkAlertPresenter.h"

#include "core/CoreEnvironment.h"
#include "platform/log.h"
#include "platform/ui/alert.h"
#include "platform/ui/ui_host.h"

namespace mvs {

void MERQNetworkAlertPresenter::creatAlertWithTitle(const std::string& title, const std::string& message,
                                                    const std::string& buttonTitle) {
  ui::UiHost& host = host_ ? *host_ : CoreEnvironment::shared().resolvedUiHost();
  // The screen on top now, not when the request left: the user may have moved on since.
  ui::ViewController* top = ui::topPresentingController(host);
  if (!top) {
    logInfo("screens", "network alert \"" + title + "\" not shown: no screen to show it over");
    return;
  }
  auto alert = ui::AlertController::create(title, message);
  alert->addAction({buttonTitle, ui::AlertActionStyle::Default, nullptr});
  top->present(alert, true);
}

}  // namespace mvs
