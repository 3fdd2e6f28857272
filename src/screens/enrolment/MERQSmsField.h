// The code row: a label (hidden on the SMS-code screen), a field that keeps at most six
// characters, and the resend button.
#pragma once

#include <memory>

#include "platform/ui/controls.h"
#include "screens/enrolment/MERQTimerButton.h"

namespace mvs {

class MERQSmsField : public ui::View {
 public:
  static constexpr size_t kMaxLength = 6;
  static constexpr const char* kItemTitle = "验证码";
  static constexpr const char* kPlaceholder = "请输入验证码";

  MERQSmsField(platform::MainLoop& loop, ui::Rect frame, const ui::Color& buttonColor);

  // YES hides and empties the label and lets the field start 12 points in; NO changes nothing.
  void setHideItemLab(bool hide);
  bool hideItemLab() const { return hideItemLab_; }
  // Cuts the field's text to its first six characters.
  void changeTextField();
  void layoutSubviews() override;

  ui::Label& itemLab() { return *itemLab_; }
  ui::TextField& contentField() { return *contentField_; }
  MERQTimerButton& smsBtn() { return *smsBtn_; }
  const char* kind() const override { return "MERQSmsField"; }

 private:
  bool hideItemLab_ = false;
  std::shared_ptr<ui::Label> itemLab_;
  std::shared_ptr<ui::TextField> contentField_;
  std::shared_ptr<MERQTimerButton> smsBtn_;
};

}  // namespace mvs
