/*
 * Changes or resets the PIN of the user's RSA certificate. The change and the interactive reset
 * first check that certificate, then hand over to host-supplied screens; the reset asks the
 * service for the authentication level to choose between the face check and the SMS code.
 * reSetCertWithPutPin does the work without screens: it notes a new key, creates it under the new
 * PIN and has a certificate issued for it. All flows run without a loading HUD, as each run starts
 * with isProgressbar false.
 */
#include "operations/MERQPinOperation.h"

#include <memory>

#include "core/Certfile.h"
#include "core/MERQCashePinManager.h"
#include "core/MERQRecordMapper.h"
#include "core/secret_text_internal.h"
#include "operations/MERQCreateCertOperation.h"
#include "operations/MERQEnrolmentActions.h"
#include "operations/MERQOperationRun.h"
#include "operations/issue_settlement_internal.h"
#include "platform/base64.h"
#include "platform/log.h"
#include "platform/main_loop.h"
#include "service/MERQNetworkManager.h"

namespace mvs {

namespace {

// The screens of a flow may report after its end: only the first end reaches the caller. A
// refused key rewrite is no end: the confirmation screen stays open, and its next try (a
// success, or leaving the flow) is the end.
struct FlowEnd {
  // Shared because the guards outlive the FlowEnd that made them: both blocks of one flow see the
  // same flag, so an end through either closes the other.
  std::shared_ptr<bool> ended = std::make_shared<bool>(false);

  // The flag is set before the block is called, so a report made from inside the block is dropped
  // too. Example: a kPinChangeFailed report passes and leaves the flag false, the following
  // success passes and sets it, and a third report is only logged.
  MERQFailureBlock guard(const char* name, MERQFailureBlock block) const {
    return [ended = ended, name, block = std::move(block)](long code, const std::string& message) {
      if (*ended) {
        logInfo("operations", std::string(name) + ": the flow already ended; a later report is dropped");
        return;
      }
      *ended = !MERQErrorTable::kPinChangeFailed.matches(code, message);
      if (block) block(code, message);
    };
  }
};

// Returns null after reporting the failure itself, so callers just return. The pointer is owned by
// the environment and is good only as long as that is held.
MERQEnrolmentScreensPort* enrolmentScreens(const OperationsEnvironment& env, const MERQFailureBlock& failure) {
  if (env.enrolmentScreens) return env.enrolmentScreens.get();
  logError("operations", "no enrolment screens installed");
  if (failure) failure(MERQErrorTable::kFallbackCode, std::string(MERQErrorTable::kDefaultFailureMessage));
  return nullptr;
}

// The face check, then the set-PIN screen whose action is the reset finish.
void faceRoute(const std::shared_ptr<MERQOperationRun>& run, const MERQPinOperation::TextBlock& success,
               const MERQFailureBlock& failure) {
  // Expects the enrolment screens to be present: the caller has tested them through
  // enrolmentScreens, and they are used below without another check.
  std::shared_ptr<IdentityScreensPort> identity = run->env().identityScreens;
  if (!identity) {
    logError("operations", "reSetCertPinSuccess: no identity screens installed");
    if (failure) failure(MERQErrorTable::kFallbackCode, std::string(MERQErrorTable::kDefaultFailureMessage));
    return;
  }
  // The handlers hold no run: the run's environment holds the identity screens, which hold
  // the handlers until the test or host lets them go.
  std::shared_ptr<MERQEnrolmentScreensPort> screens = run->env().enrolmentScreens;
  // The check may end after its loop has gone.
  std::shared_ptr<platform::LoopLink> loop = run->manager().environment().resolvedMainLoop().link();
  // A reference here, but the handlers capture it by value and so carry their own copy of the call
  // state once the run is gone.
  const MERQCallState& call = run->state();
  identity->faceLivingCheck(
      nullptr, call.voucherId,
      [screens, loop, success, failure, call] {
        // The wait of kFaceToPinDelay runs on the main loop through its link, and the set-PIN
        // screen is then presented from a further posted task, not from the face check's own
        // callback.
        loop->postAfter(MERQPinOperation::kFaceToPinDelay, [screens, loop, success, failure, call] {
          loop->post([screens, success, failure, call] {
            screens->presentPinViewController(
                MERQPinActionReset, std::make_shared<MERQEnrolmentActions>(call),
                [success](long, const std::string& message) {
                  if (success) success(message);
                },
                failure);
          });
        });
      },
      failure);
}

}  // namespace

void MERQPinOperation::modifyCertPinSuccess(TextBlock success, MERQFailureBlock failure,
                                            const OperationsEnvironment& env) {
  auto run = MERQOperationRun::start("modifyCertPinSuccess", false, env);
  run->checkCertificate(
      MERQCertKind::RSA,
      [run, success, failure](const MERQCertCheck& check) {
        // Looked up after the certificate check, so a missing certificate is reported before
        // missing screens.
        auto* screens = enrolmentScreens(run->env(), failure);
        if (!screens) return;
        FlowEnd end;
        // The screen gets the device's record of the certificate and not the service's
        // description. Success and failure are both guarded by the same end.
        screens->presentModifyPinViewController(
            check.local, run->env().keyStore(),
            end.guard("modifyCertPinSuccess", [success](long, const std::string& message) {
              if (success) success(message);
            }),
            end.guard("modifyCertPinSuccess", failure));
      },
      failure);
}

void MERQPinOperation::reSetCertPinSuccess(TextBlock success, MERQFailureBlock failure,
                                           const OperationsEnvironment& env) {
  auto run = MERQOperationRun::start("reSetCertPinSuccess", false, env);
  // Serves as a gate only: the result is unused, but without a usable RSA certificate the reset
  // ends here.
  run->checkCertificate(
      MERQCertKind::RSA,
      [run, success, failure](const MERQCertCheck&) {
        MERQNetworkManager::fetchPartnerAuthStatusSuccess(
            run->state().voucherId,
            [run, success, failure](const MERQAuthLevel& level) {
              auto* screens = enrolmentScreens(run->env(), failure);
              if (!screens) return;
              // Only kFaceAuthLevel takes the face route; any other level falls through to the SMS
              // code screen.
              if (level.authLevel == kFaceAuthLevel) return faceRoute(run, success, failure);
              // The handler below keeps this plain pointer and not the run, so the manager has to
              // outlive the screen.
              MERQSignManager* manager = &run->manager();
              screens->presentCodeViewController(
                  MERQPinActionRSA, false, std::make_shared<MERQEnrolmentActions>(run->state()),
                  [manager, success](long, const std::string&) {
                    // The remembered PIN belongs to the key before the reset, so it is dropped
                    // before the caller hears of success and can start a new signature.
                    manager->cashePinManager().removeCashePin();
                    if (success) success(kResetDone);
                  },
                  failure,
                  // The SMS screen shows these itself and stays open; the call ends later.
                  [](long code, const std::string&) {
                    logInfo("operations", "reSetCertPinSuccess: the SMS screen reported " + std::to_string(code));
                  });
            },
            failure);
      },
      failure);
}

void MERQPinOperation::reSetCertWithPutPin(const std::string& pin, ReplyBlock success, MERQFailureBlock failure,
                                           const OperationsEnvironment& env) {
  reSetCertWithPutPin(env.manager().voucherId(), pin, std::move(success), std::move(failure), env);
}

void MERQPinOperation::reSetCertWithPutPin(const std::string& voucherId, const std::string& pin, ReplyBlock success,
                                           MERQFailureBlock failure, const OperationsEnvironment& env) {
  // Takes all the current inputs and replaces just the voucher, so the request and the error log
  // both use the voucher given.
  MERQCallState call = env.manager().callState();
  call.voucherId = voucherId;
  auto run = MERQOperationRun::start("reSetCertWithPutPin", call, false, env);
  // The new key is made only in beforeIssue's continuation. That block is mutable because it moves
  // pin's companion success out at its end, so it can serve one pass only.
  issue_internal::beforeIssue(
      run, MERQCertKind::RSA, MERQErrorTable::kResetIssueRetryLater,
      [run, pin = core_internal::makeSharedSecret(pin), success = std::move(success), failure]() mutable {
        // Shared by the two ways the reset itself can fail, key creation and issuing: the caller
        // is told first, then the log record is pushed, which nothing waits for.
        auto resetFailed = [run, failure] {
          MERQErrorTable::kResetFailed.report(failure);
          run->pushErroLog(MERQErrorTable::kLogTypeCert, MERQErrorTable::kResetFailed.code,
                           MERQErrorTable::kLogReasonResetFailed);
        };
        // The key is noted before it is created, so a key whose issue is cut short is still known
        // to the device. If the note fails, no key is made.
        std::optional<issue_internal::PendingKey> key = issue_internal::noteNewKey(
            *run, MERQCertKind::RSA, MERQCreateCertOperation::freshCertID(run->env()), false);
        if (!key) return issue_internal::notNoted(run->env()).report(failure);
        // A creation failure is turned into the reset's own failure with a log record; other
        // entries go to the caller unchanged and without one.
        if (auto failed = issue_internal::makeRsaKey(*run, *pin, *key)) {
          if (failed->code == MERQErrorTable::kCertCreateFailed.code) return resetFailed();
          return failed->report(failure);
        }
        // The public key and voucher are copied into the sending block, after makeRsaKey has had
        // the key, so this step must stay behind it. The request reports back through three
        // continuations: accepted, failed and not sent.
        issue_internal::issueKey(
            run, MERQCertKind::RSA, *key,
            [voucherId = run->state().voucherId, publicKey = key->publicKey](auto ok, auto failed, auto notSent) {
              MERQNetworkManager::issueCertWithpublicKey(publicKey, voucherId, std::move(ok), std::move(failed),
                                                         std::move(notSent));
            },
            std::move(success), resetFailed, failure);
      },
      failure);
}

}  // namespace mvs
