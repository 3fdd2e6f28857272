// The signing-PIN pop-up of signing tasks that may remember the PIN: the signing pop-up's field,
// box and steps in its own panel, plus a check box for remembering and a row that opens the
// remember-time picker. It opens filled with the PIN the cache holds for its run's voucher
// identifier (dots only) and writes the remember choice into the cache; it never stores a PIN
// nor starts a timer: the caller remembers or forgets after a signing. Main loop only.
#pragma once

#include <memory>
#include <string>

#include "core/MERQCashePinManager.h"
#include "screens/pin/MERQPasswordView.h"
#include "screens/pin/MERQTimeActionSheet.h"

namespace mvs {

// The pop-up's frames beyond the shared ones, in the panel's points.
struct MERQCashePinPasswordViewLayout {
  MERQPasswordViewLayout base;  // hairline: the one under the title
  ui::Rect rememberButton;
  ui::Rect secondHairline;
  ui::Rect timeRow;
  ui::Rect arrow;
  ui::Font rememberFont;
  ui::Font timeFont;
};

class MERQCashePinPasswordView : public MERQPasswordView {
 public:
  static constexpr const char* kTitle = "签署密码";
  static constexpr const char* kRememberTitle = "  记住密码";
  static constexpr const char* kUncheckedImage = "weixuan.png";
  static constexpr const char* kCheckedImage = "yixuan.png";
  static constexpr const char* kArrowImage = "merq_arrow_gray.png";
  static constexpr const char* kSetupTimeTitle = "设置记住密码时间";
  static constexpr const char* kChosenTimePrefix = "已选择记住密码 ";

  // Builds the pop-up over the host's main screen, filled from the cache for the voucher
  // identifier of the signing run that opens it; without one, the cache's settings manager's
  // current voucher.
  static std::shared_ptr<MERQCashePinPasswordView> create(ui::UiHost& host, bool autoFinish,
                                                          MERQCashePinManager& cache);
  static std::shared_ptr<MERQCashePinPasswordView> create(ui::UiHost& host, bool autoFinish,
                                                          MERQCashePinManager& cache, const std::string& voucherId);
  MERQCashePinPasswordView(ui::UiHost& host, bool autoFinish, MERQCashePinManager& cache,
                           const std::string& voucherId);

  // The voucher identifier whose remembered PIN and remember choice the pop-up shows.
  const std::string& voucherId() const { return voucherId_; }

  static MERQCashePinPasswordViewLayout layout(const platform::ScreenMetrics& screen);

  // An inline image of the given bounds' size followed by the text in the colour.
  static ui::AttributedText attachment(const std::string& text, const std::string& image, ui::Rect frame,
                                       const ui::Color& textColor);

  // Shows the text in a toast that goes by itself; the pop-up stays as it is.
  void passwordErrorToach(const std::string& text) override;
  // The check box's and the time row's actions.
  void rememberPassword();
  void setupTime();
  // Puts this pop-up's remember choice (check box, minutes, label) into the cache, so that the
  // run that owns it reads its own choice even when another remember-PIN pop-up opened since;
  // with the check box cleared, also stops the cache's expiry timer. Then the confirm step.
  void confirm() override;

  ui::Button& rememberBtn() { return *rememberBtn_; }
  ui::Button& setupTimeBtn() { return *setupTimeBtn_; }
  const char* kind() const override { return "MERQCashePinPasswordView"; }

 private:
  void build(const MERQCashePinPasswordViewLayout& l);
  void setRemember(bool selected);
  std::string chosenTimeTitle() const;

  MERQCashePinManager& cache_;
  std::string voucherId_;
  // The remember time this pop-up shows: loaded for its voucher, then the picker's choice.
  std::string casheTime_;
  std::string casheTimeString_;
  std::shared_ptr<ui::Button> rememberBtn_;
  std::shared_ptr<ui::View> secondHairline_;
  std::shared_ptr<ui::Button> setupTimeBtn_;
  std::shared_ptr<ui::ImageView> arrow_;
};

}  // namespace mvs
