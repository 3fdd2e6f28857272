// The identity capture and scanning screens as the operations reach them: the QR scanner, the
// face check, the identity check's screens and the ID-card OCR screen, each presented full screen
// in the library's navigation controller.
#pragma once

#include "operations/IdentityScreensPort.h"

namespace mvs {

namespace ui {
class UiHost;
}

class MERQIdentityScreens : public IdentityScreensPort {
 public:
  // Screens go on the given host; the core's host when none is given.
  explicit MERQIdentityScreens(ui::UiHost* host = nullptr) : host_(host) {}

  void presentQRScanner(TextHandler onCode, TextHandler onCancel) override;
  void faceLivingCheck(std::shared_ptr<ui::ViewController> current, const std::string& voucherId,
                       VoidHandler success, MERQFailureBlock failure) override;
  void presentAuthViewController(const std::string& voucherId, TextHandler success,
                                 MERQFailureBlock failure) override;
  void presentOCRViewController(const std::string& voucherId, UserInfoHandler success,
                                MERQFailureBlock failure) override;

 private:
  ui::UiHost& host() const;
  ui::UiHost* host_;
};

}  // namespace mvs
