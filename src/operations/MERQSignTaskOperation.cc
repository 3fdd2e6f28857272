// Signing tasks: the two task flows, the task step and the result step of MERQSignOperation.
#include "core/MERQCashePinManager.h"
#include "core/MERQCasheTimeManager.h"
#include "core/MERQCommonFunction.h"
#include "core/MERQRecordMapper.h"
#include "core/secret_text_internal.h"
#include "operations/MERQOperationRun.h"
#include "operations/MERQSignOperation.h"
#include "platform/base64.h"
#include "service/MERQNetworkManager.h"

namespace mvs {

namespace {

using Run = std::shared_ptr<MERQOperationRun>;

// Takes the HUD down before the failure is reported, so that whatever the caller shows next is not
// under it. The HUD goes even when fail is empty. The block holds the run, which keeps it alive
// until the last copy is gone.
MERQFailureBlock failWithHud(const Run& run, const MERQFailureBlock& fail) {
  return [run, fail](long code, const std::string& message) {
    run->hideHud();
    if (fail) fail(code, message);
  };
}

// Adapts a code-and-message block to the network layer's reply block. With the block from
// failWithHud inside, a failed request is first converted, then the HUD is hidden, then the caller
// hears of it.
std::function<void(const nlohmann::json&)> converting(const MERQFailureBlock& fail) {
  return [fail](const nlohmann::json& reply) {
    Error e = MERQOperationRun::convertFailure(reply);
    if (fail) fail(e.code, e.message);
  };
}

// Shared by the task step and signFiles. The results are not checked here, so an empty list is not
// refused.
void sendResults(const std::string& signSerial, const std::vector<MERQFileHash>& results,
                 const MERQSignOperation::VoidBlock& ok, const MERQFailureBlock& fail) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // The identifier goes out as the 64-bit number it came as.
  for (const auto& r : results) list.push_back({{"id", r.Id}, {"signedHash", r.signHash}});
  std::optional<std::string> text = MERQSignOperation::arrayToJSONString(list);
  // Nothing has been sent at this point, so a list that cannot be written ends as a plain retry
  // error.
  if (!text) {
    MERQErrorTable::kTaskSignRetry.report(fail);
    return;
  }
  // fileHashList is a string holding JSON text, not a nested array. One result with Id 7 and
  // signHash "QUJD" travels as text that reads, apart from spacing,
  // [{"id":7,"signedHash":"QUJD"}].
  nlohmann::ordered_json params = {{"signSerial", signSerial}, {"fileHashList", *text}};
  MERQNetworkManager::signFilesWithParams(
      params, [ok](const nlohmann::json&) { if (ok) ok(); }, converting(fail));
}

// What the remember-PIN pop-up left in the cache when its PIN was accepted.
struct RememberChoice {
  // The default means do not remember, so a choice that was never filled in makes remember()
  // forget the PIN.
  bool rememberPin = false;
  std::string casheTime;
  std::string casheTimeString;

  static RememberChoice of(const MERQCashePinManager& cache) {
    return {cache.rememberPin(), cache.casheTime(), cache.casheTimeString()};
  }
};

// After a signed task: remembers the PIN for the run's voucher with the run's own choice, or
// forgets what that voucher had remembered.
void remember(const Run& run, const RememberChoice& choice, const std::string& pin) {
  // The cache belongs to the manager and is shared between runs, but the voucher identifier comes
  // from this run's state, so the PIN is filed under the voucher the task was signed for.
  MERQCashePinManager& cache = run->manager().cashePinManager();
  const std::string& voucher = run->state().voucherId;
  if (!choice.rememberPin) {
    MERQCasheTimeManager::deleteTimeCashe(cache, voucher);
    return;
  }
  // The choice reaches casheTimeWithPin through the cache alone, so these three values must be
  // written back before the call. Without them it would work with whatever another pop-up left
  // there.
  cache.setRememberPin(true);
  cache.setCasheTime(choice.casheTime);
  cache.setCasheTimeString(choice.casheTimeString);
  MERQCasheTimeManager::casheTimeWithPin(cache, voucher, pin);
}

// Signs everything first and sends once at the end. With three files whose second hash does not
// decode, the loop stops after one signature, that signature is dropped and sendResults is not
// reached. An empty file list skips the loop and goes straight to sendResults.
void taskStep(const Run& run, const std::string& pin, const std::string& certID, const MERQSignInfo& info,
              const MERQSignOperation::VoidBlock& ok, const MERQFailureBlock& fail) {
  MERQSdkPort& sdk = run->env().keyStore();
  if (!sdk.checkPin(pin, certID)) {
    MERQErrorTable::kPinRetry.report(fail);
    // Pushed after the caller has been told. A hash that gives no signature makes no such record.
    run->pushErroLog(MERQErrorTable::kLogTypeSign, MERQErrorTable::kPinRetry.code, MERQErrorTable::kLogReasonWrongPin);
    return;
  }
  std::vector<MERQFileHash> results;
  results.reserve(info.fileSignHashTransferList.size());
  for (const MERQFileHash& file : info.fileSignHashTransferList) {
    std::optional<Bytes> bytes = MERQSignOperation::decodeHash(file.signHash);
    // A hash that does not decode skips the key store and falls into the same failure as a refused
    // signature.
    std::optional<Bytes> signature = bytes ? sdk.encryptWithPrivateKeyWithCertID(certID, *bytes, pin) : std::nullopt;
    if (!signature || signature->empty()) {
      MERQErrorTable::kTaskSignRetry.report(fail);
      return;
    }
    // In a result, signHash carries the signature and no longer the hash; sendResults writes it
    // out as signedHash. The Id ties it to its file.
    MERQFileHash r;
    r.Id = file.Id;
    r.signHash = platform::base64Encode(*signature);
    results.push_back(std::move(r));
  }
  sendResults(run->state().signSerial, results, ok, fail);
}

// The common body of both task flows. Each step starts the next from its success block: serial,
// certificate, person, sign serial, PIN, task step. The blocks share the run through a shared
// pointer, so it outlives this function while requests or a pop-up are pending.
void taskFlow(const char* name, bool autoFinish, bool isProgressbar, bool rememberFlow,
              MERQSignOperation::VoidBlock success, MERQFailureBlock failure, const OperationsEnvironment& env) {
  Run run = MERQOperationRun::start(name, isProgressbar, env);
  MERQOperationRun::Outcome<> out(name, std::move(success), std::move(failure));
  // On false the flow ends here, before the certificate check; the failure block was handed over
  // for the report.
  if (!run->enterSignSerialFlow(out.failureBlock())) return;
  run->checkCertificate(
      MERQCertKind::RSA,
      [run, out, autoFinish, rememberFlow](const MERQCertCheck& cert) {
        // From here on the requests and the task step end through this block, which also hides the
        // HUD. The certificate check and the PIN step are given the plain failure block instead.
        MERQFailureBlock ended = failWithHud(run, out.failureBlock());
        const std::string& serial = run->state().signSerial;
        MERQNetworkManager::checkPersonWithSignSerial(
            serial, run->state().voucherId,
            [run, out, cert, ended, autoFinish, rememberFlow](const nlohmann::json&) {
              MERQNetworkManager::checkSignSerialWithSignSerial(
                  run->state().signSerial,
                  [run, out, cert, ended, autoFinish, rememberFlow](const nlohmann::json& reply) {
                    // A reply without "content" is read as JSON null. The certificate comparison
                    // below applies when the task names a certificate; an empty signCertUuid
                    // leaves the choice to the local one.
                    const nlohmann::json* content = MERQRecordMapper::find(reply, "content");
                    MERQSignInfo info = MERQSignInfo::fromJSON(content ? *content : nlohmann::json());
                    // A task meant for another certificate is never signed with this one.
                    if (!info.signCertUuid.empty() && info.signCertUuid != cert.local.uuid) {
                      MERQErrorTable::kNoCertificate.report(ended);
                      return;
                    }
                    const std::string certID = cert.local.certID;
                    // Read before the PIN step and kept, because it later decides whether the PIN
                    // cache may be touched.
                    const bool typed = run->state().isPin;
                    // The remember choice of this run's pop-up, read as its PIN is accepted:
                    // another remember-PIN pop-up may change the cache's before the task is signed.
                    auto choice = std::make_shared<RememberChoice>();
                    // choice is a shared pointer because onAccepted fills it after this block has
                    // been built. Captured by value, it would still hold the defaults when the
                    // task is done.
                    auto accepted = [run, out, certID, info, ended, typed, rememberFlow,
                                     choice](const std::string& pin) {
                      // The PIN waits for the result reply in a wiping holder, not in the
                      // block, whose copies are freed unwiped.
                      auto secret = core_internal::makeSharedSecret(pin);
                      // Runs once the service has taken the signatures, so the PIN of a failed
                      // task is neither remembered nor forgotten. The cache is updated before the
                      // caller is told, and a caller that starts another task at once finds it
                      // current.
                      auto done = [run, out, secret, typed, rememberFlow, choice]() {
                        run->hideHud();
                        if (rememberFlow && typed) remember(run, *choice, *secret);
                        out.succeed();
                      };
                      taskStep(run, pin, certID, info, done, ended);
                    };
                    MERQPinPromptOptions variant;
                    variant.autoFinish = autoFinish;
                    if (rememberFlow) {
                      // The remember-PIN flow swaps the pop-up and handles an empty PIN on it, and
                      // autoFinish stays off whatever was passed in.
                      variant.autoFinish = false;
                      variant.makePopup = run->cashePinPopup();
                      variant.emptyPin = MERQPinPromptOptions::EmptyPin::OnPopup;
                      variant.countEmptyConfirmations = true;
                      variant.onAccepted = [run, choice] {
                        *choice = RememberChoice::of(run->manager().cashePinManager());
                      };
                    }
                    // The PIN step tests against the same certID the task step signs with, and
                    // taskStep checks the PIN once more before the first signature.
                    run->pinStep(certID, std::move(variant), std::move(accepted), out.failureBlock(),
                                 out.noticeBlock());
                  },
                  converting(ended));
            },
            converting(ended));
      },
      out.failureBlock());
}

}  // namespace

void MERQSignOperation::signOperation(bool autoFinish, bool isProgressbar, VoidBlock success, MERQFailureBlock failure,
                                      const OperationsEnvironment& env) {
  taskFlow("signOperation", autoFinish, isProgressbar, false, std::move(success), std::move(failure), env);
}

void MERQSignOperation::cashePinSignOperationWithIsProgressbar(bool isProgressbar, VoidBlock success,
                                                               MERQFailureBlock failure,
                                                               const OperationsEnvironment& env) {
  taskFlow("cashePinSignOperationWithIsProgressbar", false, isProgressbar, true, std::move(success),
           std::move(failure), env);
}

// Goes straight to the task step with the caller's PIN and certID. There is no pop-up, no
// certificate, person or serial request, and no comparison with signInfo's signCertUuid; a caller
// that needs those must do them first. The new run supplies the sign serial.
void MERQSignOperation::signPDFWithPin(const std::string& pin, const std::string& certID, const MERQSignInfo& signInfo,
                                       VoidBlock success, MERQFailureBlock failure, const OperationsEnvironment& env) {
  Run run = MERQOperationRun::start("signPDFWithPin", false, env);
  MERQOperationRun::Outcome<> out("signPDFWithPin", std::move(success), std::move(failure));
  taskStep(run, pin, certID, signInfo, out.successBlock(), out.failureBlock());
}

void MERQSignOperation::signFiles(const std::vector<MERQFileHash>& results, VoidBlock success,
                                  MERQFailureBlock failure, const OperationsEnvironment& env) {
  MERQOperationRun::Outcome<> out("signFiles", std::move(success), std::move(failure));
  // No run is started, so the serial is the manager's at the moment of the call. The caller must
  // make sure it is still the one the results were signed for.
  sendResults(env.manager().signSerial(), results, out.successBlock(), out.failureBlock());
}

std::optional<std::string> MERQSignOperation::arrayToJSONString(const nlohmann::ordered_json& list) {
  return MERQCommonFunction::objectToJSONString(list);
}

}  // namespace mvs
