// The service clients' network-failure alert, on the library's own alert controller, with one
// button that only closes it: shown over whatever screen is on top when it can be seen, after the
// failure callback. A top screen going away is waited for, and so is an alert already up (one
// with the same title and message counts as this one shown). What the host, or a call it started
// in that callback, presents over the screen under it comes once it has been answered.
#pragma once

#include <string>

#include "screens/ScreenHostRef.h"
#include "service/MERQAlertPresenter.h"

namespace mvs {

namespace ui {
class UiHost;
}

class MERQNetworkAlertPresenter : public MERQAlertPresenter {
 public:
  // Alerts go on the given host while it lives (none once it has gone); the core's host when
  // none is given.
  explicit MERQNetworkAlertPresenter(ui::UiHost* host = nullptr) : host_(host) {}

  void creatAlertWithTitle(const std::string& title, const std::string& message,
                           const std::string& buttonTitle) override;

 private:
  ScreenHostRef host_;
};

}  // namespace mvs
