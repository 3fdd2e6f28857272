/*
 * Signs a user in to a service by QR code, with either an RSA or an SM2 certificate. The mission
 * entry takes the code's text from the caller or the scanner, turns it into a dictionary, checks
 * the certificate and claims the login; from there the two kinds part, each with its own
 * confirmation, PIN entry and signing. The steps are callbacks that copy two handles along: the
 * run, which supplies voucher, HUD, key store and screens, and the outcome, which receives the
 * result. A user's refusal is also told to the service, under the voucher held when the prompt was
 * set up.
 */
#include "operations/MERQCaloginOperation.h"

#include <utility>

#include "core/MERQCommonFunction.h"
#include "core/MERQFlowEnd.h"
#include "core/MERQKeyChainStoreInstance.h"
#include "core/MERQSignInfo.h"
#include "operations/MERQOperationRun.h"
#include "operations/MERQSignOperation.h"
#include "operations/sm2_cosign_internal.h"
#include "operations/sm2_enrolment_internal.h"
#include "platform/base64.h"
#include "platform/log.h"
#include "platform/ui/alert.h"
#include "platform/ui/ui_host.h"
#include "service/MERQNetworkManager.h"

namespace mvs {

namespace {

using json = nlohmann::json;
using Run = MERQCaloginOperation::Run;
using Outcome = MERQCaloginOperation::Outcome;

// Names the run and its outcome, and prefixes the log line for a missing PIN pop-up.
constexpr const char* kName = "caLogin";

// Reads a switch leniently: true and non-zero numbers count as on (1, or 0.5), while a missing
// key, null or a string, even "true", counts as off.
bool flagOf(const json& info, const char* key) {
  auto it = info.find(key);
  if (it == info.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  return false;
}

// A missing key and a value that is not a string both come back as "", so the number 123 reads as
// empty. Callers cannot tell these cases from a real empty text.
std::string textOf(const json& dict, const char* key) {
  auto it = dict.find(key);
  return it != dict.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The value of a QR item: the text after its last "=", the whole item without one.
std::string valueOf(const std::string& item) {
  // "uuid=a=b" gives "b". An item that ends in "=" gives "", as substr accepts a start equal to
  // the length.
  const size_t eq = item.rfind('=');
  return eq == std::string::npos ? item : item.substr(eq + 1);
}

// Wraps the outcome for steps that run with the HUD up, taking it down before the caller hears of
// the failure. Both handles are held by value, so the block can outlive the step that made it.
MERQFailureBlock hidingHud(const Run& run, const Outcome& out) {
  return [run, out](long code, const std::string& message) {
    run->hideHud();
    out.fail(code, message);
  };
}

// An alert over the top screen: the confirm action goes on, the cancel action refuses. The
// two share one end, so an alert the host takes away unanswered (a log-out, a closed window)
// still refuses, once.
void presentAlert(const Run& run, const std::string& message, const char* confirmTitle, std::function<void()> onConfirm,
                  std::function<void()> onCancel) {
  ui::UiHost* shown = run->env().uiHost();
  // None once the loop has gone: no end could reach the caller either.
  if (!shown) return;
  ui::UiHost& host = *shown;
  // Takes a copy of onCancel, as the original is moved into the cancel action further down; both
  // places need it.
  auto end = std::make_shared<MERQFlowEnd>(host.loop(), onCancel);
  MERQCommonFunction::presentToViewControllers(
      MERQCaloginOperation::loginAlert(
          message, confirmTitle,
          [end, onConfirm = std::move(onConfirm)] {
            // The end is claimed before the callback runs, so an alert whose end is already taken
            // does nothing more.
            if (end->end() && onConfirm) onConfirm();
          },
          [end, onCancel = std::move(onCancel)] {
            if (end->end() && onCancel) onCancel();
          }),
      &host);
}

// Tells the service the user refused the RSA login; `ended` runs when the request has ended.
void refuse(const std::string& voucherId, int64_t taskId, std::function<void()> ended) {
  // Uses the same request that delivers a signature, but with an empty signature and 2 where
  // signCaloginWithPin passes 1. Success and failure both run `ended`, so a caller waiting on the
  // refusal is released even when the service rejects it. `ended` may be empty.
  MERQNetworkManager::signCaloginWithSignTaskId(
      voucherId, taskId, "", 2,
      [ended](const CaloginModel&) {
        if (ended) ended();
      },
      [ended](long, const std::string&) {
        if (ended) ended();
      });
}

// The caller hears nothing until the service has answered: then kLoginCancelled if the
// cancellation went through, or that request's own error if it did not.
void cancelSm2(const std::string& voucherId, const Outcome& out, const json& loginDict) {
  MERQNetworkManager::sm2CaloginCancelTaskWithLoginUuid(
      voucherId, textOf(loginDict, "loginIdentifyUuid"), [out] { out.fail(MERQErrorTable::kLoginCancelled); },
      out.failureBlock());
}

}  // namespace

// Builds the alert without showing it; presentAlert does that. Either callback may be empty, and
// its button then runs nothing.
std::shared_ptr<ui::AlertController> MERQCaloginOperation::loginAlert(const std::string& message,
                                                                     const std::string& confirmTitle,
                                                                     std::function<void()> onConfirm,
                                                                     std::function<void()> onCancel) {
  auto alert = ui::AlertController::create(kAlertTitle, message);
  alert->addAction({confirmTitle, ui::AlertActionStyle::Default, [onConfirm](const ui::AlertAction&) {
                      if (onConfirm) onConfirm();
                    }});
  alert->addAction({kCancel, ui::AlertActionStyle::Cancel, [onCancel](const ui::AlertAction&) {
                      if (onCancel) onCancel();
                    }});
  return alert;
}

// Accepts two forms of code. The RSA form yields "qrCodeId"; the SM2 form yields "channelCode",
// "loginIdentifyUuid" and "effectStartTime", as far as the text holds them. Text of neither form
// gives the wrong-QR-code error, and an SM2 code made for another app the wrong-channel error.
std::variant<json, Error> MERQCaloginOperation::loginDictOfQrcode(const std::string& qrText, const json& loginInfo,
                                                                  const std::string& appId) {
  json dict = json::object();
  const std::string sm2Marker = kSm2Marker;
  if (qrText.starts_with(kRsaPrefix) && qrText.ends_with(kRsaSuffix)) {
    // The id is what follows the last "=" ahead of the first "&": a text shaped like
    // "...id=42&..." gives "42". Without an "&" the whole text is searched.
    dict["qrCodeId"] = valueOf(qrText.substr(0, qrText.find('&')));
  } else if (const size_t at = qrText.rfind(sm2Marker); at != std::string::npos) {
    // Web pages show the marker behind their own address, so it is looked for anywhere.
    const std::string items = qrText.substr(at + sm2Marker.size());
    // Walks the items between "&" signs. For "uuid=a&st=5" (length 11) the first item ends at 6
    // and the second starts at 7 and ends at 11, which moves start to 12 and stops the loop. Empty
    // items match no key, unknown ones are skipped, and a repeated key keeps its last value.
    size_t start = 0;
    while (start <= items.size()) {
      size_t end = items.find('&', start);
      if (end == std::string::npos) end = items.size();
      const std::string item = items.substr(start, end - start);
      if (item.starts_with("channel=")) dict["channelCode"] = valueOf(item);
      if (item.starts_with("uuid=")) dict["loginIdentifyUuid"] = valueOf(item);
      if (item.starts_with("st=")) dict["effectStartTime"] = valueOf(item);
      start = end + 1;
    }
    const std::string channel = textOf(dict, "channelCode");
    // The empty test comes first so that a code without a channel is refused even when the app id
    // is empty too.
    if (channel.empty() || channel != appId) return MERQErrorTable::kWrongLoginChannel.error();
  } else {
    return MERQErrorTable::kWrongLoginQrCode.error();
  }
  if (loginInfo.is_object()) {
    // Merged last, so a caller's entry replaces what the code gave under the same key.
    for (const auto& [key, value] : loginInfo.items()) dict[key] = value;
  }
  return dict;
}

// Reads its own four settings out of loginInfo and passes the rest on as login data. Input that is
// not an object counts as an empty one, which leads to the scanner, no confirmation flag and the
// RSA certificate.
void MERQCaloginOperation::caLoginMissionWithLoginInfo(const json& loginInfo, SuccessBlock success,
                                                       MERQFailureBlock failure, const OperationsEnvironment& env) {
  Run run = MERQOperationRun::start(kName, true, env);
  Outcome out(kName, std::move(success), std::move(failure));
  json info = loginInfo.is_object() ? loginInfo : json::object();
  const std::string qrText = textOf(info, "qrcodeResult");
  const bool pop = flagOf(info, "popComfirmDialog");
  const bool autoFinish = flagOf(info, "autoFinish");
  const auto type = info.find("certType");
  // Only a number equal to 2 selects SM2. A missing value, any other number or the string "2"
  // falls back to 1, RSA.
  const long certType = type != info.end() && type->is_number() && type->get<double>() == 2 ? 2 : 1;
  // These steer the flow and are not login data: whatever stays in info is merged into the
  // dictionary, which the SM2 claim sends on.
  for (const char* key : {"qrcodeResult", "popComfirmDialog", "autoFinish", "certType"}) info.erase(key);

  if (!qrText.empty()) {
    decodeCaloginQrcode(run, out, qrText, certType, pop, autoFinish, info);
    return;
  }
  // The failure block is handed over with the request for the scanner, so nothing more is reported
  // here when none comes back.
  auto scanner = env.identityScreensOr(out.failureBlock());
  if (!scanner) return;
  scanner->presentQRScanner(
      [run, out, certType, pop, autoFinish, info](const std::string& text) {
        decodeCaloginQrcode(run, out, text, certType, pop, autoFinish, info);
      },
      [out](const std::string&) { out.fail(MERQErrorTable::kCancelled); });
}

void MERQCaloginOperation::decodeCaloginQrcode(const Run& run, const Outcome& out, const std::string& qrText,
                                               long certType, bool popComfirmDialog, bool autoFinish,
                                               const json& loginInfo) {
  auto parsed = loginDictOfQrcode(qrText, loginInfo, run->manager().app_id());
  // A code that cannot be used ends the call here, before the HUD is shown or the certificate
  // checked.
  if (const Error* e = std::get_if<Error>(&parsed)) {
    out.fail(e->code, e->message);
    return;
  }
  checkCertWithLoginInfoDict(run, out, std::get<json>(parsed), certType, popComfirmDialog, autoFinish);
}

void MERQCaloginOperation::checkCertWithLoginInfoDict(const Run& run, const Outcome& out, const json& loginDict,
                                                      long certType, bool popComfirmDialog, bool autoFinish) {
  run->takeView();
  run->showHud();
  const MERQCertKind kind = certType == 2 ? MERQCertKind::SM2 : MERQCertKind::RSA;
  run->checkCertificate(
      kind,
      [run, out, loginDict, kind, popComfirmDialog, autoFinish](const MERQCertCheck& cert) {
        run->hideHud();
        if (kind == MERQCertKind::RSA) {
          // RSA goes on with the local certificate record, whose certID selects the key for the
          // PIN check and the signature. SM2 goes on with the service's record, whose uuid and
          // keyId the co-signing rounds need.
          claimCaLoginWithCodeID(run, out, textOf(loginDict, "qrCodeId"), cert.local, popComfirmDialog, autoFinish);
        } else {
          claimSm2CaLoginWithloginDict(run, out, loginDict, cert.service, popComfirmDialog, autoFinish);
        }
      },
      out.failureBlock());
}

// Claims the task behind the code, which brings the message to show, the hash to sign and the task
// id. The alert is skipped in one case alone: the confirmation flag is off and the run's isPin is
// on.
void MERQCaloginOperation::claimCaLoginWithCodeID(const Run& run, const Outcome& out, const std::string& codeId,
                                                  const Certfile& certModel, bool popComfirmDialog, bool autoFinish) {
  MERQNetworkManager::claimRmTaskWithId(
      run->state().voucherId, codeId,
      [run, out, certModel, popComfirmDialog, autoFinish](const CaloginModel& task) {
        // A login signs a hash the service chose: it never goes ahead without the user seeing it,
        // so the alert stands in whenever no PIN pop-up would.
        if (!popComfirmDialog && run->state().isPin) {
          caLoginconfirmWithModel(run, out, certModel, task, autoFinish);
          return;
        }
        presentAlert(
            run, task.confirmMsg.empty() ? kAlertMessage : task.confirmMsg, kConfirm,
            [run, out, certModel, task, autoFinish] { caLoginconfirmWithModel(run, out, certModel, task, autoFinish); },
            [out, task, voucherId = run->state().voucherId] {
              // Nothing waits for this refusal: the caller is told at once. Cancelling at the PIN
              // pop-up differs, as there the failure is held until the request has ended.
              refuse(voucherId, task.Id, {});
              out.fail(MERQErrorTable::kLoginCancelled);
            });
      },
      out.failureBlock());
}

void MERQCaloginOperation::caLoginconfirmWithModel(const Run& run, const Outcome& out, const Certfile& certModel,
                                                   const CaloginModel& caloginModel, bool autoFinish) {
  // Cancelling the pop-up ends the call only once the refusal has reached the service.
  struct Refusal {
    bool sent = false;
    bool ended = false;
    std::function<void()> pending;
  };
  // Shared because the cancel block, the refusal's reply and the failure block run at different
  // times and must see the same state.
  auto refusal = std::make_shared<Refusal>();
  const int64_t taskId = caloginModel.Id;
  MERQPinPromptOptions variant;
  variant.autoFinish = autoFinish;
  // Marks the refusal as sent before making the request, so the failure block can tell a cancelled
  // pop-up from other failures.
  variant.onCancel = [refusal, taskId, voucherId = run->state().voucherId] {
    refusal->sent = true;
    refuse(voucherId, taskId, [refusal] {
      refusal->ended = true;
      // The exchange empties the slot before the call, so a parked failure runs once and the
      // handles it captured are released.
      if (auto f = std::exchange(refusal->pending, {})) f();
    });
  };
  // After a cancel, a failure that arrives before the service's reply is parked and delivered by
  // that reply. If the reply came first, nothing was parked and the failure goes straight out, as
  // it does when the user did not cancel.
  MERQFailureBlock failed = [refusal, out](long code, const std::string& message) {
    if (refusal->sent && !refusal->ended) {
      refusal->pending = [out, code, message] { out.fail(code, message); };
      return;
    }
    out.fail(code, message);
  };
  const std::string certID = certModel.certID;
  const std::string signHash = caloginModel.signHash;
  run->pinStep(
      certID, std::move(variant),
      [run, out, certID, taskId, signHash](const std::string& pin) {
        signCaloginWithPin(run, out, pin, certID, taskId, signHash);
      },
      failed, out.noticeBlock());
}

// The PIN is checked on its own before signing, so a wrong one gets the PIN-retry error and not
// the general signing error. The HUD shown here has to be hidden on each way out.
void MERQCaloginOperation::signCaloginWithPin(const Run& run, const Outcome& out, const std::string& pin,
                                              const std::string& certId, int64_t Id, const std::string& signHash) {
  run->showHud();
  MERQSdkPort& sdk = run->env().keyStore();
  if (!sdk.checkPin(pin, certId)) {
    run->hideHud();
    out.fail(MERQErrorTable::kPinRetry);
    run->pushErroLog(MERQErrorTable::kLogTypeCA, MERQErrorTable::kPinRetry.code, MERQErrorTable::kLogReasonWrongPin);
    return;
  }
  std::optional<Bytes> bytes = MERQSignOperation::decodeHash(signHash);
  // A hash that does not decode skips the key store. That, a refused signature and an empty one
  // all end in the same error below.
  std::optional<Bytes> signature = bytes ? sdk.encryptWithPrivateKeyWithCertID(certId, *bytes, pin) : std::nullopt;
  if (!signature || signature->empty()) {
    run->hideHud();
    out.fail(MERQErrorTable::kTaskSignRetry);
    // The caller and the log get different codes here: a request to retry for the user, the
    // signing failure for the log.
    run->pushErroLog(MERQErrorTable::kLogTypeCA, MERQErrorTable::kAgreementSignFailed.code,
                     MERQErrorTable::kLogReasonSignHash);
    return;
  }
  // 1 marks a login confirmed with a signature; refuse sends 2 with an empty one.
  MERQNetworkManager::signCaloginWithSignTaskId(
      run->state().voucherId, Id, platform::base64Encode(*signature), 1,
      [run, out](const CaloginModel& model) {
        run->hideHud();
        out.succeed(model);
      },
      hidingHud(run, out));
}

// Unlike the RSA claim, the alert depends on popComfirmDialog alone, whatever isPin says: the next
// step puts up a PIN pop-up in either case, so the user still has to act before anything is
// signed.
void MERQCaloginOperation::claimSm2CaLoginWithloginDict(const Run& run, const Outcome& out, const json& loginDict,
                                                        const Certfile& certModel, bool popComfirmDialog,
                                                        bool autoFinish) {
  MERQNetworkManager::sm2ClaimRmTaskWithLoginDict(
      run->state().voucherId, loginDict,
      [run, out, loginDict, certModel, popComfirmDialog, autoFinish](const std::string& confirmMsg) {
        if (!popComfirmDialog) {
          sm2CaLoginSignPinInputWithLoginInfoDict(run, out, loginDict, certModel, autoFinish);
          return;
        }
        presentAlert(
            run, confirmMsg, kSm2Confirm,
            [run, out, loginDict, certModel, autoFinish] {
              sm2CaLoginSignPinInputWithLoginInfoDict(run, out, loginDict, certModel, autoFinish);
            },
            [out, loginDict, voucherId = run->state().voucherId] { cancelSm2(voucherId, out, loginDict); });
      },
      out.failureBlock());
}

// Signs jointly with the service in rounds. A1 sends the datum and returns a hash with r1 and r2;
// B1 computes this side's share from them and the PIN; A2 trades that share for s1 and s2;
// finishSignature joins the parts, and a last request has the result checked and returns the
// login. Each request is made inside the previous one's success block, as it needs that answer.
void MERQCaloginOperation::sm2CaLoginSignPinInputWithLoginInfoDict(const Run& run, const Outcome& out,
                                                                   const json& loginDict, const Certfile& certModel,
                                                                   bool autoFinish) {
  const auto& screens = run->env().screens;
  std::shared_ptr<MERQPasswordViewPort> popup = screens ? screens->createPasswordView(autoFinish) : nullptr;
  if (!popup) {
    logError("operations", std::string(kName) + ": no screens are plugged in for the PIN pop-up");
    out.fail(MERQErrorTable::kFallbackCode, std::string(MERQErrorTable::kDefaultFailureMessage));
    return;
  }
  // The pop-up keeps the confirm block, so a strong pointer inside the block would make the two
  // keep each other alive.
  std::weak_ptr<MERQPasswordViewPort> weak = popup;
  popup->setIsErrorReinputPassword(true);
  popup->setConfirmBlock([run, out, loginDict, certModel, weak](const std::string& pin) {
    // An empty PIN is a notice and not a failure: the block returns before the dismissal, so the
    // pop-up is still there for another try.
    if (pin.empty()) {
      out.notice(MERQErrorTable::kPinEmpty.code, std::string(MERQErrorTable::kPinEmpty.message));
      return;
    }
    if (auto p = weak.lock()) p->dismiss();
    run->showHud();

    MERQFailureBlock failed = hidingHud(run, out);
    // The person's confirmation goes on with the run's flow: its requests and reads are the run's.
    const platform::KeychainFlow::Scope flow(run->keychainFlow());
    const CoreEnvironment& core = run->manager().environment();
    // The error block sets this local by reference, so the read has to finish within the call. It
    // separates a failed read, already reported through `failed`, from an id that is merely
    // absent, which goes on as "".
    bool unreadable = false;
    const auto udid = MERQKeyChainStoreInstance::device_udid(core.resolvedKeychain(), core.resolvedUuidSource(),
                                                             [&](long code, const std::string& message) {
                                                               unreadable = true;
                                                               failed(code, message);
                                                             });
    if (unreadable) return;
    // Joins the time in milliseconds and the device id without a separator: 1700000000000 and "ab"
    // give "1700000000000ab", which is then sent as Base64.
    const std::string datum = std::to_string(core.resolvedClock().nowMillis()) + udid.value_or("");
    const std::string loginUuid = textOf(loginDict, "loginIdentifyUuid");
    // Wiped when the last step that needs it lets go.
    const core_internal::SharedSecret pinText = sm2_internal::pinText(pin);
    MERQNetworkManager::sm2CaloginCalculateA1WithCertUuid(
        run->state().voucherId, certModel.uuid, platform::base64Encode(datum), loginUuid,
        [run, out, certModel, loginUuid, pinText, failed](const MERQSignInfo& info) {
          // Guards the front() below. A reply with several hashes has its first one signed.
          if (info.signFileHashes.empty()) {
            run->hideHud();
            out.fail(MERQErrorTable::kSM2SignFailed);
            return;
          }
          MV_guomiSDKPort& crypto = run->env().crypto();
          const std::string appId = crypto.sm2CertAppId();
          const MERQSM2SignCalModel& first = info.signFileHashes.front();
          // Held until B2, which needs its k3 and r.
          auto b1 = std::make_shared<std::optional<Sign_B1>>(
              crypto.SM2Sign_B1(*pinText, certModel.keyId, appId, appId, first.signHash, first.r1, first.r2));
          const std::string signNo = info.signNo;
          // When B1 gave no result the request still goes out, with empty strings. Its success
          // block then finds no signature and reports the failure; if the request itself fails,
          // `failed` does.
          MERQNetworkManager::sm2CaloginCalculateA2WithRalpha(
              *b1 ? (*b1)->strRAlpha : "", *b1 ? (*b1)->strDS1 : "", certModel.uuid, signNo,
              [run, out, certModel, loginUuid, pinText, appId, b1, signNo, e = first.signHash, failed](
                  const std::string& s1, const std::string& s2) {
                std::optional<std::string> signature =
                    *b1 ? sm2_internal::finishSignature(run->env().crypto(), certModel, *pinText, appId, **b1, e, s1,
                                                        s2)
                        : std::nullopt;
                // finishSignature was the last to read B1's values, so they are wiped before
                // either branch goes on. The shared pointer lets this block clear the one copy
                // that B1 filled.
                if (*b1) (*b1)->wipe();
                if (!signature || signature->empty()) {
                  run->hideHud();
                  // There is no separate PIN check on the SM2 path: a wrong PIN shows up as a
                  // missing signature, so that is answered and logged as a PIN error.
                  out.fail(MERQErrorTable::kPinRetry);
                  run->pushErroLog(MERQErrorTable::kLogTypeSign, MERQErrorTable::kPinRetry.code,
                                   MERQErrorTable::kLogReasonWrongPin);
                  return;
                }
                // signNo comes from the A1 reply and loginUuid from the QR dictionary; together
                // they tie the signature to this signing round and this login.
                MERQNetworkManager::sm2CaloginCheckSignWithSignVauleBase64(
                    run->state().voucherId, *signature, signNo, loginUuid,
                    [run, out](const CaloginModel& model) {
                      run->hideHud();
                      out.succeed(model);
                    },
                    failed);
              },
              failed);
        },
        failed);
  });
  popup->setCancelBlock([out, loginDict, voucherId = run->state().voucherId](const std::string&) {
    cancelSm2(voucherId, out, loginDict);
  });
  // Shown last, once both blocks are set, so that no answer from the user can come before its
  // handler.
  popup->show();
}

}  // namespace mvs
