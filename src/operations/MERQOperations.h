// The operations as the core starts them: each entry of MERQOperationsPort hands over to its
// operation class on the given environment.
#pragma once

#include "core/MERQOperationsPort.h"
#include "operations/OperationsEnvironment.h"

namespace mvs {

// Implements the core's port so that the core can start flows without knowing the operation
// classes. Its only state is the choice of environment: a copy given at construction, or the
// process-wide one, looked up again through env() at each use. An object built without an
// environment therefore follows later changes to the shared one, while one built with its own copy
// does not. Results reach the caller through the blocks, as the entries return nothing.
class MERQOperations : public MERQOperationsPort {
 public:
  // Runs on the process-wide environment unless one is given.
  MERQOperations() = default;
  // Copies the environment, so the caller's object may go away afterwards; own_ makes env() choose
  // that copy.
  explicit MERQOperations(const OperationsEnvironment& env) : env_(env), own_(true) {}

  void getCertDetailWithCertType(long certType, std::function<void(const Certfile&)> success,
                                 MERQFailureBlock failure) override;
  // The two strings are voucher first, then protocol; a swap would compile.
  void applyCertOperation(const std::string& voucherId, const std::string& checkPinProtocol, bool isProgressbar,
                          TextBlock success, MERQFailureBlock failure) override;
  // notice follows failure and has the same type, so only the position separates them.
  void applyCertOperationWithNotice(const std::string& voucherId, const std::string& checkPinProtocol,
                                    bool isProgressbar, TextBlock success, MERQFailureBlock failure,
                                    MERQFailureBlock notice) override;
  // call holds the inputs as they were when the entry copied them; pin is the one secret
  // travelling beside it.
  void signOperationWithPin(const MERQCallState& call, const std::string& pin, bool isProgressbar, TextBlock success,
                            MERQFailureBlock failure) override;
  // Each map of the result carries the keys "signNo" and "p7".
  void SignMutipleOperationWithPin(const MERQCallState& call, const std::string& pin, bool isProgressbar,
                                   std::function<void(const std::vector<std::map<std::string, std::string>>&)> success,
                                   MERQFailureBlock failure) override;
  // The flags run isProgressbar, autoFinish in the three SM2 entries that have both, but
  // autoFinish, isProgressbar in signOperation and signMutipleOperation. Check the order at each
  // call, since two bools never fail to convert.
  void SM2SignOperationWithoriginHash(const std::string& originHash, const Certfile& certModel, bool isProgressbar,
                                      bool autoFinish, TextBlock success, MERQFailureBlock failure) override;
  void applySM2DoubleCertOperation(const std::string& voucherId, bool isProgressbar, TextBlock success,
                                   MERQFailureBlock failure) override;
  void applySM2OrgDoubleCertOperation(const std::string& voucherId, bool isProgressbar, TextBlock success,
                                      MERQFailureBlock failure) override;
  void applySM2DoubleCertOperationWithNotice(const std::string& voucherId, bool isProgressbar, TextBlock success,
                                             MERQFailureBlock failure, MERQFailureBlock notice) override;
  void applySM2OrgDoubleCertOperationWithNotice(const std::string& voucherId, bool isProgressbar, TextBlock success,
                                                MERQFailureBlock failure, MERQFailureBlock notice) override;
  void SM2Encrypt(const Certfile& cert, const std::string& data, bool isProgressbar, TextBlock success,
                  MERQFailureBlock failure) override;
  void SM2Decrypt(const Certfile& cert, const std::string& data, bool isProgressbar, bool autoFinish,
                  TextBlock success, MERQFailureBlock failure) override;
  // certPin sits between the data and the flags; SM2Decrypt has no such argument.
  void SM2DoubleCertDecrypt(const Certfile& cert, const std::string& data, const std::string& certPin,
                            bool isProgressbar, bool autoFinish, TextBlock success, MERQFailureBlock failure) override;
  void signOperation(bool autoFinish, bool isProgressbar, VoidBlock success, MERQFailureBlock failure) override;
  void cashePinSignOperationWithIsProgressbar(bool isProgressbar, VoidBlock success,
                                              MERQFailureBlock failure) override;
  void signMutipleOperation(bool autoFinish, bool isProgressbar,
                            std::function<void(const ManyFilesSignature&)> success,
                            MERQFailureBlock failure) override;
  void chechAuthStatusSuccess(TextBlock success, MERQFailureBlock failure) override;
  void caLoginMissionWithLoginInfo(const nlohmann::json& loginInfo, std::function<void(const CaloginModel&)> success,
                                   MERQFailureBlock failure) override;
  void modifyCertPinSuccess(TextBlock success, MERQFailureBlock failure) override;
  void reSetCertPinSuccess(TextBlock success, MERQFailureBlock failure) override;
  void OCR(const std::string& voucherId, std::function<void(const MERQUserInfo&)> success,
           MERQFailureBlock failure) override;

  // The environment the operations run on: the one given, else the process-wide one as it is now.
  const OperationsEnvironment& env() const { return own_ ? env_ : OperationsEnvironment::shared(); }

 private:
  // Default-built and left unread while own_ is false; go through env() and not through this
  // field.
  OperationsEnvironment env_;
  // Set to true by the constructor that takes an environment and changed nowhere else in the
  // class, so the choice holds for the object's life.
  bool own_ = false;
};

}  // namespace mvs
