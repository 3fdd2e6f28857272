/*
 * Builds the code row and keeps its layout in one method. The constructor creates all three
 * controls before calling layoutSubviews, which dereferences each of them. Hiding the label only
 * sets hideItemLab_ and lays out again, and that flag picks the field's left edge.
 */
#include "screens/enrolment/MERQSmsField.h"

namespace mvs {

namespace {
// The first n characters of UTF-8 text.
std::string firstCharacters(const std::string& text, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so only the others count. With n = 6,
    // "12345验7" is cut at byte 8, behind the three bytes of 验.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}
}  // namespace

MERQSmsField::MERQSmsField(platform::MainLoop& loop, ui::Rect frame, const ui::Color& buttonColor) : View(frame) {
  id = "sms.row";
  backgroundColor = ui::Color::white();
  itemLab_ = std::make_shared<ui::Label>();
  itemLab_->text = kItemTitle;
  itemLab_->font = ui::Font::system(15);
  contentField_ = std::make_shared<ui::TextField>();
  contentField_->id = "sms.code";
  contentField_->font = ui::Font::system(15);
  contentField_->textColor = ui::Color::rgb(0x111111);
  contentField_->placeholder = kPlaceholder;
  smsBtn_ = std::make_shared<MERQTimerButton>(loop);
  smsBtn_->id = "sms.send";
  smsBtn_->cornerRadius = 3;
  smsBtn_->clipsToBounds = true;
  smsBtn_->backgroundColor = buttonColor;
  smsBtn_->setTitle(MERQTimerButton::kInitialTitle);
  smsBtn_->font = ui::Font::system(15);
  addSubview(itemLab_);
  addSubview(contentField_);
  addSubview(smsBtn_);
  contentField_->addAction(ui::ControlEvent::EditingChanged, [this] { changeTextField(); });
  layoutSubviews();
}

void MERQSmsField::setHideItemLab(bool hide) {
  if (!hide) return;
  hideItemLab_ = true;
  itemLab_->hidden = true;
  itemLab_->text = "";
  layoutSubviews();
}

void MERQSmsField::changeTextField() {
  if (contentField_->length() > kMaxLength) contentField_->setText(firstCharacters(contentField_->text(), kMaxLength));
}

void MERQSmsField::layoutSubviews() {
  const ui::Rect& f = frame();
  itemLab_->setFrame({20, 0, 80, f.height});
  // Set before the field, whose width ends at the button: in a row 320 wide the button starts at
  // 208, leaving the field 108, or 196 with the label hidden.
  smsBtn_->setFrame({f.width - 12 - 100, (f.height - 30) / 2, 100, 30});
  double left = hideItemLab_ ? 12 : 100;
  contentField_->setFrame({left, 0, smsBtn_->frame().x - left, f.height});
}

}  // namespace mvs
