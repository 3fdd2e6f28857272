#include "testsupport/screens/screen_states.h"

#include "screens/base/MERQAutoDismissToastView.h"
#include "screens/base/MERQBaseViewController.h"
#include "screens/base/MERQBasenavigationController.h"
#include "testsupport/ui/screen_registry.h"

namespace mvs::test {

namespace {

using namespace std::chrono_literals;

class SigningScreen : public MERQBaseViewController {
 public:
  void viewDidLoad() override {
    MERQBaseViewController::viewDidLoad();
    id = "SigningScreen";
    title = "签署文件";
  }
};

std::shared_ptr<ui::ViewController> signingFlow() {
  auto nav = std::make_shared<MERQBasenavigationController>(std::make_shared<SigningScreen>());
  nav->id = "flow";
  return nav;
}

void openPopUp(UiTestBed& b, bool autoFinish, bool keepOpen) {
  auto v = MERQPasswordView::create(*b.host, autoFinish);
  v->setIsErrorReinputPassword(keepOpen);
  std::weak_ptr<MERQPasswordView> weak = v;
  // Every PIN is wrong here: the tip shows the tries left, as a try-counting caller writes it.
  v->setConfirmBlock([weak](const std::string&) {
    if (auto self = weak.lock()) {
      self->setTipLabText(kWrongPinTip);
      self->setTipLabHidden(false);
    }
  });
  v->show();
}

std::vector<ScreenState> states() {
  return {
      {kPinScreen, "four-dots", signingFlow,
       [](UiTestBed& b) {
         openPopUp(b, false, true);
         b.driver->type("1234");
       }},
      {kPinScreen, "tip", signingFlow,
       [](UiTestBed& b) {
         openPopUp(b, true, true);
         b.driver->type("123456");
       }},
      {kBaseScreen, "toast", signingFlow,
       [](UiTestBed& b) {
         MERQAutoDismissToastView::initWithMessage(*b.host, "签署密码错误次数过多，请重新发起签署")->show();
         b.advance(100ms);
       }},
  };
}

[[maybe_unused]] const bool kRegistered = [] {
  registerScreenStates(states());
  return true;
}();

}  // namespace

MERQPasswordView* shownPasswordView(UiTestBed& bed) {
  for (const auto& v : bed.window->subviews()) {
    if (auto* p = dynamic_cast<MERQPasswordView*>(v.get())) return p;
  }
  return nullptr;
}

}  // namespace mvs::test
