// The identity capture and scanning screens as the operations reach them: the QR scanner, the
// face check, the identity check's screens and the ID-card OCR screen, each presented full screen
// in the library's navigation controller.
#pragma once

#include "operations/IdentityScreensPort.h"
#include "screens/ScreenHostRef.h"

namespace mvs {

namespace ui {
class UiHost;
}

class MERQIdentityScreens : public IdentityScreensPort {
 public:
  // Screens go on the given host while it lives (none once it has gone: the call ends as
  // cancelled); the core's host when none is given.
  explicit MERQIdentityScreens(ui::UiHost* host = nullptr) : host_(host) {}

  void presentQRScanner(TextHandler onCode, TextHandler onCancel) override;
  void faceLivingCheck(std::shared_ptr<ui::ViewController> current, const std::string& voucherId,
                       VoidHandler success, MERQFailureBlock failure) override;
  void presentAuthViewController(const std::string& voucherId, TextHandler success,
                                 MERQFailureBlock failure) override;
  void presentOCRViewController(const std::string& voucherId, UserInfoHandler success,
                                MERQFailureBlock failure) override;

 private:
  ScreenHostRef host_;
};

}  // namespace mvs
