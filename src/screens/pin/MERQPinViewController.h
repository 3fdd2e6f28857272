// The set-PIN screen: the PIN typed twice on the shuffled keypad, then the certificate action
// that pinActionType names, under the HUD, ending the presented flow.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/Certfile.h"
#include "platform/device_info.h"
#include "screens/base/MERQBaseViewController.h"
#include "screens/enrolment/MERQEnrolmentFlow.h"
#include "screens/pin/MERQInputBoxView.h"
#include "screens/pin/MERQKeyboardView.h"

namespace mvs {

// Frames in the screen's view, which starts below the bar.
struct MERQPinViewLayout {
  ui::Rect prompt;
  ui::Rect field;  // the box has the same frame
  ui::Rect keypad;
  ui::Font promptFont;
};

// The certificate in an issue reply's "content" (an object, or JSON text of one).
std::optional<Certfile> certfileFromIssueReply(const nlohmann::json& reply);

class MERQPinViewController : public MERQBaseViewController, public MERQKeyboardViewDelegate {
 public:
  static constexpr const char* kTitle = "设置PIN码";
  static constexpr const char* kFirstPrompt = "为了确保你的签署安全, 请设置PIN码";
  static constexpr const char* kConfirmPrompt = "请再次输入PIN码";
  static constexpr const char* kSecondLine = "PIN码是签署的密码，签署文档时需要输入PIN码";
  static constexpr const char* kMismatch = "两次PIN码输入不一致,请重新输入";
  static constexpr const char* kIssued = "证书生成成功";
  static constexpr const char* kReset = "重置PIN码成功";
  static constexpr const char* kNeedSmsProof = "请先校验验证码";
  static constexpr uint32_t kBoxBorder = 0xD61400;
  static constexpr size_t kPinLength = 6;
  static constexpr double kBottomLift = 32;

  bool isFirstPin = true;
  std::string smsCodeValidUuid;
  std::string pin;  // the first entry, on the confirmation screen
  unsigned long pinActionType = 0;
  MERQEnrolmentFlow flow;

  static MERQPinViewLayout layout(const platform::ScreenMetrics& screen);

  // The first entry and the typed digits are wiped when the screen goes.
  ~MERQPinViewController() override;

  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;
  void back() override;

  void keyboardInput(MERQKeyboardView&, int digit) override;
  void keyboardDelete(MERQKeyboardView&, bool deleted) override;
  void keyboardFinish(MERQKeyboardView&, bool) override {}

  ui::Label& promptLabel() { return *prompt_; }
  ui::TextField& inputTf() { return *inputTf_; }
  MERQInputBoxView& inputBox() { return *inputBox_; }
  MERQKeyboardView& keyboardView() { return *keyboardView_; }
  const char* kind() const override { return "MERQPinViewController"; }

 private:
  struct Action;

  void textChanged();
  void clearEntry();
  void createCert();
  void alertView(const std::string& message);

  std::shared_ptr<ui::Label> prompt_;
  std::shared_ptr<ui::TextField> inputTf_;
  std::shared_ptr<MERQInputBoxView> inputBox_;
  std::shared_ptr<MERQKeyboardView> keyboardView_;
};

}  // namespace mvs
