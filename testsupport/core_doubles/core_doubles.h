// Scripted stand-ins for the ports the core drives: operations, service clients and screens
// (with a PIN pop-up that behaves as the real one: confirm, cancel, a touch on the backdrop
// running the cancel step, dismiss). Each records every call with its arguments and keeps the
// blocks, so a test answers each call when and as it wants; an optional handler per call name
// answers at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/MERQOperationsPort.h"
#include "core/MERQPasswordViewPort.h"
#include "core/MERQScreensPort.h"
#include "core/MERQServicePort.h"

namespace mvs {
class MERQSignManager;
}

namespace mvs::test {

// One call made to a double: its name, its arguments and the blocks it was given (those of
// other shapes stay empty). `state` holds the call state the call was handed, else that of the
// settings manager at the moment of the call when the double has one to read.
struct PortCall {
  PortCall() = default;
  PortCall(std::string n, nlohmann::json a) : name(std::move(n)), args(std::move(a)) {}

  std::string name;
  nlohmann::json args;
  nlohmann::json state;
  std::optional<Certfile> cert;

  std::function<void(const std::string&)> text;
  std::function<void()> done;
  std::function<void(const Certfile&)> certfile;
  std::function<void(const std::vector<std::map<std::string, std::string>>&)> list;
  std::function<void(const ManyFilesSignature&)> manyFiles;
  std::function<void(const CaloginModel&)> login;
  std::function<void(const MERQUserInfo&)> userInfo;
  std::function<void(const std::vector<MERQOriginHashModel>&)> hashes;
  MERQServicePort::ReplyBlock reply;
  MERQServicePort::ReplyBlock replyFailure;
  MERQFailureBlock failure;
};

// Shared by the three doubles: the record and the handlers.
class PortRecorder {
 public:
  std::vector<PortCall> calls;
  // Runs right after the call is recorded, with the record (answer through its blocks).
  std::map<std::string, std::function<void(PortCall&)>> handlers;
  // The manager whose call state each call records.
  const MERQSignManager* stateOf = nullptr;

  std::vector<std::string> names() const;
  // The last call of that name; a test failure when there is none.
  PortCall& last(const std::string& name);
  size_t count(const std::string& name) const;

 protected:
  PortCall& record(PortCall call);
};

class ScriptedOperations : public MERQOperationsPort, public PortRecorder {
 public:
  void getCertDetailWithCertType(long certType, std::function<void(const Certfile&)> success,
                                 MERQFailureBlock failure) override;
  void applyCertOperation(const std::string& voucherId, const std::string& checkPinProtocol, bool isProgressbar,
                          TextBlock success, MERQFailureBlock failure) override;
  void signOperationWithPin(const MERQCallState& call, const std::string& pin, bool isProgressbar, TextBlock success,
                            MERQFailureBlock failure) override;
  void SignMutipleOperationWithPin(const MERQCallState& call, const std::string& pin, bool isProgressbar,
                                   std::function<void(const std::vector<std::map<std::string, std::string>>&)> success,
                                   MERQFailureBlock failure) override;
  void SM2SignOperationWithoriginHash(const std::string& originHash, const Certfile& certModel, bool isProgressbar,
                                      bool autoFinish, TextBlock success, MERQFailureBlock failure) override;
  void applySM2DoubleCertOperation(const std::string& voucherId, bool isProgressbar, TextBlock success,
                                   MERQFailureBlock failure) override;
  void applySM2OrgDoubleCertOperation(const std::string& voucherId, bool isProgressbar, TextBlock success,
                                      MERQFailureBlock failure) override;
  void SM2Encrypt(const Certfile& cert, const std::string& data, bool isProgressbar, TextBlock success,
                  MERQFailureBlock failure) override;
  void SM2Decrypt(const Certfile& cert, const std::string& data, bool isProgressbar, bool autoFinish,
                  TextBlock success, MERQFailureBlock failure) override;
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
};

class ScriptedService : public MERQServicePort, public PortRecorder {
 public:
  void getSignHashDatas(const std::vector<std::string>& hashes, const std::string& signNo,
                        std::function<void(const std::vector<MERQOriginHashModel>&)> success,
                        MERQFailureBlock failure) override;
  void prepareBizNo(const std::string& bizNo, const std::optional<std::string>& phoneNo, ReplyBlock success,
                    ReplyBlock failure) override;
  void getVoucherId(const std::string& phoneNo, ReplyBlock success, ReplyBlock failure) override;
  void appendPhoneNo(const std::string& phoneNo, const std::string& voucherId, ReplyBlock success,
                     ReplyBlock failure) override;
  void getOrgVoucherId(const std::string& bizNo, const std::string& phoneNo,
                       std::function<void(const std::string& voucherId)> success, MERQFailureBlock failure) override;
  void pushErroLog(const std::string& voucherId, const std::string& typeCode, const std::string& msg) override;
};

class ScriptedScreens;

// The signing-PIN pop-up as a person meets it. Typing and tapping on a pop-up that is not on
// screen is a test failure.
class ScriptedPasswordView : public MERQPasswordViewPort, public std::enable_shared_from_this<ScriptedPasswordView> {
 public:
  static constexpr const char* kDefaultTip = "签署密码错误，请重新输入";

  explicit ScriptedPasswordView(bool autoFinish) : autoFinish(autoFinish) {}

  // ---- The port ----
  void setIsErrorReinputPassword(bool keepOpen) override { isErrorReinputPassword = keepOpen; }
  void setConfirmBlock(std::function<void(const std::string&)> block) override { confirmBlock = std::move(block); }
  void setCancelBlock(std::function<void(const std::string&)> block) override { cancelBlock = std::move(block); }
  void show() override;
  void dismiss() override;
  void setTipLabText(const std::string& text) override { tipText = text; }
  void setTipLabHidden(bool hidden) override { tipHidden = hidden; }

  // ---- A person's actions ----
  // Types the digits and confirms ("确认"; with autoFinish the sixth digit confirms).
  void enter(const std::string& pin);
  void tapCancel();
  // A touch on the darkened area outside the panel: the cancel step.
  void tapBackdrop();

  const bool autoFinish;
  bool isErrorReinputPassword = false;
  bool shown = false;
  int showCount = 0;
  int removeCount = 0;
  std::string tipText = kDefaultTip;
  bool tipHidden = true;
  std::function<void(const std::string&)> confirmBlock;
  std::function<void(const std::string&)> cancelBlock;
  ScriptedScreens* screens = nullptr;

 private:
  void cancelStep();
  void removeFromScreen();
};

class ScriptedScreens : public MERQScreensPort, public PortRecorder {
 public:
  std::shared_ptr<MERQPasswordViewPort> createPasswordView(bool autoFinish) override;
  void presentOCRNoPartner(const std::string& uniqueID, std::function<void(const MERQUserInfo&)> authUserInfoBlock,
                           MERQFailureBlock authFailureBlock) override;

  // The pop-ups on screen, oldest first (the key window owns them).
  std::vector<std::shared_ptr<ScriptedPasswordView>> onScreen;
  // Every pop-up made, without keeping it alive.
  std::vector<std::weak_ptr<ScriptedPasswordView>> made;
  // The newest pop-up on screen; a test failure (and null) when none is.
  std::shared_ptr<ScriptedPasswordView> popup() const;
};

}  // namespace mvs::test
