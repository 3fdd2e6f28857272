/*
 * Runs the SM2 operations in which device and service each hold a share of the private key:
 * application, recovery, signing and decryption, besides plain encryption to a certificate. The
 * device's share is derived from the PIN, the key identifier and the app id whenever it is needed,
 * so those inputs must be the same at enrolment and at each later use. Personal and organisation
 * enrolment share apply and enrol in sm2_internal, and a Flavour supplies the kind, screen actions
 * and requests that differ. Signing takes two rounds with the service and a third request for the
 * PKCS#7 text, while decryption fetches the service's share first and then needs the PIN. The
 * callbacks of a flow share one run, which carries the call state and the HUD.
 */
#include "operations/MERQCreateSM2CertOperation.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "core/MERQCertModel.h"
#include "core/MERQRecordMapper.h"
#include "core/MERQSignInfo.h"
#include "core/MERQSignManager.h"
#include "crypto_module/bridge_codec_internal.h"
#include "operations/MERQCreateCertOperation.h"
#include "operations/MERQEnrolmentActions.h"
#include "operations/MERQOperationRun.h"
#include "operations/issue_settlement_internal.h"
#include "operations/sm2_cosign_internal.h"
#include "operations/sm2_enrolment_internal.h"
#include "platform/base64.h"
#include "platform/log.h"
#include "service/MERQNetworkManager.h"
#include "service/MERQOrgNetworkManager.h"

namespace mvs {

namespace {

constexpr const char* kSm2EnrolmentLogTag = "operations";

using Run = std::shared_ptr<MERQOperationRun>;
using Secret = core_internal::SharedSecret;

// The share is usable only as a non-blank text; anything else would reach the crypto step as
// garbage and come back as a decryption failure that hides the service's fault.
std::optional<std::string> shareOf(const nlohmann::json& u1) {
  // stringIsNull is also true for JSON that is not a string, so the get below cannot meet a type
  // error. A share with blanks around it passes unchanged; only an all-blank one is refused.
  if (MERQCreateSM2CertOperation::stringIsNull(u1)) return std::nullopt;
  return u1.get<std::string>();
}

// The SM2 pop-up: no local PIN check and no try counter, since a wrong PIN only yields another
// segment. Confirm with an empty text reports 50005; cancel 10003. False without screens.
// The pop-up has gone before a confirm speaks: a decryption ends inside it, and a host that
// closes its window in that result must not make the pop-up end the call a second time.
bool askPin(const OperationsEnvironment& env, bool autoFinish, std::function<void(const std::string& pin)> onPin,
            std::function<void()> beforeEnd, MERQFailureBlock failure) {
  // A missing screens port and a port that returns no view both end in false. No block has been
  // installed by then, so the caller has to report the failure and hide any HUD itself.
  std::shared_ptr<MERQPasswordViewPort> popup = env.screens ? env.screens->createPasswordView(autoFinish) : nullptr;
  if (!popup) {
    logError(kSm2EnrolmentLogTag, "no screens are plugged in for the SM2 PIN pop-up");
    return false;
  }
  // The pop-up keeps its confirm block, so a strong pointer inside that block would make the two
  // hold each other alive.
  std::weak_ptr<MERQPasswordViewPort> weak = popup;
  popup->setConfirmBlock([weak, onPin, beforeEnd, failure](const std::string& pin) {
    if (auto p = weak.lock()) p->dismiss();
    // Runs before the PIN is looked at, so the HUD also goes when the text is empty. The pop-up is
    // already dismissed, so an empty PIN ends the call instead of letting the user type again.
    if (beforeEnd) beforeEnd();
    if (pin.empty()) return MERQErrorTable::kPinEmpty.report(failure);
    onPin(pin);
  });
  popup->setCancelBlock([beforeEnd, failure](const std::string&) {
    if (beforeEnd) beforeEnd();
    MERQErrorTable::kCancelled.report(failure);
  });
  // Shown last, once both blocks are set, so no answer can arrive without a handler.
  popup->show();
  return true;
}

// Companion to a false from askPin: its beforeEnd never ran, so the HUD is hidden here before the
// fallback failure.
void noScreens(const Run& run, const MERQFailureBlock& failure) {
  run->hideHud();
  if (failure) failure(MERQErrorTable::kFallbackCode, std::string(MERQErrorTable::kDefaultFailureMessage));
}

using TextOutcome = MERQOperationRun::Outcome<const std::string&>;

// A failure that ends the run: the HUD goes first.
MERQFailureBlock endingFailure(const Run& run, const TextOutcome& out) {
  // Capturing the run by shared pointer keeps it, and the HUD it must hide, alive until the reply
  // comes.
  return [run, out](long code, const std::string& message) {
    run->hideHud();
    out.fail(code, message);
  };
}

// The client's decryption step under the PIN typed or given: the plaintext, or 100002.
using DecryptionStep = std::function<std::optional<std::string>(MV_guomiSDKPort& crypto, const std::string& appId,
                                                                const std::string& pinText)>;
// Wraps a decryption step so that a typed PIN and a PIN given by the host take the same path:
// prefix the PIN, run the step, settle the outcome. The HUD is not touched here, so callers hide
// it beforehand.
std::function<void(const std::string& pin)> decryptUnderPin(const Run& run, const TextOutcome& out,
                                                            DecryptionStep step) {
  return [run, out, step = std::move(step)](const std::string& pin) {
    MV_guomiSDKPort& crypto = run->env().crypto();
    Secret text = sm2_internal::pinText(pin);
    std::optional<std::string> plain = step(crypto, crypto.sm2CertAppId(), *text);
    // Only a missing result is a failure; an empty plaintext is passed on as a success.
    if (!plain) return out.fail(MERQErrorTable::kSM2DecryptFailed);
    out.succeed(*plain);
  };
}

}  // namespace

// ---- Shared enrolment steps ----

namespace sm2_internal {

// The function-local static is built once and keeps its address for the life of the program, which
// lets apply and enrol carry a bare pointer to it into callbacks that run after they return.
const Flavour& personal() {
  static const Flavour f{
      MERQCertKind::SM2, MERQPinActionSM2, MERQPinActionSM2Recovery, false,
      [](const std::string& voucherId, const std::string& publicKey, const std::string& keyId,
         const std::string& appId, const std::string& sms, ReplyBlock success, MERQFailureBlock failure,
         MERQFailureBlock notSent) {
        // The flavour's order is voucher, public key, key id, app id, SMS; this request wants
        // public key, voucher, SMS, key id, app id. All five are strings, so the compiler would
        // not notice a swap.
        MERQNetworkManager::issueSM2DoubleCertPartnerWithPublicKey(publicKey, voucherId, sms, keyId, appId,
                                                                   std::move(success), std::move(failure),
                                                                   std::move(notSent));
      },
      [](const std::string& voucherId, const std::string& publicKey, const std::string& keyId,
         const std::string& appId, const std::string& sms, ReplyBlock success, MERQFailureBlock failure,
         MERQFailureBlock notSent) {
        MERQNetworkManager::SM2KeyRecovryWithVoucherId(voucherId, publicKey, keyId, appId, sms, std::move(success),
                                                       std::move(failure), std::move(notSent));
      }};
  return f;
}

// Besides its own kind, actions and service, this flavour differs in the true: when the service
// says an agreement is needed, the organisation screen opens with it, while the personal one opens
// without.
const Flavour& organisation() {
  static const Flavour f{
      MERQCertKind::SM2Org, MERQPinActionSM2Org, MERQPinActionSM2OrgRecovery, true,
      [](const std::string& voucherId, const std::string& publicKey, const std::string& keyId,
         const std::string& appId, const std::string& sms, ReplyBlock success, MERQFailureBlock failure,
         MERQFailureBlock notSent) {
        // Another order again: app id and SMS come before the key id here, whereas the recovery
        // request below takes the flavour's own order.
        MERQOrgNetworkManager::issueSM2OrgDoubleCert(voucherId, publicKey, appId, sms, keyId, std::move(success),
                                                     std::move(failure), std::move(notSent));
      },
      [](const std::string& voucherId, const std::string& publicKey, const std::string& keyId,
         const std::string& appId, const std::string& sms, ReplyBlock success, MERQFailureBlock failure,
         MERQFailureBlock notSent) {
        MERQOrgNetworkManager::SM2OrgDoubleKeyRecovryWithVoucherId(voucherId, publicKey, keyId, appId, sms,
                                                                   std::move(success), std::move(failure),
                                                                   std::move(notSent));
      }};
  return f;
}

// The form in which the SM2 steps here take a PIN: "123456" becomes "00123456". Enrolment, signing
// and decryption must all use it, since a PIN without the prefix would derive a different share.
// Space for the whole text is reserved first, because a string that grew while being filled could
// leave a piece of the PIN in the freed buffer.
Secret pinText(const std::string& pin) {
  Secret s = core_internal::makeSharedSecret(std::string());
  s->reserve(pin.size() + 2);
  s->append("00").append(pin);
  return s;
}

// Decides which screen an application leads to, if any. A matching local record ends the call with
// kAlreadyHeld. Otherwise the service's answer picks between a new application and a recovery, and
// whether the agreement is shown.
void apply(const Flavour& f, const std::string& name, const std::string& voucherId, bool isProgressbar,
           TextBlock success, MERQFailureBlock failure, MERQFailureBlock notice) {
  // Checked before the run starts, so an empty voucher fails without a HUD flashing up.
  if (voucherId.empty()) return MERQErrorTable::kVoucherIdEmpty.report(failure);
  auto run = MERQOperationRun::start(name, isProgressbar);
  run->takeView();
  run->showHud();
  const Flavour* flavour = &f;
  // The one way to the screens for all three answers that lead there. The HUD goes first, and the
  // action is set on the manager as well as passed to the screens, so the two agree.
  auto toScreen = [run, success, failure, notice](bool isNeedProtocol, unsigned long action) {
    run->hideHud();
    run->manager().setActionType(action);
    pushToCodeVC(run->state(), isNeedProtocol, action, success, failure, notice);
  };
  auto found = [run, flavour, success, failure, toScreen](const nlohmann::json& reply) {
    const nlohmann::json& content = MERQRecordMapper::contentOf(reply);
    // Its encryptCert settles the action at the end of this handler. Filled means the service
    // holds an encryption certificate whose key can be recovered; empty means there is nothing to
    // recover, so a new application follows.
    MERQCertModel held = MERQCertModel::fromJSON(content);
    if (issue_internal::heldRecord(run->env(), run->state().voucherId, flavour->kind, content)) {
      run->hideHud();
      if (success) success(MERQCreateCertOperation::kAlreadyHeld);
      return;
    }
    // A record that cannot be read may be there: a recovery would stand a new key beside it.
    if (!run->env().records().readable()) {
      run->hideHud();
      return MERQErrorTable::kRecordsUnreadable.report(failure);
    }
    // The service holds a pair this device has no record of: recover it on a new segment.
    toScreen(false, held.encryptCert.empty() ? flavour->newAction : flavour->recoveryAction);
  };
  auto noNeedProtocol = [toScreen, flavour](const nlohmann::json&) { toScreen(false, flavour->newAction); };
  // The action is the same as without an agreement; only the flavour decides whether the need is
  // passed on to the screen.
  auto needProtocol = [toScreen, flavour](const nlohmann::json&) {
    toScreen(flavour->agreementOnNeedProtocol, flavour->newAction);
  };
  auto failed = [run, failure](const nlohmann::json& reply) {
    run->hideHud();
    const Error e = MERQOperationRun::convertFailure(reply);
    if (failure) failure(e.code, e.message);
  };
  const MERQRunState& state = run->state();
  // The organisation service has its own lookup and takes no certificate type. The personal one
  // serves RSA too, so it is told 2 for SM2.
  if (f.kind == MERQCertKind::SM2Org) {
    MERQOrgNetworkManager::getCertInfo(voucherId, state.protocolType, found, noNeedProtocol, needProtocol, failed);
  } else {
    MERQNetworkManager::certDetailWithVoucherId(voucherId, state.protocolType, 2, found, noNeedProtocol, needProtocol,
                                                failed);
  }
}

void pushToCodeVC(const MERQCallState& call, bool isNeedProtocol, unsigned long actionType, TextBlock success,
                  MERQFailureBlock failure, MERQFailureBlock notice) {
  auto port = OperationsEnvironment::shared().enrolmentScreens;
  // With no screens installed nobody could finish the application, so it fails at once instead of
  // staying unanswered.
  if (!port) {
    logError(kSm2EnrolmentLogTag, "no enrolment screens installed");
    if (failure) failure(MERQErrorTable::kFallbackCode, std::string(MERQErrorTable::kDefaultFailureMessage));
    return;
  }
  // The actions object gets the call's own state, so the later steps work on this voucher even if
  // the manager's changes. The screen's code and text are dropped on success, and the host
  // receives the fixed kApplied.
  port->presentCodeViewController(
      actionType, isNeedProtocol, std::make_shared<MERQEnrolmentActions>(call),
      [success](long, const std::string&) {
        if (success) success(MERQCreateCertOperation::kApplied);
      },
      std::move(failure), std::move(notice));
}

// Makes the device's share and has the service certify its public side. Application and recovery
// differ only in the run's name, the retry error, the flag on the noted key and the request sent;
// both work with a fresh key identifier.
void enrol(const Flavour& f, bool recovery, const std::string& voucherId, const std::string& pin,
           const std::string& smsCodeValidUuid, ReplyBlock success, MERQFailureBlock failure) {
  const OperationsEnvironment& env = OperationsEnvironment::shared();
  // A copy of the manager's state with the given voucher put in, so the manager itself is not
  // changed.
  MERQCallState call = env.manager().callState();
  call.voucherId = voucherId;
  auto run = MERQOperationRun::start(recovery ? "SM2KeyRecovry" : "createSM2DoubleCert", call, false, env);
  const Flavour* flavour = &f;
  // The key is named and derived only when beforeIssue runs this continuation. The lambda
  // therefore owns copies of its inputs, with the PIN as a shared secret.
  issue_internal::beforeIssue(
      run, f.kind, recovery ? MERQErrorTable::kRecoverRetryLater : MERQErrorTable::kApplyRetryLater,
      [run, flavour, recovery, voucherId, pin = core_internal::makeSharedSecret(pin), smsCodeValidUuid,
       success = std::move(success), failure]() mutable {
        MV_guomiSDKPort& crypto = run->env().crypto();
        const MERQCertKind kind = flavour->kind;
        // A renewal may leave certStatus out.
        std::optional<issue_internal::PendingKey> key =
            issue_internal::noteNewKey(*run, kind, MERQCreateSM2CertOperation::freshKeyId(run->env()), recovery);
        if (!key) return issue_internal::notNoted(run->env()).report(failure);
        // The same identifier goes into the derivation, the request and the noted key. Signing and
        // decryption derive the share from the certificate's keyId, so a mismatch here would leave
        // a certificate whose key cannot be reproduced.
        const std::string keyId = key->certID;
        const std::string appId = crypto.sm2CertAppId();
        std::optional<std::string> segment;
        {
          // The inner block drops this padded copy of the PIN as soon as the segment exists,
          // before any request goes out.
          Secret text = pinText(*pin);
          segment = crypto.GenSM2PrivateKeySegment(*text, keyId, appId, appId);
        }
        // A refused derivation would send an empty key for the service to certify. The segment is
        // derived again from the PIN on each use: there is no file to keep.
        if (!segment || segment->empty()) {
          // The key was noted before the derivation, so the note is given up again; otherwise it
          // would name a key that was never made.
          issue_internal::letGo(*run, kind, keyId);
          return MERQErrorTable::kCertCreateFailed.report(failure);
        }
        // The request is chosen here and captured with copies of its arguments, because the local
        // optional and strings are gone once this continuation returns. Its three endings keep a
        // refusal by the service apart from a request that was not sent.
        issue_internal::issueKey(
            run, kind, *key,
            [request = recovery ? flavour->renew : flavour->issue, voucherId, segment = *segment, keyId, appId,
             smsCodeValidUuid](auto ok, auto failed, auto notSent) {
              request(voucherId, segment, keyId, appId, smsCodeValidUuid, std::move(ok), std::move(failed),
                      std::move(notSent));
            },
            std::move(success), [failure] { MERQErrorTable::kCertCreateFailed.report(failure); }, failure);
      },
      failure);
}

}  // namespace sm2_internal

// ---- Application and recovery ----

void MERQCreateSM2CertOperation::applySM2DoubleCertOperation(const std::string& voucherId, bool isProgressbar,
                                                             TextBlock success, MERQFailureBlock failure,
                                                             MERQFailureBlock notice) {
  // Only the personal flavour enters here.
  sm2_internal::apply(sm2_internal::personal(), "applySM2DoubleCertOperation", voucherId, isProgressbar,
                      std::move(success), std::move(failure), std::move(notice));
}

void MERQCreateSM2CertOperation::pushToCodeVC(bool isNeedProtocol, unsigned long actionType, TextBlock success,
                                              MERQFailureBlock failure, MERQFailureBlock notice) {
  // Takes the manager's state as it is now; a flow that has its own call uses the overload below.
  pushToCodeVC(OperationsEnvironment::shared().manager().callState(), isNeedProtocol, actionType,
               std::move(success), std::move(failure), std::move(notice));
}

void MERQCreateSM2CertOperation::pushToCodeVC(const MERQCallState& call, bool isNeedProtocol,
                                              unsigned long actionType, TextBlock success, MERQFailureBlock failure,
                                              MERQFailureBlock notice) {
  sm2_internal::pushToCodeVC(call, isNeedProtocol, actionType, std::move(success), std::move(failure),
                             std::move(notice));
}

void MERQCreateSM2CertOperation::createSM2DoubleCertWithPutPin(const std::string& pin,
                                                               const std::string& smsCodeValidUuid,
                                                               ReplyBlock success, MERQFailureBlock failure) {
  // The manager's voucher is read now and passed by value, so a later change does not redirect
  // this enrolment.
  createSM2DoubleCertWithPutPin(OperationsEnvironment::shared().manager().voucherId(), pin, smsCodeValidUuid,
                                std::move(success), std::move(failure));
}

void MERQCreateSM2CertOperation::createSM2DoubleCertWithPutPin(const std::string& voucherId, const std::string& pin,
                                                               const std::string& smsCodeValidUuid,
                                                               ReplyBlock success, MERQFailureBlock failure) {
  // The false makes this a new issue; SM2KeyRecovryWithVoucherId runs the same steps with true.
  sm2_internal::enrol(sm2_internal::personal(), false, voucherId, pin, smsCodeValidUuid, std::move(success),
                      std::move(failure));
}

void MERQCreateSM2CertOperation::SM2KeyRecovryWithVoucherId(const std::string& voucherId, const std::string& pin,
                                                            const std::string& smsCodeValidUuid, ReplyBlock success,
                                                            MERQFailureBlock failure) {
  sm2_internal::enrol(sm2_internal::personal(), true, voucherId, pin, smsCodeValidUuid, std::move(success),
                      std::move(failure));
}

// Gives identifiers that strictly rise within one process. There is no key file whose name could
// be checked, so uniqueness comes from the last value: two calls at 1700000000000 give
// "1700000000000" and "1700000000001", and a clock set back goes on from last + 1. The static is
// not locked, so calls must stay on one thread.
std::string MERQCreateSM2CertOperation::freshKeyId(const OperationsEnvironment& env) {
  static int64_t last = 0;
  int64_t millis = env.manager().environment().resolvedClock().nowMillis();
  if (millis <= last) millis = last + 1;
  last = millis;
  char text[32];
  std::snprintf(text, sizeof text, "%.0lf", static_cast<double>(millis));
  return text;
}

// ---- Signing ----

void MERQCreateSM2CertOperation::SM2SignOperationWithoriginHash(const std::string& originHash,
                                                                const Certfile& certModel, bool isProgressbar,
                                                                bool autoFinish, TextBlock success,
                                                                MERQFailureBlock failure,
                                                                const OperationsEnvironment& env) {
  // The key password cannot stand in for a PIN in the segment's derivation.
  if (!env.manager().checkSM2PinEntry(failure)) return;
  const std::string certID = "MERQS_SM2_" + certModel.uuid;
  // The PIN arrives after this method has returned, so env goes in by address and must outlive the
  // pop-up.
  const OperationsEnvironment* e = &env;
  // No HUD is up while the PIN is asked for, hence the empty beforeEnd; SM2originHash shows one
  // when it starts its own run.
  bool shown = askPin(
      env, autoFinish,
      [originHash, certModel, certID, isProgressbar, autoFinish, success, failure, e](const std::string& pin) {
        SM2originHash(originHash, pin, certModel, certID, isProgressbar, autoFinish, success, failure, *e);
      },
      {}, failure);
  // askPin reports nothing itself when it returns false, so the failure is raised here.
  if (!shown && failure) failure(MERQErrorTable::kFallbackCode, std::string(MERQErrorTable::kDefaultFailureMessage));
}

// Makes the signature in alternating steps: the service opens with signNo, r1 and r2 for the hash,
// the device computes its part B1, the service answers with s1 and s2, and the device finishes.
// The finished signature then goes back with signNo to be turned into the PKCS#7 text handed to
// the host.
void MERQCreateSM2CertOperation::SM2originHash(const std::string& originHash, const std::string& pin,
                                               const Certfile& certModel, const std::string& /*certID*/,
                                               bool isProgressbar, bool /*autoFinish*/, TextBlock success,
                                               MERQFailureBlock failure, const OperationsEnvironment& env) {
  auto run = MERQOperationRun::start("SM2originHash", isProgressbar, env);
  TextOutcome out("SM2originHash", std::move(success), std::move(failure));
  run->takeView();
  run->showHud();
  // Needed in both device steps, with a request between them, so the callbacks share this one
  // secret instead of copying the PIN.
  const Secret text = sm2_internal::pinText(pin);
  const std::string& voucherId = run->state().voucherId;
  const MERQFailureBlock passOn = endingFailure(run, out);
  MERQNetworkManager::sm2CalculateA1(
      voucherId, certModel.uuid, originHash,
      [run, out, text, certModel, passOn](const nlohmann::json& reply) {
        MERQSignInfo info = MERQSignInfo::fromJSON(MERQRecordMapper::contentOf(reply));
        // Guards the front() below, which is undefined on an empty list. Only the first hash is
        // signed, matching the single originHash sent.
        if (info.signFileHashes.empty()) {
          run->hideHud();
          return out.fail(MERQErrorTable::kSM2SignFailed);
        }
        const MERQSM2SignCalModel& h = info.signFileHashes.front();
        MV_guomiSDKPort& crypto = run->env().crypto();
        const std::string appId = crypto.sm2CertAppId();
        // Lives on the heap because the final step, after the next reply, needs the values made
        // now. It starts out blank, so a refused B1 step leaves empty fields and the single test
        // below catches both a refusal and a partly filled result.
        auto b1 = std::make_shared<Sign_B1>();
        if (auto r = crypto.SM2Sign_B1(*text, certModel.keyId, appId, appId, h.signHash, h.r1, h.r2)) *b1 = std::move(*r);
        // A refused step would send empty values for the service to judge; end here instead.
        if (b1->strRAlpha.empty() || b1->strDS1.empty() || b1->strK3.empty() || b1->strR.empty()) {
          return run->failWithoutSignature(out.failureBlock(), MERQErrorTable::kLogTypeSign);
        }
        const std::string signNo = info.signNo;
        // Only strRAlpha and strDS1 leave the device; strK3 and strR stay in b1 for
        // finishSignature. The hash is copied into the handler as e, because h points into info,
        // which ends with this callback.
        MERQNetworkManager::sm2CalculateA2(
            run->state().voucherId, certModel.uuid, signNo, b1->strRAlpha, b1->strDS1,
            [run, out, text, certModel, b1, signNo, appId, e = h.signHash, passOn](const nlohmann::json& reply) {
              const nlohmann::json& content = MERQRecordMapper::contentOf(reply);
              // An absent s1 or s2 becomes an empty text, so finishSignature has to answer for it
              // by returning no signature.
              const nlohmann::json* s1 = MERQRecordMapper::find(content, "s1");
              const nlohmann::json* s2 = MERQRecordMapper::find(content, "s2");
              std::optional<std::string> signature = sm2_internal::finishSignature(
                  run->env().crypto(), certModel, *text, appId, *b1, e, s1 ? MERQRecordMapper::textOf(*s1) : "",
                  s2 ? MERQRecordMapper::textOf(*s2) : "");
              // Wiped as soon as the signature has been tried and before the result is tested, so
              // the one-time values go on success and failure alike.
              b1->wipe();
              if (!signature) return run->failWithoutSignature(out.failureBlock(), MERQErrorTable::kLogTypeSign);
              // signNo ties this request to the exchange begun by the first one. Like the two
              // before it, it leaves failures to passOn, which hides the HUD and ends the call.
              MERQNetworkManager::getPkcs7Sm2dataWithCertuuid(
                  certModel.uuid, *signature, signNo,
                  [run, out](const std::string& pkcs7) {
                    run->hideHud();
                    // An empty text would reach the host as signed data that is not there.
                    if (pkcs7.empty()) return out.fail(MERQErrorTable::kReplyContentUnreadable);
                    out.succeed(pkcs7);
                  },
                  passOn);
            },
            passOn);
      },
      passOn);
}

// ---- Encryption and decryption ----

void MERQCreateSM2CertOperation::SM2Encrypt(const Certfile& cert, const std::string& data, bool isProgressbar,
                                            TextBlock success, MERQFailureBlock failure,
                                            const OperationsEnvironment& env) {
  auto run = MERQOperationRun::start("SM2Encrypt", isProgressbar, env);
  run->takeView();
  run->showHud();
  // Needs only the encryption certificate, so there is no PIN and no share from the service. The
  // result is reported before this method returns.
  std::optional<std::string> cipher = env.crypto().SM2EncryptWithCert(cert.encryptCert, data);
  run->hideHud();
  if (!cipher || cipher->empty()) return MERQErrorTable::kSM2EncryptFailed.report(failure);
  if (success) success(*cipher);
}

void MERQCreateSM2CertOperation::SM2Decrypt(const Certfile& cert, const std::string& data, bool isProgressbar,
                                            bool autoFinish, TextBlock success, MERQFailureBlock failure,
                                            const OperationsEnvironment& env) {
  auto run = MERQOperationRun::start("SM2Decrypt", isProgressbar, env);
  TextOutcome out("SM2Decrypt", std::move(success), std::move(failure));
  run->takeView();
  run->showHud();
  // The share is fetched before the PIN is asked for, so a failing service ends the call without
  // troubling the user.
  MERQNetworkManager::SM2DecryptWithCertUuid(
      cert.uuid, data, kDecryptionShareLength,
      [run, out, cert, data, autoFinish](const nlohmann::json& u1Value) {
        std::optional<std::string> u1 = shareOf(u1Value);
        if (!u1) {
          run->hideHud();
          return out.fail(MERQErrorTable::kU1Missing);
        }
        // The pin pop-up asks whatever the PIN entry setting: decryption has no key password.
        auto decrypt = decryptUnderPin(run, out, [cert, data, u1](MV_guomiSDKPort& crypto, const std::string& appId,
                                                                 const std::string& pinText) {
          // Both shares meet here: the device's, derived from keyId and the PIN, and the service's
          // u1, worked out for this same data.
          return crypto.MERQ_CM_SM2Decrypt_B1WithKeyID(cert.keyId, pinText, appId, appId, *u1, data);
        });
        // The HUD is still up when the pop-up appears. Confirm and cancel both hide it through
        // beforeEnd, and noScreens does so when there is no pop-up.
        if (!askPin(run->env(), autoFinish, decrypt, [run] { run->hideHud(); }, out.failureBlock())) {
          noScreens(run, out.failureBlock());
        }
      },
      endingFailure(run, out));
}

// Decrypts with the key delivered in the certificate's cryptPrivKey envelope instead of the split
// key itself. The split key only opens the envelope, and the data is decrypted with what comes out
// of it.
void MERQCreateSM2CertOperation::SM2DoubleCertDecrypt(const Certfile& cert, const std::string& data,
                                                      const std::string& certPin, bool isProgressbar,
                                                      bool autoFinish, TextBlock success, MERQFailureBlock failure,
                                                      const OperationsEnvironment& env) {
  auto run = MERQOperationRun::start("SM2DoubleCertDecrypt", isProgressbar, env);
  TextOutcome out("SM2DoubleCertDecrypt", std::move(success), std::move(failure));
  run->takeView();
  run->showHud();
  // Each of the three is needed later: uuid for the service's share, keyId for the device's share
  // and cryptPrivKey for the envelope. A blank one is refused before any request is made.
  if (stringIsNull(cert.uuid) || stringIsNull(cert.keyId) || stringIsNull(cert.cryptPrivKey)) {
    run->hideHud();
    return out.fail(MERQErrorTable::kEnvelopeCertIncomplete);
  }
  std::optional<std::string> sessionKey = env.crypto().getSessKeyWithCAData(cert.cryptPrivKey);
  if (!sessionKey || sessionKey->empty()) {
    run->hideHud();
    return out.fail(MERQErrorTable::kEncSessKeyMissing);
  }
  // Kept as a shared secret because it has to wait for the service's reply.
  const Secret given = core_internal::makeSharedSecret(certPin);
  // Sends the envelope's session key, not the data as SM2Decrypt does: the service's share is
  // needed only to open the envelope, so the host's data is not part of the request.
  MERQNetworkManager::SM2DecryptWithCertUuid(
      cert.uuid, *sessionKey, kDecryptionShareLength,
      [run, out, cert, data, given, autoFinish](const nlohmann::json& u1Value) {
        // Hidden at once for every path below, which is why askPin gets an empty beforeEnd here.
        run->hideHud();
        std::optional<std::string> u1 = shareOf(u1Value);
        if (!u1) return out.fail(MERQErrorTable::kU1Missing);
        auto decrypt = decryptUnderPin(run, out, [cert, data, u1](MV_guomiSDKPort& crypto, const std::string& appId,
                                                                 const std::string& pinText) {
          return crypto.MERQ_CM_SM2Decrypt_PrivateKeyFromCADataWithEncryptData(data, cert.keyId, pinText, appId, appId,
                                                                              *u1, cert.cryptPrivKey);
        });
        // A PIN given by the host skips the pop-up and takes the same decrypt path; an empty one
        // means the user is asked.
        if (!given->empty()) return decrypt(*given);
        if (!askPin(run->env(), autoFinish, decrypt, {}, out.failureBlock())) noScreens(run, out.failureBlock());
      },
      endingFailure(run, out));
}

// ---- Helpers ----

bool MERQCreateSM2CertOperation::stringIsNull(const nlohmann::json& value) {
  // Numbers, objects and JSON null count as null, and so do "" and " \t", while " a" does not. The
  // type test must come first, because get_ref throws on a value that is not a string.
  if (!value.is_string()) return true;
  return value.get_ref<const std::string&>().find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

std::string MERQCreateSM2CertOperation::base64StringFromText(const std::string& text) {
  return platform::base64Encode(text);
}

// Refuses text that is not base64 and also bytes that are not UTF-8, so a result can be used as
// text. "5byg" decodes to E5 BC A0, one valid character, and is returned; "/w==" decodes to the
// lone byte FF and gives nullopt.
std::optional<std::string> MERQCreateSM2CertOperation::textFromBase64String(const std::string& text) {
  std::optional<Bytes> bytes = platform::base64Decode(text);
  if (!bytes || !bridge::isUtf8(bytes->data(), bytes->size())) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace mvs
