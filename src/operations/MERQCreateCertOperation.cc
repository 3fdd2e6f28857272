/*
 * Takes an RSA certificate application from the voucher to the issued certificate, in two halves.
 * applyCertOperation asks the service about the voucher and, unless this device already holds the
 * certificate, opens the SMS-code screen with a copy of the call state. createCertWithPutPin does
 * the key work inside beforeIssue, in a fixed order: name and note the key, make it under the PIN,
 * then send its public half for issue. getCertDetailWithCertType stands apart: it answers a lookup
 * only when the service's reply matches a record on this device.
 */
#include "operations/MERQCreateCertOperation.h"

#include <cstdio>

#include "core/Certfile.h"
#include "core/MERQCommonFunction.h"
#include "core/MERQRecordMapper.h"
#include "core/MERQSignManager.h"
#include "core/secret_text_internal.h"
#include "operations/MERQEnrolmentActions.h"
#include "operations/MERQEnrolmentScreensPort.h"
#include "operations/MERQOperationRun.h"
#include "operations/issue_settlement_internal.h"
#include "platform/base64.h"
#include "platform/log.h"
#include "platform/ui/view_controller.h"
#include "service/MERQNetworkManager.h"

namespace mvs {

void MERQCreateCertOperation::applyCertOperation(const std::string& voucherId, const std::string& /*checkPinProtocol*/,
                                                 bool isProgressbar, TextBlock success, MERQFailureBlock failure,
                                                 MERQFailureBlock notice) {
  if (voucherId.empty()) return MERQErrorTable::kVoucherIdEmpty.report(failure);
  // Held weakly because the request may outlast the screen: if the view is gone when the reply
  // comes, lock() gives null and hiding is skipped.
  std::weak_ptr<ui::View> hudView;
  if (ui::ViewController* top = MERQCommonFunction::getCurrentViewController()) {
    hudView = top->viewPointer();
    if (isProgressbar) MERQCommonFunction::showLoadingInView(top->view());
  }
  auto hideHud = [hudView] {
    if (auto v = hudView.lock()) MERQCommonFunction::HideLoadingHudInView(*v);
  };
  // The reply handler below captures env by reference, which relies on the shared environment
  // outliving the request.
  const OperationsEnvironment& env = OperationsEnvironment::shared();
  MERQSignManager& settings = env.manager();
  // The screens that follow serve this call, whatever the host sets meanwhile.
  MERQCallState call = settings.callState();
  // Set on the copy only, so the manager keeps its own voucher while the screens work for the one
  // given here.
  call.voucherId = voucherId;
  auto toScreen = [call, hideHud, success, failure, notice](bool isNeedProtocol) {
    hideHud();
    pushToCodeVC(call, isNeedProtocol, success, failure, notice);
  };
  // The four handlers are, in order: certificate found, none and no agreement needed, none and
  // agreement needed, and failure. The 1 asks for the RSA certificate, where the personal SM2
  // application passes 2.
  MERQNetworkManager::certDetailWithVoucherId(
      voucherId, settings.protocolType(), 1,
      [hideHud, success, failure, toScreen, voucherId, &env](const nlohmann::json& reply) {
        // A certificate already held ends in success, so a host tells it from a new one only by
        // the text, kAlreadyHeld or kApplied.
        if (issue_internal::heldRecord(env, voucherId, MERQCertKind::RSA, MERQRecordMapper::contentOf(reply))) {
          hideHud();
          if (success) success(kAlreadyHeld);
          return;
        }
        // A record that cannot be read may be there: a new key would stand beside it.
        if (!env.records().readable()) {
          hideHud();
          return MERQErrorTable::kRecordsUnreadable.report(failure);
        }
        // A certificate the device has lost is applied for anew: RSA keys have no recovery.
        toScreen(false);
      },
      [toScreen](const nlohmann::json&) { toScreen(false); }, [toScreen](const nlohmann::json&) { toScreen(true); },
      [hideHud, failure](const nlohmann::json& reply) {
        hideHud();
        Error e = MERQErrorTable::failureFromReply(reply);
        if (failure) failure(e.code, e.message);
      });
}

void MERQCreateCertOperation::pushToCodeVC(bool isNeedProtocol, TextBlock success, MERQFailureBlock failure,
                                           MERQFailureBlock notice) {
  // Reads the manager's state at this moment; later changes by the host do not reach the screens.
  pushToCodeVC(OperationsEnvironment::shared().manager().callState(), isNeedProtocol, std::move(success),
               std::move(failure), std::move(notice));
}

void MERQCreateCertOperation::pushToCodeVC(const MERQCallState& call, bool isNeedProtocol, TextBlock success,
                                           MERQFailureBlock failure, MERQFailureBlock notice) {
  auto port = OperationsEnvironment::shared().enrolmentScreens;
  // Without screens nothing could ever answer the call, so it ends here with the fallback failure.
  if (!port) {
    log(LogLevel::Error, "operations", "no enrolment screens installed");
    if (failure) failure(MERQErrorTable::kFallbackCode, std::string(MERQErrorTable::kDefaultFailureMessage));
    return;
  }
  port->presentCodeViewController(
      MERQPinActionRSANew, isNeedProtocol, std::make_shared<MERQEnrolmentActions>(call),
      [success](long, const std::string&) {
        if (success) success(kApplied);
      },
      std::move(failure), std::move(notice));
}

// Counts up from the clock until no key file has the name: with files for 1700000000000 and
// 1700000000001, a clock at the first value yields "1700000000002". A double holds whole numbers
// exactly up to 2^53, so adding 1 to a millisecond time loses nothing.
std::string MERQCreateCertOperation::freshCertID(const OperationsEnvironment& env) {
  double millis = static_cast<double>(env.manager().environment().resolvedClock().nowMillis());
  char text[32];
  for (;;) {
    std::snprintf(text, sizeof text, "%.0lf", millis);
    if (!env.keyStore().isCheckFileExistWithCertID(text)) return text;
    millis += 1;
  }
}

void MERQCreateCertOperation::createCertWithPutPin(const std::string& pin, const std::string& smsCodeValidUuid,
                                                   ReplyBlock success, MERQFailureBlock failure) {
  createCertWithPutPin(OperationsEnvironment::shared().manager().voucherId(), pin, smsCodeValidUuid,
                       std::move(success), std::move(failure));
}

void MERQCreateCertOperation::createCertWithPutPin(const std::string& voucherId, const std::string& pin,
                                                   const std::string& smsCodeValidUuid, ReplyBlock success,
                                                   MERQFailureBlock failure) {
  const OperationsEnvironment& env = OperationsEnvironment::shared();
  MERQCallState call = env.manager().callState();
  call.voucherId = voucherId;
  auto run = MERQOperationRun::start("createCertWithPutPin", call, false, env);
  // Everything that touches a key waits in this continuation, so the PIN travels in it as a shared
  // secret instead of a plain string.
  issue_internal::beforeIssue(
      run, MERQCertKind::RSA, MERQErrorTable::kApplyRetryLater,
      [run, voucherId, pin = core_internal::makeSharedSecret(pin), smsCodeValidUuid, success = std::move(success),
       failure]() mutable {
        std::optional<issue_internal::PendingKey> key =
            issue_internal::noteNewKey(*run, MERQCertKind::RSA, freshCertID(run->env()), false);
        if (!key) return issue_internal::notNoted(run->env()).report(failure);
        // Must come before issueKey: the request below copies key->publicKey, which belongs to the
        // key made here.
        if (auto failed = issue_internal::makeRsaKey(*run, *pin, *key)) return failed->report(failure);
        issue_internal::issueKey(
            run, MERQCertKind::RSA, *key,
            [voucherId, smsCodeValidUuid, publicKey = key->publicKey](auto ok, auto failed, auto notSent) {
              MERQNetworkManager::issueCertPartnerWithPublicKey(publicKey, voucherId, smsCodeValidUuid, std::move(ok),
                                                                std::move(failed), std::move(notSent));
            },
            std::move(success), [failure] { MERQErrorTable::kCertCreateFailed.report(failure); }, failure);
      },
      failure);
}

void MERQCreateCertOperation::getCertDetailWithCertType(long certType, std::function<void(const Certfile&)> success,
                                                        MERQFailureBlock failure, const OperationsEnvironment& env) {
  auto run = MERQOperationRun::start("getCertDetailWithCertType", false, env);
  MERQOperationRun::Outcome<const Certfile&> out("getCertDetailWithCertType", std::move(success), std::move(failure));
  if (!run->requireVoucher(out.failureBlock(), MERQErrorTable::kVoucherIdEmpty)) return;
  // Only 2 selects SM2; 0, 1 or any other number falls to RSA, while the request still carries the
  // number as given.
  const MERQCertKind kind = certType == 2 ? MERQCertKind::SM2 : MERQCertKind::RSA;
  run->requestCertDetail(
      kind, certType,
      [run, kind, out](const nlohmann::json& reply) {
        const nlohmann::json& content = MERQRecordMapper::contentOf(reply);
        Certfile cert = Certfile::fromJSON(content);
        // The reply alone is not enough: without a matching local record the certificate could not
        // be used here, so the lookup fails just as when the service has none.
        auto local = issue_internal::heldRecord(run->env(), run->state().voucherId, kind, content);
        if (!local) {
          out.fail(issue_internal::noRecord(run->env()));
          return;
        }
        // The device's identifier replaces whatever the reply held, because local key lookups go
        // by the record's certID.
        cert.certID = local->certID;
        out.succeed(cert);
      },
      [run, out] { out.fail(issue_internal::noRecord(run->env())); }, out.failureBlock());
}

}  // namespace mvs
