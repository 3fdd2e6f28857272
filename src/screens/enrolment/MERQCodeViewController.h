// The SMS-code screen: sends the code as it opens, counts down the resend button, validates
// the typed code and hands on to the set-PIN screen, the agreement page or a direct issue.
#pragma once

#include <memory>
#include <string>

#include "platform/device_info.h"
#include "screens/base/MERQBaseViewController.h"
#include "screens/enrolment/MERQEnrolmentFlow.h"
#include "screens/enrolment/MERQSmsField.h"

namespace mvs {

// Frames in the screen's view, which starts below the bar.
struct MERQCodeViewLayout {
  ui::Rect row;  // the code row; the rest of the row's frames are its own
  ui::Rect button;
  ui::Rect field;
  ui::Rect done;
};

class MERQCodeViewController : public MERQBaseViewController {
 public:
  static constexpr const char* kTitle = "短信验证";
  static constexpr const char* kDoneTitle = "完成";
  static constexpr const char* kEmptyCode = "验证码不能为空";
  static constexpr const char* kSendAgain = "请重新获取验证码";
  static constexpr const char* kAgreementType = "free_PIN_code_signing";
  static constexpr const char* kIssued = "证书生成成功";

  unsigned long pinActionType = 0;
  bool isNeedProtocol = false;
  MERQEnrolmentFlow flow;

  static MERQCodeViewLayout layout(const platform::ScreenMetrics& screen);

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  void back() override;

  void sendSMSRequest();
  void clickSmsBtn() { sendSMSRequest(); }
  void finish();

  const std::string& vCode() const { return vCode_; }
  MERQSmsField& smsField() { return *field_; }
  ui::Button& doneButton() { return *done_; }
  const char* kind() const override { return "MERQCodeViewController"; }

 private:
  void validatePersonalCertSMS(const std::string& code);
  void validateORGCertSMS(const std::string& code);
  void validated(const nlohmann::json& reply);
  void pushPinScreen(const std::string& smsCodeValidUuid);
  void fetchAgreement(const std::string& smsCodeValidUuid);
  void createCert(const std::string& smsCodeValidUuid);
  void alertView(const std::string& title);
  void hideHud();

  std::string vCode_;
  std::shared_ptr<MERQSmsField> field_;
  std::shared_ptr<ui::Button> done_;
};

}  // namespace mvs
