// QR-code login: a web system shows a code naming a login task; the user scans it (or the host
// hands over the text), confirms, and proves possession of the certificate. RSA: the device
// signs the task's hash and the service checks it. SM2: device and service compute a two-party
// signature over a login datum. A refused or cancelled login is reported to the service.
// Main loop only; every call ends in one success or one failure (an empty PIN in the SM2
// pop-up is reported while the pop-up stays open).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/CaloginModel.h"
#include "core/Certfile.h"
#include "core/MERQCallOutcome.h"
#include "core/MERQErrorTable.h"
#include "operations/OperationsEnvironment.h"

namespace mvs {

class MERQOperationRun;

class MERQCaloginOperation {
 public:
  MERQCaloginOperation() = delete;

  using SuccessBlock = std::function<void(const CaloginModel&)>;
  using Run = std::shared_ptr<MERQOperationRun>;
  using Outcome = MERQCallOutcome<const CaloginModel&>;

  static constexpr const char* kRsaPrefix = "claimRmTask";
  static constexpr const char* kRsaSuffix = "caSdkLogin";
  static constexpr const char* kSm2Marker = "merq_sm2_login?";
  static constexpr const char* kAlertTitle = "CA登录";
  static constexpr const char* kAlertMessage = "确定登录吗？";
  static constexpr const char* kConfirm = "确定";
  static constexpr const char* kSm2Confirm = "确定登录";
  static constexpr const char* kCancel = "取消";

  // The login dictionary of a QR text with the host's remaining keys added over it, or the
  // 90101 failure. appId is the facade's application identifier.
  static std::variant<nlohmann::json, Error> loginDictOfQrcode(const std::string& qrText,
                                                               const nlohmann::json& loginInfo,
                                                               const std::string& appId);

  // The entry: reads and removes the flags, then parses the given text or opens the scanner.
  static void caLoginMissionWithLoginInfo(const nlohmann::json& loginInfo, SuccessBlock success,
                                          MERQFailureBlock failure,
                                          const OperationsEnvironment& env = OperationsEnvironment::shared());

  // The steps, each carrying the run (call state, HUD) and the call's one outcome.
  static void decodeCaloginQrcode(const Run& run, const Outcome& out, const std::string& qrText, long certType,
                                  bool popComfirmDialog, bool autoFinish, const nlohmann::json& loginInfo);
  static void checkCertWithLoginInfoDict(const Run& run, const Outcome& out, const nlohmann::json& loginDict,
                                         long certType, bool popComfirmDialog, bool autoFinish);
  static void claimCaLoginWithCodeID(const Run& run, const Outcome& out, const std::string& codeId,
                                     const Certfile& certModel, bool popComfirmDialog, bool autoFinish);
  static void caLoginconfirmWithModel(const Run& run, const Outcome& out, const Certfile& certModel,
                                      const CaloginModel& caloginModel, bool autoFinish);
  static void signCaloginWithPin(const Run& run, const Outcome& out, const std::string& pin, const std::string& certId,
                                 int64_t Id, const std::string& signHash);
  static void claimSm2CaLoginWithloginDict(const Run& run, const Outcome& out, const nlohmann::json& loginDict,
                                           const Certfile& certModel, bool popComfirmDialog, bool autoFinish);
  static void sm2CaLoginSignPinInputWithLoginInfoDict(const Run& run, const Outcome& out,
                                                      const nlohmann::json& loginDict, const Certfile& certModel,
                                                      bool autoFinish);
};

}  // namespace mvs
