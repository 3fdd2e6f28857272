#include "screens/enrolment/MERQEnrolmentFlow.h"

#include "core/CoreEnvironment.h"
#include "platform/ui/ui_host.h"

namespace mvs {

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

ui::UiHost& enrolmentHost(const ui::ViewController& screen) {
  if (auto* h = screen.host()) return *h;
  return CoreEnvironment::shared().resolvedUiHost();
}

void dismissEnrolmentFlow(ui::ViewController& screen, std::function<void()> then) {
  ui::ViewController* flow = screen.navigationController();
  if (!flow) flow = &screen;
  flow->dismiss(true, std::move(then));
}

std::shared_ptr<ui::AlertController> makeEnrolmentAlert(const std::string& title) {
  auto alert = ui::AlertController::create(title, "");
  alert->addAction({std::string(MERQErrorTable::kAlertButtonTitle), ui::AlertActionStyle::Default, nullptr});
  return alert;
}

}  // namespace mvs
