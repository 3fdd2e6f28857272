// The PIN change screens: the old PIN partly typed, the new PIN and its confirmation, each on
// a key store that takes one made-up PIN, so pictures never touch a key file.
#include <memory>

#include "operations/MERQSdkPort.h"
#include "screens/pin/MERQModifyPinVC.h"
#include "screens/pin/MERQNewPinViewController.h"
#include "testsupport/screens/screen_states.h"
#include "testsupport/ui/screen_registry.h"

namespace mvs::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOldPin = "135790";

class OnePinKeyStore : public MERQSdkPort {
 public:
  bool checkPin(const std::string& password, const std::string&) override { return password == kOldPin; }
  bool changRSAKeyPassword(const std::string&, const std::string&, const std::string&) override { return true; }
};

std::shared_ptr<ui::ViewController> pinChangeRoot() { return std::make_shared<ui::ViewController>(); }

// The old-PIN screen presented as the change operation presents it.
void presentChange(UiTestBed& b) {
  static OnePinKeyStore keyStore;
  auto modify = std::make_shared<MERQModifyPinVC>();
  modify->certModel.certID = "1700000000001";
  modify->keyStore = &keyStore;
  modify->subTitle = MERQModifyPinVC::kSubTitle;
  auto nav = std::make_shared<ui::NavigationController>(modify);
  nav->id = "modifyPin";
  b.window->rootViewController()->present(nav, false);
  b.settle();
}

std::vector<ScreenState> pinChangeStates() {
  return {
      {kChangePinScreen, "old-pin", pinChangeRoot,
       [](UiTestBed& b) {
         presentChange(b);
         b.driver->type("135");
       }},
      {kChangePinScreen, "new-pin", pinChangeRoot,
       [](UiTestBed& b) {
         presentChange(b);
         b.driver->type(kOldPin);
         b.advance(800ms);
         b.driver->type("24");
       }},
      {kChangePinScreen, "confirm", pinChangeRoot,
       [](UiTestBed& b) {
         presentChange(b);
         b.driver->type(kOldPin);
         b.advance(800ms);
         b.driver->type("246802");
         b.advance(800ms);
         b.driver->type("2468");
       }},
  };
}

[[maybe_unused]] const bool kPinChangeStatesRegistered = [] {
  registerScreenStates(pinChangeStates());
  return true;
}();

}  // namespace
}  // namespace mvs::test
