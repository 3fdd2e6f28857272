// PIN change and reset end to end over HTTPS against the loopback test service, the screens
// driven as a person would on the manual loop. The service's PKCS#7 (made only after it checked
// the client's signature with the certificate) and OpenSSL judge what the new PIN signs.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>

#include "core/MERQCasheTimeManager.h"
#include "core/MERQCashePinManager.h"
#include "liveness/MERQFaceManger.h"
#include "operations/MERQPinOperation.h"
#include "operations/issue_settlement_internal.h"
#include "platform/ui/alert.h"
#include "rsa_keystore/MERQ_MC_FileHelper.h"
#include "screens/MERQNetworkAlertPresenter.h"
#include "screens/enrolment/MERQCodeViewController.h"
#include "screens/enrolment/MERQEnrolmentScreens.h"
#include "screens/pin/MERQCashePinPasswordView.h"
#include "screens/pin/MERQModifyPinVC.h"
#include "screens/pin/MERQNewPinViewController.h"
#include "screens/pin/MERQPinViewController.h"
#include "tests/operations/enrolment_driver.h"
#include "tests/operations/host_ways.h"
#include "tests/operations/settlement_rows.h"
#include "tests/operations/signing_flow_fixture.h"
#include "testsupport/identity_double/identity_double.h"

namespace mvs {
namespace {

constexpr const char* kNewPin = "246802";
constexpr const char* kAuthPath = "/api/v1/cert/fetchPartnerAuthStatus";
constexpr const char* kReissuePath = "/api/v1/cert/issueCert";
constexpr const char* kIssuePath = "/api/v1/cert/issueCertPartner";

// The real key store, counting the PIN checks and able to refuse a password change.
class CountingKeyStore : public MERQSdkPort {
 public:
  bool checkPin(const std::string& password, const std::string& certID) override {
    ++checks;
    return MERQSdkPort::checkPin(password, certID);
  }
  bool changRSAKeyPassword(const std::string& password, const std::string& newPassword,
                           const std::string& certID) override {
    if (refuseChange) return false;
    return MERQSdkPort::changRSAKeyPassword(password, newPassword, certID);
  }
  // Keys made once and handed out in turn, re-encrypted under the password asked for, in place
  // of a new RSA key each time (none when empty).
  void createRSAKeyWithPassword(const std::string& password, const std::string& certID, bool overwrite) override {
    if (pool.empty() || (!overwrite && MERQSdkPort::isCheckFileExistWithCertID(certID))) {
      return MERQSdkPort::createRSAKeyWithPassword(password, certID, overwrite);
    }
    const std::filesystem::path from = pool[nextInPool++ % pool.size()];
    std::filesystem::copy_file(from, from.parent_path() / (certID + ".rsa"),
                               std::filesystem::copy_options::overwrite_existing);
    MERQSdkPort::changRSAKeyPassword(kPoolPassword, password, certID);
  }
  static constexpr const char* kPoolPassword = "pool-password";

  int checks = 0;
  bool refuseChange = false;
  std::vector<std::filesystem::path> pool;
  size_t nextInPool = 0;
};

class PinFlow : public SigningFlow {
 protected:
  void SetUp() override {
    SigningFlow::SetUp();
    OperationsEnvironment& ops = useSharedEnvironments();
    ops.sdk = &keyStore;
    identity = std::make_shared<test::ScriptedIdentityScreens>(bed.host.get());
    ops.identityScreens = identity;
    manager->setOperations(std::make_shared<MERQOperations>());
    screens->setCashePinManager(&manager->cashePinManager());
    cert = enrol();
  }

  // Runs the loop in steps of manual time until the condition holds.
  bool step(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      bed.advance(20ms);
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  template <class T>
  T* top() const {
    return test::topOfFlow<T>(bed);
  }
  bool flowShown() const { return bed.window->rootViewController()->presentedViewController() != nullptr; }
  ui::AlertController* alert() const {
    for (ui::ViewController* c = bed.window->rootViewController().get(); c; c = c->presentedViewController())
      if (auto* a = dynamic_cast<ui::AlertController*>(c)) return a;
    return nullptr;
  }
  std::string alertTitle() const { return alert() ? alert()->alertTitle() : ""; }
  // Types into the screen on top once it has appeared with its keyboard up.
  template <class T>
  T* typeOn(const std::string& text, const std::function<bool(T&)>& which = {}) {
    T* screen = nullptr;
    EXPECT_TRUE(step([&] {
      screen = top<T>();
      return screen && (!which || which(*screen)) && bed.host->firstResponder() == &screen->inputTf();
    })) << bed.driver->visibleTree();
    if (screen) bed.driver->type(text);
    return screen;
  }
  // Waits for the alert, checks it came no earlier than `after` from now, and closes it.
  void expectAlert(const std::string& title, std::chrono::milliseconds after) {
    if (after.count() > 0) {
      bed.advance(after - 20ms);
      EXPECT_EQ(alert(), nullptr) << "early: " << title;
    }
    ASSERT_TRUE(step([&] { return alert() != nullptr; })) << title;
    EXPECT_EQ(alertTitle(), title);
    bed.driver->tapAlertAction("确定");
    bed.settle();
  }

  void change(Host& h) { manager->changePin(cert.voucherId, text(h), failure(h)); }
  void reset(Host& h) { manager->resetPin(cert.voucherId, text(h), failure(h)); }
  void setAuthLevel(long level) { setAuthLevel(level, cert.voucherId); }
  void setAuthLevel(long level, const std::string& voucherId) {
    service.setVoucherAnswer(voucherId, kAuthPath,
                             {{"code", "0"},
                              {"message", "成功"},
                              {"content", {{"realAuth", 0}, {"authLevel", level}, {"phoneNo", "13800000000"}}}});
  }

  // Signs through the facade's pop-up with the PIN: "ok" with a PKCS#7 the service made after it
  // checked the signature, or the tries left the pop-up's tip shows.
  std::string signWith(const std::string& pin, Host& h) { return signWith(pin, h, cert.voucherId); }
  std::string signWith(const std::string& pin, Host& h, const std::string& voucherId) {
    manager->signHash(voucherId, b64("digest of a contract"), false, false, text(h), failure(h));
    enterPin(pin);
    bed.settle();
    if (pump([&] { return ended(h) || !tipNumber().empty(); }) && !ended(h)) return "tip " + tipNumber();
    return h.outcomes.empty() ? "" : h.outcomes.back();
  }

  // The uuid of the voucher's certificate on the service.
  std::string serviceCertUuid() const { return serviceCertUuid(cert.voucherId); }
  std::string serviceCertUuid(const std::string& voucherId) const {
    const json state = service.state();
    for (const auto& v : state["vouchers"])
      if (v.value("voucherId", "") == voucherId && v.contains("rsa")) return v["rsa"].value("uuid", "");
    return "";
  }
  // The key files on the device, by certID.
  static std::map<std::string, std::filesystem::path> keyFiles() {
    std::map<std::string, std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(MERQ_MC_FileHelper::cachePath(), ec)) {
      if (e.path().extension() == ".rsa") out[e.path().stem().string()] = e.path();
    }
    return out;
  }

  // A PIN remembered for the voucher, and the remember-PIN pop-up as a signing would open it.
  void rememberPin(const std::string& pin) {
    MERQCashePinManager& cache = manager->cashePinManager();
    manager->setVoucherId(cert.voucherId);
    cache.setRememberPin(true);
    cache.setCasheTime("30");
    cache.setCasheTimeString("30分钟");
    MERQCasheTimeManager::casheTimeWithPin(cache, pin);
  }
  std::string rememberedDots() {
    MERQCashePinManager& cache = manager->cashePinManager();
    MERQCasheTimeManager::setupCasheMessageWithCurrentVoucherId(cache);
    auto popup = MERQCashePinPasswordView::create(*bed.host, false, cache);
    EXPECT_EQ(popup->textField().text(), popup->boxView().password());
    return popup->boxView().password();
  }

  // Types the new PIN twice on the set-PIN screen's keypad.
  void setPinTwice(const std::string& pin) {
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(step([&] {
        auto* p = top<MERQPinViewController>();
        return p && p->isFirstPin == (i == 0);
      })) << bed.driver->visibleTree();
      bed.advance(400ms);
      for (char c : pin) bed.driver->tapText(std::string(1, c));
    }
  }

  CountingKeyStore keyStore;
  std::shared_ptr<test::ScriptedIdentityScreens> identity;
  test::IssuedCertificate cert;
};

TEST_F(PinFlow, ChangeChecksTheOldPinAndRewritesTheKeyUnderTheNewOne) {
  Host h;
  change(h);
  // Three wrong old PINs: each alert 0.5 s later, with the count.
  for (int n = 1; n <= 3; ++n) {
    auto* old = typeOn<MERQModifyPinVC>("00000" + std::to_string(n));
    ASSERT_TRUE(old);
    EXPECT_EQ(old->inputTf().text(), "");
    EXPECT_EQ(old->inputBox().password(), "");
    expectAlert("密码输入错误第" + std::to_string(n) + "次", 500ms);
  }
  typeOn<MERQModifyPinVC>(kPin);
  EXPECT_EQ(keyStore.checks, 4);
  // The new PIN keeps digits only: the phone pad's symbols are dropped.
  auto* first = typeOn<MERQNewPinViewController>("2#46*802", [](auto& s) { return s.isFirstPin; });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->inputBox().password(), kNewPin);
  // A confirmation that differs: alert, confirmation emptied, the first entry kept.
  auto* confirm = typeOn<MERQNewPinViewController>("246800", [](auto& s) { return !s.isFirstPin; });
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->inputTf().text(), "");
  expectAlert("两次PIN码输入不一致,请重新输入", 500ms);
  EXPECT_EQ(confirm->inputBox().password(), "");
  EXPECT_EQ(confirm->firstPin, kNewPin);
  EXPECT_TRUE(h.outcomes.empty());
  bed.driver->type(kNewPin);
  // The success alert comes at once; the host hears of it only on "确定".
  ASSERT_EQ(alertTitle(), "PIN码修改成功");
  EXPECT_TRUE(h.outcomes.empty());
  bed.driver->tapAlertAction("确定");
  ASSERT_TRUE(step([&] { return !h.outcomes.empty(); }));
  EXPECT_EQ(h.outcomes, std::vector<std::string>{"ok"});
  EXPECT_EQ(h.p7, "PIN码修改成功");
  ASSERT_TRUE(step([&] { return !flowShown(); }));

  // The certificate and its record are untouched; the key now opens only with the new PIN.
  auto record = MERQCertRecordStore(defaults).loadCertfile(MERQCertKind::RSA, cert.uuid);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->certID, certID_);
  EXPECT_EQ(serviceCertUuid(), cert.uuid);
  EXPECT_EQ(paths(), (std::vector<std::string>{kDetailPath}));
  // The old PIN is refused; the same pop-up's next try, the new PIN, signs.
  Host h2;
  EXPECT_EQ(signWith(kPin, h2), "tip 5");
  enterPin(kNewPin);
  ASSERT_TRUE(pump([&] { return ended(h2); }));
  EXPECT_EQ(h2.outcomes, std::vector<std::string>{"ok"});
  EXPECT_TRUE(verifies(h2.p7, bytesOf("digest of a contract"), service.caCertificate()));
}

TEST_F(PinFlow, FifthOldPinEndsTheFlowUncheckedAfterTheDismissal) {
  Host h;
  change(h);
  for (int n = 1; n <= 4; ++n) {
    typeOn<MERQModifyPinVC>("11111" + std::to_string(n));
    expectAlert(MERQModifyPinVC::wrongPinTitle(n), 500ms);
  }
  // The fifth, right or not, is never checked; its alert comes at once.
  typeOn<MERQModifyPinVC>(kPin);
  EXPECT_EQ(keyStore.checks, 4);
  ASSERT_EQ(alertTitle(), "密码输入错误第5次");
  EXPECT_EQ(alert()->message(), "清重新输入");
  bed.driver->tapAlertAction("确定");
  bed.settle();
  EXPECT_TRUE(h.outcomes.empty());
  ASSERT_TRUE(step([&] { return !h.outcomes.empty(); }));
  EXPECT_FALSE(flowShown());
  EXPECT_EQ(h.outcomes, std::vector<std::string>{"50003:输入5次PIN码错误"});
  EXPECT_TRUE(MERQSdk::checkPin(kPin, certID_));
}

// A refused rewrite is reported while the confirmation screen stays open with its six
// characters; the call ends with what the user does next: a retry that rewrites the key is a
// success with the entry's clean-up, leaving is a cancel.
TEST_F(PinFlow, RefusedRewriteIsReportedAndTheNextTryEndsTheCall) {
  struct Case {
    const char* name;
    bool retry;
    std::vector<std::string> outcomes;
    const char* opensWith;
    const char* refusedPin;
    const char* remembered;  // the remember-PIN pop-up's dots afterwards
  };
  // In this order: leaving keeps the old PIN for the retry case.
  const Case cases[] = {
      {"leaving", false, {"50006:PIN码修改失败", "10003:取消成功"}, kPin, kNewPin, kPin},
      {"retry rewrites the key", true, {"50006:PIN码修改失败", "ok"}, kNewPin, kPin, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rememberPin(kPin);
    keyStore.refuseChange = true;
    Host h;
    change(h);
    typeOn<MERQModifyPinVC>(kPin);
    // Pasted symbols are dropped too.
    typeOn<MERQNewPinViewController>("", [](auto& s) { return s.isFirstPin; });
    bed.driver->paste("24+68*02");
    auto* confirm = typeOn<MERQNewPinViewController>(kNewPin, [](auto& s) { return !s.isFirstPin; });
    ASSERT_TRUE(confirm);
    EXPECT_EQ(h.outcomes, std::vector<std::string>{"50006:PIN码修改失败"});
    expectAlert("PIN码修改失败", 500ms);
    EXPECT_EQ(top<MERQNewPinViewController>(), confirm);
    EXPECT_EQ(confirm->inputTf().text(), kNewPin);
    keyStore.refuseChange = false;
    if (c.retry) {
      // Editing the field back to six characters runs the change again.
      bed.driver->deleteBackward(1);
      bed.driver->type(std::string(1, kNewPin[5]));
      expectAlert("PIN码修改成功", 0ms);
    } else {
      for (int i = 0; i < 3; ++i) {
        bed.driver->back();
        step([] { return false; }, 400ms);
      }
    }
    ASSERT_TRUE(step([&] { return h.outcomes.size() == 2 && !flowShown(); }));
    // Nothing more arrives (a second end fails the test).
    step([] { return false; }, 400ms);
    EXPECT_EQ(h.outcomes, c.outcomes);
    EXPECT_TRUE(MERQSdk::checkPin(c.opensWith, certID_));
    EXPECT_FALSE(MERQSdk::checkPin(c.refusedPin, certID_));
    EXPECT_EQ(rememberedDots(), c.remembered);
  }
}

TEST_F(PinFlow, OldPinScreenCutsToSixTapsBackTheKeyboardAndLeavesWithCancel) {
  Host h;
  change(h);
  auto* old = typeOn<MERQModifyPinVC>("12");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->promptLabel().text, "请输入旧的PIN码\nPIN码是签署的密码，签署文档时需要输入PIN码");
  EXPECT_EQ(old->title, "修改PIN码");
  // Pasted past six: the first six stay and count as one entry.
  bed.driver->paste("34567890");
  EXPECT_EQ(keyStore.checks, 1);
  expectAlert("密码输入错误第1次", 500ms);
  old->inputTf().resignFirstResponder();
  bed.driver->tap(old->inputBox());
  EXPECT_EQ(bed.host->firstResponder(), &old->inputTf());
  bed.driver->back();
  ASSERT_TRUE(step([&] { return !h.outcomes.empty(); }));
  EXPECT_EQ(h.outcomes, std::vector<std::string>{"10003:取消成功"});
  EXPECT_FALSE(flowShown());
}

TEST_F(PinFlow, LayoutFollowsTheDesignWidth) {
  const platform::ScreenMetrics screens[] = {{375, 667, 20, 0}, {414, 736, 20, 0}, {320, 568, 20, 0}};
  for (const auto& s : screens) {
    SCOPED_TRACE(s.width);
    auto l = MERQBasePinViewController::layout(s);
    EXPECT_DOUBLE_EQ(l.prompt.y, 20 * s.width / 375);
    EXPECT_DOUBLE_EQ(l.prompt.height, 40);
    EXPECT_DOUBLE_EQ(l.field.x, 20);
    EXPECT_DOUBLE_EQ(l.field.y, l.prompt.maxY() + 10);
    EXPECT_DOUBLE_EQ(l.field.width, s.width - 40);
    EXPECT_DOUBLE_EQ(l.field.height, (s.width - 40) / 6);
  }
}

TEST_F(PinFlow, ResetBySmsIssuesANewCertificateUnderTheNewPin) {
  setAuthLevel(1);
  rememberPin(kPin);
  Host h;
  reset(h);
  ASSERT_TRUE(step([&] {
    auto* c = top<MERQCodeViewController>();
    return c && !c->vCode().empty() && bed.host->firstResponder();
  })) << bed.driver->visibleTree();
  EXPECT_EQ(top<MERQCodeViewController>()->pinActionType, 0u);
  auto code = service.lastSmsCode(cert.voucherId);
  ASSERT_TRUE(code);
  bed.driver->type(*code);
  bed.driver->tapText("完成");
  setPinTwice(kNewPin);
  ASSERT_TRUE(step([&] { return !h.outcomes.empty(); })) << bed.driver->visibleTree();
  EXPECT_EQ(h.outcomes, std::vector<std::string>{"ok"});
  EXPECT_EQ(h.p7, "重置PIN码成功");
  EXPECT_EQ(count(kIssuePath), 1u);
  const std::string uuid = serviceCertUuid();
  ASSERT_NE(uuid, cert.uuid);
  auto record = MERQCertRecordStore(defaults).loadCertfile(MERQCertKind::RSA, uuid);
  ASSERT_TRUE(record);
  EXPECT_NE(record->certID, certID_);
  EXPECT_TRUE(MERQSdk::isCheckFileExistWithCertID(certID_));
  EXPECT_EQ(rememberedDots(), "");
  Host s;
  EXPECT_EQ(signWith(kNewPin, s), "ok");
  EXPECT_TRUE(verifies(s.p7, bytesOf("digest of a contract"), service.caCertificate()));
}

TEST_F(PinFlow, ResetByFaceCheckReissuesUnderTheNewPin) {
  setAuthLevel(2);
  identity->script[test::ScriptedIdentityScreens::Kind::Face] = [](auto& call) { call.succeed(); };
  Host h;
  reset(h);
  ASSERT_TRUE(step([&] { return identity->last(test::ScriptedIdentityScreens::Kind::Face) &&
                                identity->last(test::ScriptedIdentityScreens::Kind::Face)->finished(); }));
  // The set-PIN screen comes no earlier than 0.4 s after the face check reported (once its
  // screen was gone).
  ASSERT_TRUE(step([&] { return top<MERQPinViewController>() != nullptr; }));
  std::optional<platform::Duration> reported, shown;
  for (const auto& e : bed.host->events()) {
    if (e.kind == ui::UiEventKind::Dismissed && e.subject == "scripted.face") reported = e.time;
    if (e.kind == ui::UiEventKind::TransitionStarted && e.subject == "enrolment" && reported && !shown) shown = e.time;
  }
  ASSERT_TRUE(reported && shown);
  EXPECT_GE(*shown - *reported, 400ms);
  EXPECT_EQ(top<MERQPinViewController>()->pinActionType, static_cast<unsigned long>(MERQPinActionReset));
  setPinTwice(kNewPin);
  ASSERT_TRUE(step([&] { return !h.outcomes.empty(); })) << bed.driver->visibleTree();
  EXPECT_EQ(h.outcomes, std::vector<std::string>{"ok"});
  EXPECT_EQ(h.p7, "重置PIN码成功");
  EXPECT_EQ(count(kReissuePath), 1u);
  EXPECT_EQ(count(kIssuePath), 0u);
  const std::string uuid = serviceCertUuid();
  ASSERT_NE(uuid, cert.uuid);
  auto record = MERQCertRecordStore(defaults).loadCertfile(MERQCertKind::RSA, uuid);
  ASSERT_TRUE(record);
  EXPECT_TRUE(MERQSdk::checkPin(kNewPin, record->certID));
  EXPECT_TRUE(MERQSdk::checkPin(kPin, certID_));
  Host s;
  EXPECT_EQ(signWith(kNewPin, s), "ok");
  EXPECT_TRUE(verifies(s.p7, bytesOf("digest of a contract"), service.caCertificate()));
}

// The host takes a PIN change's or a PIN reset's screens away while they wait on the user: the
// call ends once with 10003 "取消成功", and the key still opens with the PIN it had.
TEST_F(PinFlow, AChangeOrResetWhoseScreensTheHostTakesAwayEndsOnceAsCancelled) {
  using Kind = test::ScriptedIdentityScreens::Kind;
  identity->script[Kind::Face] = [](auto& call) { call.succeed(); };
  auto logOut = [this] { bed.window->rootViewController()->dismiss(true); };
  auto oldPinScreen = [this] { typeOn<MERQModifyPinVC>(""); };
  auto setPinScreen = [this] { ASSERT_TRUE(step([&] { return top<MERQPinViewController>() != nullptr; })); };
  struct Row {
    const char* name;
    bool reset;
    long authLevel;  // the reset's route: 2 face check, else SMS code
    std::function<void()> reach;
    std::function<void()> act;
  };
  const Row rows[] = {
      {"change: log-out on the old-PIN screen", false, 0, oldPinScreen, logOut},
      {"change: log-out on the new PIN's confirmation", false, 0,
       [this] {
         typeOn<MERQModifyPinVC>(kPin);
         typeOn<MERQNewPinViewController>(kNewPin, [](auto& s) { return s.isFirstPin; });
         typeOn<MERQNewPinViewController>("", [](auto& s) { return !s.isFirstPin; });
       },
       logOut},
      {"change: root swapped", false, 0, oldPinScreen, [this] { bed.replaceRoot(); }},
      {"change: root swapped, the old root kept", false, 0, oldPinScreen, [this] { bed.replaceRoot(true); }},
      {"change: window closed", false, 0, oldPinScreen, [this] { bed.closeWindow(); }},
      {"change: window closed, the window kept", false, 0, oldPinScreen, [this] { bed.closeWindow(true); }},
      {"reset by SMS: log-out on the set-PIN screen", true, 1,
       [&] {
         test::typeSmsCode(bed, service, cert.voucherId);
         setPinScreen();
       },
       logOut},
      {"reset by face check: log-out on the set-PIN screen", true, 2, setPinScreen, logOut},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Host h;
    setAuthLevel(r.authLevel);
    if (r.reset) {
      reset(h);
    } else {
      change(h);
    }
    r.reach();
    bed.advance(1s);  // the screen has settled
    r.act();
    EXPECT_TRUE(step([&] { return !h.outcomes.empty(); }, 3s)) << bed.driver->visibleTree();
    bed.advance(2s);  // a second end would show by now
    EXPECT_EQ(h.outcomes, std::vector<std::string>{"10003:取消成功"});
    bed.reopenWindow();
    EXPECT_FALSE(flowShown());
  }
  EXPECT_EQ(count(kIssuePath) + count(kReissuePath), 0u);
  Host s;
  EXPECT_EQ(signWith(kPin, s), "ok");
}

// Once a change's end is decided, its last alert waits only for "确定": the key rewritten under
// the new PIN ("PIN码修改成功"), or the fifth old PIN taken ("密码输入错误第5次"). A host that takes
// the screens away there, however it does it, hears that end once, never a cancel, and the key
// opens with the PIN the end says.
TEST_F(PinFlow, AChangeWhoseEndIsDecidedEndsSoWhateverTakesItsScreens) {
  auto logOut = [this](bool animated) {
    return [this, animated] { bed.window->rootViewController()->dismiss(animated); };
  };
  const std::pair<const char*, std::function<void()>> takeAways[] = {
      {"log-out", logOut(false)},
      {"animated log-out", logOut(true)},
      {"window closed", [this] { bed.closeWindow(); }},
      {"root swapped", [this] { bed.replaceRoot(); }},
  };
  std::string pin = kPin;
  for (bool changed : {true, false}) {
    for (const auto& [how, takeAway] : takeAways) {
      SCOPED_TRACE(std::string(changed ? "changed" : "fifth old PIN") + ", " + how);
      const std::string newPin = pin == kPin ? kNewPin : kPin;
      Host h;
      change(h);
      if (changed) {
        typeOn<MERQModifyPinVC>(pin);
        typeOn<MERQNewPinViewController>(newPin, [](auto& s) { return s.isFirstPin; });
        typeOn<MERQNewPinViewController>(newPin, [](auto& s) { return !s.isFirstPin; });
      } else {
        for (int n = 1; n <= 4; ++n) {
          typeOn<MERQModifyPinVC>("11111" + std::to_string(n));
          expectAlert(MERQModifyPinVC::wrongPinTitle(n), 500ms);
        }
        typeOn<MERQModifyPinVC>(pin);
      }
      ASSERT_TRUE(step([&] { return alert() != nullptr; }));
      bed.advance(1s);
      EXPECT_EQ(alertTitle(), changed ? MERQNewPinViewController::kChanged : MERQModifyPinVC::wrongPinTitle(5));
      takeAway();
      EXPECT_TRUE(step([&] { return !h.outcomes.empty(); }, 3s)) << bed.driver->visibleTree();
      bed.advance(2s);  // a second end would show by now
      EXPECT_EQ(h.outcomes, std::vector<std::string>{changed ? "ok" : "50003:输入5次PIN码错误"});
      if (changed) {
        EXPECT_EQ(h.p7, MERQNewPinViewController::kChanged);
        pin = newPin;
      }
      EXPECT_TRUE(MERQSdk::checkPin(pin, certID_));
      bed.reopenWindow();
      EXPECT_FALSE(flowShown());
    }
  }
}

// A PIN change ends as its screens go: changed (reported as they start to slide away), the
// fifth old PIN, back on the old-PIN screen; or before any screen, its certificate lookup refused
// or lost in the network (with the library's alert over the host's screen after it). A refused
// rewrite is a notice, with the screens still up. A host that acts inside that result, or just
// after it, finds its screens where it put them once the alert has been answered: its log-in or
// own screen on top of its root and linked there, the change it starts again on screen, its
// window closed or re-rooted with nothing of the flow left; and the call ends once.
TEST_F(PinFlow, AHostThatActsInsideAChangesSuccessFindsItsScreensWhereItPutThem) {
  installDefaultFlows();
  Host next;
  const auto ways = test::hostWays(
      bed, [&] { change(next); },
      [&] {
        EXPECT_TRUE(next.outcomes.empty());
        ASSERT_TRUE(step([&] { return top<MERQModifyPinVC>() != nullptr; })) << bed.driver->visibleTree();
        bed.driver->back();
        ASSERT_TRUE(step([&] { return !next.outcomes.empty(); }));
        EXPECT_EQ(next.outcomes, std::vector<std::string>{"10003:取消成功"});
      });
  // Without a screen of the call's own, nothing covered the root.
  const auto bare = test::hostWays(bed, [&] { change(next); }, ways[1].check, false);
  std::string pin = kPin;
  Host h;  // the call's: a notice leaves it running past its case
  std::function<void()> onFirst;  // what the host does on the call's first result
  struct Trigger {
    const char* name;
    std::function<void()> arrange;
    std::function<void(const std::string& pin, const std::string& newPin)> answer;  // none: no screen
    std::string outcome;
    bool changes = false;
    bool notice = false;
    bool refusal = false;  // acted on inside the result only
  };
  auto typeNewPin = [&](const std::string& newPin) {
    typeOn<MERQNewPinViewController>(newPin, [](auto& s) { return s.isFirstPin; });
    typeOn<MERQNewPinViewController>(newPin, [](auto& s) { return !s.isFirstPin; });
  };
  const Trigger triggers[] = {
      {"changed", nullptr,
       [&](const std::string& old, const std::string& newPin) {
         typeOn<MERQModifyPinVC>(old);
         typeNewPin(newPin);
         ASSERT_TRUE(step([&] { return alert() != nullptr; }));
         bed.advance(1s);
         bed.driver->tapAlertAction("确定");
       },
       "ok", true},
      {"the fifth old PIN", nullptr,
       [&](const std::string& old, const std::string&) {
         for (int n = 1; n <= 4; ++n) {
           typeOn<MERQModifyPinVC>("11111" + std::to_string(n));
           expectAlert(MERQModifyPinVC::wrongPinTitle(n), 0ms);
         }
         typeOn<MERQModifyPinVC>(old);
         bed.advance(1s);
         bed.driver->tapAlertAction("确定");
       },
       "50003:输入5次PIN码错误", false, false, true},
      {"back on the old-PIN screen", nullptr,
       [&](const std::string&, const std::string&) {
         typeOn<MERQModifyPinVC>("");
         bed.driver->back();
       },
       "10003:取消成功"},
      {"the lookup refused", [&] { service.scriptFault(kDetailPath, Fault::code("300301", "证书不存在")); }, nullptr,
       "300301:证书不存在", false, false, true},
      {"the lookup's network lost", [&] { service.scriptFault(kDetailPath, Fault::closeConnection()); }, nullptr,
       "10000:网络异常，请检查网络设置"},
      {"the rewrite refused", [&] { keyStore.refuseChange = true; },
       [&](const std::string& old, const std::string& newPin) {
         typeOn<MERQModifyPinVC>(old);
         typeNewPin(newPin);
       },
       "50006:PIN码修改失败", false, true},
  };
  for (const Trigger& t : triggers) {
    auto run = [&](test::HostRoot& root, const std::function<void()>& act) {
      next = Host();
      h = Host();
      const std::string newPin = pin == kPin ? kNewPin : kPin;
      if (t.arrange) t.arrange();
      onFirst = [&root, &act, screenless = !t.answer] {
        if (screenless) root.appeared = root.disappeared = 0;
        act();
      };
      // Only what outlives the case: a notice leaves the call running past it.
      auto first = [&h, &onFirst] {
        if (h.outcomes.size() == 1) onFirst();
      };
      manager->changePin(cert.voucherId, text(h, first), failure(h, first));
      if (t.answer) {
        ASSERT_TRUE(step([&] { return top<MERQModifyPinVC>() != nullptr; }));
        bed.advance(1s);
        root.appeared = root.disappeared = 0;
        t.answer(pin, newPin);
      }
      // The host's next call asks the service first; its screens come on the clock that moves.
      ASSERT_TRUE(step([&] { return !h.outcomes.empty(); })) << bed.driver->visibleTree();
      keyStore.refuseChange = false;
      settleRequests();
      bed.advance(1500ms);
      EXPECT_EQ(h.outcomes.front(), t.outcome);
      if (!t.notice) {
        EXPECT_EQ(h.outcomes.size(), 1u);
      }
      if (t.changes) pin = newPin;
      EXPECT_TRUE(MERQSdk::checkPin(pin, certID_));
      service.clearFaults();
    };
    // Put back by the host, the screens of a call a notice left up end it once, as a cancel.
    auto after = [&] {
      step([] { return false; }, 400ms);
      EXPECT_EQ(h.outcomes, (std::vector<std::string>{t.outcome, "10003:取消成功"}));
    };
    if (t.notice) {
      test::forEachHostWay(bed, test::noticeWays(ways), t.name, run, after);
    } else {
      const auto& w = t.answer ? ways : bare;
      test::forEachHostWay(bed, t.refusal ? test::insideOnly(w) : w, t.name, run);
    }
    if (HasFatalFailure()) return;
  }
}

// A PIN reset ends as its screens go, or before any screen: reissued after the face check, back
// on the SMS-code screen, the face check failed, its status lookup lost in the network (with the
// library's alert over the host's screen after it); a refused reissue keeps the set-PIN screen
// open for another try.
// A host that acts inside that result, or just after it, finds its screens where it put them
// once the alert has been answered, the reset it starts again on screen; and the call ends once.
TEST_F(PinFlow, AHostThatActsInsideAResetsResultFindsItsScreensWhereItPutThem) {
  using Kind = test::ScriptedIdentityScreens::Kind;
  installDefaultFlows();
  setAuthLevel(1);
  Host next;
  const auto ways = test::hostWays(
      bed, [&] { reset(next); },
      [&] {
        EXPECT_TRUE(next.outcomes.empty());
        ASSERT_TRUE(step([&] { return top<MERQCodeViewController>() != nullptr; })) << bed.driver->visibleTree();
        bed.advance(1s);
        bed.driver->back();
        ASSERT_TRUE(step([&] { return !next.outcomes.empty(); }));
        EXPECT_EQ(next.outcomes, std::vector<std::string>{"10003:取消成功"});
      });
  // The face route for this reset only: the host's next one takes the SMS route.
  auto byFace = [&](std::function<void(test::ScriptedIdentityScreens::Call&)> check) {
    const json byFaceLevel = {{"realAuth", 0}, {"authLevel", 2}, {"phoneNo", "13800000000"}};
    service.scriptFault(kAuthPath, Fault::reply({{"code", "0"}, {"message", "成功"}, {"content", byFaceLevel}}));
    identity->script[Kind::Face] = std::move(check);
  };
  auto passed = [](auto& call) { call.succeed(); };
  // Without a screen of the call's own up at its end, nothing covered the root then.
  const auto bare = test::hostWays(bed, [&] { reset(next); }, ways[1].check, false);
  auto smsScreen = [&] { ASSERT_TRUE(step([&] { return top<MERQCodeViewController>() != nullptr; })); };
  auto setPinScreen = [&] { ASSERT_TRUE(step([&] { return top<MERQPinViewController>() != nullptr; })); };
  struct Trigger {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> reach;  // up to the reset's last screen; none: no screen of its own
    std::function<void()> answer;
    std::string outcome;
    bool refusal = false;  // acted on inside the result only
  };
  const Trigger triggers[] = {
      // The SMS route's issue is the RSA application's, whose table has it.
      {"by SMS: back on the SMS-code screen", nullptr, smsScreen, [&] { bed.driver->back(); }, "10003:取消成功"},
      {"by face check: reissued", [&] { byFace(passed); }, setPinScreen, [&] { setPinTwice(kNewPin); }, "ok"},
      {"by face check: the check failed", [&] { byFace([](auto& call) { call.fail(10086, "身份验证失败"); }); }, nullptr,
       nullptr, "10086:身份验证失败", true},
      {"the status lookup's network lost", [&] { service.scriptFault(kAuthPath, Fault::closeConnection()); }, nullptr,
       nullptr, "10000:网络异常，请检查网络设置"},
  };
  for (const Trigger& t : triggers) {
    const auto& w = t.reach ? ways : bare;
    test::forEachHostWay(bed, t.refusal ? test::insideOnly(w) : w, t.name,
                         [&](test::HostRoot& root, const std::function<void()>& act) {
      next = Host();
      Host h;
      if (t.arrange) t.arrange();
      auto once = [&] {
        if (h.outcomes.size() != 1) return;
        if (!t.reach) root.appeared = root.disappeared = 0;
        act();
      };
      manager->resetPin(cert.voucherId, text(h, once), failure(h, once));
      if (t.reach) {
        t.reach();
        bed.advance(1s);
        root.appeared = root.disappeared = 0;
        t.answer();
      }
      ASSERT_TRUE(step([&] { return !h.outcomes.empty(); })) << bed.driver->visibleTree();
      settleRequests();
      bed.advance(1500ms);
      EXPECT_EQ(h.outcomes, std::vector<std::string>{t.outcome});
      if (t.outcome == "ok") {
        EXPECT_EQ(h.p7, "重置PIN码成功");
      }
      identity->script.erase(Kind::Face);
      service.clearFaults();
    });
    if (HasFatalFailure()) return;
  }
}

// The reset's issue is answered after the client gave up, or its connection ends once the
// service has acted (or before): before the caller hears anything the service is asked what the
// voucher holds. The caller hears what the service did, the device's record and key agree with
// the service's certificate (the service's signed data verifies under it), and the next reset
// and signing work without a new application.
TEST_F(PinFlow, AResetWhoseIssueAnswerIsLostEndsAsTheServiceDecided) {
  MERQNetworkAlertPresenter alerts(bed.host.get());
  ServiceEnvironment::shared().alertPresenter = &alerts;
  identity->script[test::ScriptedIdentityScreens::Kind::Face] = [](auto& call) { call.succeed(); };
  struct Row {
    const char* name;
    long authLevel;  // 2 face check (re-issue), else SMS code (a new certificate)
    const char* path;
    Fault fault;
    std::string outcome;
  };
  const Row rows[] = {
      {"by SMS, answered after the client gave up", 1, kIssuePath, Fault::answerAfterClientGaveUp(), "ok"},
      {"by SMS, dropped once the service acted", 1, kIssuePath, Fault::dropAfterActing(), "ok"},
      {"by SMS, dropped before the service acted", 1, kIssuePath, Fault::closeConnection(),
       "10000:网络异常，请检查网络设置"},
      {"by face check, answered after the client gave up", 2, kReissuePath, Fault::answerAfterClientGaveUp(), "ok"},
      {"by face check, dropped once the service acted", 2, kReissuePath, Fault::dropAfterActing(), "ok"},
  };
  std::string pin = kPin;
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string newPin = "80246" + std::to_string(n++);
    const std::string held = serviceCertUuid();
    setAuthLevel(r.authLevel);
    Host h;
    reset(h);
    if (r.authLevel != 2) test::typeSmsCode(bed, service, cert.voucherId);
    ASSERT_TRUE(step([&] { return top<MERQPinViewController>() != nullptr; }));
    service.scriptFault(r.path, r.fault);
    setPinTwice(newPin);
    ASSERT_TRUE(step([&] { return !h.outcomes.empty(); })) << bed.driver->visibleTree();
    EXPECT_TRUE(step([&] { return !flowShown(); })) << bed.driver->visibleTree();
    bed.advance(2s);  // a second end would show by now
    EXPECT_EQ(h.outcomes, std::vector<std::string>{r.outcome});
    const bool issued = r.outcome == "ok";
    if (issued) {
      EXPECT_EQ(h.p7, "重置PIN码成功");
      pin = newPin;
    }
    const std::string uuid = serviceCertUuid();
    EXPECT_EQ(uuid != held, issued);
    auto record = MERQCertRecordStore(defaults).loadCertfile(MERQCertKind::RSA, uuid);
    ASSERT_TRUE(record);
    EXPECT_TRUE(MERQSdk::checkPin(pin, record->certID));
    Host s;
    EXPECT_EQ(signWith(pin, s), "ok");
    EXPECT_TRUE(verifies(s.p7, bytesOf("digest of a contract"), service.caCertificate()));
  }
}

// A slow service carries the issue out only after the device, having heard no answer, asked it
// what the voucher holds: the caller hears the failure once, and the new key stays pending. The
// next lookup finds the service's certificate for it and records it: signing works under the PIN
// the failed call set (OpenSSL verifies the service's signed data), and so does the next reset.
// No PIN reaches the log, the defaults or a request.
TEST_F(PinFlow, AnIssueCarriedOutAfterTheDeviceAskedIsRecordedByTheNextLookup) {
  LogCapture logs;
  MERQNetworkAlertPresenter alerts(bed.host.get());
  ServiceEnvironment::shared().alertPresenter = &alerts;
  struct Row {
    const char* name;
    bool application;  // else a reset by SMS
  };
  const Row rows[] = {{"reset by SMS", false}, {"application of a certificate the device lost", true}};
  std::vector<std::string> pins;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string newPin = r.application ? "975319" : "864207";
    const std::string nextPin = r.application ? "531975" : "642078";
    pins.insert(pins.end(), {newPin, nextPin});
    const std::string held = serviceCertUuid();
    setAuthLevel(1);
    Host h;
    if (r.application) {
      MERQCertRecordStore(defaults).remove(MERQCertKind::RSA, held);
      manager->createRSACert(cert.voucherId, true, text(h), failure(h));
    } else {
      reset(h);
    }
    test::typeSmsCode(bed, service, cert.voucherId);
    ASSERT_TRUE(step([&] { return top<MERQPinViewController>() != nullptr; }));
    // Held well past the client's time-out, and past the device's question.
    service.scriptFault(kIssuePath, Fault::delayFor(60s));
    setPinTwice(newPin);
    ASSERT_TRUE(step([&] { return !h.outcomes.empty(); })) << bed.driver->visibleTree();
    EXPECT_TRUE(step([&] {
      if (alert()) bed.driver->tapAlertAction("确定");
      return !flowShown();
    })) << bed.driver->visibleTree();
    EXPECT_EQ(h.outcomes, std::vector<std::string>{"1002:证书生成超时"});
    EXPECT_EQ(serviceCertUuid(), held);

    service.releaseDelays();
    ASSERT_TRUE(step([&] { return serviceCertUuid() != held; }));
    bed.advance(2s);  // a second end would show by now
    EXPECT_EQ(h.outcomes.size(), 1u);
    Host s;
    EXPECT_EQ(signWith(newPin, s), "ok");
    EXPECT_TRUE(verifies(s.p7, bytesOf("digest of a contract"), service.caCertificate()));
    auto record = MERQCertRecordStore(defaults).loadCertfile(MERQCertKind::RSA, serviceCertUuid());
    ASSERT_TRUE(record);
    EXPECT_TRUE(MERQSdk::checkPin(newPin, record->certID));
    EXPECT_TRUE(MERQCertRecordStore(defaults).loadPending(MERQCertKind::RSA, cert.voucherId).empty());

    Host next;
    reset(next);
    test::typeSmsCode(bed, service, cert.voucherId);
    setPinTwice(nextPin);
    ASSERT_TRUE(step([&] { return !next.outcomes.empty(); })) << bed.driver->visibleTree();
    EXPECT_EQ(next.outcomes, std::vector<std::string>{"ok"});
    ASSERT_TRUE(step([&] { return !flowShown(); })) << bed.driver->visibleTree();
    Host t;
    EXPECT_EQ(signWith(nextPin, t), "ok");
    EXPECT_TRUE(verifies(t.p7, bytesOf("digest of a contract"), service.caCertificate()));
  }
  expectNoSecretAnywhere(pins, logs);
}

// The host takes the reset's screens away (logs out, closes the window, puts in a new root) while
// the new certificate is being issued: the reset waits for the request, and the caller hears what
// it did, once, never a cancel; the key then signs under the PIN the request left it.
TEST_F(PinFlow, AResetWhoseScreensGoWhileTheIssueIsOutEndsAsTheIssueDid) {
  identity->script[test::ScriptedIdentityScreens::Kind::Face] = [](auto& call) { call.succeed(); };
  auto logOut = [this] { bed.window->rootViewController()->dismiss(true); };
  struct Row {
    const char* name;
    long authLevel;
    const char* path;
    std::function<void()> act;
    bool refused = false;  // the service refuses the issue
  };
  const Row rows[] = {
      {"by SMS: log-out", 1, kIssuePath, logOut},
      {"by SMS: window closed", 1, kIssuePath, [this] { bed.closeWindow(); }},
      {"by face check: root swapped", 2, kReissuePath, [this] { bed.replaceRoot(); }},
      // The set-PIN screen would show the refusal and stay; gone, the call ends with it.
      {"by face check: log-out, the issue refused", 2, kReissuePath, logOut, true},
  };
  std::string pin = kPin;
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string newPin = "60246" + std::to_string(n++);
    setAuthLevel(r.authLevel);
    Host h;
    reset(h);
    if (r.authLevel != 2) test::typeSmsCode(bed, service, cert.voucherId);
    ASSERT_TRUE(step([&] { return top<MERQPinViewController>() != nullptr; }));
    // The answer is held back until well after the host has acted.
    service.scriptFault(r.path, Fault::delayFor(1500ms));
    if (r.refused) service.setVoucherAnswer(cert.voucherId, r.path, {{"code", "300302"}, {"message", "签发失败"}});
    const size_t sent = count(r.path);
    setPinTwice(newPin);
    ASSERT_TRUE(step([&] { return count(r.path) > sent; }));
    r.act();
    EXPECT_TRUE(step([&] { return !h.outcomes.empty(); }, 5s)) << bed.driver->visibleTree();
    bed.advance(2s);  // a second end would show by now
    EXPECT_EQ(h.outcomes, std::vector<std::string>{r.refused ? "300302:签发失败" : "ok"});
    if (!r.refused) pin = newPin;
    service.clearVoucherAnswer(cert.voucherId, r.path);
    bed.reopenWindow();
    EXPECT_FALSE(flowShown());
    Host s;
    EXPECT_EQ(signWith(pin, s), "ok");
  }
}

// A PIN reset by face check through the library's identity screens, started while the host's
// root shows an alert of its own: the check waits for the alert to be answered. The application
// quits there in each order: the reset ends once, as it does when the window closes, when the
// screen host goes while the loop runs; nothing once the loop has gone first.
TEST_F(PinFlow, AResetWhoseFaceCheckWaitsBehindAnAlertEndsOnceInEveryOrderOfQuitting) {
  setAuthLevel(2);
  test::QuitRow row{"a reset by face check waiting behind the host's alert",
                    [&](test::QuittingApp& app, std::vector<std::string>& heard) {
                      auto alert = ui::AlertController::create("提示", "");
                      alert->addAction({"好", ui::AlertActionStyle::Default, nullptr});
                      app.root->present(alert, false);
                      app.advance(1s);
                      auto& lib = test::LibraryOnApp::on(app, service, {defaults, keychain, clock, rng});
                      lib.manager->resetPin(cert.voucherId, lib.ok(heard, true), lib.failure(heard));
                      // The check is made once the service has answered, and waits for the alert.
                      ASSERT_TRUE(lib.run([&] { return app.host().stepsAwaitingDismissal() > 0; }));
                      ASSERT_EQ(app.root->presentedViewController(), alert.get());
                    },
                    // The unshown check's refusal, as the call's cancel.
                    std::string("10003:") + MERQFaceManger::kNotInWindowMessage};
  row.settle = [this](test::QuittingApp& app, const std::vector<std::string>&) {
    test::LibraryOnApp::of(app).settleRequests(service);
  };
  test::quitInEveryOrder(row);
}

TEST_F(PinFlow, ResetRoutesByVerificationLevel) {
  for (long level : {0, 3}) {
    SCOPED_TRACE(level);
    setAuthLevel(level);
    Host h;
    reset(h);
    ASSERT_TRUE(step([&] { return top<MERQCodeViewController>() != nullptr; }));
    bed.driver->back();
    ASSERT_TRUE(step([&] { return !h.outcomes.empty(); }));
    EXPECT_EQ(h.outcomes, std::vector<std::string>{"10003:取消成功"});
  }
  EXPECT_TRUE(identity->calls.empty());
  // Level 2 asks for the face check; its failure is passed on and nothing else opens.
  setAuthLevel(2);
  identity->script[test::ScriptedIdentityScreens::Kind::Face] = [](auto& call) { call.fail(10086, "身份验证失败"); };
  settleRequests();
  service.clearRequestLog();
  Host face;
  reset(face);
  ASSERT_TRUE(step([&] { return !face.outcomes.empty(); }));
  EXPECT_EQ(face.outcomes, std::vector<std::string>{"10086:身份验证失败"});
  EXPECT_EQ(count("/api/v1/cert/issueCertSMSCode"), 0u);
  step([] { return false; }, 600ms);
  EXPECT_FALSE(flowShown());
  // Without the key file nothing is asked of the service beyond the detail.
  MERQSdk::removeFileWithCertID(certID_);
  service.clearRequestLog();
  Host h;
  reset(h);
  ASSERT_TRUE(step([&] { return !h.outcomes.empty(); }));
  EXPECT_EQ(h.outcomes, std::vector<std::string>{"40001:暂无可用证书"});
  EXPECT_EQ(paths(), (std::vector<std::string>{kDetailPath}));
  EXPECT_FALSE(flowShown());
}

TEST_F(PinFlow, ResetFinishNeverOverwritesAKeyAndRemovesItsKeyOnFailure) {
  manager->setVoucherId(cert.voucherId);
  const std::string now = std::to_string(clock.nowMillis());
  const std::string next = std::to_string(clock.nowMillis() + 1);
  // A key file already under this millisecond's name stays as it is.
  test::issueRsaKeyCertificate(service, kPin, now);
  std::vector<std::string> outcomes;
  json issued;
  auto fail = [&](long code, const std::string& m) { outcomes.push_back(std::to_string(code) + ":" + m); };
  service.scriptFault(kReissuePath, Fault::reply({{"code", "0"}, {"message", "成功"},
                                                  {"content", {{"certStatus", 0}, {"id", 9}, {"uuid", "u-9"}}}}));
  MERQPinOperation::reSetCertWithPutPin(kNewPin, [&](const json& r) { issued = r; }, fail);
  ASSERT_TRUE(pump([&] { return !outcomes.empty(); }));
  EXPECT_EQ(outcomes, std::vector<std::string>{"40003:证书重置失败"});
  EXPECT_FALSE(MERQSdk::isCheckFileExistWithCertID(next));
  EXPECT_TRUE(MERQSdk::checkPin(kPin, now));
  ASSERT_TRUE(pump([&] { return !service.errorLog().empty(); }));
  settleRequests();
  ASSERT_EQ(service.errorLog().size(), 1u);
  EXPECT_EQ(service.errorLog()[0].typeCode, "CERT");
  EXPECT_EQ(service.errorLog()[0].msg, "40003-证书重置失败");
  EXPECT_EQ(service.errorLog()[0].voucherId, cert.voucherId);
  EXPECT_FALSE(MERQCertRecordStore(defaults).load(MERQCertKind::RSA, "u-9"));

  // A failed request is passed on and removes the key too; a good one records it.
  outcomes.clear();
  service.scriptFault(kReissuePath, Fault::code("300302", "签发失败"));
  MERQPinOperation::reSetCertWithPutPin(kNewPin, [&](const json& r) { issued = r; }, fail);
  ASSERT_TRUE(pump([&] { return !outcomes.empty(); }));
  EXPECT_EQ(outcomes, std::vector<std::string>{"300302:签发失败"});
  EXPECT_FALSE(MERQSdk::isCheckFileExistWithCertID(next));
  MERQPinOperation::reSetCertWithPutPin(kNewPin, [&](const json& r) { issued = r; }, fail);
  ASSERT_TRUE(pump([&] { return issued.is_object(); }));
  auto record = MERQCertRecordStore(defaults).loadCertfile(MERQCertKind::RSA, issued["content"].value("uuid", ""));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->certID, next);
  EXPECT_TRUE(MERQSdk::checkPin(kNewPin, next));
  EXPECT_EQ(issued["content"].value("certStatus", 0), 1);
}

TEST_F(PinFlow, AfterAChangeTheRememberPinPopUpOpensEmpty) {
  rememberPin(kPin);
  ASSERT_EQ(rememberedDots(), kPin);
  Host h;
  change(h);
  typeOn<MERQModifyPinVC>(kPin);
  typeOn<MERQNewPinViewController>(kNewPin, [](auto& s) { return s.isFirstPin; });
  typeOn<MERQNewPinViewController>(kNewPin, [](auto& s) { return !s.isFirstPin; });
  ASSERT_TRUE(step([&] { return alert() != nullptr; }));
  bed.driver->tapAlertAction("确定");
  ASSERT_TRUE(step([&] { return !h.outcomes.empty(); }));
  ASSERT_EQ(h.outcomes, std::vector<std::string>{"ok"});
  ASSERT_TRUE(step([&] { return !flowShown(); }));
  EXPECT_EQ(rememberedDots(), "");
}

// The RSA issuing flows (the application of a certificate, the reset of its PIN by SMS code or
// by face check) through the settlement table. The key store hands out five keys made once per
// program, in turn: no row (one voucher, at most five requests) sees one twice, and a table
// makes no RSA key per request.
class RsaSettlement : public PinFlow {
 protected:
  static constexpr int kPooled = 5;
  static std::string pooled(int i) { return "150000000000" + std::to_string(i); }
  // The pool's keys live as long as the program's data root.
  static void SetUpTestSuite() {
    for (int i = 0; i < kPooled; ++i) {
      testing::internal::CaptureStdout();  // the key store reports on stdout
      MERQSdk::createRSAKeyWithPassword(CountingKeyStore::kPoolPassword, pooled(i), false);
      testing::internal::GetCapturedStdout();
    }
  }
  void SetUp() override {
    PinFlow::SetUp();
    for (int i = 0; i < kPooled; ++i) keyStore.pool.push_back(keyFiles().at(pooled(i)));
  }

  enum class RsaFlow { kApplication, kResetBySms, kResetByFace };

  // Runs the settlement table through one flow's screens on a new voucher per row (holding the
  // fixture's certificate before a reset): what the caller hears of each request, the device's
  // records, pending keys and key files against the service's certificate, and the next calls, a
  // lookup and a signature the service verifies under that certificate.
  void runSettlementTable(RsaFlow flow) {
    using test::Heard;
    using test::Holder;
    identity->script[test::ScriptedIdentityScreens::Kind::Face] = [](auto& call) { call.succeed(); };
    test::AnswerSpoilingTransport wire(*transport, bed.loop);
    ServiceEnvironment::shared().transport = &wire;
    const bool reset = flow != RsaFlow::kApplication;
    auto originalPub = MERQSdk::publicKeyOfRSAKeyWithPassword(kPin, certID_);
    ASSERT_TRUE(originalPub);
    test::PkeyPtr original = test::service::parsePkcs1RsaPublicKey(*originalPub);
    // Another voucher's certificate: an issue answer carrying it is not for the key sent.
    const std::string another = service.issueRsaCertificate(service.createVoucher("biz-another", "13800000029"),
                                                            original.get())
                                    .certBase64;
    const test::SettlementFaults faults{wire, service, flow == RsaFlow::kResetByFace ? kReissuePath : kIssuePath,
                                        kDetailPath, "signCert", another};
    const std::string issuePath = faults.issuePath;
    auto issueRequests = [&] {
      size_t n = 0;
      for (const auto& r : service.requestLog()) n += r.path == issuePath;
      return n;
    };
    // The detail requests since the last issue request.
    auto detailsAfterIssue = [&] {
      size_t n = 0;
      for (const auto& r : service.requestLog()) n = r.path == issuePath ? 0 : n + (r.path == kDetailPath);
      return n;
    };
    auto heardText = [&](Heard heard) -> std::string {
      switch (heard) {
        case Heard::kIssued: return "ok";
        case Heard::kTimedOut: return "1002:证书生成超时";
        case Heard::kUnreadable: return "20001:网络异常，请检查网络设置";
        case Heard::kLost:
        case Heard::kNeverLeft: return "10000:网络异常，请检查网络设置";
        case Heard::kRefused:
        case Heard::kAtBound:
        case Heard::kWrongKey: break;
      }
      // The set-PIN screen of a reset by face check stays for another try; left, it cancels.
      if (flow == RsaFlow::kResetByFace) return "10003:取消成功";
      // A reset by SMS code issues through the application's enrolment step.
      if (heard == Heard::kAtBound) return "-1:证书申请失败，请一小时后重试";
      if (heard == Heard::kWrongKey) return "10006:证书生成失败";
      return std::string(test::kRefusalCode) + ":" + test::kRefusalMessage;
    };
    int n = 0;
    for (const test::SettlementRow& row : test::settlementRows()) {
      SCOPED_TRACE(row.name);
      const std::string voucher = service.createVoucher(std::string("biz-") + row.name, "13800000021");
      if (reset) {
        const test::IssuedCertificate held = service.issueRsaCertificate(voucher, original.get());
        MERQCertRecordStore(defaults).save(MERQCertKind::RSA, held.uuid, certID_, held.id);
        setAuthLevel(flow == RsaFlow::kResetByFace ? 2 : 1, voucher);
      }
      std::vector<std::string> seeds;
      if (row.seeds != test::Seeds::kNone) {
        for (size_t i = 0; i < MERQCertRecordStore::kPendingKeysKept; ++i) {
          seeds.push_back(std::to_string(test::seedStamp(row.seeds, clock.nowMillis(), i)));
          std::filesystem::copy_file(keyFiles().at(certID_),
                                     keyFiles().at(certID_).parent_path() / (seeds.back() + ".rsa"),
                                     std::filesystem::copy_options::overwrite_existing);
          MERQCertRecordStore(defaults).addPending(MERQCertKind::RSA, voucher, {seeds.back(), b64("no key")});
        }
      }
      // One request through the screens: its PIN and the key file it left, if any.
      struct Run {
        std::string pin, key;
      };
      std::vector<Run> runs;
      auto request = [&](const test::SettlementRun& r) {
        Run run{"7" + std::to_string(10000 + ++n), ""};
        clock.advance(r.later);
        service.advanceClock(r.later);
        Host h;
        if (reset) {
          manager->resetPin(voucher, text(h), failure(h));
        } else {
          manager->createRSACert(voucher, true, text(h), failure(h));
        }
        if (flow != RsaFlow::kResetByFace) test::typeSmsCode(bed, service, voucher);
        ASSERT_TRUE(step([&] { return top<MERQPinViewController>() != nullptr; })) << bed.driver->visibleTree();
        r.arrange(faults);
        const auto before = keyFiles();
        const size_t sentBefore = issueRequests();
        LogCapture log;
        setPinTwice(run.pin);
        EXPECT_TRUE(step([&] { return !h.outcomes.empty() || alert() != nullptr; }, 5s)) << bed.driver->visibleTree();
        if (h.outcomes.empty()) {
          // The set-PIN screen stayed with its alert: the user closes it and leaves.
          if (alert()) bed.driver->tapAlertAction("确定");
          bed.window->rootViewController()->dismiss(true);
          EXPECT_TRUE(step([&] { return !h.outcomes.empty(); }, 3s)) << bed.driver->visibleTree();
        }
        EXPECT_TRUE(step([&] {
          if (alert()) bed.driver->tapAlertAction("确定");
          return !flowShown();
        })) << bed.driver->visibleTree();
        bed.advance(2s);  // a second end would show by now
        EXPECT_EQ(h.outcomes, std::vector<std::string>{heardText(r.heard)});
        if (r.heard == Heard::kIssued) {
          EXPECT_EQ(h.p7, reset ? "重置PIN码成功" : "证书申请成功");
        }
        for (const auto& [id, path] : keyFiles())
          if (!before.count(id)) run.key = id;
        EXPECT_EQ(issueRequests() - sentBefore, test::reachedService(r.heard) ? 1u : 0u);
        if (r.heard == Heard::kIssued && r.answer != test::Answer::kSettled) {
          // An answer taken as it came asks the service nothing more and warns of nothing.
          EXPECT_EQ(detailsAfterIssue(), 0u);
          for (const LogCapture::Line& line : log.lines())
            EXPECT_TRUE(line.level < LogLevel::Warn || line.tag != "operations") << line.message;
        }
        runs.push_back(run);
      };
      for (const test::SettlementRun& r : row.runs) {
        request(r);
        faults.clear();
        if (HasFatalFailure()) return;
      }
      if (row.restart) {
        ASSERT_TRUE(service.resume());
      }
      if (row.release) {
        const std::string before = serviceCertUuid(voucher);
        service.releaseDelays();
        ASSERT_TRUE(step([&] { return serviceCertUuid(voucher) != before; }));
      }

      // The device against the service: each request's key recorded when it was issued, gone when
      // refused or never sent, and pending while its outcome is not known; long-pending keys the
      // service never certified let go, and every pending key with its key file.
      MERQCertRecordStore store(defaults);
      std::set<std::string> pending;
      for (const auto& k : store.loadPending(MERQCertKind::RSA, voucher)) pending.insert(k.certID);
      std::set<std::string> expected;
      for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i + 1));
        const Heard heard = row.runs[i].heard;
        EXPECT_EQ(runs[i].key.empty(), test::madeNoKey(heard));
        if (test::keptPending(row.runs[i], false)) expected.insert(runs[i].key);
      }
      for (const std::string& seed : seeds) EXPECT_FALSE(MERQSdk::isCheckFileExistWithCertID(seed)) << seed;
      EXPECT_EQ(pending, expected);
      for (const std::string& id : pending) EXPECT_TRUE(MERQSdk::isCheckFileExistWithCertID(id)) << id;

      // The next calls. With nothing new on the service, an application is made again.
      Run holder{kPin, certID_};
      if (row.holder != Holder::kBefore) holder = runs.at(static_cast<size_t>(row.holder) - 1);
      if (row.holder == Holder::kBefore && !reset) {
        request({[](const test::SettlementFaults&) {}, Heard::kIssued});
        if (HasFatalFailure()) return;
        holder = runs.back();
      }
      // The certificate information: the certID of the key the device holds it on, or the failure.
      auto lookup = [&]() -> std::string {
        Host l;
        std::string found;
        manager->getCertInfo(voucher, 1, false, [&](const Certfile& c) { found = "certID " + c.certID; }, failure(l));
        EXPECT_TRUE(pump([&] { return !found.empty() || !l.outcomes.empty(); }));
        return !found.empty() ? found : l.outcomes.empty() ? "" : l.outcomes[0];
      };
      if (row.lookupFault) {
        service.scriptFault(kDetailPath, *row.lookupFault);
        EXPECT_EQ(lookup(), "40001:暂无可用证书");
        const auto still = store.loadPending(MERQCertKind::RSA, voucher);
        EXPECT_TRUE(!still.empty() && still.back().certID == holder.key);
      }
      const std::string found = lookup();
      EXPECT_EQ(found, "certID " + holder.key);
      for (const auto& k : store.loadPending(MERQCertKind::RSA, voucher)) EXPECT_NE(k.certID, holder.key);
      if (found != "certID " + holder.key) continue;
      Host s;
      EXPECT_EQ(signWith(holder.pin, s, voucher), "ok");
      EXPECT_TRUE(verifies(s.p7, bytesOf("digest of a contract"), service.caCertificate()));
    }
  }
};

// Settling an issue whose outcome is unknown, for each RSA issuing flow, through the table every
// issuing flow runs: the issue and the settlement's question through the faults of the network
// and of a gateway, a lookup that meets a state the device does not accept, a voucher full of
// pending keys, and two requests on one voucher.
TEST_F(RsaSettlement, AnApplicationSettlesEveryUnknownOutcomeWithTheService) {
  runSettlementTable(RsaFlow::kApplication);
}
TEST_F(RsaSettlement, AResetBySmsSettlesEveryUnknownOutcomeWithTheService) { runSettlementTable(RsaFlow::kResetBySms); }
TEST_F(RsaSettlement, AResetByFaceCheckSettlesEveryUnknownOutcomeWithTheService) {
  runSettlementTable(RsaFlow::kResetByFace);
}

// An RSA answer names no key: its key stays pending beside its record until a certificate the
// service shows is seen to be for it. When the service has replaced that certificate since and
// the bound lets the key's note go as not issued, its file stays with the record that names it.
TEST_F(RsaSettlement, AKeyARecordNamesKeepsItsFileWhenTheBoundLetsItsNoteGo) {
  const std::string voucher = service.createVoucher("biz-bound-record", "13800000032");
  auto issue = [&] {
    std::string heard;
    MERQCreateCertOperation::createCertWithPutPin(
        voucher, kPin, service.smsProof(voucher), [&heard](const json&) { heard = "ok"; },
        [&heard](long code, const std::string& m) { heard = std::to_string(code) + ":" + m; });
    EXPECT_TRUE(pump([&] { return !heard.empty(); }));
    return heard;
  };
  ASSERT_EQ(issue(), "ok");
  MERQCertRecordStore store(defaults);
  const std::string uuid = serviceCertUuid(voucher);
  const auto record = store.loadCertfile(MERQCertKind::RSA, uuid);
  ASSERT_TRUE(record);
  const auto noted = store.loadPending(MERQCertKind::RSA, voucher);
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_EQ(noted[0].certID, record->certID);

  // The service certifies another key for the voucher; three more keys wait, made long ago.
  auto otherPub = MERQSdk::publicKeyOfRSAKeyWithPassword(kPin, certID_);
  ASSERT_TRUE(otherPub);
  service.issueRsaCertificate(voucher, test::service::parsePkcs1RsaPublicKey(*otherPub).get());
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(store.addPending(MERQCertKind::RSA, voucher, {"160000000000" + std::to_string(i), b64("no key")}),
              MERQCertRecordStore::PendingAdded::Kept);
  }
  clock.advance(std::chrono::milliseconds(issue_internal::kPendingKeyHorizonMillis));
  service.advanceClock(std::chrono::milliseconds(issue_internal::kPendingKeyHorizonMillis));
  EXPECT_EQ(issue(), "ok");
  EXPECT_TRUE(MERQSdk::isCheckFileExistWithCertID(record->certID));
  EXPECT_EQ(store.loadCertfile(MERQCertKind::RSA, uuid)->certID, record->certID);
  for (const auto& k : store.loadPending(MERQCertKind::RSA, voucher)) {
    EXPECT_NE(k.certID, record->certID);
    EXPECT_EQ(k.certID.rfind("160000000000", 0), std::string::npos);
  }
}

// A reset's answer names no key and the record the device holds for its earlier key: taken as it
// came, it would write the new key over that record. It says nothing the device can take, and is
// settled with the service: the new certificate is recorded under its own uuid when the service
// issued it, and the earlier record stays as it was either way.
TEST_F(RsaSettlement, AnAnswerNamingTheRecordOfAnotherKeyLeavesThatRecordAsItWas) {
  const std::string held = serviceCertUuid();
  for (bool issued : {true, false}) {
    SCOPED_TRACE(issued);
    const std::string before = serviceCertUuid();
    if (issued) {
      service.scriptFault(kReissuePath, Fault::contentMember("uuid", held));
    } else {
      service.scriptFault(kReissuePath, Fault::reply({{"code", "0"}, {"message", "成功"},
                                                      {"content", {{"certStatus", 1}, {"id", 5}, {"uuid", held}}}}));
    }
    std::string heard;
    MERQPinOperation::reSetCertWithPutPin(
        cert.voucherId, kNewPin, [&heard](const json&) { heard = "ok"; },
        [&heard](long code, const std::string& m) { heard = std::to_string(code) + ":" + m; });
    ASSERT_TRUE(pump([&] { return !heard.empty(); }));
    settleRequests();
    EXPECT_EQ(heard, issued ? "ok" : "40003:证书重置失败");
    MERQCertRecordStore store(defaults);
    EXPECT_EQ(store.loadCertfile(MERQCertKind::RSA, held)->certID, certID_);
    EXPECT_TRUE(MERQSdk::isCheckFileExistWithCertID(certID_));
    Host s;
    if (issued) {
      EXPECT_NE(serviceCertUuid(), before);
      EXPECT_EQ(signWith(kNewPin, s), "ok");
    } else {
      EXPECT_EQ(serviceCertUuid(), before);
      EXPECT_EQ(store.loadPending(MERQCertKind::RSA, cert.voucherId).size(), 1u);
    }
  }
}

}  // namespace
}  // namespace mvs
