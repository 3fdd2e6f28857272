// The six-try PIN prompt: one pop-up, a try counter, the PIN checked against the RSA key
// file after each confirmation, the remaining tries in the pop-up's tip, and one end. The
// signing entries, the operations and the brokerage facade share it; their differences are
// the options below.
//
// Ends: a right PIN dismisses the pop-up and hands the PIN to `accepted`; a wrong PIN once
// six tries are counted dismisses it and fails with 50003 "签署密码错误次数过多，请重新发起签署";
// the pop-up's cancel step (its cancel button or a touch on its backdrop) fails with 10003
// "取消成功". An empty confirmation is reported as 50005 "PIN码不能为空" on the notice path
// while the pop-up stays open (or shown on the pop-up, see the options). The prompt holds the
// pop-up weakly (the screens own it while shown) and never logs or keeps a PIN.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/MERQErrorTable.h"
#include "core/MERQPasswordViewPort.h"
#include "core/MERQSignManager.h"

namespace mvs::ui {
class View;
}

namespace mvs {

struct MERQPinPromptOptions {
  // The pop-up confirms by itself at the sixth digit.
  bool autoFinish = false;

  // The operations' loading HUD: hidden in this view before the pop-up opens and, when
  // isProgressbar, shown there again once a PIN is accepted. No view: no HUD at all.
  std::weak_ptr<ui::View> hudView;
  bool isProgressbar = false;

  // How an empty confirmation is answered: a 50005 notice, or the text on the pop-up itself
  // (passwordErrorToach) with no report at all.
  enum class EmptyPin { Notice, OnPopup };
  EmptyPin emptyPin = EmptyPin::Notice;
  // Whether an empty confirmation uses up a try.
  bool countEmptyConfirmations = true;

  // Hooks: the pop-up is on screen; a non-empty PIN is about to be checked; a PIN was
  // accepted (called after the dismissal and the HUD, before `accepted`); the user cancelled
  // (called before the 10003 failure).
  std::function<void()> onOpen;
  std::function<void()> beforeCheck;
  std::function<void()> onAccepted;
  std::function<void()> onCancel;

  // The pop-up; unset, the manager's screens make the signing-PIN pop-up.
  std::function<std::shared_ptr<MERQPasswordViewPort>(bool autoFinish)> makePopup;
  // The PIN check; unset, MERQSdk::checkPin against the key file of the certID.
  std::function<bool(const std::string& pin)> checkPin;
};

class MERQPinPrompt {
 public:
  MERQPinPrompt() = delete;

  static constexpr int kMaxTries = 6;
  // The tip after a wrong PIN, with the tries left.
  static std::string wrongPinTip(long triesLeft);

  // Opens the pop-up for the key of certID. `accepted` receives the right PIN; `failure` the
  // one end otherwise; `notice` the 50005 reports (it may be empty). Without a pop-up to show
  // the call fails at once with 10000 "网络错误" and a log line.
  static void run(MERQSignManager& manager, const std::string& certID, MERQPinPromptOptions options,
                  std::function<void(const std::string& pin)> accepted, MERQFailureBlock failure,
                  MERQFailureBlock notice);
};

}  // namespace mvs
