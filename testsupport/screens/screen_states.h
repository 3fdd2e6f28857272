// The states of the library's own screens that the registry lists (made-up values only).
#pragma once

#include <memory>

#include "screens/pin/MERQPasswordView.h"
#include "screens/pin/MERQTimeActionSheet.h"
#include "testsupport/ui/ui_test_bed.h"

namespace mvs::test {

inline constexpr const char* kPinScreen = "pin-popup";
inline constexpr const char* kBaseScreen = "base";
inline constexpr const char* kRememberPinScreen = "remember-pin-popup";
inline constexpr const char* kTimeSheetScreen = "remember-time-sheet";
inline constexpr const char* kSmsScreen = "sms-code";
inline constexpr const char* kSetPinScreen = "set-pin";
inline constexpr const char* kAgreementScreen = "agreement";
inline constexpr const char* kScannerScreen = "qr-scanner";
inline constexpr const char* kCardCameraScreen = "builtin-card-camera";
inline constexpr const char* kChangePinScreen = "change-pin";
inline constexpr const char* kIdCaptureScreen = "id-capture";
inline constexpr const char* kIdConfirmScreen = "id-confirm";
inline constexpr const char* kNetworkAlertScreen = "network-alert";
// The tip a wrong PIN leaves in the "tip" state.
inline constexpr const char* kWrongPinTip = "签署密码错误,剩余5次";

// The pop-up shown in a bed, if any.
MERQPasswordView* shownPasswordView(UiTestBed& bed);
// The remember-time picker shown in a bed, if any.
MERQTimeActionSheet* shownTimeSheet(UiTestBed& bed);

}  // namespace mvs::test
