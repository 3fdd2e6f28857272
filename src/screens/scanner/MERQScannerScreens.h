// The identity screens port with the library's QR scanner behind its scanner entry; the face
// check and the ID-card screens go to `others` (the identity screens), and fail with 10000
// "网络错误" and a log line while none are plugged in.
#pragma once

#include <memory>

#include "operations/IdentityScreensPort.h"

namespace mvs {

namespace ui {
class UiHost;
}

class MERQScannerScreens : public IdentityScreensPort {
 public:
  // The host is the core's unless given.
  explicit MERQScannerScreens(ui::UiHost* host = nullptr, std::shared_ptr<IdentityScreensPort> others = nullptr)
      : host_(host), others_(std::move(others)) {}

  void presentQRScanner(TextHandler onCode, TextHandler onCancel) override;
  void faceLivingCheck(std::shared_ptr<ui::ViewController> current, VoidHandler success,
                       MERQFailureBlock failure) override;
  void presentAuthViewController(TextHandler success, MERQFailureBlock failure) override;
  void presentOCRViewController(UserInfoHandler success, MERQFailureBlock failure) override;

 private:
  bool othersOr(const MERQFailureBlock& failure) const;
  ui::UiHost* host_;
  std::shared_ptr<IdentityScreensPort> others_;
};

}  // namespace mvs
