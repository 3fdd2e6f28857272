// The signing-PIN pop-up: a dimmed full-screen backdrop with a panel holding the title, the tip
// line, the six-cell box over a hidden number field, and the cancel and confirm buttons. It
// only collects the PIN; the caller checks it, counts the tries, writes the tip and dismisses.
// Main loop only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/MERQPasswordViewPort.h"
#include "platform/device_info.h"
#include "platform/ui/controls.h"
#include "screens/pin/MERQInputBoxView.h"
#include "screens/pin/MERQKeyTextFieldDelegate.h"

namespace mvs {

namespace ui {
class UiHost;
}

// Optional observer of confirm and cancel, besides the blocks.
class MERQPasswordViewDelegate {
 public:
  virtual ~MERQPasswordViewDelegate() = default;
  virtual void passwordViewConfirm(const std::string& /*pin*/) {}
  virtual void passwordViewCancel(bool /*cancelled*/) {}
};

// The pop-up's frames for a screen: the panel in screen points, the rest in the panel's own.
struct MERQPasswordViewLayout {
  ui::Rect panel;
  ui::Rect title;
  ui::Rect tip;
  ui::Rect box;  // the field lies under the box with the same frame
  ui::Rect hairline;
  ui::Rect cancelButton;
  ui::Rect confirmButton;     // hidden under autoFinish
  ui::Rect verticalHairline;  // hidden under autoFinish
  bool confirmShown = true;
  ui::Font titleFont;
  ui::Font tipFont;
  ui::Font buttonFont;
};

// What sets one PIN pop-up apart from another besides its frames.
struct MERQPasswordViewStyle {
  std::string title;
  ui::Color titleColor;
  ui::Color cancelColor;
  ui::Color confirmColor;
  ui::Color hairlineColor;
  bool verticalHairline = true;  // between the buttons, while the confirm button shows
};

class MERQPasswordView : public ui::Control, public MERQPasswordViewPort, public MERQKeyTextFieldDelegate {
 public:
  static constexpr const char* kTitle = "请输入签署密码";
  static constexpr const char* kDefaultTip = "签署密码错误，请重新输入";
  static constexpr const char* kCancelTitle = "取消";
  static constexpr const char* kConfirmTitle = "确认";
  static constexpr size_t kPinLength = 6;

  // Covers the host's main screen (a frame argument would not be used); autoFinish confirms at
  // the sixth character and hides the confirm button. It holds the host and its loop weakly:
  // once either has gone, what the pop-up would show or post there reaches nothing.
  static std::shared_ptr<MERQPasswordView> create(ui::UiHost& host, bool autoFinish);
  MERQPasswordView(ui::UiHost& host, bool autoFinish);
  ~MERQPasswordView() override;

  static MERQPasswordViewLayout layout(const platform::ScreenMetrics& screen, bool autoFinish);

  // --- What the core drives ---
  void setIsErrorReinputPassword(bool keepOpen) override { isErrorReinputPassword = keepOpen; }
  void setConfirmBlock(std::function<void(const std::string& pin)> block) override { confirmBlock_ = std::move(block); }
  void setCancelBlock(std::function<void(const std::string&)> block) override { cancelBlock_ = std::move(block); }
  // Adds the pop-up to the key window (else the front shown window) and brings up the number
  // pad. With no window to show it in (or no host any more), the cancel step's block runs once,
  // on the loop.
  void show() override;
  // Removes the pop-up without calling either block or the delegate.
  void dismiss() override;
  void setTipLabText(const std::string& text) override { tipLab_->text = text; }
  void setTipLabHidden(bool hidden) override { tipLab_->hidden = hidden; }

  // --- The pop-up's own ---
  bool isErrorReinputPassword = false;
  bool autoFinish() const { return autoFinish_; }
  std::weak_ptr<MERQPasswordViewDelegate> passwordViewDelegate;
  // The PIN collected through the keypad-delegate calls (the number-pad path does not use it).
  const std::string& password() const { return password_; }
  // Clears what was typed: box, field and password.
  void resetPassword();
  // The button actions.
  virtual void confirm();
  void cancel();
  // Runs the text-change rule on the field's current text.
  void textFieldDidChange();

  void merqtextFileInput(int digit) override;
  void merqtextFiledDelete(bool deleted) override;
  void merqtextFiledFinish(bool) override {}

  ui::Label& tipLab() { return *tipLab_; }
  ui::Label& titleLab() { return *titleLab_; }
  MERQInputBoxView& boxView() { return *boxView_; }
  ui::TextField& textField() { return *textField_; }
  ui::View& bottomView() { return *bottomView_; }

  // A tap on the backdrop runs the cancel step; one on the panel does nothing.
  bool handleTap(ui::Point p) override;
  const char* kind() const override { return "MERQPasswordView"; }

 protected:
  static MERQPasswordViewStyle signingStyle();
  // A pop-up of another look that shares this one's field, box, buttons and steps.
  MERQPasswordView(ui::UiHost& host, bool autoFinish, const MERQPasswordViewLayout& l,
                   const MERQPasswordViewStyle& style);
  // The host while it lives.
  ui::UiHost* host() const { return host_.lock(); }
  // Puts a text into the field and the box as if it had been typed, without a change event.
  void fillTyped(const std::string& text);
  // Leaving the window wipes the typed text and lets go of the blocks; a pop-up taken away
  // before the user confirmed or cancelled runs the cancel step's block once, on the loop.
  void didMoveToWindow() override;

 private:
  void build(const MERQPasswordViewLayout& l, const MERQPasswordViewStyle& style);
  void wipeTyped();
  void syncFromPassword();
  void leaveCancelled(std::function<void(const std::string&)> block);

  ui::WeakHost host_;
  std::shared_ptr<platform::LoopLink> loop_;
  bool autoFinish_;
  bool shown_ = false;
  bool settled_ = false;  // confirmed and removed, cancelled or dismissed
  std::string password_;
  std::function<void(const std::string&)> confirmBlock_;
  std::function<void(const std::string&)> cancelBlock_;
  std::shared_ptr<ui::View> bottomView_;
  std::shared_ptr<ui::Label> titleLab_;
  std::shared_ptr<ui::Label> tipLab_;
  std::shared_ptr<ui::TextField> textField_;
  std::shared_ptr<MERQInputBoxView> boxView_;
  std::shared_ptr<ui::View> hairline_;
  std::shared_ptr<ui::View> verticalHairline_;
  std::shared_ptr<ui::Button> cancelButton_;
  std::shared_ptr<ui::Button> confirmButton_;
};

}  // namespace mvs
