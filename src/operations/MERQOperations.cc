/*
 * Turns each call of the core's port into one call of a static method on an operation class, with
 * no check, wait or result of its own. The outcome comes back through the success and failure
 * blocks, which arrive by value and are moved on, so an entry must not touch them after the
 * hand-over. The entries whose names start with "apply" pass no environment; the others add env()
 * as the last argument, looked up at that moment. Nothing is kept between two calls, so the state
 * of a flow lives in the run that its operation starts.
 */
#include "operations/MERQOperations.h"

#include <utility>

#include "operations/MERQCaloginOperation.h"
#include "operations/MERQCreateCertOperation.h"
#include "operations/MERQCreateSM2CertOperation.h"
#include "operations/MERQCreateSM2ORGCertOperation.h"
#include "operations/MERQIDentityOperation.h"
#include "operations/MERQMultipleSignOperation.h"
#include "operations/MERQOriginSignOperation.h"
#include "operations/MERQPinOperation.h"
#include "operations/MERQSignOperation.h"

namespace mvs {

// certType goes through unchecked. The run's certTypeOf gives the numbers in use: 1 for RSA, 2 for
// the SM2 pairs.
void MERQOperations::getCertDetailWithCertType(long certType, std::function<void(const Certfile&)> success,
                                               MERQFailureBlock failure) {
  MERQCreateCertOperation::getCertDetailWithCertType(certType, std::move(success), std::move(failure), env());
}

// Voucher and check protocol are the caller's arguments and are not read from the manager's call
// state here.
void MERQOperations::applyCertOperation(const std::string& voucherId, const std::string& checkPinProtocol,
                                        bool isProgressbar, TextBlock success, MERQFailureBlock failure) {
  MERQCreateCertOperation::applyCertOperation(voucherId, checkPinProtocol, isProgressbar, std::move(success),
                                              std::move(failure));
}

// Lands on the same static method name as the entry above; the trailing notice block alone tells
// the two apart. Leaving it out would still compile and would silently turn this entry into the
// plain one.
void MERQOperations::applyCertOperationWithNotice(const std::string& voucherId, const std::string& checkPinProtocol,
                                                  bool isProgressbar, TextBlock success, MERQFailureBlock failure,
                                                  MERQFailureBlock notice) {
  MERQCreateCertOperation::applyCertOperation(voucherId, checkPinProtocol, isProgressbar, std::move(success),
                                              std::move(failure), std::move(notice));
}

// The call state was copied by the entry, possibly before a PIN prompt, and is passed on as it is.
// Reading the manager here instead would let a later facade call change the hash that gets signed.
void MERQOperations::signOperationWithPin(const MERQCallState& call, const std::string& pin, bool isProgressbar, TextBlock success,
                                          MERQFailureBlock failure) {
  MERQOriginSignOperation::signOperationWithPin(call, pin, isProgressbar, std::move(success), std::move(failure), env());
}

// The success type is spelled out as the port has it; it is the same type as the operation's
// ResultList block, so it moves across without a wrapper.
void MERQOperations::SignMutipleOperationWithPin(
    const MERQCallState& call, const std::string& pin, bool isProgressbar,
    std::function<void(const std::vector<std::map<std::string, std::string>>&)> success, MERQFailureBlock failure) {
  MERQOriginSignOperation::SignMutipleOperationWithPin(call, pin, isProgressbar, std::move(success), std::move(failure),
                                                       env());
}

// Unlike the two PIN entries above, this one is given no call state: the hash and the certificate
// are the caller's own arguments.
void MERQOperations::SM2SignOperationWithoriginHash(const std::string& originHash, const Certfile& certModel,
                                                    bool isProgressbar, bool autoFinish, TextBlock success,
                                                    MERQFailureBlock failure) {
  MERQCreateSM2CertOperation::SM2SignOperationWithoriginHash(originHash, certModel, isProgressbar, autoFinish,
                                                             std::move(success), std::move(failure), env());
}

// The personal SM2 pair. The organisation pair has its own operation class, so a change to one
// flow has to be looked at in the other as well.
void MERQOperations::applySM2DoubleCertOperation(const std::string& voucherId, bool isProgressbar, TextBlock success,
                                                 MERQFailureBlock failure) {
  MERQCreateSM2CertOperation::applySM2DoubleCertOperation(voucherId, isProgressbar, std::move(success),
                                                          std::move(failure));
}

void MERQOperations::applySM2OrgDoubleCertOperation(const std::string& voucherId, bool isProgressbar,
                                                    TextBlock success, MERQFailureBlock failure) {
  MERQCreateSM2ORGCertOperation::applySM2OrgDoubleCertOperation(voucherId, isProgressbar, std::move(success),
                                                                std::move(failure));
}

// failure and notice share one type, so the compiler accepts them in either order; failure comes
// first here and in the operation.
void MERQOperations::applySM2DoubleCertOperationWithNotice(const std::string& voucherId, bool isProgressbar,
                                                           TextBlock success, MERQFailureBlock failure,
                                                           MERQFailureBlock notice) {
  MERQCreateSM2CertOperation::applySM2DoubleCertOperation(voucherId, isProgressbar, std::move(success),
                                                          std::move(failure), std::move(notice));
}

// The organisation counterpart of the entry above, with the same argument order, on the other
// operation class.
void MERQOperations::applySM2OrgDoubleCertOperationWithNotice(const std::string& voucherId, bool isProgressbar,
                                                              TextBlock success, MERQFailureBlock failure,
                                                              MERQFailureBlock notice) {
  MERQCreateSM2ORGCertOperation::applySM2OrgDoubleCertOperation(voucherId, isProgressbar, std::move(success),
                                                                std::move(failure), std::move(notice));
}

// Takes neither a PIN nor autoFinish, unlike the two decrypting entries below.
void MERQOperations::SM2Encrypt(const Certfile& cert, const std::string& data, bool isProgressbar, TextBlock success,
                                MERQFailureBlock failure) {
  MERQCreateSM2CertOperation::SM2Encrypt(cert, data, isProgressbar, std::move(success), std::move(failure), env());
}

void MERQOperations::SM2Decrypt(const Certfile& cert, const std::string& data, bool isProgressbar, bool autoFinish,
                                TextBlock success, MERQFailureBlock failure) {
  MERQCreateSM2CertOperation::SM2Decrypt(cert, data, isProgressbar, autoFinish, std::move(success),
                                         std::move(failure), env());
}

// Differs from SM2Decrypt by certPin: the PIN comes with the call, as a third string beside the
// data, so keep the two strings in this order.
void MERQOperations::SM2DoubleCertDecrypt(const Certfile& cert, const std::string& data, const std::string& certPin,
                                          bool isProgressbar, bool autoFinish, TextBlock success,
                                          MERQFailureBlock failure) {
  MERQCreateSM2CertOperation::SM2DoubleCertDecrypt(cert, data, certPin, isProgressbar, autoFinish,
                                                   std::move(success), std::move(failure), env());
}

// autoFinish stands before isProgressbar here, the reverse of the SM2 entries. Both are bool, so a
// swapped pair compiles and changes behaviour without a warning.
void MERQOperations::signOperation(bool autoFinish, bool isProgressbar, VoidBlock success, MERQFailureBlock failure) {
  MERQSignOperation::signOperation(autoFinish, isProgressbar, std::move(success), std::move(failure), env());
}

void MERQOperations::cashePinSignOperationWithIsProgressbar(bool isProgressbar, VoidBlock success,
                                                            MERQFailureBlock failure) {
  MERQSignOperation::cashePinSignOperationWithIsProgressbar(isProgressbar, std::move(success), std::move(failure),
                                                            env());
}

// Same order of the two flags as signOperation. The hashes are no argument, unlike the call state
// given to SignMutipleOperationWithPin.
void MERQOperations::signMutipleOperation(bool autoFinish, bool isProgressbar,
                                          std::function<void(const ManyFilesSignature&)> success,
                                          MERQFailureBlock failure) {
  MERQMultipleSignOperation::signMutipleOperation(autoFinish, isProgressbar, std::move(success), std::move(failure),
                                                  env());
}

void MERQOperations::chechAuthStatusSuccess(TextBlock success, MERQFailureBlock failure) {
  MERQIDentityOperation::chechAuthStatusSuccess(std::move(success), std::move(failure), env());
}

// loginInfo is passed by reference and unread, so its shape is a matter for the operation alone.
void MERQOperations::caLoginMissionWithLoginInfo(const nlohmann::json& loginInfo,
                                                 std::function<void(const CaloginModel&)> success,
                                                 MERQFailureBlock failure) {
  MERQCaloginOperation::caLoginMissionWithLoginInfo(loginInfo, std::move(success), std::move(failure), env());
}

// The operation checks the RSA certificate before any screen opens, so a failure can arrive
// without the user having seen one.
void MERQOperations::modifyCertPinSuccess(TextBlock success, MERQFailureBlock failure) {
  MERQPinOperation::modifyCertPinSuccess(std::move(success), std::move(failure), env());
}

// Which screen follows depends on the voucher's authentication level, which the operation asks the
// service for after the certificate check.
void MERQOperations::reSetCertPinSuccess(TextBlock success, MERQFailureBlock failure) {
  MERQPinOperation::reSetCertPinSuccess(std::move(success), std::move(failure), env());
}

// The voucher is given by the caller and does not come from the call state.
void MERQOperations::OCR(const std::string& voucherId, std::function<void(const MERQUserInfo&)> success,
                         MERQFailureBlock failure) {
  MERQOCROperation::OCR(voucherId, std::move(success), std::move(failure), env());
}

}  // namespace mvs
