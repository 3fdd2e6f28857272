// A person acts on a flow's screen right after the application let go of a part of itself, its
// loop first among them or later, in every order of quitting: each act that moves a flow with
// screens on (a confirmation, the last digit of a PIN). The caller hears one end at most, the act
// sends nothing once the loop has gone, and on a fresh application it moves the flow on as ever.
#include <type_traits>

#include "core/MERQPinPrompt.h"
#include "platform/ui/alert.h"
#include "screens/enrolment/MERQProtocolViewController.h"
#include "screens/pin/MERQModifyPinVC.h"
#include "screens/pin/MERQNewPinViewController.h"
#include "tests/operations/signing_flow_fixture.h"
#include "testsupport/identity_double/identity_double.h"

namespace mvs {
namespace {

constexpr const char* kNewPin = "246802";
constexpr const char* kAuthPath = "/api/v1/cert/fetchPartnerAuthStatus";

std::string allButLast(const std::string& pin) { return pin.substr(0, pin.size() - 1); }
std::string last(const std::string& pin) { return pin.substr(pin.size() - 1); }

class ActsAfterQuitting : public SigningFlow {
 protected:
  using Start = std::function<void(test::LibraryOnApp& lib, test::QuittingApp& app, std::vector<std::string>& heard)>;

  // A row whose flow `start` brings where a person's `act` moves it on; the caller of a flow
  // acted on in a fresh application hears `answered` (nothing when the act leads to the next
  // screen). Replies settle after each part goes.
  test::QuitRow row(const char* name, Start start, std::function<void(test::QuittingApp&)> act,
                    std::string answered = {}) {
    test::QuitRow r{name,
                    [this, start](test::QuittingApp& app, std::vector<std::string>& heard) {
                      start(test::LibraryOnApp::on(app, service, {defaults, keychain, clock, rng}), app, heard);
                    },
                    "10003:取消成功"};
    r.settle = [this](test::QuittingApp& app, const std::vector<std::string>&) {
      test::LibraryOnApp::of(app).settleRequests(service);
    };
    r.act = std::move(act);
    r.answered = std::move(answered);
    r.sent = [this] { return service.requestLog().size(); };
    return r;
  }

  // The flow's top screen, a T for which `ready` holds, with the keyboard on its field when it
  // has one.
  template <class T>
  static bool reach(test::LibraryOnApp& lib, test::QuittingApp& app, const std::function<bool(T&)>& ready = {}) {
    return lib.run([&] {
      T* screen = lib.topOfFlow<T>();
      if (!screen || (ready && !ready(*screen))) return false;
      if constexpr (std::is_base_of_v<MERQBasePinViewController, T>) {
        return app.host().firstResponder() == &screen->inputTf();
      }
      return true;
    });
  }
  // On the set-PIN screens: the PIN, then all of it but its last digit on the confirming one.
  static void setPinAllButLast(test::LibraryOnApp& lib, test::QuittingApp& app, const std::string& pin) {
    for (bool first : {true, false}) {
      ASSERT_TRUE(lib.run([&] {
        auto* p = lib.topOfFlow<MERQPinViewController>();
        return p && p->isFirstPin == first;
      })) << app.driver->visibleTree();
      app.advance(std::chrono::milliseconds(400));
      for (char c : first ? pin : allButLast(pin)) app.driver->tapText(std::string(1, c));
    }
  }
  static void tapLastDigit(test::QuittingApp& app, const std::string& pin) { app.driver->tapText(last(pin)); }
  static void typeLastDigit(test::QuittingApp& app, const std::string& pin) { app.driver->type(last(pin)); }

  // The SMS-code screen with its code sent; the code typed, "完成" not yet tapped.
  void typeSmsCodeOnly(test::LibraryOnApp& lib, test::QuittingApp& app, const std::string& voucher) {
    ASSERT_TRUE(lib.run([&] {
      auto* c = lib.topOfFlow<MERQCodeViewController>();
      return c && !c->vCode().empty() && app.host().firstResponder();
    })) << app.driver->visibleTree();
    auto code = service.lastSmsCode(voucher);
    ASSERT_TRUE(code);
    app.driver->type(*code);
  }
  void setAuthLevel(const std::string& voucherId, long level) {
    service.setVoucherAnswer(voucherId, kAuthPath,
                             {{"code", "0"},
                              {"message", "成功"},
                              {"content", {{"realAuth", 0}, {"authLevel", level}, {"phoneNo", "13800000000"}}}});
  }
  std::string nextVoucher() { return service.createVoucher("biz-act-" + std::to_string(++vouchers_), "13800000008"); }

 private:
  int vouchers_ = 0;
};

// A suite each, so that they run side by side.
class SigningPopUpActs : public ActsAfterQuitting {};
class ApplicationActs : public ActsAfterQuitting {};
class PinChangeActs : public ActsAfterQuitting {};
class PinResetActs : public ActsAfterQuitting {};

// The signing PIN pop-up: cancelled, the last digit of the last of too many wrong PINs, the last
// digit of the right PIN.
TEST_F(SigningPopUpActs, EachActAfterEachPartWentReachesNothingFreed) {
  const test::IssuedCertificate cert = enrol();
  auto sign = [&](bool autoFinish) {
    return [&cert, autoFinish](test::LibraryOnApp& lib, test::QuittingApp& app, std::vector<std::string>& heard) {
      lib.manager->signHash(cert.voucherId, b64("x"), true, autoFinish, lib.ok(heard), lib.failure(heard));
      ASSERT_TRUE(lib.run([&] { return lib.popupShown(); })) << app.driver->visibleTree();
    };
  };
  const std::string tooMany = std::to_string(MERQErrorTable::kTooManyPinTries.code) + ":" +
                              std::string(MERQErrorTable::kTooManyPinTries.message);
  const test::QuitRow rows[] = {
      row("the pop-up cancelled", sign(false), [](test::QuittingApp& app) { app.driver->tapText("取消"); },
          "10003:取消成功"),
      row("the last of too many wrong PINs",
          [sign = sign(true)](test::LibraryOnApp& lib, test::QuittingApp& app, std::vector<std::string>& heard) {
            sign(lib, app, heard);
            for (int i = 1; i < MERQPinPrompt::kMaxTries; ++i) {
              app.driver->deleteBackward(6);
              app.driver->type(kWrong);
            }
            app.driver->deleteBackward(6);
            app.driver->type(allButLast(kWrong));
          },
          [](test::QuittingApp& app) { typeLastDigit(app, kWrong); }, tooMany),
      row("the right PIN",
          [sign = sign(true)](test::LibraryOnApp& lib, test::QuittingApp& app, std::vector<std::string>& heard) {
            sign(lib, app, heard);
            app.driver->type(allButLast(kPin));
          },
          [](test::QuittingApp& app) { typeLastDigit(app, kPin); }, "ok"),
  };
  for (const test::QuitRow& r : rows) test::actAfterEachDrop(r);
}

// An RSA application: the SMS code's "完成", the set-PIN confirmation's last digit, and with PIN
// entry off the agreement's "同意".
TEST_F(ApplicationActs, EachActAfterEachPartWentReachesNothingFreed) {
  auto apply = [this](bool pinEntry) {
    return [this, pinEntry](test::LibraryOnApp& lib, test::QuittingApp& app, std::vector<std::string>& heard) {
      lib.manager->setIsPin(pinEntry);
      const std::string voucher = nextVoucher();
      lib.manager->createRSACert(voucher, true, lib.ok(heard, true), lib.failure(heard));
      typeSmsCodeOnly(lib, app, voucher);
    };
  };
  const test::QuitRow rows[] = {
      row("the SMS code's 完成", apply(true), [](test::QuittingApp& app) { app.driver->tapText("完成"); }),
      row("the set-PIN confirmation's last digit",
          [apply = apply(true)](test::LibraryOnApp& lib, test::QuittingApp& app, std::vector<std::string>& heard) {
            apply(lib, app, heard);
            app.driver->tapText("完成");
            setPinAllButLast(lib, app, kPin);
          },
          [](test::QuittingApp& app) { tapLastDigit(app, kPin); }, "ok:证书申请成功"),
      row("the agreement's 同意",
          [apply = apply(false)](test::LibraryOnApp& lib, test::QuittingApp& app, std::vector<std::string>& heard) {
            apply(lib, app, heard);
            app.driver->tapText("完成");
            ASSERT_TRUE(reach<MERQProtocolViewController>(lib, app, [](auto& page) { return page.loadStatus(); }))
                << app.driver->visibleTree();
          },
          [](test::QuittingApp& app) { app.driver->tapText("同意"); }, "ok:证书申请成功"),
  };
  for (const test::QuitRow& r : rows) test::actAfterEachDrop(r);
}

// A PIN change, every step: the old PIN's last digit, the new one's, the confirmation's, and the
// success alert's "确定". The key opens with one of two PINs; each change moves it to the other.
TEST_F(PinChangeActs, EachActAfterEachPartWentReachesNothingFreed) {
  const test::IssuedCertificate cert = enrol();
  struct Pins {
    std::string now, next;
  };
  auto pins = std::make_shared<Pins>();
  // Brings the change up to its step (0: the old PIN, 1: the new one, 2: its confirmation, 3: the
  // success alert), all of that step's PIN typed but its last digit.
  auto change = [this, &cert, pins](int step) {
    return [this, &cert, pins, step](test::LibraryOnApp& lib, test::QuittingApp& app, std::vector<std::string>& heard) {
      const bool old = MERQSdk::checkPin(kPin, certID_);
      *pins = {old ? kPin : kNewPin, old ? kNewPin : kPin};
      lib.manager->changePin(cert.voucherId, lib.ok(heard), lib.failure(heard));
      ASSERT_TRUE(reach<MERQModifyPinVC>(lib, app)) << app.driver->visibleTree();
      app.driver->type(step == 0 ? allButLast(pins->now) : pins->now);
      if (step == 0) return;
      ASSERT_TRUE(reach<MERQNewPinViewController>(lib, app, [](auto& s) { return s.isFirstPin; }));
      app.driver->type(step == 1 ? allButLast(pins->next) : pins->next);
      if (step == 1) return;
      ASSERT_TRUE(reach<MERQNewPinViewController>(lib, app, [](auto& s) { return !s.isFirstPin; }));
      app.driver->type(step == 2 ? allButLast(pins->next) : pins->next);
      if (step == 2) return;
      ASSERT_TRUE(lib.run([&] { return dynamic_cast<ui::AlertController*>(app.host().topViewController()); }))
          << app.driver->visibleTree();
    };
  };
  auto lastOf = [pins](bool next) {
    return [pins, next](test::QuittingApp& app) { typeLastDigit(app, next ? pins->next : pins->now); };
  };
  const test::QuitRow rows[] = {
      row("a change's old PIN", change(0), lastOf(false)),
      row("a change's new PIN", change(1), lastOf(true)),
      row("a change's confirmation", change(2), lastOf(true)),
      row("a change's success alert", change(3), [](test::QuittingApp& app) { app.driver->tapAlertAction("确定"); },
          "ok"),
  };
  for (const test::QuitRow& r : rows) test::actAfterEachDrop(r);
}

// A PIN reset: by SMS, the code's "完成" and the set-PIN confirmation's last digit; by face
// check (which passes), the set-PIN confirmation's last digit.
TEST_F(PinResetActs, EachActAfterEachPartWentReachesNothingFreed) {
  const test::IssuedCertificate cert = enrol();
  auto reset = [this, &cert](long authLevel) {
    return [this, &cert, authLevel](test::LibraryOnApp& lib, test::QuittingApp& app, std::vector<std::string>& heard) {
      setAuthLevel(cert.voucherId, authLevel);
      auto identity = std::make_shared<test::ScriptedIdentityScreens>(&app.host());
      identity->script[test::ScriptedIdentityScreens::Kind::Face] = [](auto& call) { call.succeed(); };
      OperationsEnvironment& ops = OperationsEnvironment::shared();
      ops.identityScreens = identity;
      lib.manager->setOperations(std::make_shared<MERQOperations>(ops));
      lib.manager->resetPin(cert.voucherId, lib.ok(heard), lib.failure(heard));
      if (authLevel == 2) return setPinAllButLast(lib, app, kNewPin);
      typeSmsCodeOnly(lib, app, cert.voucherId);
    };
  };
  const test::QuitRow rows[] = {
      row("a reset's SMS code's 完成", reset(1), [](test::QuittingApp& app) { app.driver->tapText("完成"); }),
      row("a reset by SMS, the set-PIN confirmation's last digit",
          [reset = reset(1)](test::LibraryOnApp& lib, test::QuittingApp& app, std::vector<std::string>& heard) {
            reset(lib, app, heard);
            app.driver->tapText("完成");
            setPinAllButLast(lib, app, kNewPin);
          },
          [](test::QuittingApp& app) { tapLastDigit(app, kNewPin); }, "ok"),
      row("a reset by face check, the set-PIN confirmation's last digit", reset(2),
          [](test::QuittingApp& app) { tapLastDigit(app, kNewPin); }, "ok"),
  };
  for (const test::QuitRow& r : rows) test::actAfterEachDrop(r);
}

}  // namespace
}  // namespace mvs
