/*
 * Checks the old PIN and, once it opens the key, moves on to the screen for the new one. The
 * text-change handler counts each full entry in inputTimes, then ends the flow, pushes the next
 * screen or shows the wrong-PIN alert. The callbacks, certificate, key store and flowEnd are
 * handed to the next screen, which needs them to finish the change and report its result.
 */
#include "screens/pin/MERQModifyPinVC.h"

#include <cstdio>

#include "operations/MERQSdkPort.h"
#include "platform/ui/alert.h"
#include "screens/pin/MERQNewPinViewController.h"

namespace mvs {

std::string MERQModifyPinVC::wrongPinTitle(long count) {
  // In UTF-8 the fixed text takes 24 bytes and a 64-bit count at most 20, so 64 leaves room for
  // the terminator.
  char text[64];
  std::snprintf(text, sizeof text, kWrongPin, count);
  return text;
}

void MERQModifyPinVC::viewDidLoad() {
  MERQBasePinViewController::viewDidLoad();
  id = "MERQModifyPinVC";
  title = kTitle;
  inputTimes = 0;
}

void MERQModifyPinVC::textFieldDidChangeAction(ui::TextField& field) {
  MERQBasePinViewController::textFieldDidChangeAction(field);
  if (typedLength() != kPinLength || changeWasCutOff()) return;
  ++inputTimes;
  // Tested before checkPin, so entries one to four are checked and the fifth ends the flow even if
  // it is right.
  if (inputTimes >= kLastEntry) return endAfterFifthEntry();
  const std::string entry = field.text();
  if (sdk().checkPin(entry, certModel.certID)) {
    auto next = std::make_shared<MERQNewPinViewController>();
    next->certModel = certModel;
    next->oldPin = entry;
    next->isFirstPin = true;
    next->successBlock = successBlock;
    next->failureBlock = failureBlock;
    next->subTitle = MERQNewPinViewController::kNewSubTitle;
    next->keyStore = keyStore;
    next->flowEnd = flowEnd;
    // The closure owns next until the push. The count returns to 0 in the same step, so a user who
    // comes back to this screen starts with a full set of tries.
    later(kPushDelay, [next](MERQBasePinViewController& self) {
      if (auto* nav = self.navigationController()) nav->pushViewController(next, true);
      self.resetPasswordView();
      static_cast<MERQModifyPinVC&>(self).inputTimes = 0;
      self.inputTf().setText("");
    });
    return;
  }
  alertView(wrongPinTitle(inputTimes), kTryAgain, std::string(MERQErrorTable::kAlertButtonTitle));
  resetPasswordView();
  clearField();
}

void MERQModifyPinVC::endAfterFifthEntry() {
  // The call's end is decided: screens the host takes away from here on end it so.
  flowEnd->reportWhenLeft([failure = failureBlock] { MERQErrorTable::kFiveWrongOldPins.report(failure); });
  auto alert = ui::AlertController::create(wrongPinTitle(inputTimes), kTryAgain);
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  alert->addAction({std::string(MERQErrorTable::kAlertButtonTitle), ui::AlertActionStyle::Default,
                    [weak](const ui::AlertAction&) {
                      auto self = std::static_pointer_cast<MERQModifyPinVC>(weak.lock());
                      if (!self) return;
                      self->inputTimes = 0;
                      ui::ViewController* flow = self->navigationController();
                      if (!flow) flow = self.get();
                      // The completion holds copies, so it does not depend on this screen after
                      // the dismissal. It reports the failure only if end() returns true.
                      flow->dismiss(true, [failure = self->failureBlock, end = self->flowEnd] {
                        if (end->end()) MERQErrorTable::kFiveWrongOldPins.report(failure);
                      });
                    }});
  present(alert, true);
}

void MERQModifyPinVC::back() {
  dismissFlowReportingCancel([failure = failureBlock, end = flowEnd](long code, const std::string& message) {
    if (end->end() && failure) failure(code, message);
  });
}

}  // namespace mvs
