// What the core starts in the operations (the flows behind the facade). The operations
// implement this port and the host plugs them into MERQSignManager; every call ends in exactly
// one call of its success or failure block, on the main loop. The one report before that end
// is 50005 for an empty PIN confirmed while the pop-up stays open; cancelling the pop-up, by its
// button or its backdrop, ends the call with 10003 "取消成功".
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/CaloginModel.h"
#include "core/MERQCallState.h"
#include "core/Certfile.h"
#include "core/MERQErrorTable.h"
#include "core/MERQUserInfo.h"
#include "core/ManyFilesSignature.h"

namespace mvs {

class MERQOperationsPort {
 public:
  using TextBlock = std::function<void(const std::string& text)>;
  using VoidBlock = std::function<void()>;

  virtual ~MERQOperationsPort() = default;

  // ---- Certificates (RSA) ----
  // The user's certificate with the local record's certID put in; certType 2 is SM2, any other
  // RSA. 10002 "凭证ID 不能为空", 40001 "暂无可用证书", or the service's failure.
  virtual void getCertDetailWithCertType(long certType, std::function<void(const Certfile&)> success,
                                         MERQFailureBlock failure) = 0;
  // RSA enrolment; success "已有证书，不用重复申请" or "证书申请成功".
  virtual void applyCertOperation(const std::string& voucherId, const std::string& checkPinProtocol, bool isProgressbar,
                                  TextBlock success, MERQFailureBlock failure) = 0;
  // The same, with the failures its screens report and stay open after going to `notice`.
  virtual void applyCertOperationWithNotice(const std::string& voucherId, const std::string& checkPinProtocol,
                                            bool isProgressbar, TextBlock success, MERQFailureBlock failure,
                                            MERQFailureBlock /*notice*/) {
    applyCertOperation(voucherId, checkPinProtocol, isProgressbar, std::move(success), std::move(failure));
  }

  // ---- Original-hash signing (RSA) ----
  // Signs the call's originHash; success receives the PKCS#7 text. `call` is the entry's copy
  // of its inputs: a later call may have overwritten the manager's values while the PIN was asked.
  virtual void signOperationWithPin(const MERQCallState& call, const std::string& pin, bool isProgressbar,
                                    TextBlock success, MERQFailureBlock failure) = 0;
  // Signs every hash of the call's originHashs; success receives dictionaries with "signNo" and "p7".
  virtual void SignMutipleOperationWithPin(
      const MERQCallState& call, const std::string& pin, bool isProgressbar,
      std::function<void(const std::vector<std::map<std::string, std::string>>&)> success,
      MERQFailureBlock failure) = 0;

  // ---- SM2 ----
  // Two-party signing of a Base64 text; success receives the PKCS#7 signed data text.
  virtual void SM2SignOperationWithoriginHash(const std::string& originHash, const Certfile& certModel,
                                              bool isProgressbar, bool autoFinish, TextBlock success,
                                              MERQFailureBlock failure) = 0;
  // Enrolment of the personal, and of the organisation, SM2 certificate pair.
  virtual void applySM2DoubleCertOperation(const std::string& voucherId, bool isProgressbar, TextBlock success,
                                           MERQFailureBlock failure) = 0;
  virtual void applySM2OrgDoubleCertOperation(const std::string& voucherId, bool isProgressbar, TextBlock success,
                                              MERQFailureBlock failure) = 0;
  // The same two, with the failures their screens report and stay open after going to `notice`.
  virtual void applySM2DoubleCertOperationWithNotice(const std::string& voucherId, bool isProgressbar,
                                                     TextBlock success, MERQFailureBlock failure,
                                                     MERQFailureBlock /*notice*/) {
    applySM2DoubleCertOperation(voucherId, isProgressbar, std::move(success), std::move(failure));
  }
  virtual void applySM2OrgDoubleCertOperationWithNotice(const std::string& voucherId, bool isProgressbar,
                                                        TextBlock success, MERQFailureBlock failure,
                                                        MERQFailureBlock /*notice*/) {
    applySM2OrgDoubleCertOperation(voucherId, isProgressbar, std::move(success), std::move(failure));
  }
  // Encrypts the data to the certificate's encryption certificate; 100001 "SM2加密失败".
  virtual void SM2Encrypt(const Certfile& cert, const std::string& data, bool isProgressbar, TextBlock success,
                          MERQFailureBlock failure) = 0;
  // Two-party decryption with the PIN from the pop-up; 100002 "SM2解密失败".
  virtual void SM2Decrypt(const Certfile& cert, const std::string& data, bool isProgressbar, bool autoFinish,
                          TextBlock success, MERQFailureBlock failure) = 0;
  // Decryption through the CA key envelope; an empty certPin makes the pop-up ask for the PIN.
  virtual void SM2DoubleCertDecrypt(const Certfile& cert, const std::string& data, const std::string& certPin,
                                    bool isProgressbar, bool autoFinish, TextBlock success,
                                    MERQFailureBlock failure) = 0;

  // ---- Signing tasks of signSerial ----
  virtual void signOperation(bool autoFinish, bool isProgressbar, VoidBlock success, MERQFailureBlock failure) = 0;
  // The same with the remember-PIN pop-up and cache.
  virtual void cashePinSignOperationWithIsProgressbar(bool isProgressbar, VoidBlock success,
                                                      MERQFailureBlock failure) = 0;
  virtual void signMutipleOperation(bool autoFinish, bool isProgressbar,
                                    std::function<void(const ManyFilesSignature&)> success,
                                    MERQFailureBlock failure) = 0;

  // ---- Identity, login, PIN, OCR ----
  virtual void chechAuthStatusSuccess(TextBlock success, MERQFailureBlock failure) = 0;
  // loginInfo holds "qrcodeResult", "popComfirmDialog", "autoFinish", "certType" and the
  // login's own fields (never "voucherId").
  virtual void caLoginMissionWithLoginInfo(const nlohmann::json& loginInfo,
                                           std::function<void(const CaloginModel&)> success,
                                           MERQFailureBlock failure) = 0;
  // PIN change and reset. A refused key rewrite (50006 "PIN码修改失败") leaves the confirmation
  // screen open for another try: it is reported, and the call goes on to its last attempt's end.
  virtual void modifyCertPinSuccess(TextBlock success, MERQFailureBlock failure) = 0;
  virtual void reSetCertPinSuccess(TextBlock success, MERQFailureBlock failure) = 0;
  virtual void OCR(const std::string& voucherId, std::function<void(const MERQUserInfo&)> success,
                   MERQFailureBlock failure) = 0;
};

}  // namespace mvs
