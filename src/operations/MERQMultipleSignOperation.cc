/*
 * Signs a batch of file hashes in one go: a task is claimed, each file's hash is signed with the
 * certificate's private key, and the signatures are sent back as one approval. The full flow first
 * runs the entry checks, the certificate check and the PIN step through a MERQOperationRun, then
 * joins the shared task step. Callers that already hold a certificate and PIN enter at the task
 * step directly, and signFiles performs just the approval. The callbacks capture the run by shared
 * pointer, which keeps it alive between the asynchronous steps.
 */
#include "operations/MERQMultipleSignOperation.h"

#include <utility>

#include "core/MERQCommonFunction.h"
#include "operations/MERQOperationRun.h"
#include "operations/MERQSignOperation.h"
#include "platform/base64.h"
#include "service/MERQNetworkManager.h"

namespace mvs {

namespace {

using Run = std::shared_ptr<MERQOperationRun>;
using TaskBlock = MERQMultipleSignOperation::TaskBlock;

// The signatures of the task's files go back as the approval, for the run's own call.
void approve(const MERQCallState& call, const std::vector<ManyFilesHash>& results, const ManyFilesSignature& signature,
             TaskBlock success, MERQFailureBlock failure) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // Entries follow the order of the results. Two files with identifiers 7 and 9 become an array of
  // two objects, the first with id 7 and the second with id 9, each beside its own signedHash.
  for (const auto& r : results) list.push_back({{"id", r.Id}, {"signedHash", r.signHash}});
  std::optional<std::string> text = MERQCommonFunction::objectToJSONString(list);
  // If the list can't be turned into text, the task stays claimed but no approval is sent.
  if (!text) {
    MERQErrorTable::kMultiSignKeyFailed.report(failure);
    return;
  }
  MERQNetworkManager::manyFilesApproveWithResult(call, 1, signature.signCertUuid, 0, *text, std::move(success),
                                                 std::move(failure));
}

// Claims with the run's own call state, so a voucher or serial set on the manager since the start
// has no effect. It leaves the HUD alone; hiding it is left to the callbacks passed in.
void taskStep(const Run& run, const Certfile& cert, const std::string& pin, TaskBlock ok, MERQFailureBlock fail) {
  MERQNetworkManager::claimSuccess(
      run->state(), [run, cert, pin, ok, fail](const ManyFilesSignature& task) {
        // A task meant for another certificate is never signed with this one.
        if (!task.signCertUuid.empty() && task.signCertUuid != cert.uuid) {
          MERQErrorTable::kNoCertificate.report(fail);
          return;
        }
        MERQSdkPort& sdk = run->env().keyStore();
        // The PIN is tested once before the loop, so a wrong one ends the step with a single
        // failure rather than being tried against the key for file after file.
        if (!sdk.checkPin(pin, cert.certID)) {
          MERQErrorTable::kMultiSignPinFailed.report(fail);
          run->pushErroLog(MERQErrorTable::kLogTypeMulSign, MERQErrorTable::kMultiSignPinFailed.code,
                           MERQErrorTable::kLogReasonWrongPin);
          return;
        }
        // Signatures are collected first and sent together, so a failure at the third of five
        // files discards the first two and approves nothing. A task without files skips the loop
        // and reaches approve with an empty list.
        std::vector<ManyFilesHash> results;
        results.reserve(task.fileDetailTransfers.size());
        for (const ManyFilesHash& file : task.fileDetailTransfers) {
          std::optional<Bytes> bytes = MERQSignOperation::decodeHash(file.signHash);
          // The hash text is decoded to bytes before signing; a hash that won't decode skips the
          // key and falls into the same failure as a failed signature.
          std::optional<Bytes> signature =
              bytes ? sdk.encryptWithPrivateKeyWithCertID(cert.certID, *bytes, pin) : std::nullopt;
          if (!signature || signature->empty()) {
            MERQErrorTable::kMultiSignKeyFailed.report(fail);
            run->pushErroLog(MERQErrorTable::kLogTypeMulSign, MERQErrorTable::kAgreementSignFailed.code,
                             MERQErrorTable::kLogReasonWrongPin);
            return;
          }
          ManyFilesHash r;
          // The identifier is what pairs a signature with its file in the approval, so it must
          // come from the same entry as the hash.
          r.Id = file.Id;
          r.signHash = platform::base64Encode(*signature);
          results.push_back(std::move(r));
        }
        approve(run->state(), results, task, ok, fail);
      },
      fail);
}

}  // namespace

void MERQMultipleSignOperation::signMutipleOperation(bool autoFinish, bool isProgressbar, TaskBlock success,
                                                     MERQFailureBlock failure, const OperationsEnvironment& env) {
  Run run = MERQOperationRun::start("signMutipleOperation", isProgressbar, env);
  MERQOperationRun::Outcome<const ManyFilesSignature&> out("signMutipleOperation", std::move(success),
                                                           std::move(failure));
  // The failure has already been reported when this returns false, so reporting again here would
  // be a second answer.
  if (!run->enterSignSerialFlow(out.failureBlock())) return;
  run->checkCertificate(
      MERQCertKind::RSA,
      [run, out, autoFinish](const MERQCertCheck& cert) {
        MERQPinPromptOptions variant;
        variant.autoFinish = autoFinish;
        // The check result lives only for the duration of this callback, so the record is copied
        // for the PIN callback, which may run much later.
        Certfile local = cert.local;
        run->pinStep(
            local.certID, std::move(variant),
            [run, out, local](const std::string& pin) {
              taskStep(
                  run, local, pin,
                  [run, out](const ManyFilesSignature& approved) {
                    // The HUD goes before the outcome is delivered, so the host's handler doesn't
                    // run beneath it.
                    run->hideHud();
                    out.succeed(approved);
                  },
                  [run, out](long code, const std::string& message) {
                    run->hideHud();
                    out.fail(code, message);
                  });
            },
            out.failureBlock(), out.noticeBlock());
      },
      out.failureBlock());
}

void MERQMultipleSignOperation::manyFilesTaskWithCertModel(const Certfile& certModel, const std::string& pin,
                                                           TaskBlock success, MERQFailureBlock failure,
                                                           const OperationsEnvironment& env) {
  Run run = MERQOperationRun::start("manyFilesTaskWithCertModel", false, env);
  MERQOperationRun::Outcome<const ManyFilesSignature&> out("manyFilesTaskWithCertModel", std::move(success),
                                                           std::move(failure));
  // No voucher, serial or certificate check precedes this, and no HUD is shown; the caller answers
  // for those.
  taskStep(run, certModel, pin, out.successBlock(), out.failureBlock());
}

void MERQMultipleSignOperation::signFiles(const std::vector<ManyFilesHash>& results,
                                          const ManyFilesSignature& signature, TaskBlock success,
                                          MERQFailureBlock failure) {
  // The call state is read at this moment, so the manager must still hold the call the task was
  // claimed for.
  approve(OperationsEnvironment::shared().manager().callState(), results, signature, std::move(success),
          std::move(failure));
}

}  // namespace mvs
