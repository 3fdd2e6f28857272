/*
 * Runs the SMS-code step of an enrolment, from sending the message to issuing a certificate or
 * pushing the next screen. Opening the screen requests a code, and the uuid in the reply is kept
 * in vCode_, without which finish refuses to validate. A validated code yields smsCodeValidUuid,
 * which goes on to the PIN screen, the agreement page or a direct issue. Replies arrive later,
 * through callbacks that hold the screen weakly. Outcomes reach the caller through the flow, whose
 * state is shared with the screens pushed from here.
 */
#include "screens/enrolment/MERQCodeViewController.h"

#include "core/MERQCommonFunction.h"
#include "core/MERQSignManager.h"
#include "operations/OperationsEnvironment.h"
#include "core/MERQSignProtocol.h"
#include "core/UserUtils.h"
#include "platform/ui/ui_host.h"
#include "screens/base/colors.h"
#include "screens/enrolment/MERQProtocolViewController.h"
#include "screens/pin/MERQPinViewController.h"

namespace mvs {

namespace {

// "content" → key as text; empty when any step is missing.
std::string contentText(const nlohmann::json& reply, const char* key) {
  if (!reply.is_object()) return {};
  auto c = reply.find("content");
  if (c == reply.end() || !c->is_object()) return {};
  auto v = c->find(key);
  return v == c->end() ? std::string() : isVaildStr(*v);
}

// The screen's reading of a failure reply: 10000 for a code of 0 or none, "服务器异常" for
// a missing or empty message.
Error screenFailure(const nlohmann::json& reply) {
  return MERQErrorTable::failureFromReply(reply, MERQErrorTable::kSmsScreenFallbackMessage, true);
}

}  // namespace

MERQCodeViewLayout MERQCodeViewController::layout(const platform::ScreenMetrics& screen) {
  MERQCodeViewLayout l;
  // Button and field are placed inside the row. At a width of 375 the button starts at 375 - 12 -
  // 100 = 263 and the field is 263 - 12 = 251 wide, so the field ends where the button begins. The
  // row ends at 15 + 40 = 55, which puts the done button at 75.
  double w = screen.width;
  l.row = {0, 15, w, 40};
  l.button = {w - 12 - 100, 5, 100, 30};
  l.field = {12, 0, l.button.x - 12, 40};
  l.done = {20, l.row.maxY() + 20, w - 40, suitH(screen, 40)};
  return l;
}

void MERQCodeViewController::viewDidLoad() {
  MERQBaseViewController::viewDidLoad();
  id = "MERQCodeViewController";
  title = kTitle;
  auto l = layout(enrolmentScreen(*this));
  ui::Color theme = toUiColor(OperationsEnvironment::shared().manager().themeColor());
  field_ = std::make_shared<MERQSmsField>(*enrolmentLoop(*this), l.row, theme);
  view().addSubview(field_);
  done_ = std::make_shared<ui::Button>(l.done);
  done_->id = "sms.done";
  done_->setTitle(kDoneTitle);
  done_->setTitleColor(ui::Color::white());
  done_->font = ui::Font::system(15);
  done_->backgroundColor = theme;
  // The handlers are stored in views this screen owns, so a strong pointer in them would form a
  // cycle and the screen would never be freed.
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  auto self = [weak] { return std::static_pointer_cast<MERQCodeViewController>(weak.lock()); };
  done_->addAction(ui::ControlEvent::TouchUpInside, [self] {
    if (auto s = self()) s->finish();
  });
  view().addSubview(done_);
  view().onTouchesBegan = [self](ui::Point) {
    if (auto s = self()) s->field_->contentField().resignFirstResponder();
  };

  field_->smsBtn().timerButtonPressed();
  field_->smsBtn().addTarget([self] {
    if (auto s = self()) s->clickSmsBtn();
  });
  field_->setHideItemLab(true);
  auto& tf = field_->contentField();
  tf.keyboardType = ui::KeyboardType::NumberPad;
  tf.shouldReturn = [self](ui::TextField&) {
    if (auto s = self()) s->finish();
    return true;
  };
  sendSMSRequest();
}

void MERQCodeViewController::viewWillAppear(bool animated) {
  MERQBaseViewController::viewWillAppear(animated);
  if (auto* nav = navigationController()) nav->setNavigationBarHidden(false);
}

void MERQCodeViewController::viewDidAppear(bool animated) {
  MERQBaseViewController::viewDidAppear(animated);
  // The keyboard is up as soon as the screen shows.
  field_->contentField().becomeFirstResponder();
}

void MERQCodeViewController::hideHud() { MERQCommonFunction::HideLoadingHudInView(view()); }

void MERQCodeViewController::alertView(const std::string& title) {
  ui::ViewController* presenter = navigationController();
  if (!presenter) presenter = this;
  presenter->present(makeEnrolmentAlert(title), true);
}

// Serves both the opening of the screen and the resend button. A successful reply overwrites
// vCode_; one without a uuid empties it, so finish then asks for a new code. A failed send leaves
// the earlier value in place and shows an alert, with no notice to the caller.
void MERQCodeViewController::sendSMSRequest() {
  MERQCommonFunction::showLoadingInView(view());
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  auto self = [weak] { return std::static_pointer_cast<MERQCodeViewController>(weak.lock()); };
  auto sent = [self](const nlohmann::json& reply) {
    if (auto s = self()) {
      s->hideHud();
      s->vCode_ = contentText(reply, "uuid");
    }
  };
  // The flow's own call's voucher: another call may have made another one current meanwhile.
  const std::string& voucherId = flow.actions->voucherId;
  if (isOrganisationAction(pinActionType)) {
    flow.actions->issueOrgCertSMSCode(voucherId, sent, [self](long, const std::string& message) {
      if (auto s = self()) {
        s->hideHud();
        s->alertView(message);
      }
    });
  } else {
    flow.actions->getCodeWithVoucherId(voucherId, sent, [self](const nlohmann::json& reply) {
      if (auto s = self()) {
        s->hideHud();
        s->alertView(reply.is_object() && reply.contains("message") ? isVaildStr(reply["message"]) : std::string());
      }
    });
  }
}

// Reached from the done button and the keyboard's return key. Both checks come before the loading
// HUD is shown, so their early returns have none to take down.
void MERQCodeViewController::finish() {
  const std::string code = field_->contentField().text();
  if (code.empty()) return alertView(kEmptyCode);
  if (vCode_.empty()) return alertView(kSendAgain);
  MERQCommonFunction::showLoadingInView(view());
  if (isOrganisationAction(pinActionType)) {
    validateORGCertSMS(code);
  } else {
    validatePersonalCertSMS(code);
  }
}

void MERQCodeViewController::validatePersonalCertSMS(const std::string& code) {
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  auto self = [weak] { return std::static_pointer_cast<MERQCodeViewController>(weak.lock()); };
  // The typed code comes first here but last in the organisation call. Both values are
  // std::string, so a swap would still compile.
  flow.actions->validateCode(
      code, vCode_,
      [self](const nlohmann::json& reply) {
        if (auto s = self()) s->validated(reply);
      },
      [self](const nlohmann::json& reply) {
        if (auto s = self()) {
          s->hideHud();
          Error e = screenFailure(reply);
          s->flow.notice(e.code, e.message);
          s->alertView(e.message);
        }
      });
}

void MERQCodeViewController::validateORGCertSMS(const std::string& code) {
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  auto self = [weak] { return std::static_pointer_cast<MERQCodeViewController>(weak.lock()); };
  flow.actions->validatorOrgSMSCode(
      flow.actions->voucherId, vCode_, code,
      [self](const nlohmann::json& reply) {
        if (auto s = self()) s->validated(reply);
      },
      [self](long c, const std::string& message) {
        if (auto s = self()) {
          s->hideHud();
          // Unlike the personal route, this shows no alert of its own: the failure goes to the
          // caller as a notice and the screen stays open.
          s->flow.notice(c, message);
        }
      });
}

// Picks the next step, and the order of the checks matters. An organisation action goes to the PIN
// screen even when isPin is false and isNeedProtocol is true; an SM2 action fails here only when
// isPin is false. The HUD from finish is still up, so a new branch has to hide it too.
void MERQCodeViewController::validated(const nlohmann::json& reply) {
  std::string smsCodeValidUuid = contentText(reply, "smsCodeValidUuid");
  if (smsCodeValidUuid.empty()) {
    hideHud();
    return alertView(kSendAgain);
  }
  // The flow's own call's setting: the host may have changed the current one meanwhile.
  if (isOrganisationAction(pinActionType) || flow.actions->isPin) {
    return pushPinScreen(smsCodeValidUuid);
  }
  if (isSM2Action(pinActionType)) {
    // The key password cannot stand in for a PIN in the SM2 key derivation.
    hideHud();
    // The copy keeps the blocks and the state alive when the dismissal frees this screen, so the
    // caller hears this failure and not a cancel.
    auto f = flow;
    dismissEnrolmentFlow(*this, [f] { f.fail(MERQErrorTable::kSM2NeedsPinEntry); });
    return;
  }
  if (isNeedProtocol) return fetchAgreement(smsCodeValidUuid);
  createCert(smsCodeValidUuid);
}

void MERQCodeViewController::pushPinScreen(const std::string& smsCodeValidUuid) {
  hideHud();
  auto pin = std::make_shared<MERQPinViewController>();
  pin->pinActionType = pinActionType;
  // The copied flow points to the same state, so once one screen has ended it, the other can't
  // report a second end.
  pin->flow = flow;
  pin->isFirstPin = true;
  pin->smsCodeValidUuid = smsCodeValidUuid;
  if (auto* nav = navigationController()) nav->pushViewController(pin, true);
}

void MERQCodeViewController::fetchAgreement(const std::string& smsCodeValidUuid) {
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  auto self = [weak] { return std::static_pointer_cast<MERQCodeViewController>(weak.lock()); };
  flow.actions->getProtocol(
      kAgreementType,
      [self, smsCodeValidUuid](const nlohmann::json& reply) {
        auto s = self();
        if (!s) return;
        s->hideHud();
        auto page = std::make_shared<MERQProtocolViewController>();
        page->signProto = MERQSignProtocol::fromJSON(reply.is_object() ? reply.value("content", nlohmann::json()) : nlohmann::json());
        page->smsCodeValidUuid = smsCodeValidUuid;
        page->flow = s->flow;
        std::weak_ptr<ui::ViewController> w = s;
        // The push waits for a later loop turn. The closure owns the page but holds this screen
        // weakly, so if the screen goes first the page is dropped unshown.
        enrolmentLoop(*s)->post([w, page] {
          auto screen = w.lock();
          if (!screen) return;
          if (auto* nav = screen->navigationController()) nav->pushViewController(page, true);
        });
      },
      [self](const nlohmann::json& reply) {
        if (auto s = self()) {
          s->hideHud();
          Error e = screenFailure(reply);
          s->flow.notice(e.code, e.message);
        }
      });
}

// Issues with the manager's key password, with no PIN typed. A failure while the flow is shown is
// a notice, so the user can try again; once the screens are gone it ends the flow.
void MERQCodeViewController::createCert(const std::string& smsCodeValidUuid) {
  std::weak_ptr<MERQCodeViewController> weak = std::static_pointer_cast<MERQCodeViewController>(shared_from_this());
  // The screen while the flow is shown, its HUD hidden.
  auto shown = [weak] {
    if (auto s = weak.lock()) s->hideHud();
    return whileEnrolmentFlowShown(weak);
  };
  // The flow is held while the issue is out: with its screens taken away meanwhile, the caller
  // hears what the issue did, not a cancel.
  auto failed = [shown, f = flow](long c, const std::string& message) {
    if (auto s = shown()) return s->flow.notice(c, message);
    f.fail(c, message);
  };
  // In the enrolment's flow: it asks the person to unlock the keyring once at most.
  const platform::KeychainFlow::Scope keychainFlow(flow.actions->keychainFlow);
  const std::string* password = OperationsEnvironment::shared().manager().keyPassword(failed);
  if (!password) return;
  // On success the pointer returned by shown lives until the full call ends, which covers the raw
  // pointer passed on. It is null once the screens are gone, and the result is then reported at
  // once.
  flow.actions->createCertWithPutPin(
      *password, smsCodeValidUuid,
      [shown, f = flow](const nlohmann::json&) { f.succeedAfterDismissal(shown().get(), 0, kIssued); }, failed);
}

void MERQCodeViewController::back() {
  auto f = flow;
  // Going through fail means that a cancel does nothing once the flow has ended with another
  // outcome.
  dismissFlowReportingCancel([f](long code, const std::string& message) { f.fail(code, message); });
}

}  // namespace mvs
