/*
 * Carries an enrolment's outcome back to its caller and takes its screens down. Copies of the flow
 * held by different screens share one state, and succeed, fail and the dismissal variants call a
 * block only if they are the ones to end it. A notice reports without ending anything. The free
 * functions find the loop, the screen metrics and the presented controller that the flow's screens
 * work with.
 */
#include "screens/enrolment/MERQEnrolmentFlow.h"

#include "core/CoreEnvironment.h"
#include "platform/ui/ui_host.h"

namespace mvs {

// Must follow the setting of failureBlock, which is copied here, and precede any copying of the
// flow, since earlier copies would keep the old state. Capturing the whole flow instead would make
// the state own itself.
void MERQEnrolmentFlow::cancelWhenLeft(platform::MainLoop& loop) {
  state = std::make_shared<MERQFlowEnd>(loop, [failure = failureBlock] { MERQErrorTable::kCancelled.report(failure); });
}

void MERQEnrolmentFlow::notice(long code, const std::string& message) const {
  if (state->ended()) return;
  if (noticeBlock) {
    noticeBlock(code, message);
  } else if (failureBlock) {
    failureBlock(code, message);
  }
}

void MERQEnrolmentFlow::succeed(long code, const std::string& message) const {
  if (!state->end()) return;
  if (successBlock) successBlock(code, message);
}

void MERQEnrolmentFlow::fail(long code, const std::string& message) const {
  if (!state->end()) return;
  if (failureBlock) failureBlock(code, message);
}

void MERQEnrolmentFlow::succeedAfterDismissal(ui::ViewController* screen, long code,
                                              const std::string& message) const {
  endAfterDismissal(screen, [block = successBlock, code, message] {
    if (block) block(code, message);
  });
}

void MERQEnrolmentFlow::failAfterDismissal(ui::ViewController* screen, long code, const std::string& message) const {
  endAfterDismissal(screen, [block = failureBlock, code, message] {
    if (block) block(code, message);
  });
}

void MERQEnrolmentFlow::endAfterDismissal(ui::ViewController* screen, std::function<void()> report) const {
  if (state->ended()) return;
  // Set before the dismissal starts: if the screens go before it completes, this outcome is
  // reported in place of a cancel. The paths can't both report, because only the first end()
  // returns true.
  state->reportWhenLeft(report);
  if (screen && enrolmentFlowShown(*screen)) {
    dismissEnrolmentFlow(*screen, [state = state, report] {
      if (state->end()) report();
    });
    return;
  }
  if (state->end()) report();
}

platform::LoopRef enrolmentLoop(const ui::ViewController& screen) {
  if (auto* h = screen.host()) return h->loop();
  return CoreEnvironment::shared().resolvedMainLoop();
}

platform::ScreenMetrics enrolmentScreen(const ui::ViewController& screen) {
  if (auto* h = screen.host()) return h->mainScreen();
  return CoreEnvironment::shared().resolvedScreen();
}

namespace {

// The navigation controller holding `screen`, else the screen.
const ui::ViewController& flowOf(const ui::ViewController& screen) {
  const ui::ViewController* nav = screen.navigationController();
  return nav ? *nav : screen;
}

}  // namespace

bool enrolmentFlowShown(const ui::ViewController& screen) {
  const ui::ViewController& flow = flowOf(screen);
  return flow.presentingViewController() && !flow.isBeingDismissed();
}

void dismissEnrolmentFlow(ui::ViewController& screen, std::function<void()> then) {
  // Past this check the presenter can't be null, which the dismissal below relies on. Posting
  // keeps the callback from running inside the caller's own call.
  if (!enrolmentFlowShown(screen)) {
    if (then) enrolmentLoop(screen)->post(std::move(then));
    return;
  }
  // From the presenter: a network alert shown over the flow goes with it.
  flowOf(screen).presentingViewController()->dismiss(true, std::move(then));
}

std::shared_ptr<ui::AlertController> makeEnrolmentAlert(const std::string& title) {
  auto alert = ui::AlertController::create(title, "");
  alert->addAction({std::string(MERQErrorTable::kAlertButtonTitle), ui::AlertActionStyle::Default, nullptr});
  return alert;
}

}  // namespace mvs
