#include "operations/MERQOperations.h"

#include <utility>

#include "operations/MERQCreateCertOperation.h"
#include "operations/MERQMultipleSignOperation.h"
#include "operations/MERQOriginSignOperation.h"
#include "operations/MERQPinOperation.h"
#include "operations/MERQSignOperation.h"
#include "platform/log.h"

namespace mvs {

namespace {

void notCarried(const char* entry, const MERQFailureBlock& failure) {
  logError("operations", std::string(entry) + ": this flow is not part of the library yet");
  if (failure) failure(MERQErrorTable::kFallbackCode, std::string(MERQErrorTable::kDefaultFailureMessage));
}

}  // namespace

void MERQOperations::getCertDetailWithCertType(long certType, std::function<void(const Certfile&)> success,
                                               MERQFailureBlock failure) {
  MERQCreateCertOperation::getCertDetailWithCertType(certType, std::move(success), std::move(failure), env());
}

void MERQOperations::applyCertOperation(const std::string& voucherId, const std::string& checkPinProtocol,
                                        bool isProgressbar, TextBlock success, MERQFailureBlock failure) {
  MERQCreateCertOperation::applyCertOperation(voucherId, checkPinProtocol, isProgressbar, std::move(success),
                                              std::move(failure));
}

void MERQOperations::applyCertOperationWithNotice(const std::string& voucherId, const std::string& checkPinProtocol,
                                                  bool isProgressbar, TextBlock success, MERQFailureBlock failure,
                                                  MERQFailureBlock notice) {
  MERQCreateCertOperation::applyCertOperation(voucherId, checkPinProtocol, isProgressbar, std::move(success),
                                              std::move(failure), std::move(notice));
}

void MERQOperations::signOperationWithPin(const std::string& pin, bool isProgressbar, TextBlock success,
                                          MERQFailureBlock failure) {
  MERQOriginSignOperation::signOperationWithPin(pin, isProgressbar, std::move(success), std::move(failure), env());
}

void MERQOperations::SignMutipleOperationWithPin(
    const std::string& pin, bool isProgressbar,
    std::function<void(const std::vector<std::map<std::string, std::string>>&)> success, MERQFailureBlock failure) {
  MERQOriginSignOperation::SignMutipleOperationWithPin(pin, isProgressbar, std::move(success), std::move(failure),
                                                       env());
}

void MERQOperations::SM2SignOperationWithoriginHash(const std::string&, const Certfile&, bool, bool, TextBlock,
                                                    MERQFailureBlock failure) {
  notCarried("SM2SignOperationWithoriginHash", failure);
}

void MERQOperations::applySM2DoubleCertOperation(const std::string&, bool, TextBlock, MERQFailureBlock failure) {
  notCarried("applySM2DoubleCertOperation", failure);
}

void MERQOperations::applySM2OrgDoubleCertOperation(const std::string&, bool, TextBlock, MERQFailureBlock failure) {
  notCarried("applySM2OrgDoubleCertOperation", failure);
}

void MERQOperations::SM2Encrypt(const Certfile&, const std::string&, bool, TextBlock, MERQFailureBlock failure) {
  notCarried("SM2Encrypt", failure);
}

void MERQOperations::SM2Decrypt(const Certfile&, const std::string&, bool, bool, TextBlock, MERQFailureBlock failure) {
  notCarried("SM2Decrypt", failure);
}

void MERQOperations::SM2DoubleCertDecrypt(const Certfile&, const std::string&, const std::string&, bool, bool,
                                          TextBlock, MERQFailureBlock failure) {
  notCarried("SM2DoubleCertDecrypt", failure);
}

void MERQOperations::signOperation(bool autoFinish, bool isProgressbar, VoidBlock success, MERQFailureBlock failure) {
  MERQSignOperation::signOperation(autoFinish, isProgressbar, std::move(success), std::move(failure), env());
}

void MERQOperations::cashePinSignOperationWithIsProgressbar(bool isProgressbar, VoidBlock success,
                                                            MERQFailureBlock failure) {
  MERQSignOperation::cashePinSignOperationWithIsProgressbar(isProgressbar, std::move(success), std::move(failure),
                                                            env());
}

void MERQOperations::signMutipleOperation(bool autoFinish, bool isProgressbar,
                                          std::function<void(const ManyFilesSignature&)> success,
                                          MERQFailureBlock failure) {
  MERQMultipleSignOperation::signMutipleOperation(autoFinish, isProgressbar, std::move(success), std::move(failure),
                                                  env());
}

void MERQOperations::chechAuthStatusSuccess(TextBlock, MERQFailureBlock failure) {
  notCarried("chechAuthStatusSuccess", failure);
}

void MERQOperations::caLoginMissionWithLoginInfo(const nlohmann::json&, std::function<void(const CaloginModel&)>,
                                                 MERQFailureBlock failure) {
  notCarried("caLoginMissionWithLoginInfo", failure);
}

void MERQOperations::modifyCertPinSuccess(TextBlock success, MERQFailureBlock failure) {
  MERQPinOperation::modifyCertPinSuccess(std::move(success), std::move(failure), env());
}

void MERQOperations::reSetCertPinSuccess(TextBlock success, MERQFailureBlock failure) {
  MERQPinOperation::reSetCertPinSuccess(std::move(success), std::move(failure), env());
}

void MERQOperations::OCR(const std::string&, std::function<void(const MERQUserInfo&)>, MERQFailureBlock failure) {
  notCarried("OCR", failure);
}

}  // namespace mvs
