// Multiple-file signing: claim the task of the call state's sign serial, sign every file hash
// with the user's RSA key and approve the task with the signatures.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/Certfile.h"
#include "core/MERQErrorTable.h"
#include "core/ManyFilesSignature.h"
#include "operations/OperationsEnvironment.h"

namespace mvs {

class MERQMultipleSignOperation {
 public:
  MERQMultipleSignOperation() = delete;

  using TaskBlock = std::function<void(const ManyFilesSignature& task)>;

  // The flow: entry checks, HUD, certificate check, the PIN (autoFinish handed to the
  // pop-up), the task step. Success receives the approve reply's record.
  static void signMutipleOperation(bool autoFinish, bool isProgressbar, TaskBlock success, MERQFailureBlock failure,
                                   const OperationsEnvironment& env = OperationsEnvironment::shared());
  // The task step with the device's record of the certificate: claim (41031 counts as
  // success), the PIN checked again, one signature per file, then the approval. A task meant
  // for another certificate ends with 40001 "暂无可用证书" before anything is signed.
  static void manyFilesTaskWithCertModel(const Certfile& certModel, const std::string& pin, TaskBlock success,
                                         MERQFailureBlock failure,
                                         const OperationsEnvironment& env = OperationsEnvironment::shared());
  // Approves the claimed task with result 1, document version 0 and the signatures as
  // {"id", "signedHash"} in order; identifiers go out as the 64-bit numbers received.
  static void signFiles(const std::vector<ManyFilesHash>& results, const ManyFilesSignature& signature,
                        TaskBlock success, MERQFailureBlock failure);
};

}  // namespace mvs
