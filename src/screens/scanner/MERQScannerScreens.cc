/*
 * Puts the QR scanner and the other identity screens behind one port. The scanner entry goes
 * straight to MERQQRScanViewController with host_; the other three entries first ask othersOr and
 * forward to others_ when it is set.
 */
#include "screens/scanner/MERQScannerScreens.h"

#include "platform/log.h"
#include "screens/scanner/MERQQRScanViewController.h"

namespace mvs {

void MERQScannerScreens::presentQRScanner(TextHandler onCode, TextHandler onCancel) {
  MERQQRScanViewController::presentScanner(std::move(onCode), std::move(onCancel), host_);
}

// Without others_, the failure runs here, before the entry returns; an empty failure leaves just
// the log line.
bool MERQScannerScreens::othersOr(const MERQFailureBlock& failure) const {
  if (others_) return true;
  logError("screens", "no identity screens are plugged in");
  if (failure) failure(MERQErrorTable::kFallbackCode, std::string(MERQErrorTable::kDefaultFailureMessage));
  return false;
}

void MERQScannerScreens::faceLivingCheck(std::shared_ptr<ui::ViewController> current, VoidHandler success,
                                         MERQFailureBlock failure) {
  // The guard borrows failure by reference, so it must run before the move.
  if (othersOr(failure)) others_->faceLivingCheck(std::move(current), std::move(success), std::move(failure));
}

void MERQScannerScreens::presentAuthViewController(TextHandler success, MERQFailureBlock failure) {
  if (othersOr(failure)) others_->presentAuthViewController(std::move(success), std::move(failure));
}

void MERQScannerScreens::presentOCRViewController(UserInfoHandler success, MERQFailureBlock failure) {
  if (othersOr(failure)) others_->presentOCRViewController(std::move(success), std::move(failure));
}

}  // namespace mvs
