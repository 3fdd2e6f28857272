// How the service clients show an alert over the host's current screen. The UI layer
// implements it; until a host plugs one in, alerts only reach the log.
#pragma once

#include <string>

namespace mvs {

class MERQAlertPresenter {
 public:
  virtual ~MERQAlertPresenter() = default;
  // An alert with the title, the message and one button that only closes it. Called on the
  // main loop.
  virtual void creatAlertWithTitle(const std::string& title, const std::string& message,
                                   const std::string& buttonTitle) = 0;
};

}  // namespace mvs
