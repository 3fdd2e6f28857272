/*
 * Registers screen states by name, each with a function that makes the root controller and one
 * that drives a test bed until the screen looks as the name says. A driver builds the doubles,
 * puts the screen up, then types, taps or answers a pending request and moves the clock. The
 * transports, the keypad's random source and the remember-PIN cache are function-local statics, so
 * they are still there after the driver returns. The two functions at the end find a pop-up or
 * time sheet in a bed's window.
 */
#include "testsupport/screens/screen_states.h"

#include "core/MERQCashePinManager.h"
#include "core/MERQCasheTimeManager.h"
#include "core/MERQSignManager.h"
#include "screens/MERQNetworkAlertPresenter.h"
#include "screens/base/MERQAutoDismissToastView.h"
#include "screens/pin/MERQCashePinPasswordView.h"
#include "testsupport/core_test_env.h"
#include "screens/base/MERQBaseViewController.h"
#include "screens/base/MERQBasenavigationController.h"
#include "platform/fake_transport.h"
#include "platform/seeded_rng.h"
#include "screens/enrolment/MERQCodeViewController.h"
#include "screens/enrolment/MERQProtocolViewController.h"
#include "screens/pin/MERQPinViewController.h"
#include "testsupport/screens/enrolment_double.h"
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

// With autoFinish the confirm block runs from typing alone, which the "tip" state relies on: it
// types six digits and taps nothing else. "four-dots" turns it off and stops at four.
void openPopUp(UiTestBed& b, bool autoFinish, bool keepOpen) {
  auto v = MERQPasswordView::create(*b.host, autoFinish);
  v->setIsErrorReinputPassword(keepOpen);
  // The view keeps this block, so a strong pointer captured in it would form a cycle and the
  // pop-up would never be freed.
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

// A remember-PIN cache of its own for the pop-up's states, on a loop of its own (the cache's
// timer must not outlive a bed); made anew for each state reached.
struct RememberCache : CoreTestEnv {
  MERQSignManager manager{env()};
  // The comma expression turns the public-site flag off before the cache is given the manager. It
  // needs manager to be declared above cache, because members are initialised in declaration
  // order.
  MERQCashePinManager cache{(manager.setIsPublicSite(false), manager)};

  // A signing that remembered a PIN for `mins` minutes.
  void remember(const std::string& mins, const std::string& label) {
    cache.setCasheTime(mins);
    cache.setCasheTimeString(label);
    cache.setRememberPin(true);
    MERQCasheTimeManager::casheTimeWithPin(cache, "246810");
    // Runs what the caching step has posted to this loop, so that the PIN is settled before a
    // pop-up reads the cache.
    loop.drain();
  }
};

RememberCache& freshRememberCache() {
  static std::unique_ptr<RememberCache> current;
  // Destroys the old cache before the new one is built; assignment alone would build the new one
  // while the old still exists. A reference returned earlier is dead from here on.
  current.reset();
  current = std::make_unique<RememberCache>();
  current->manager.setVoucherId("voucher-render");
  return *current;
}

void openRememberPopUp(UiTestBed& b, MERQCashePinManager& cache) {
  auto v = MERQCashePinPasswordView::create(*b.host, false, cache);
  v->setIsErrorReinputPassword(true);
  v->show();
}

std::shared_ptr<ui::ViewController> plainRoot() { return std::make_shared<ui::ViewController>(); }

// An enrolment flow on scripted actions whose pages come from a transport on the bed's loop.
MERQEnrolmentFlow enrolmentFlow(UiTestBed& b, long pageStatus) {
  // The actions get a plain pointer to their transport, so each transport is kept here. The
  // unique_ptr keeps its address fixed when the vector grows.
  static std::vector<std::unique_ptr<platform::FakeTransport>> transports;
  // Seeded again for each flow, so every reach of a state shuffles the keypad the same way.
  static platform::SeededRng rng(2024);
  rng.seed(2024);
  auto& t = transports.emplace_back(std::make_unique<platform::FakeTransport>(b.loop));
  t->setResponder([pageStatus](const platform::HttpRequest&) {
    platform::HttpResult r;
    // The request completes even when pageStatus is 500, and the body is the same, so the "failed"
    // agreement state comes from the HTTP status and not from a broken connection.
    r.outcome = platform::HttpOutcome::Completed;
    r.status = pageStatus;
    const std::string page =
        "<html><head></head><body><h3>免密签署协议</h3><p>甲方同意以密钥口令代替PIN码完成签署。</p></body></html>";
    r.body.assign(page.begin(), page.end());
    return r;
  });
  MERQEnrolmentFlow f;
  f.actions = std::make_shared<ScriptedEnrolmentActions>(t.get());
  f.rng = &rng;
  return f;
}

// The flow must be set on the first screen before this call, since presenting and settling let the
// screen start its requests.
void presentFlow(UiTestBed& b, std::shared_ptr<ui::ViewController> first) {
  auto nav = std::make_shared<MERQBasenavigationController>(std::move(first));
  nav->id = "enrolment";
  b.window->rootViewController()->present(nav, false);
  b.settle();
}

std::vector<ScreenState> enrolmentScreenStates() {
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
      {kRememberPinScreen, "empty", signingFlow, [](UiTestBed& b) { openRememberPopUp(b, freshRememberCache().cache); }},
      {kRememberPinScreen, "held", signingFlow,
       [](UiTestBed& b) {
         auto& r = freshRememberCache();
         r.remember("2", "2分钟");
         openRememberPopUp(b, r.cache);
       }},
      {kRememberPinScreen, "expired", signingFlow,
       [](UiTestBed& b) {
         auto& r = freshRememberCache();
         r.remember("1", "1分钟");
         // Moves the cache's own loop, not the bed's: a PIN remembered for 1 minute is 2 minutes
         // old when the pop-up opens, while the screen's clock has not moved. "held" skips this
         // step, so its 2 minutes are still running.
         r.loop.advance(std::chrono::minutes(2));
         openRememberPopUp(b, r.cache);
       }},
      {kTimeSheetScreen, "moved", signingFlow,
       [](UiTestBed& b) {
         auto& r = freshRememberCache();
         r.remember("2", "2分钟");
         openRememberPopUp(b, r.cache);
         b.driver->tap("pin.time");
         // Gives the sheet time to open, because the result of find on the next line is
         // dereferenced without a check.
         b.advance(300ms);
         b.driver->selectRow(*b.driver->find<ui::PickerView>("timeSheet.picker"), 3);
       }},
      {kBaseScreen, "toast", signingFlow,
       [](UiTestBed& b) {
         MERQAutoDismissToastView::initWithMessage(*b.host, "签署密码错误次数过多，请重新发起签署")->show();
         // A short step instead of settle, so the toast, which dismisses itself, is still up.
         b.advance(100ms);
       }},
      {kNetworkAlertScreen, "timed-out", signingFlow,
       [](UiTestBed& b) {
         MERQNetworkAlertPresenter(b.host.get()).creatAlertWithTitle("请求超时，请检查网络设置", "", "确定");
         b.settle();
       }},
      {kNetworkAlertScreen, "not-connected", signingFlow,
       [](UiTestBed& b) {
         MERQNetworkAlertPresenter(b.host.get()).creatAlertWithTitle("网络未连接, 请连接后重试", "", "确定");
         b.settle();
       }},
      {kSmsScreen, "counting", plainRoot,
       [](UiTestBed& b) {
         auto code = std::make_shared<MERQCodeViewController>();
         code->flow = enrolmentFlow(b, 200);
         // The flow holds its actions by the interface type. The unchecked cast holds because
         // enrolmentFlow puts a ScriptedEnrolmentActions there.
         auto actions = std::static_pointer_cast<ScriptedEnrolmentActions>(code->flow.actions);
         presentFlow(b, code);
         // last() relies on the screen having asked for its code while presentFlow settled. The
         // reply carries the uuid in content, which the default reply lacks.
         actions->last().succeed({{"code", "0"}, {"content", {{"uuid", "code-uuid"}}}});
         b.driver->type("4821");
         b.advance(std::chrono::seconds(3));
       }},
      {kSetPinScreen, "three-dots", plainRoot,
       [](UiTestBed& b) {
         auto pin = std::make_shared<MERQPinViewController>();
         pin->flow = enrolmentFlow(b, 200);
         presentFlow(b, pin);
         auto& keys = pin->keyboardView().keys();
         // Keys are chosen by position, not by digit, because the keypad is shuffled; three taps
         // give the three dots. The keyboard must have at least nine keys.
         for (size_t i : {0, 4, 8}) b.driver->tap(*keys[i]);
         b.settle();
       }},
      {kAgreementScreen, "loaded", plainRoot,
       [](UiTestBed& b) {
         auto page = std::make_shared<MERQProtocolViewController>();
         page->flow = enrolmentFlow(b, 200);
         page->signProto.contentUrl = "https://service.test/protocol/1.html";
         presentFlow(b, page);
         b.advance(100ms);
       }},
      {kAgreementScreen, "failed", plainRoot,
       [](UiTestBed& b) {
         auto page = std::make_shared<MERQProtocolViewController>();
         page->flow = enrolmentFlow(b, 500);
         page->signProto.contentUrl = "https://service.test/protocol/1.html";
         presentFlow(b, page);
         b.advance(100ms);
       }},
  };
}

// Runs during static initialisation, before there is a bed, so the list holds functions to be
// called later. The constant exists only to trigger the registration.
[[maybe_unused]] const bool kEnrolmentStatesRegistered = [] {
  registerScreenStates(enrolmentScreenStates());
  return true;
}();

}  // namespace

// Looks only at the window's direct subviews and returns the first match, or null. The window
// keeps ownership, so the pointer must not be used once the pop-up is gone.
MERQPasswordView* shownPasswordView(UiTestBed& bed) {
  for (const auto& v : bed.window->subviews()) {
    if (auto* p = dynamic_cast<MERQPasswordView*>(v.get())) return p;
  }
  return nullptr;
}

MERQTimeActionSheet* shownTimeSheet(UiTestBed& bed) {
  for (const auto& v : bed.window->subviews()) {
    if (auto* p = dynamic_cast<MERQTimeActionSheet*>(v.get())) return p;
  }
  return nullptr;
}

}  // namespace mvs::test
