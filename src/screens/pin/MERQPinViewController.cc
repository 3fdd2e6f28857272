#include "screens/pin/MERQPinViewController.h"

#include <chrono>

#include "core/MERQCommonFunction.h"
#include "core/MERQSignManager.h"
#include "core/secret_text_internal.h"
#include "operations/OperationsEnvironment.h"
#include "core/UserUtils.h"
#include "platform/json_reply.h"
#include "platform/system_rng.h"
#include "platform/ui/ui_host.h"

namespace mvs {

namespace {

MERQCertKind recordKind(unsigned long type) {
  return isOrganisationAction(type) ? MERQCertKind::SM2Org : MERQCertKind::SM2;
}

}  // namespace

std::optional<Certfile> certfileFromIssueReply(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto c = reply.find("content");
  if (c == reply.end()) return std::nullopt;
  nlohmann::json content = *c;
  if (content.is_string()) {
    content = platform::parseReplyJson<nlohmann::json>(content.get<std::string>()).value_or(nlohmann::json());
  }
  if (!content.is_object() || content.empty()) return std::nullopt;
  return Certfile::fromJSON(content);
}

MERQPinViewLayout MERQPinViewController::layout(const platform::ScreenMetrics& screen) {
  MERQPinViewLayout l;
  double w = screen.width;
  double viewHeight = screen.height - screen.statusBarHeight - ui::NavigationBar::kHeight;
  l.promptFont = ui::Font::system(adjustFont(screen, 12));
  l.prompt = {0, suitH(screen, 20), w, 40};
  l.field = {20, l.prompt.maxY() + 10, w - 40, (w - 40) / 6};
  double lift = isIphoneX(screen) ? kBottomLift : 0;
  l.keypad = {0, viewHeight - MERQKeyboardView::keyBoardHeight - lift, w, MERQKeyboardView::keyBoardHeight};
  return l;
}

void MERQPinViewController::viewDidLoad() {
  MERQBaseViewController::viewDidLoad();
  id = isFirstPin ? "MERQPinViewController" : "MERQPinViewController.confirm";
  title = kTitle;
  auto l = layout(enrolmentScreen(*this));

  prompt_ = std::make_shared<ui::Label>(l.prompt);
  prompt_->id = "pin.prompt";
  prompt_->textColor = ui::Color::rgb(0x525251);
  prompt_->font = l.promptFont;
  prompt_->alignment = ui::TextAlignment::Center;
  prompt_->numberOfLines = 0;
  prompt_->text = std::string(isFirstPin ? kFirstPrompt : kConfirmPrompt) + "\n" + kSecondLine;
  view().addSubview(prompt_);

  inputTf_ = std::make_shared<ui::TextField>(l.field);
  inputTf_->id = "pin.field";
  inputTf_->userInteractionEnabled = false;
  view().addSubview(inputTf_);

  inputBox_ = std::make_shared<MERQInputBoxView>(l.field);
  inputBox_->id = "pin.box";
  inputBox_->clipsToBounds = true;
  inputBox_->borderColor = ui::Color::rgb(kBoxBorder);
  inputBox_->cornerRadius = 5;
  inputBox_->borderWidth = 0.4;
  view().addSubview(inputBox_);

  platform::Rng& rng = flow.rng ? *flow.rng : platform::SystemRng::shared();
  keyboardView_ = std::make_shared<MERQKeyboardView>(l.keypad, rng);
  keyboardView_->delegate = std::dynamic_pointer_cast<MERQKeyboardViewDelegate>(shared_from_this());
  view().addSubview(keyboardView_);
}

void MERQPinViewController::viewDidAppear(bool animated) {
  MERQBaseViewController::viewDidAppear(animated);
  // Typed on our keypad only: never the system keyboard.
  inputTf_->resignFirstResponder();
}

namespace {

// Overwrites the field's text in place before emptying it, so no copy of the digits is left.
void wipeFieldText(ui::TextField& field) {
  field.setText(std::string(field.text().size(), '\0'));
  field.setText(std::string());
}

}  // namespace

MERQPinViewController::~MERQPinViewController() {
  core_internal::wipe(pin);
  if (inputTf_) wipeFieldText(*inputTf_);
}

void MERQPinViewController::keyboardInput(MERQKeyboardView&, int digit) {
  std::string t = inputTf_->text();
  t.push_back(static_cast<char>('0' + digit % 10));
  inputTf_->setText(t);
  core_internal::wipe(t);
  textChanged();
}

void MERQPinViewController::keyboardDelete(MERQKeyboardView&, bool) {
  std::string t = inputTf_->text();
  if (t.empty()) return;
  t.pop_back();  // digits only
  inputTf_->setText(t);
  core_internal::wipe(t);
  textChanged();
}

void MERQPinViewController::clearEntry() {
  wipeFieldText(*inputTf_);
  inputBox_->clear();
}

void MERQPinViewController::textChanged() {
  // A reference: no further copy of the digits.
  const std::string& text = inputTf_->text();
  inputBox_->redrawWithText(text);
  if (text.size() != kPinLength) return;
  if (isFirstPin) {
    auto next = std::make_shared<MERQPinViewController>();
    next->smsCodeValidUuid = smsCodeValidUuid;
    next->flow = flow;
    next->pinActionType = pinActionType;
    next->isFirstPin = false;
    next->pin = text;
    if (auto* nav = navigationController()) nav->pushViewController(next, true);
    clearEntry();
    return;
  }
  if (text == pin) return createCert();
  clearEntry();
  alertView(kMismatch);
}

void MERQPinViewController::alertView(const std::string& message) {
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  enrolmentLoop(*this)->postAfter(std::chrono::milliseconds(500), [weak, message] {
    if (auto self = weak.lock()) {
      auto alert = makeEnrolmentAlert(message);
      self->present(alert, true);
    }
  });
}

// One certificate action, from its request to the flow's end. It holds the flow, and with it
// the flow's end, while its requests are out: when the host takes the screens away meanwhile
// (a log-out, a closed window), the caller hears what the requests did, the certificate issued
// and recorded or the failure, instead of a cancel. While the screen is shown, the end goes
// through it as before: the HUD, the alert, the dismissal.
struct MERQPinViewController::Action {
  MERQEnrolmentFlow flow;
  unsigned long type = 0;
  // The PIN the new pair's envelope is checked under; wiped when the action goes.
  core_internal::SharedSecret pin;
  std::weak_ptr<MERQPinViewController> screen;
  std::shared_ptr<platform::LoopLink> loop;

  // The screen while its flow is still shown.
  std::shared_ptr<MERQPinViewController> shown() const { return whileEnrolmentFlowShown(screen); }
  void hideHud() const {
    if (auto s = screen.lock()) MERQCommonFunction::HideLoadingHudInView(s->view());
  }
  void succeed(const std::string& message) const { flow.succeedAfterDismissal(shown().get(), 0, message); }
  void fail(long code, const std::string& message) const { flow.failAfterDismissal(shown().get(), code, message); }
  void fail(const MERQErrorEntry& e) const { fail(e.code, std::string(e.message)); }

  static void issued(const std::shared_ptr<Action>& self, const nlohmann::json& reply) {
    self->hideHud();
    auto cert = certfileFromIssueReply(reply);
    if (self->type == MERQPinActionReset) {
      if (!cert) return self->fail(MERQErrorTable::kReplyContentUnreadable);
      self->loop->post([self] { self->succeed(kReset); });
      return;
    }
    if (!cert) return self->fail(MERQErrorTable::kIssuedCertUnreadable);
    if (!isSM2Action(self->type)) return self->succeed(kIssued);
    self->flow.actions->checkEncryptCertWithCert(
        *cert, *self->pin, recordKind(self->type), [self](const std::string&) { self->succeed(kIssued); },
        [self](long code, const std::string& message) { self->fail(code, message); });
  }

  void refused(long code, const std::string& message) const {
    hideHud();
    const bool needSmsProof = message == kNeedSmsProof;
    if (type == MERQPinActionReset) {
      if (needSmsProof) return fail(MERQErrorTable::kResetIssueRetry);
      // The service may have issued for the new PIN: the reset ends with what the caller must
      // hear, as the SMS-code route does, and never as a cancel when the user leaves.
      if (MERQErrorTable::outcomeUnknown(code, message)) return fail(code, message);
      // The screen stays open for another try; without it the call ends here.
      if (auto s = shown()) return s->alertView(message);
      return fail(code, message);
    }
    if (!needSmsProof) return fail(code, message);
    const bool applying = type == MERQPinActionSM2 || type == MERQPinActionSM2Org;
    fail(applying ? MERQErrorTable::kApplyRetry : MERQErrorTable::kRecoverRetry);
  }
};

void MERQPinViewController::createCert() {
  MERQCommonFunction::showLoadingInView(view());
  auto action = std::make_shared<Action>();
  action->flow = flow;
  action->type = pinActionType;
  action->pin = core_internal::makeSharedSecret(inputTf_->text());
  action->screen = std::static_pointer_cast<MERQPinViewController>(shared_from_this());
  action->loop = enrolmentLoop(*this).link();
  auto success = [action](const nlohmann::json& reply) { Action::issued(action, reply); };
  auto failure = [action](long code, const std::string& message) { action->refused(code, message); };
  EnrolmentActions& a = *flow.actions;
  const std::string& voucherId = flow.actions->voucherId;  // the flow's own call's
  const std::string& pin = *action->pin;
  switch (pinActionType) {
    case MERQPinActionReset:
      return a.reSetCertWithPutPin(pin, success, failure);
    case MERQPinActionSM2:
      return a.createSM2DoubleCertWithPutPin(pin, smsCodeValidUuid, success, failure);
    case MERQPinActionSM2Recovery:
      return a.SM2KeyRecovryWithVoucherId(voucherId, pin, smsCodeValidUuid, success, failure);
    case MERQPinActionSM2Org:
      return a.createSM2OrgDoubleCertWithPutPin(pin, smsCodeValidUuid, success, failure);
    case MERQPinActionSM2OrgRecovery:
      return a.SM2OrgDoubleCertKeyRecovryWithVoucherId(voucherId, pin, smsCodeValidUuid, success, failure);
    default:
      return a.createCertWithPutPin(pin, smsCodeValidUuid, success, failure);
  }
}

void MERQPinViewController::back() {
  if (!isFirstPin) return MERQBaseViewController::back();
  auto f = flow;
  dismissFlowReportingCancel([f](long code, const std::string& message) { f.fail(code, message); });
}

}  // namespace mvs
