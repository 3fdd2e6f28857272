// The old-PIN screen of a PIN change: each six-character entry is checked against the key file;
// the fifth entry in a row ends the flow unchecked.
#pragma once

#include "core/Certfile.h"
#include "screens/pin/MERQBasePinViewController.h"

namespace mvs {

class MERQModifyPinVC : public MERQBasePinViewController {
 public:
  static constexpr const char* kSubTitle = "请输入旧的PIN码";
  static constexpr const char* kWrongPin = "密码输入错误第%ld次";
  static constexpr const char* kTryAgain = "清重新输入";
  static constexpr long kLastEntry = 5;

  long inputTimes = 0;
  Certfile certModel;

  void viewDidLoad() override;
  void textFieldDidChangeAction(ui::TextField& field) override;
  void back() override;
  const char* kind() const override { return "MERQModifyPinVC"; }

  // The wrong-entry alert title for a count.
  static std::string wrongPinTitle(long count);

 private:
  void endAfterFifthEntry();
};

}  // namespace mvs
