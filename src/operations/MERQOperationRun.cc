/*
 * Holds what one operation needs from start to finish: a copy of the call state, the environment,
 * the view that carries the HUD and the keychain flow. An operation starts a run, passes the entry
 * checks, has the certificate checked and then obtains the PIN, with later steps reading the run's
 * copy rather than the manager's current values. Failed entry checks report through the caller's
 * block and return false, and the asynchronous steps answer through callbacks. The view is held
 * weakly, so a screen closed in the meantime simply ends the HUD work.
 */
#include "operations/MERQOperationRun.h"

#include <utility>

#include "core/MERQCommonFunction.h"
#include "core/MERQRecordMapper.h"
#include "operations/issue_settlement_internal.h"
#include "platform/log.h"
#include "platform/ui/view.h"
#include "platform/ui/view_controller.h"
#include "service/MERQNetworkManager.h"
#include "service/MERQOrgNetworkManager.h"

namespace mvs {

namespace {
constexpr const char* kOperationRunLogTag = "operations";
}  // namespace

std::shared_ptr<MERQOperationRun> MERQOperationRun::start(std::string name, bool isProgressbar,
                                                          const OperationsEnvironment& env) {
  // The manager's call state is captured here, once; setting another voucher on the manager
  // afterwards does not redirect this run.
  return start(std::move(name), env.manager().callState(), isProgressbar, env);
}

std::shared_ptr<MERQOperationRun> MERQOperationRun::start(std::string name, const MERQCallState& call,
                                                          bool isProgressbar, const OperationsEnvironment& env) {
  // The run must be owned by a shared pointer, because checkCertificate calls shared_from_this,
  // which throws std::bad_weak_ptr for an object that has no such owner.
  return std::make_shared<MERQOperationRun>(std::move(name), call, isProgressbar, env);
}

MERQOperationRun::MERQOperationRun(std::string name, const MERQCallState& call, bool isProgressbar,
                                   const OperationsEnvironment& env)
    : name_(std::move(name)),
      isProgressbar_(isProgressbar),
      env_(env),
      state_(call),
      keychainFlow_(platform::KeychainFlow::currentOrNew()) {}

bool MERQOperationRun::requireVoucher(const MERQFailureBlock& failure, const MERQErrorEntry& entry) const {
  // Tests the run's copy of the voucher. On false the failure has already been reported, so
  // callers only need to return.
  if (!state_.voucherId.empty()) return true;
  entry.report(failure);
  return false;
}

bool MERQOperationRun::requireInput(bool present, const MERQErrorEntry& entry, const MERQFailureBlock& failure) {
  if (present) return true;
  entry.report(failure);
  return false;
}

bool MERQOperationRun::enter(const MERQFailureBlock& failure, bool inputPresent, const MERQErrorEntry& inputMissing) {
  // The voucher is tested first, so when both voucher and input are missing only the voucher's
  // error is reported. The HUD comes after both tests, which means a rejected entry leaves nothing
  // to hide.
  if (!requireVoucher(failure) || !requireInput(inputPresent, inputMissing, failure)) return false;
  takeView();
  showHud();
  return true;
}

bool MERQOperationRun::enterSignSerialFlow(const MERQFailureBlock& failure) {
  return enter(failure, !state_.signSerial.empty(), MERQErrorTable::kSignSerialEmpty);
}

void MERQOperationRun::takeView() {
  if (viewTaken_) return;
  // Marked before the lookup, so the choice is final even if no host or controller is found. A
  // second call can't move the HUD to a screen opened since, which would leave the first one's HUD
  // behind.
  viewTaken_ = true;
  ui::UiHost* host = env_.uiHost();
  if (ui::ViewController* top = host ? MERQCommonFunction::getCurrentViewController(host) : nullptr) {
    view_ = top->view().weak_from_this();
  }
}

void MERQOperationRun::showHud() const {
  if (!isProgressbar_) return;
  if (auto v = view_.lock()) MERQCommonFunction::showLoadingInView(*v);
}

void MERQOperationRun::hideHud() const {
  // Not tied to isProgressbar_, unlike showHud, so it also acts on the view when this run showed
  // no HUD itself. With no view taken, or one already destroyed, it does nothing.
  if (auto v = view_.lock()) MERQCommonFunction::HideLoadingHudInView(*v);
}

void MERQOperationRun::requestCertDetail(MERQCertKind kind, long certType,
                                         std::function<void(const nlohmann::json& reply)> found,
                                         std::function<void()> agreement, MERQFailureBlock failure) const {
  // Serves both agreement callbacks of the request, so the two cases end alike and their reply is
  // dropped.
  auto onAgreement = [agreement](const nlohmann::json&) {
    if (agreement) agreement();
  };
  auto onFailure = [failure](const nlohmann::json& reply) {
    const Error e = convertFailure(reply);
    if (failure) failure(e.code, e.message);
  };
  if (kind == MERQCertKind::SM2Org) {
    // The organisation request has no place for certType; the value matters only in the other
    // branch.
    MERQOrgNetworkManager::getCertInfo(state_.voucherId, state_.protocolType, std::move(found), onAgreement,
                                       onAgreement, onFailure);
  } else {
    MERQNetworkManager::certDetailWithVoucherId(state_.voucherId, state_.protocolType, certType, std::move(found),
                                                onAgreement, onAgreement, onFailure);
  }
}

void MERQOperationRun::checkCertificate(MERQCertKind kind, std::function<void(const MERQCertCheck&)> ok,
                                        MERQFailureBlock failure) {
  // Captured by the callbacks so that the run outlives the request even if the caller has let go
  // of it.
  auto self = shared_from_this();
  auto noCertificate = [self, failure] {
    self->hideHud();
    // The error depends on the environment, so it is looked up when needed. The same path serves
    // an outstanding agreement and a missing device record.
    issue_internal::noRecord(self->env_).report(failure);
  };
  const long certType = certTypeOf(kind);
  requestCertDetail(
      kind, certType,
      [self, kind, ok, noCertificate](const nlohmann::json& reply) {
        MERQCertCheck check;
        const nlohmann::json& content = MERQRecordMapper::contentOf(reply);
        check.service = Certfile::fromJSON(content);
        // A certificate known to the service isn't enough: the device must hold a matching record
        // too, since later steps take the certID from it.
        auto local = issue_internal::heldRecord(self->env_, self->state_.voucherId, kind, content);
        if (!local) {
          noCertificate();
          return;
        }
        check.local = std::move(*local);
        // The HUD stays up on success because the operation continues; the caller hides it at its
        // own end. The check is a local passed by reference, so callers copy what they need later.
        if (ok) ok(check);
      },
      noCertificate,
      [self, failure](long code, const std::string& message) {
        self->hideHud();
        if (failure) failure(code, message);
      });
}

void MERQOperationRun::pinStep(const std::string& certID, MERQPinPromptOptions variant,
                               std::function<void(const std::string& pin)> accepted, MERQFailureBlock failure,
                               MERQFailureBlock notice) const {
  MERQSignManager& m = manager();
  // Without PIN entry the stored key password is used and accepted runs before this method
  // returns; certID, variant and notice play no part. A null password just returns, as keyPassword
  // was given the failure block.
  if (!state_.isPin) {
    const platform::KeychainFlow::Scope flow(keychainFlow_);
    if (const std::string* password = m.keyPassword(failure)) {
      if (accepted) accepted(*password);
    }
    return;
  }
  // These two overwrite whatever the caller set, whereas makePopup and checkPin below are defaults
  // that yield to the caller's own.
  variant.hudView = view_;
  variant.isProgressbar = isProgressbar_;
  if (!variant.makePopup) {
    std::shared_ptr<ScreenPort> screens = env_.screens;
    variant.makePopup = [screens](bool autoFinish) -> std::shared_ptr<MERQPasswordViewPort> {
      return screens ? screens->createPasswordView(autoFinish) : nullptr;
    };
  }
  if (!variant.checkPin) {
    // The prompt's check keeps a plain pointer, so the key store must outlive the pop-up.
    MERQSdkPort* sdk = &env_.keyStore();
    variant.checkPin = [sdk, certID](const std::string& pin) { return sdk->checkPin(pin, certID); };
  }
  // Only a log entry: the prompt still runs, and the default makePopup then hands it a null view.
  if (!env_.screens) logError(kOperationRunLogTag, name_ + ": no screens are plugged in for the PIN pop-up");
  // The run goes on from the person's PIN in its own flow.
  auto carried = [flow = keychainFlow_, accepted = std::move(accepted)](const std::string& pin) {
    // The PIN arrives in a later event, when the original scope has ended, so the flow is reopened
    // around the continuation.
    const platform::KeychainFlow::Scope scope(flow);
    if (accepted) accepted(pin);
  };
  MERQPinPrompt::run(m, certID, std::move(variant), std::move(carried), std::move(failure), std::move(notice));
}

std::function<std::shared_ptr<MERQPasswordViewPort>(bool)> MERQOperationRun::cashePinPopup() const {
  // The returned function holds copies of the screens pointer and voucher, so it can be called
  // after the run is gone.
  std::shared_ptr<ScreenPort> screens = env_.screens;
  return [screens, voucherId = state_.voucherId](bool autoFinish) -> std::shared_ptr<MERQPasswordViewPort> {
    return screens ? screens->createCashePinPasswordView(autoFinish, voucherId) : nullptr;
  };
}

void MERQOperationRun::pushErroLog(std::string_view typeCode, long code, std::string_view reason) const {
  MERQNetworkManager::pushErroLog(state_.voucherId, std::string(typeCode), MERQErrorTable::errorLogText(code, reason));
}

void MERQOperationRun::failWithoutSignature(const MERQFailureBlock& failure, std::string_view typeCode) const {
  // The HUD is cleared first, then the host is told, and the log entry goes out last.
  hideHud();
  MERQErrorTable::kPinRetry.report(failure);
  pushErroLog(typeCode, MERQErrorTable::kPinRetry.code, MERQErrorTable::kLogReasonWrongPin);
}

}  // namespace mvs
