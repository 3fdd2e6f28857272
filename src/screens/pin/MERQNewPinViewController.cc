/*
 * Takes a new PIN twice and then rewrites the key under it. One class serves both screens: with
 * isFirstPin set, a full entry pushes a second instance that carries the old PIN and the first
 * entry; without it, the entry is compared with firstPin and a match goes to changePin. The result
 * reaches the caller through successBlock or failureBlock, and flowEnd is passed along so that
 * both screens work with the same one.
 */
#include "screens/pin/MERQNewPinViewController.h"

#include <algorithm>

#include "core/secret_text_internal.h"
#include "operations/MERQSdkPort.h"
#include "platform/ui/alert.h"

namespace mvs {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

MERQNewPinViewController::~MERQNewPinViewController() {
  // Each screen holds its own copies of both PINs, so each wipes its own when it is destroyed.
  core_internal::wipe(oldPin);
  core_internal::wipe(firstPin);
}

void MERQNewPinViewController::viewDidLoad() {
  MERQBasePinViewController::viewDidLoad();
  // isFirstPin has to be set before the view loads, because the id is chosen here and not updated
  // later.
  id = isFirstPin ? "MERQNewPinViewController" : "MERQNewPinViewController.confirm";
  title = kTitle;
  // The field belongs to this screen, so a strong capture in its callback would make the screen
  // keep itself alive.
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  inputTf().shouldChange = [weak](ui::TextField& field, size_t location, size_t length, const std::string& text) {
    auto self = std::static_pointer_cast<MERQNewPinViewController>(weak.lock());
    return !self || self->textFieldShouldChangeCharactersInRange(field, location, length, text);
  };
}

bool MERQNewPinViewController::textFieldShouldChangeCharactersInRange(ui::TextField&, size_t, size_t,
                                                                      const std::string&) {
  return true;
}

void MERQNewPinViewController::textFieldDidChangeAction(ui::TextField& field) {
  // Symbols the phone pad offers, typed or pasted, are dropped before they count.
  std::string text = field.text();
  // Runs before the base handler so that the length test sees digits only: "12#456" becomes
  // "12456", which is five long and is not submitted. Text that is already all digits is left
  // alone, without a needless setText.
  if (!std::all_of(text.begin(), text.end(), isDigit)) {
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return !isDigit(c); }), text.end());
    field.setText(text);
  }
  MERQBasePinViewController::textFieldDidChangeAction(field);
  if (typedLength() != kPinLength || changeWasCutOff()) return;
  const std::string entry = field.text();
  // The first entry is not compared with anything here; only the confirmation screen has a
  // firstPin to match.
  if (isFirstPin) return pushConfirmation(entry);
  if (entry == firstPin) return changePin(entry);
  alertView(kMismatch, "", std::string(MERQErrorTable::kAlertButtonTitle));
  later(kPushDelay, [](MERQBasePinViewController& self) { self.resetPasswordView(); });
  clearField();
}

void MERQNewPinViewController::pushConfirmation(const std::string& entry) {
  auto next = std::make_shared<MERQNewPinViewController>();
  next->successBlock = successBlock;
  next->failureBlock = failureBlock;
  next->certModel = certModel;
  // The old PIN travels on because the rewrite happens on the confirmation screen, which has no
  // other source for it.
  next->oldPin = oldPin;
  next->isFirstPin = false;
  next->firstPin = entry;
  next->subTitle = kConfirmSubTitle;
  next->keyStore = keyStore;
  next->flowEnd = flowEnd;
  // The closure owns next until the push; without a navigation controller nothing is pushed, but
  // this screen's entry is still cleared.
  later(kPushDelay, [next](MERQBasePinViewController& self) {
    if (auto* nav = self.navigationController()) nav->pushViewController(next, true);
    self.resetPasswordView();
    self.inputTf().setText("");
  });
}

// Expects oldPin to have passed the check on the previous screen and entry to equal firstPin, as
// neither is compared again here.
void MERQNewPinViewController::changePin(const std::string& entry) {
  MERQSdkPort& store = sdk();
  // The rewrite's own answer is not trusted: opening the key under the new PIN decides.
  store.changRSAKeyPassword(oldPin, entry, certModel.certID);
  if (!store.checkPin(entry, certModel.certID)) {
    MERQErrorTable::kPinChangeFailed.report(failureBlock);
    alertView(std::string(MERQErrorTable::kPinChangeFailed.message), "",
              std::string(MERQErrorTable::kAlertButtonTitle));
    return;
  }
  // The key is rewritten: screens the host takes away from here on end the call as changed.
  flowEnd->reportWhenLeft([success = successBlock] {
    if (success) success(0, kChanged);
  });
  auto alert = ui::AlertController::create(kChanged, "");
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  alert->addAction({std::string(MERQErrorTable::kAlertButtonTitle), ui::AlertActionStyle::Default,
                    [weak](const ui::AlertAction&) {
                      auto self = std::static_pointer_cast<MERQNewPinViewController>(weak.lock());
                      if (!self) return;
                      // Both are copied before popToRoot starts the dismissal, and success is
                      // reported only if end() returns true.
                      auto success = self->successBlock;
                      auto end = self->flowEnd;
                      self->popToRoot();
                      if (end->end() && success) success(0, kChanged);
                    }});
  present(alert, true);
}

void MERQNewPinViewController::popToRoot() {
  // Dismisses the navigation controller with all its screens, or just this screen when there is
  // none. It reports nothing itself, so the caller has to.
  ui::ViewController* flow = navigationController();
  if (!flow) flow = this;
  flow->dismiss(true);
}

}  // namespace mvs
