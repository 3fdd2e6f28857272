// The package's own modal alert: a dimmed overlay over a screen's view with a white dialog of
// an optional icon, a bold title, a message and a row of buttons. Its look is fixed (no theme);
// its frames come from layout(), a function of the measured texts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/controls.h"
#include "platform/ui/view.h"

namespace mvs {

class NQFaceCustomAlertView;

class NQFaceCustomAlertViewDelegate {
 public:
  virtual ~NQFaceCustomAlertViewDelegate() = default;
  // `buttonIndex` counts from 0 at the left.
  virtual void customDialogButtonTouchUpInside(NQFaceCustomAlertView& alertView, long buttonIndex) = 0;
};

// Frames inside the 280-point dialog, the dialog's own at the origin.
struct NQFaceCustomAlertLayout {
  ui::Rect dialog;
  std::optional<ui::Rect> icon;
  ui::Rect title;
  ui::Rect message;
  ui::Rect separator;
  std::vector<ui::Rect> buttons;
  std::vector<ui::Rect> lines;  // between neighbouring buttons
};

class NQFaceCustomAlertView : public ui::View, public NQFaceCustomAlertViewDelegate {
 public:
  static constexpr double kDialogWidth = 280;
  static constexpr ui::Color kLineColor{224 / 255.0, 224 / 255.0, 224 / 255.0, 1};
  static constexpr ui::Color kButtonColor{64 / 255.0, 158 / 255.0, 255 / 255.0, 1};
  static constexpr ui::Color kCancelButtonColor{136 / 255.0, 136 / 255.0, 136 / 255.0, 1};

  // Missing values take the defaults: title "title", message "message", one button "确定", and
  // the alert as its own delegate (its answer to a tap is to close).
  static std::shared_ptr<NQFaceCustomAlertView> create(std::optional<std::string> image, std::optional<std::string> title,
                                                       std::optional<std::string> message,
                                                       std::optional<std::vector<std::string>> buttonTitles,
                                                       std::weak_ptr<NQFaceCustomAlertViewDelegate> delegate);
  // Every value the default.
  static std::shared_ptr<NQFaceCustomAlertView> create();

  // The layout for these texts with the current text measurer.
  static NQFaceCustomAlertLayout layout(bool hasIcon, const std::string& title, const std::string& message,
                                        size_t buttonCount);

  // Over `view`, from any thread: the work runs on the main loop.
  void showToView(const std::shared_ptr<ui::View>& view);
  // Main loop.
  void close();
  // The action of every button.
  void customDialogButtonTouchUpInside(ui::Button& button);
  // Its own answer when it is its own delegate.
  void customDialogButtonTouchUpInside(NQFaceCustomAlertView& alertView, long buttonIndex) override;

  const std::optional<std::string>& image() const { return image_; }
  const std::string& title() const { return title_; }
  const std::string& message() const { return message_; }
  const std::vector<std::string>& buttonTitles() const { return buttonTitles_; }
  double buttonHeight() const { return buttonTitles_.empty() ? 0 : 50; }
  double buttonSpacerHeight() const { return buttonTitles_.empty() ? 0 : 1; }
  bool isAlertView() const { return true; }
  // The delegate taps go to (this alert when it is its own); null when gone. Held for the whole
  // of a tap's call: a delegate's answer may close the screen that is its last owner.
  std::shared_ptr<NQFaceCustomAlertViewDelegate> delegate() const;
  const std::shared_ptr<ui::View>& dialogView() const { return dialogView_; }
  bool isShown() const { return superview() != nullptr; }
  const char* kind() const override { return "NQFaceCustomAlertView"; }

 private:
  NQFaceCustomAlertView() = default;
  std::shared_ptr<ui::View> containerView();
  void addButtonToView(ui::View& dialog, const NQFaceCustomAlertLayout& frames);

  std::optional<std::string> image_;
  std::string title_;
  std::string message_;
  std::vector<std::string> buttonTitles_;
  std::weak_ptr<NQFaceCustomAlertViewDelegate> delegate_;
  bool ownDelegate_ = false;
  std::shared_ptr<ui::View> dialogView_;
};

}  // namespace mvs
