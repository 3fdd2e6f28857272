// The QR-code login's confirmation alert, with a web system's own message and with the
// fixed one, over the host's screen.
#include <memory>

#include "operations/MERQCaloginOperation.h"
#include "platform/ui/alert.h"
#include "testsupport/ui/screen_registry.h"

namespace mvs::test {
namespace {

void showAlert(UiTestBed& b, const std::string& message, const std::string& confirm) {
  auto alert = MERQCaloginOperation::loginAlert(message, confirm, {}, {});
  b.window->rootViewController()->present(alert, false);
  b.settle();
}

const bool kLoginStatesRegistered = [] {
  auto root = [] {
    auto vc = std::make_shared<ui::ViewController>();
    vc->id = "host";
    return vc;
  };
  registerScreenStates({
      {"login-alert", "rsa", root,
       [](UiTestBed& b) { showAlert(b, "确认登录测试系统？", MERQCaloginOperation::kConfirm); }},
      {"login-alert", "fixed-message", root,
       [](UiTestBed& b) { showAlert(b, MERQCaloginOperation::kAlertMessage, MERQCaloginOperation::kConfirm); }},
      {"login-alert", "sm2", root,
       [](UiTestBed& b) { showAlert(b, "确认登录测试系统？", MERQCaloginOperation::kSm2Confirm); }},
  });
  return true;
}();

}  // namespace
}  // namespace mvs::test
