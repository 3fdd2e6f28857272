// The new-PIN screens of a PIN change: the new PIN, then its confirmation, which rewrites the
// key file under it. A new PIN keeps only the digits 0-9: every signing pop-up has a number pad,
// so any other character would lock the user out of signing.
#pragma once

#include "core/Certfile.h"
#include "screens/pin/MERQBasePinViewController.h"

namespace mvs {

class MERQNewPinViewController : public MERQBasePinViewController {
 public:
  static constexpr const char* kNewSubTitle = "请输入新的PIN码";
  static constexpr const char* kConfirmSubTitle = "请再次输入新的PIN码";
  static constexpr const char* kMismatch = "两次PIN码输入不一致,请重新输入";
  static constexpr const char* kChanged = "PIN码修改成功";

  bool isFirstPin = true;
  Certfile certModel;
  std::string oldPin;
  std::string firstPin;

  ~MERQNewPinViewController() override;
  void viewDidLoad() override;
  void textFieldDidChangeAction(ui::TextField& field) override;
  bool textFieldShouldChangeCharactersInRange(ui::TextField& field, size_t location, size_t length,
                                              const std::string& replacement);
  // Starts dismissing the whole flow.
  void popToRoot();
  const char* kind() const override { return "MERQNewPinViewController"; }

 private:
  void pushConfirmation(const std::string& entry);
  void changePin(const std::string& entry);
};

}  // namespace mvs
