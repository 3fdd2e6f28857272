// The base of the PIN change screens: the prompt, a phone-pad field that keeps at most six
// characters, and the six-cell box over it that shows one dot per character. A tap on the box
// brings the keyboard back.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/MERQErrorTable.h"
#include "core/MERQFlowEnd.h"
#include "platform/device_info.h"
#include "platform/loop_ref.h"
#include "screens/base/MERQBaseViewController.h"
#include "screens/pin/MERQInputBoxView.h"

namespace mvs {

class MERQSdkPort;

// Frames in the screen's view, which starts below the bar.
struct MERQBasePinViewLayout {
  ui::Rect prompt;
  ui::Rect field;  // the box has the same frame
  ui::Font promptFont;
};

class MERQBasePinViewController : public MERQBaseViewController {
 public:
  using SuccessBlock = std::function<void(long code, const std::string& message)>;

  static constexpr const char* kTitle = "修改PIN码";
  static constexpr const char* kSecondLine = "PIN码是签署的密码，签署文档时需要输入PIN码";
  static constexpr uint32_t kPromptColor = 0x525251;
  static constexpr uint32_t kBoxBorder = 0xD61400;
  static constexpr size_t kPinLength = 6;
  // Pushes and the emptying that goes with them; alerts made through alertView.
  static constexpr std::chrono::milliseconds kPushDelay{100};
  static constexpr std::chrono::milliseconds kAlertDelay{500};

  std::string smsCodeValidUuid;
  SuccessBlock successBlock;
  MERQFailureBlock failureBlock;
  std::string subTitle;
  std::string password;
  // The key store the screens check and change the PIN with; the operations' one when null.
  MERQSdkPort* keyStore = nullptr;
  // The flow's one end, shared by its screens.
  std::shared_ptr<MERQFlowEnd> flowEnd = std::make_shared<MERQFlowEnd>();

  static MERQBasePinViewLayout layout(const platform::ScreenMetrics& screen);

  ~MERQBasePinViewController() override;
  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;
  virtual void configureSubviews();
  void boxBecomeFirstResponer();
  // The field's action for every change: cuts it to six characters, shows the dots, then
  // calls the hook. Subclasses call this first.
  virtual void textFieldDidChangeAction(ui::TextField& field);
  virtual void textFieldDidChange() {}
  // Empties the box and `password`, not the field.
  void resetPasswordView();

  ui::Label& promptLabel() { return *prompt_; }
  ui::TextField& inputTf() { return *inputTf_; }
  MERQInputBoxView& inputBox() { return *inputBox_; }
  const char* kind() const override { return "MERQBasePinViewController"; }

 protected:
  MERQSdkPort& sdk() const;
  // The loop and the screen of the host it is shown on, else the core's.
  platform::LoopRef screenLoop() const;
  platform::ScreenMetrics screenMetrics() const;
  // Runs `task` on the main loop after `delay` while the screen is still alive.
  void later(std::chrono::milliseconds delay, std::function<void(MERQBasePinViewController&)> task);
  // An alert with one button that only closes it, presented 0.5 s later.
  void alertView(const std::string& title, const std::string& message, const std::string& doneTitle);
  // The number of characters (not bytes) in the field.
  size_t typedLength() const;
  // Empties the field and, with it, what it held.
  void clearField();
  // True when the last change was a character past the sixth, cut off again: the six kept are
  // the ones already handled, so they are not an entry of their own.
  bool changeWasCutOff() const { return cutOff_; }

 private:
  std::shared_ptr<ui::Label> prompt_;
  std::shared_ptr<ui::TextField> inputTf_;
  std::shared_ptr<MERQInputBoxView> inputBox_;
  bool cutOff_ = false;
};

}  // namespace mvs
