// What the enrolment screens hand on from screen to screen: the operations they call, the
// caller's blocks and the keypad's random source; and the alert and dismissal they share.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/MERQErrorTable.h"
#include "core/MERQFlowEnd.h"
#include "operations/EnrolmentActions.h"
#include "platform/device_info.h"
#include "platform/loop_ref.h"
#include "platform/rng.h"
#include "platform/ui/alert.h"
#include "platform/ui/view_controller.h"

namespace mvs {

using MERQEnrolmentSuccessBlock = std::function<void(long code, const std::string& message)>;

struct MERQEnrolmentFlow {
  std::shared_ptr<EnrolmentActions> actions;
  // The flow's end: called once, after the flow is dismissed (the agreement page's success and
  // cancel aside, which report at once).
  MERQEnrolmentSuccessBlock successBlock;
  MERQFailureBlock failureBlock;
  // Failures after which the screen stays open; the failure block when unset.
  MERQFailureBlock noticeBlock;
  // The keypad order; the system's source when null.
  platform::Rng* rng = nullptr;
  // Shared by the screens of one flow, so it ends once.
  std::shared_ptr<MERQFlowEnd> state = std::make_shared<MERQFlowEnd>();

  // From now on, when the flow's screens all go before it ended (the host took them away),
  // the flow fails once with 10003 "取消成功" on `loop`. Called once the blocks are set.
  void cancelWhenLeft(platform::MainLoop& loop);
  void notice(long code, const std::string& message) const;
  void succeed(long code, const std::string& message) const;
  void fail(long code, const std::string& message) const;
  void fail(const MERQErrorEntry& entry) const { fail(entry.code, std::string(entry.message)); }
  // The flow's outcome is known: it is reported once the flow's screens, shown from `screen`,
  // are dismissed; at once when there is no such screen still shown (the host took the screens
  // away while the last request was out), and also when they go before the dismissal ends.
  void succeedAfterDismissal(ui::ViewController* screen, long code, const std::string& message) const;
  void failAfterDismissal(ui::ViewController* screen, long code, const std::string& message) const;
  void failAfterDismissal(ui::ViewController* screen, const MERQErrorEntry& entry) const {
    failAfterDismissal(screen, entry.code, std::string(entry.message));
  }

 private:
  void endAfterDismissal(ui::ViewController* screen, std::function<void()> report) const;
};

// The loop of the host the screen is shown on, else the core's.
platform::LoopRef enrolmentLoop(const ui::ViewController& screen);
// The screen of the host the screen is shown on, else the core's.
platform::ScreenMetrics enrolmentScreen(const ui::ViewController& screen);

// Whether the flow holding `screen` is still presented and not on its way out.
bool enrolmentFlowShown(const ui::ViewController& screen);

// The screen while the flow holding it is still shown; null once it has gone or is going.
template <typename Screen>
std::shared_ptr<Screen> whileEnrolmentFlowShown(const std::weak_ptr<Screen>& screen) {
  auto s = screen.lock();
  return s && enrolmentFlowShown(*s) ? s : nullptr;
}

// Dismisses the navigation controller holding `screen` (or the screen), and whatever is shown
// over it, then runs `then`; `then` runs at once (posted) when the flow is not shown any more.
void dismissEnrolmentFlow(ui::ViewController& screen, std::function<void()> then = {});

// An alert titled with the text, no message, one "确定" that only closes it.
std::shared_ptr<ui::AlertController> makeEnrolmentAlert(const std::string& title);

}  // namespace mvs
