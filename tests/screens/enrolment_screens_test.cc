// The enrolment screens driven as a person would, against scripted enrolment actions: the
// SMS-code screen with its countdown, the set-PIN screen with its shuffled keypad, and the
// agreement page.
#include <gtest/gtest.h>

#include <array>
#include <set>

#include "core/MERQSignManager.h"
#include "platform/fake_transport.h"
#include "platform/seeded_rng.h"
#include "screens/base/MERQBasenavigationController.h"
#include "screens/base/colors.h"
#include "screens/enrolment/MERQCodeViewController.h"
#include "screens/enrolment/MERQProtocolViewController.h"
#include "screens/pin/MERQKeyTextField.h"
#include "screens/pin/MERQPinViewController.h"
#include "testsupport/screens/enrolment_double.h"
#include "testsupport/ui/ui_test_bed.h"

namespace mvs {
namespace {

using namespace std::chrono_literals;
using test::ScriptedEnrolmentActions;
using Outcome = std::pair<long, std::string>;

constexpr const char* kVoucher = "voucher-1";
constexpr const char* kKeyPassword = "key-password-1";

class Enrolment : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& m = MERQSignManager::shareInstance();
    // The screens send the flow's own voucher, never the one another call made current.
    m.setVoucherId("voucher-of-a-later-call");
    actions->voucherId = kVoucher;
    actions->isPin = true;
    m.setIsPin(true);
    m.setKeyPassword(kKeyPassword);
    bed.setRoot(std::make_shared<ui::ViewController>());
  }
  // A call left unanswered holds its flow's end, and with it these actions, as a request still
  // out would: the test lets them go as a network would at its end.
  void TearDown() override { actions->calls.clear(); }

  MERQEnrolmentFlow flow() {
    MERQEnrolmentFlow f;
    f.actions = actions;
    f.rng = &rng;
    f.successBlock = [this](long code, const std::string& message) { end(code, message, true); };
    f.failureBlock = [this](long code, const std::string& message) { end(code, message, false); };
    f.noticeBlock = [this](long code, const std::string& message) { notices.emplace_back(code, message); };
    return f;
  }
  void end(long code, const std::string& message, bool success) {
    ends.emplace_back(code, message);
    succeeded = success;
    flowGoneAtEnd = bed.window->rootViewController()->presentedViewController() == nullptr;
  }

  void present(std::shared_ptr<ui::ViewController> root) {
    nav = std::make_shared<MERQBasenavigationController>(std::move(root));
    nav->id = "enrolment";
    bed.window->rootViewController()->present(nav, true);
    run();
  }
  std::shared_ptr<MERQCodeViewController> openCode(unsigned long action = MERQPinActionRSANew,
                                                   bool needProtocol = false) {
    auto code = std::make_shared<MERQCodeViewController>();
    code->pinActionType = action;
    code->isNeedProtocol = needProtocol;
    code->flow = flow();
    present(code);
    return code;
  }
  std::shared_ptr<MERQPinViewController> openPin(unsigned long action) {
    auto pin = std::make_shared<MERQPinViewController>();
    pin->pinActionType = action;
    pin->smsCodeValidUuid = "valid-1";
    pin->flow = flow();
    present(pin);
    return pin;
  }
  // Lets transitions and delayed work finish.
  void run(platform::Duration d = 1s) {
    bed.advance(d);
    bed.settle();
  }
  std::vector<std::string> alerts() const {
    std::vector<std::string> out;
    for (const auto& e : bed.host->events()) {
      if (e.kind == ui::UiEventKind::AlertShown) out.push_back(e.subject);
    }
    return out;
  }
  void closeAlert() {
    bed.driver->tapAlertAction("确定");
    run();
  }
  // Taps the digits; with wait, lets the push that a sixth digit starts finish.
  void typePin(const std::string& digits, bool wait = true) {
    for (char c : digits) bed.driver->tapText(std::string(1, c));
    if (wait) run(400ms);
    bed.settle();
  }
  ui::ViewController* top() const { return nav->topViewController(); }
  bool flowShown() const { return bed.window->rootViewController()->presentedViewController() != nullptr; }
  // Sends the code, types it and taps "完成" on an open SMS screen.
  void validateWith(const std::string& code) {
    actions->named("getCode").back().succeed({{"code", "0"}, {"content", {{"uuid", "code-uuid"}}}});
    run();
    bed.driver->type(code);
    bed.driver->tapText("完成");
    run();
  }

  test::UiTestBed bed;
  platform::FakeTransport transport{bed.loop};
  std::shared_ptr<ScriptedEnrolmentActions> actions = std::make_shared<ScriptedEnrolmentActions>(&transport);
  platform::SeededRng rng{7};
  std::shared_ptr<MERQBasenavigationController> nav;
  std::vector<Outcome> ends;
  std::vector<Outcome> notices;
  bool succeeded = false;
  bool flowGoneAtEnd = false;
};

// ---- SMS-code screen ------------------------------------------------------------------------

TEST_F(Enrolment, CodeScreenSendsOnOpenAndCountsDownOnTheLoop) {
  auto code = openCode();
  auto& btn = code->smsField().smsBtn();
  ASSERT_EQ(actions->names(), std::vector<std::string>{"getCode"});
  EXPECT_EQ(actions->last().args[0], kVoucher);
  EXPECT_EQ(nav->navigationBar().title, "短信验证");
  EXPECT_EQ(bed.host->firstResponder(), &code->smsField().contentField());
  actions->last().succeed({{"code", "0"}, {"content", {{"uuid", "code-uuid"}}}});
  run(0s);
  EXPECT_EQ(code->vCode(), "code-uuid");
  // One second after opening: looks active but ignores taps while it counts.
  EXPECT_EQ(btn.currentTitle(), "59秒");
  EXPECT_TRUE(btn.enabled);
  EXPECT_FALSE(btn.userInteractionEnabled);
  EXPECT_THROW(bed.driver->tap(btn), ui::UiDriverError);
  bed.advance(1s);
  EXPECT_EQ(btn.currentTitle(), "58秒");
  bed.advance(57s);
  EXPECT_EQ(btn.currentTitle(), "1秒");
  bed.advance(1s);
  EXPECT_EQ(btn.currentTitle(), "重新获取");
  EXPECT_EQ(btn.timer(), nullptr);
  EXPECT_EQ(actions->named("getCode").size(), 1u);

  bed.driver->tap(btn);  // restarts and sends again
  run(0s);
  EXPECT_FALSE(btn.enabled);
  EXPECT_NE(btn.timer(), nullptr);
  EXPECT_EQ(actions->named("getCode").size(), 2u);
}

TEST_F(Enrolment, CodeScreenOpensWithTheCountAfterOneSecondAndCutsTheFieldToSix) {
  auto code = std::make_shared<MERQCodeViewController>();
  code->flow = flow();
  nav = std::make_shared<MERQBasenavigationController>(code);
  bed.window->rootViewController()->present(nav, false);
  bed.settle();
  auto& btn = code->smsField().smsBtn();
  EXPECT_FALSE(btn.enabled);
  EXPECT_EQ(btn.currentTitle(), "获取验证码");
  bed.advance(1s);
  EXPECT_EQ(btn.currentTitle(), "59秒");
  bed.driver->paste("12345678");
  EXPECT_EQ(code->smsField().contentField().text(), "123456");
  bed.driver->type("9");
  EXPECT_EQ(code->smsField().contentField().text(), "123456");
}

TEST_F(Enrolment, CodeScreenRefusesToValidateWithoutCodeOrIdentifier) {
  openCode();
  // A failed send: alert with its message, nothing reported, the countdown still runs.
  actions->named("getCode").back().failRaw({{"code", "300105"}, {"message", "发送失败"}});
  run();
  closeAlert();
  bed.driver->tapText("完成");
  run();
  closeAlert();
  bed.driver->type("123456");
  bed.driver->tapText("完成");  // no send has succeeded yet
  run();
  closeAlert();
  EXPECT_EQ(alerts(), (std::vector<std::string>{"发送失败", "验证码不能为空", "请重新获取验证码"}));
  EXPECT_EQ(actions->names(), std::vector<std::string>{"getCode"});
  EXPECT_TRUE(notices.empty());
  EXPECT_TRUE(ends.empty());
}

struct ValidationFailure {
  const char* name;
  unsigned long action;
  nlohmann::json reply;  // personal: the raw failure; organisation: code and message
  Outcome notice;
  bool alert;
};

TEST_F(Enrolment, CodeScreenValidationFailuresAreNoticedAndTheScreenStays) {
  const ValidationFailure cases[] = {
      {"personal", MERQPinActionRSANew, {{"code", "300101"}, {"message", "验证码错误"}}, {300101, "验证码错误"}, true},
      {"personal-defaults", MERQPinActionRSANew, {{"code", "0"}, {"message", ""}}, {10000, "服务器异常"}, true},
      {"personal-no-code", MERQPinActionRSANew, {{"message", "x"}}, {10000, "x"}, true},
      {"organisation", MERQPinActionSM2Org, {{"code", 300102}, {"message", "验证码过期"}}, {300102, "验证码过期"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    actions->calls.clear();
    notices.clear();
    bed.host->clearEvents();
    auto code = openCode(c.action);
    const char* send = c.action == MERQPinActionSM2Org ? "issueOrgCertSMSCode" : "getCode";
    actions->named(send).back().succeed({{"code", "0"}, {"content", {{"uuid", "code-uuid"}}}});
    run();
    bed.driver->type("123456");
    bed.driver->tapText("完成");
    run();
    if (c.action == MERQPinActionSM2Org) {
      auto v = actions->named("validatorOrgSMSCode").back();
      EXPECT_EQ(v.args, (std::vector<std::string>{kVoucher, "code-uuid", "123456"}));
      v.fail(c.reply["code"].get<long>(), c.reply["message"].get<std::string>());
    } else {
      auto v = actions->named("validateCode").back();
      EXPECT_EQ(v.args, (std::vector<std::string>{"123456", "code-uuid"}));
      v.failRaw(c.reply);
    }
    run();
    EXPECT_EQ(notices, std::vector<Outcome>{c.notice});
    EXPECT_EQ(alerts(), c.alert ? std::vector<std::string>{c.notice.second} : std::vector<std::string>{});
    EXPECT_EQ(top(), code.get());
    EXPECT_TRUE(ends.empty());
    if (c.alert) closeAlert();
    bed.window->rootViewController()->dismiss(false);
    run();
  }
}

TEST_F(Enrolment, CodeScreenReplyWithoutValidationIdentifierAsksForANewCode) {
  auto code = openCode();
  validateWith("123456");
  actions->named("validateCode").back().succeed({{"code", "0"}, {"content", nlohmann::json::object()}});
  run();
  EXPECT_EQ(alerts(), std::vector<std::string>{"请重新获取验证码"});
  EXPECT_EQ(top(), code.get());
  EXPECT_TRUE(notices.empty());
  EXPECT_TRUE(ends.empty());
}

struct Route {
  const char* name;
  unsigned long action;
  bool isPin;
  bool needProtocol;
  const char* next;  // the call or screen that follows
};

TEST_F(Enrolment, CodeScreenRoutesByPinEntryAgreementAndEndpoints) {
  const Route routes[] = {
      {"pin-on", MERQPinActionRSANew, true, true, "MERQPinViewController"},
      {"organisation-pin-off", MERQPinActionSM2Org, false, false, "MERQPinViewController"},
      {"agreement", MERQPinActionRSANew, false, true, "getProtocol"},
      {"direct-issue", MERQPinActionRSANew, false, false, "createCertWithPutPin"},
      {"unknown-action-direct-issue", 8, false, false, "createCertWithPutPin"},
  };
  for (const auto& r : routes) {
    SCOPED_TRACE(r.name);
    actions->calls.clear();
    // The flow's own call's setting routes, not the one the host set since.
    actions->isPin = r.isPin;
    MERQSignManager::shareInstance().setIsPin(!r.isPin);
    openCode(r.action, r.needProtocol);
    const bool org = isOrganisationAction(r.action);
    actions->named(org ? "issueOrgCertSMSCode" : "getCode")
        .back()
        .succeed({{"code", "0"}, {"content", {{"uuid", "code-uuid"}}}});
    run();
    bed.driver->type("123456");
    bed.driver->tapText("完成");
    run();
    actions->named(org ? "validatorOrgSMSCode" : "validateCode")
        .back()
        .succeed({{"code", "0"}, {"content", {{"smsCodeValidUuid", "valid-1"}}}});
    run();
    if (std::string(r.next) == "MERQPinViewController") {
      auto* pin = dynamic_cast<MERQPinViewController*>(top());
      ASSERT_NE(pin, nullptr);
      EXPECT_TRUE(pin->isFirstPin);
      EXPECT_EQ(pin->pinActionType, r.action);
      EXPECT_EQ(pin->smsCodeValidUuid, "valid-1");
    } else {
      EXPECT_EQ(actions->names().back(), r.next);
      if (std::string(r.next) == "getProtocol") {
        EXPECT_EQ(actions->last().args[0], "free_PIN_code_signing");
      } else {
        EXPECT_EQ(actions->last().args, (std::vector<std::string>{kKeyPassword, "valid-1"}));
      }
    }
    bed.window->rootViewController()->dismiss(false);
    run();
  }
}

TEST_F(Enrolment, CodeScreenDirectIssueEndsAfterTheDismissalAndItsFailureKeepsTheScreen) {
  actions->isPin = false;
  auto code = openCode();
  validateWith("123456");
  actions->named("validateCode").back().succeed({{"code", "0"}, {"content", {{"smsCodeValidUuid", "valid-1"}}}});
  run();
  actions->named("createCertWithPutPin").back().fail(1002, "证书生成超时");
  run();
  EXPECT_EQ(notices, (std::vector<Outcome>{{1002, "证书生成超时"}}));
  EXPECT_EQ(top(), code.get());
  EXPECT_TRUE(alerts().empty());

  bed.driver->tapText("完成");
  run();
  actions->named("validateCode").back().succeed({{"code", "0"}, {"content", {{"smsCodeValidUuid", "valid-2"}}}});
  run();
  actions->named("createCertWithPutPin").back().succeed(test::issuedReply());
  run();
  EXPECT_EQ(ends, (std::vector<Outcome>{{0, "证书生成成功"}}));
  EXPECT_TRUE(succeeded);
  EXPECT_TRUE(flowGoneAtEnd);
}

TEST_F(Enrolment, CodeScreenRefusesSM2ActionsWithPinEntryOff) {
  for (unsigned long action : {MERQPinActionSM2, MERQPinActionSM2Recovery}) {
    SCOPED_TRACE(action);
    actions->isPin = false;
    actions->calls.clear();
    ends.clear();
    openCode(action);
    validateWith("123456");
    actions->named("validateCode").back().succeed({{"code", "0"}, {"content", {{"smsCodeValidUuid", "valid-1"}}}});
    run();
    EXPECT_EQ(ends, (std::vector<Outcome>{{50001, "未开启PIN码，不支持SM2证书操作"}}));
    EXPECT_TRUE(flowGoneAtEnd);
    EXPECT_EQ(actions->names().back(), "validateCode");  // nothing issued
  }
}

TEST_F(Enrolment, CodeScreenBackReportsCancelAfterTheDismissalAndLeavesNoTimer) {
  auto code = openCode();
  std::weak_ptr<MERQCodeViewController> weak = code;
  auto timer = code->smsField().smsBtn().timer();
  ASSERT_NE(timer, nullptr);
  code.reset();
  bed.driver->back();
  EXPECT_TRUE(ends.empty());
  run();
  EXPECT_EQ(ends, (std::vector<Outcome>{{10003, "取消成功"}}));
  EXPECT_TRUE(flowGoneAtEnd);
  nav.reset();
  run();
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(timer->isValid());
}

// ---- Keypad ---------------------------------------------------------------------------------

TEST(Keypad, EachDigitOnceWithBlankAndDeleteFixed) {
  platform::SeededRng rng(3);
  std::set<std::vector<std::string>> orders;
  for (int i = 0; i < 20; ++i) {
    auto t = MERQKeyboardView::randomNumber(rng);
    ASSERT_EQ(t.size(), 12u);
    EXPECT_EQ(t[9], "");
    EXPECT_EQ(t[11], "删除");
    std::multiset<std::string> digits(t.begin(), t.begin() + 9);
    digits.insert(t[10]);
    EXPECT_EQ(digits, (std::multiset<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}));
    orders.insert(t);
  }
  EXPECT_GT(orders.size(), 15u);
}

TEST(Keypad, EveryPositionIsUniformOverTenThousandKeypads) {
  platform::SeededRng rng(1);
  constexpr int kRuns = 10000;
  std::array<std::array<int, 10>, 10> counts{};  // [digit][slot]
  for (int i = 0; i < kRuns; ++i) {
    auto t = MERQKeyboardView::randomNumber(rng);
    t.erase(t.begin() + 9);
    for (int slot = 0; slot < 10; ++slot) ++counts[std::stoi(t[slot])][slot];
  }
  // Chi-square with 9 degrees of freedom; 21.666 is the 1 % critical value.
  for (int d = 0; d < 10; ++d) {
    double chi = 0;
    for (int slot = 0; slot < 10; ++slot) {
      double diff = counts[d][slot] - kRuns / 10.0;
      chi += diff * diff / (kRuns / 10.0);
    }
    EXPECT_LT(chi, 21.666) << "digit " << d;
  }
}

TEST(Keypad, GeometryAtThreeWidths) {
  for (double w : {320.0, 375.0, 414.0}) {
    SCOPED_TRACE(w);
    double kw = (w - 2) / 3;
    EXPECT_EQ(MERQKeyboardView::keyFrame(0, w), (ui::Rect{0, 1, kw, 53.25}));
    EXPECT_EQ(MERQKeyboardView::keyFrame(4, w), (ui::Rect{kw + 1, 53.25 + 2, kw, 53.25}));
    ui::Rect last = MERQKeyboardView::keyFrame(11, w);
    EXPECT_DOUBLE_EQ(last.maxX(), w);
    // The first row starts a gap down, so the last ends a point below the keypad's 216.
    EXPECT_DOUBLE_EQ(last.maxY(), 217);
  }
}

TEST(Keypad, KeyTextFieldForwardsKeysToItsDelegate) {
  struct Recorder : MERQKeyTextFieldDelegate {
    std::vector<int> digits;
    int deletes = 0;
    void merqtextFileInput(int d) override { digits.push_back(d); }
    void merqtextFiledDelete(bool) override { ++deletes; }
  };
  platform::SeededRng rng(5);
  auto field = MERQKeyTextField::create(375, rng);
  auto rec = std::make_shared<Recorder>();
  field->merqDelegate = rec;
  EXPECT_EQ(field->inputView().frame(), (ui::Rect{0, 0, 375, 216}));
  auto& keys = field->keyboard().keys();
  keys[0]->sendActions(ui::ControlEvent::TouchUpInside);
  keys[11]->sendActions(ui::ControlEvent::TouchUpInside);
  EXPECT_EQ(rec->digits, std::vector<int>{std::stoi(keys[0]->currentTitle())});
  EXPECT_EQ(rec->deletes, 1);
}

// ---- Set-PIN screen -------------------------------------------------------------------------

TEST_F(Enrolment, PinScreenTakesTheEntryTwiceAndComparesAgain) {
  auto first = openPin(MERQPinActionRSANew);
  EXPECT_EQ(nav->navigationBar().title, "设置PIN码");
  EXPECT_EQ(first->promptLabel().text, "为了确保你的签署安全, 请设置PIN码\nPIN码是签署的密码，签署文档时需要输入PIN码");
  EXPECT_EQ(bed.host->firstResponder(), nullptr);
  // The blank key is inert; delete on an empty entry does nothing.
  EXPECT_THROW(bed.driver->tap("keypad.key.9"), ui::UiDriverError);
  bed.driver->tapText("删除");
  typePin("12345");
  bed.driver->tapText("删除");
  EXPECT_EQ(first->inputBox().password(), "1234");
  typePin("56");
  auto* confirm = dynamic_cast<MERQPinViewController*>(top());
  ASSERT_NE(confirm, first.get());
  ASSERT_NE(confirm, nullptr);
  EXPECT_FALSE(confirm->isFirstPin);
  EXPECT_EQ(confirm->promptLabel().text, "请再次输入PIN码\nPIN码是签署的密码，签署文档时需要输入PIN码");
  EXPECT_EQ(first->inputTf().text(), "");  // cleared for the way back

  typePin("123457", false);
  EXPECT_EQ(confirm->inputTf().text(), "");
  bed.advance(499ms);
  EXPECT_TRUE(alerts().empty());  // half a second later
  run(1ms);
  EXPECT_EQ(alerts(), std::vector<std::string>{"两次PIN码输入不一致,请重新输入"});
  closeAlert();
  typePin("123456");
  ASSERT_EQ(actions->names(), std::vector<std::string>{"createCertWithPutPin"});
  EXPECT_EQ(actions->last().args, (std::vector<std::string>{"123456", "valid-1"}));
  EXPECT_EQ(bed.host->eventTexts().back(), "hud-shown");
}

TEST_F(Enrolment, PinScreenBackFromConfirmationShowsAnEmptyFirstScreenAndBackThereCancels) {
  auto first = openPin(MERQPinActionRSANew);
  typePin("111111");
  bed.driver->back();
  run();
  EXPECT_EQ(top(), first.get());
  EXPECT_EQ(first->inputBox().password(), "");
  bed.driver->back();
  run();
  EXPECT_EQ(ends, (std::vector<Outcome>{{10003, "取消成功"}}));
  EXPECT_TRUE(flowGoneAtEnd);
}

TEST_F(Enrolment, PinScreenKeypadGeometryAndLift) {
  for (double inset : {0.0, 34.0}) {
    platform::ScreenMetrics m{375, 812, 44, inset};
    auto l = MERQPinViewController::layout(m);
    double viewHeight = 812 - 44 - 44;
    EXPECT_DOUBLE_EQ(l.keypad.maxY(), viewHeight - (inset > 0 ? 32 : 0));
    EXPECT_EQ(l.field, (ui::Rect{20, 20 + 40 + 10, 335, 335.0 / 6}));
  }
}

struct PinOutcome {
  const char* name;
  unsigned long action;
  const char* call;
  enum { Success, NoRecord, NeedSms, Other, Refused, CheckFails } kind;
  std::optional<Outcome> end;  // nullopt: the screen stays
  bool success = false;
  std::vector<std::string> alerts = {};
};

TEST_F(Enrolment, PinScreenOutcomeForEveryAction) {
  const PinOutcome rows[] = {
      {"rsa-ok", 2, "createCertWithPutPin", PinOutcome::Success, Outcome{0, "证书生成成功"}, true},
      {"rsa-other-type", 8, "createCertWithPutPin", PinOutcome::Success, Outcome{0, "证书生成成功"}, true},
      {"rsa-no-record", 0, "createCertWithPutPin", PinOutcome::NoRecord, Outcome{10000, "读取证书数据失败，请重试"}},
      {"rsa-sms", 2, "createCertWithPutPin", PinOutcome::NeedSms, Outcome{-1, "证书恢复失败，请重试"}},
      {"rsa-other", 2, "createCertWithPutPin", PinOutcome::Other, Outcome{1002, "证书生成超时"}},
      {"sm2-ok", 16, "createSM2DoubleCertWithPutPin", PinOutcome::Success, Outcome{0, "证书生成成功"}, true},
      {"sm2-check-fails", 16, "createSM2DoubleCertWithPutPin", PinOutcome::CheckFails,
       Outcome{100002, "校验数字信封失败,请重新发证"}},
      {"sm2-no-record", 32, "SM2KeyRecovryWithVoucherId", PinOutcome::NoRecord,
       Outcome{10000, "读取证书数据失败，请重试"}},
      {"sm2-apply-sms", 16, "createSM2DoubleCertWithPutPin", PinOutcome::NeedSms, Outcome{-1, "证书申请失败，请重试"}},
      {"sm2-recover-sms", 32, "SM2KeyRecovryWithVoucherId", PinOutcome::NeedSms, Outcome{-1, "证书恢复失败，请重试"}},
      {"org-apply-sms", 64, "createSM2OrgDoubleCertWithPutPin", PinOutcome::NeedSms,
       Outcome{-1, "证书申请失败，请重试"}},
      {"org-recover-ok", 128, "SM2OrgDoubleCertKeyRecovryWithVoucherId", PinOutcome::Success,
       Outcome{0, "证书生成成功"}, true},
      {"org-other", 64, "createSM2OrgDoubleCertWithPutPin", PinOutcome::Other, Outcome{1002, "证书生成超时"}},
      {"reset-ok", 1, "reSetCertWithPutPin", PinOutcome::Success, Outcome{0, "重置PIN码成功"}, true},
      {"reset-no-record", 1, "reSetCertWithPutPin", PinOutcome::NoRecord, Outcome{10000, "数据返回异常，请重试"}},
      {"reset-sms", 1, "reSetCertWithPutPin", PinOutcome::NeedSms, Outcome{-1, "证书生成失败，请重试"}},
      // A reset whose outcome is not known ends with it; one the service refused stays for another try.
      {"reset-unknown", 1, "reSetCertWithPutPin", PinOutcome::Other, Outcome{1002, "证书生成超时"}},
      {"reset-other", 1, "reSetCertWithPutPin", PinOutcome::Refused, std::nullopt, false, {"签发失败"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    actions->calls.clear();
    ends.clear();
    bed.host->clearEvents();
    openPin(r.action);
    typePin("246810");
    typePin("246810");
    ASSERT_FALSE(actions->calls.empty());
    auto call = actions->calls.back();
    EXPECT_EQ(call.name, r.call);
    EXPECT_EQ(call.args.back() == "valid-1" || r.action == 1, true);
    switch (r.kind) {
      case PinOutcome::Success:
      case PinOutcome::CheckFails: call.succeed(test::issuedReply()); break;
      case PinOutcome::NoRecord: call.succeed({{"code", "0"}}); break;
      case PinOutcome::NeedSms: call.fail(300106, "请先校验验证码"); break;
      case PinOutcome::Other: call.fail(1002, "证书生成超时"); break;
      case PinOutcome::Refused: call.fail(300302, "签发失败"); break;
    }
    run();
    if (isSM2Action(r.action) && (r.kind == PinOutcome::Success || r.kind == PinOutcome::CheckFails)) {
      auto check = actions->calls.back();
      ASSERT_EQ(check.name, "checkEncryptCertWithCert");
      EXPECT_EQ(check.args, (std::vector<std::string>{"cert-uuid-1", "246810", isOrganisationAction(r.action)
                                                                                  ? "SM2Org"
                                                                                  : "SM2"}));
      EXPECT_TRUE(flowShown());
      if (r.kind == PinOutcome::Success) {
        check.succeed(nlohmann::json("text"));
      } else {
        check.fail(100002, "校验数字信封失败,请重新发证");
      }
      run();
    }
    if (r.end) {
      EXPECT_EQ(ends, std::vector<Outcome>{*r.end});
      EXPECT_EQ(succeeded, r.success);
      EXPECT_TRUE(flowGoneAtEnd);
    } else {
      EXPECT_TRUE(ends.empty());
      EXPECT_TRUE(flowShown());
      bed.window->rootViewController()->dismiss(false);
      run();
    }
    EXPECT_EQ(alerts(), r.alerts);
  }
}

// ---- Agreement page -------------------------------------------------------------------------

constexpr const char* kPageUrl = "https://service.test/protocol/1.html";

class Agreement : public Enrolment {
 protected:
  std::shared_ptr<MERQProtocolViewController> openPage(const std::string& url = kPageUrl) {
    MERQSignManager::shareInstance().setIsPin(false);
    auto page = std::make_shared<MERQProtocolViewController>();
    page->signProto.contentUrl = url;
    page->signProto.ID = 1;
    page->smsCodeValidUuid = "valid-1";
    page->flow = flow();
    present(page);
    return page;
  }
  void answerPage(long status = 200) {
    ASSERT_FALSE(transport.pending().empty());
    transport.respond(transport.pending().back(), status, "<html><head></head><body><p>协议正文</p></body></html>");
    run();
  }
};

TEST_F(Agreement, AgreeIsInertUntilThePageHasLoaded) {
  auto page = openPage();
  EXPECT_EQ(nav->navigationBar().title, "用户协议");
  ASSERT_EQ(transport.requests().size(), 1u);
  EXPECT_EQ(transport.requests()[0].url, kPageUrl);
  EXPECT_EQ(bed.driver->findText("加载中...")->kind(), std::string("Hud"));
  EXPECT_THROW(bed.driver->tapText("同意"), ui::UiDriverError);
  answerPage();
  EXPECT_TRUE(page->loadStatus());
  EXPECT_NE(page->webView().html().find("-webkit-user-select:none"), std::string::npos);
  EXPECT_EQ(page->agreeBtn().currentTitleColor(), toUiColor(MERQSignManager::shareInstance().themeColor()));
  bed.driver->tapText("同意");
  EXPECT_EQ(actions->names(), std::vector<std::string>{"createCertWithPutPin"});
  EXPECT_EQ(actions->last().args, (std::vector<std::string>{kKeyPassword, "valid-1"}));
}

TEST_F(Agreement, FailedLoadOffersReloadAndTheWatchStopsOnlyAnUnfinishedLoad) {
  auto page = openPage();
  answerPage(500);
  bed.driver->tapText("点击重新加载");
  run();
  EXPECT_EQ(transport.requests().size(), 2u);
  EXPECT_TRUE(page->reloadBtn().hidden);
  // Still loading at the watch's tick: stopped, the reload offered again.
  bed.advance(20s);
  bed.settle();
  EXPECT_EQ(page->webView().state(), ui::WebView::State::Idle);
  EXPECT_FALSE(page->reloadBtn().hidden);
  bed.driver->tapText("点击重新加载");
  answerPage();
  bed.advance(60s);
  EXPECT_EQ(page->webView().state(), ui::WebView::State::Finished);
  EXPECT_TRUE(page->reloadBtn().hidden);
}

TEST_F(Agreement, OnlyHttpsAddressesLoad) {
  for (const char* url : {"http://service.test/p.html", "file:///etc/passwd", "data:text/html,<p>x</p>",
                          "javascript:alert(1)", ""}) {
    SCOPED_TRACE(url);
    auto page = openPage(url);
    EXPECT_TRUE(transport.requests().empty());
    EXPECT_FALSE(page->reloadBtn().hidden);
    bed.window->rootViewController()->dismiss(false);
    run();
  }
  auto page = openPage("http://127.0.0.1:8443/protocol/1.html");
  EXPECT_EQ(transport.requests().size(), 1u);
}

TEST_F(Agreement, AgreeIssuesSignsAndReportsThenSucceedsAtOnce) {
  auto page = openPage();
  answerPage();
  bed.driver->tapText("同意");
  actions->last().succeed(test::issuedReply("cert-9"));
  run();
  actions->last().succeed({{"code", "0"}, {"content", {{"signHash", "aGFzaA=="}, {"uuid", "proto-uuid"}}}});
  run();
  ASSERT_EQ(actions->names(), (std::vector<std::string>{"createCertWithPutPin", "getProtocolHashWithId",
                                                         "signSignalOperationWithPin", "protocolSignWithProtocolId"}));
  EXPECT_EQ(actions->calls[1].args, std::vector<std::string>{"1"});
  EXPECT_EQ(actions->calls[2].args, (std::vector<std::string>{kKeyPassword, "cert-9", "aGFzaA=="}));
  EXPECT_EQ(actions->calls[3].args, (std::vector<std::string>{"1", "c2lnbmF0dXJl", "1", "proto-uuid"}));
  actions->last().succeed();
  EXPECT_EQ(ends, (std::vector<Outcome>{{0, "证书生成成功"}}));
  EXPECT_TRUE(succeeded);
  EXPECT_FALSE(flowGoneAtEnd);  // at once, not after the dismissal
  run();
  EXPECT_FALSE(flowShown());
}

TEST_F(Agreement, StepFailuresAreNoticedAndARetryIssuesNoSecondCertificate) {
  auto page = openPage();
  answerPage();
  // The issue reply holds no certificate.
  bed.driver->tapText("同意");
  actions->last().succeed({{"code", "0"}});
  run();
  closeAlert();
  // The hash fetch fails.
  bed.driver->tapText("同意");
  actions->last().succeed(test::issuedReply("cert-9"));
  run();
  actions->last().fail(700101, "协议不存在");
  run();
  closeAlert();
  // The hash cannot be signed.
  actions->signature.reset();
  bed.driver->tapText("同意");
  actions->last().succeed({{"code", "0"}, {"content", {{"signHash", "aGFzaA=="}, {"uuid", "u"}}}});
  run();
  closeAlert();
  EXPECT_EQ(notices, (std::vector<Outcome>{{10000, "数据返回异常，请重试"}, {700101, "协议不存在"},
                                           {40002, "协议Hash签署异常"}}));
  EXPECT_EQ(alerts(), (std::vector<std::string>{"数据返回异常，请重试", "协议不存在", "协议Hash签署异常"}));
  EXPECT_EQ(actions->named("createCertWithPutPin").size(), 2u);  // the first gave no certificate
  ASSERT_TRUE(page->issuedCert());
  EXPECT_EQ(page->issuedCert()->uuid, "cert-9");
  EXPECT_TRUE(ends.empty());
  EXPECT_EQ(top(), page.get());

  bed.driver->back();
  EXPECT_EQ(ends, (std::vector<Outcome>{{10003, "取消成功"}}));
}

}  // namespace
}  // namespace mvs
