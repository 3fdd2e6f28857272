// Identity verification, OCR entry and QR-code login, end to end against the loopback test
// service with the identity screens scripted.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <optional>

#include "operations/MERQCaloginOperation.h"
#include "operations/MERQIDentityOperation.h"
#include "platform/ui/alert.h"
#include "platform/ui/ui_host.h"
#include "platform/ui/view_controller.h"
#include "signing_flow_fixture.h"
#include "testsupport/identity_double/identity_double.h"
#include "testsupport/ui/ui_test_bed.h"

namespace mvs {
namespace {

using namespace std::chrono_literals;
using Kind = test::ScriptedIdentityScreens::Kind;

bool hasEvent(const ui::UiHost& host, const std::string& text) {
  for (const auto& e : host.eventTexts())
    if (e == text) return true;
  return false;
}

// The scripted screens behave as the port promises: shown through the host, the handler runs
// once and only after the screen has gone, an answer given before the screen is up waits for it.
TEST(ScriptedIdentityScreens, AnswerAfterDismissalOnce) {
  test::UiTestBed bed;
  auto root = std::make_shared<ui::ViewController>();
  root->id = "root";
  bed.setRoot(root);
  bed.settle();
  test::ScriptedIdentityScreens screens(bed.host.get());

  std::vector<std::string> heard;
  screens.presentQRScanner([&](const std::string& t) { heard.push_back("code:" + t); },
                           [&](const std::string& t) { heard.push_back("cancel:" + t); });
  auto call = screens.last(Kind::Scanner);
  ASSERT_TRUE(call);
  call->code("abc");  // before the screen is up
  call->cancel();     // a second answer is ignored
  bed.advance(20ms);
  EXPECT_TRUE(heard.empty());
  bed.advance(2s);
  EXPECT_EQ(heard, std::vector<std::string>{"code:abc"});
  EXPECT_TRUE(hasEvent(*bed.host, "presented scripted.scanner.navigation"));
  EXPECT_TRUE(hasEvent(*bed.host, "dismissed scripted.scanner.navigation"));
  EXPECT_EQ(ui::topPresentingController(*bed.host), root.get());

  // Scripted answers: the face check fails, the OCR screen hands back its record.
  screens.script[Kind::Face] = [](auto& c) { c.fail(10086, "身份验证失败"); };
  screens.script[Kind::OCR] = [](auto& c) {
    MERQUserInfo info;
    info.name = "张三";
    c.succeed(info);
  };
  long code = 0;
  std::string name;
  screens.faceLivingCheck(root, [] {}, [&](long c, const std::string&) { code = c; });
  bed.advance(2s);
  screens.presentOCRViewController([&](const MERQUserInfo& i) { name = i.name; }, {});
  bed.advance(2s);
  EXPECT_EQ(code, 10086);
  EXPECT_EQ(name, "张三");
  EXPECT_EQ(ui::topPresentingController(*bed.host), root.get());
}

// The signing host with the identity screens scripted.
class IdentityLogin : public SigningFlow {
 protected:
  void SetUp() override {
    SigningFlow::SetUp();
    identity = std::make_shared<test::ScriptedIdentityScreens>(bed.host.get());
    OperationsEnvironment ops;
    ops.signManager = manager.get();
    ops.screens = screens;
    ops.identityScreens = identity;
    manager->setOperations(std::make_shared<MERQOperations>(ops));
  }

  // Runs the loop, moving its clock on (presentations and transitions take time), until the
  // condition holds; replies arrive from the transport's thread meanwhile.
  bool step(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      bed.advance(10ms);
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // Waits for the end, then lets the loop run on a while so that a second end would show.
  void finish(const Host& h) {
    ASSERT_TRUE(step([&] { return ended(h); }));
    settleRequests();
    bed.advance(2s);
  }

  // The alert on screen, if any.
  ui::AlertController* alert() const {
    for (ui::ViewController* c = bed.window->rootViewController().get(); c; c = c->presentedViewController())
      if (auto* a = dynamic_cast<ui::AlertController*>(c)) return a;
    return nullptr;
  }

  std::function<void(const std::string&)> message(Host& h) {
    return [&h](const std::string& m) { h.outcomes.push_back("ok:" + m); };
  }

  std::vector<Kind> screenKinds() const {
    std::vector<Kind> out;
    for (const auto& c : identity->calls) out.push_back(c->kind);
    return out;
  }

  std::shared_ptr<test::ScriptedIdentityScreens> identity;
};

TEST_F(IdentityLogin, VerificationLevelDecidesTheScreen) {
  const std::string already = "ok:身份已验证，不需要重复进行";
  struct Row {
    int realAuth, authLevel, authorType;
    std::string want;
    std::vector<Kind> screens;
  };
  const Row rows[] = {
      {1, 1, 2, already, {}},
      {1, 2, 2, already, {}},
      {0, 1, 2, "ok:认证通过", {Kind::Auth}},
      {0, 1, 0, "ok:认证通过", {Kind::Auth}},
      {0, 2, 2, "ok:人脸识别成功", {Kind::Face}},
      {0, 2, 0, "-1:当前身份验证方式不支持人脸识别", {}},
      {0, 2, 1, "-1:当前身份验证方式不支持人脸识别", {}},
      {0, 2, 3, "-1:当前身份验证方式不支持人脸识别", {}},
      {0, 0, 2, already, {}},
      {0, 3, 2, already, {}},
  };
  identity->script[Kind::Auth] = [](auto& c) { c.succeed(std::string("认证通过")); };
  identity->script[Kind::Face] = [](auto& c) { c.succeed(); };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.realAuth << "/" << r.authLevel << "/" << r.authorType);
    identity->calls.clear();
    const std::string voucher = service.createVoucher("biz-auth", "13800000000");
    service.setVoucherAnswer(voucher, "/api/v1/cert/fetchPartnerAuthStatus",
                             {{"code", "0"}, {"content", {{"realAuth", r.realAuth}, {"authLevel", r.authLevel}}}});
    manager->setAuthorType(r.authorType);
    Host h;
    manager->requestAuth(voucher, message(h), failure(h));
    finish(h);
    EXPECT_EQ(h.outcomes, std::vector<std::string>{r.want});
    EXPECT_EQ(screenKinds(), r.screens);
    EXPECT_EQ(ui::topPresentingController(*bed.host), bed.window->rootViewController().get());
  }
}

TEST_F(IdentityLogin, VerificationFailuresArePassedOn) {
  const std::string voucher = service.createVoucher("biz-auth", "13800000000");
  struct Row {
    std::string name;
    nlohmann::json level;  // the service's reply
    std::function<void(test::ScriptedIdentityScreens::Call&)> answer;
    std::string want;
  };
  const nlohmann::json face = {{"code", "0"}, {"content", {{"realAuth", 0}, {"authLevel", 2}}}};
  const nlohmann::json card = {{"code", "0"}, {"content", {{"realAuth", 0}, {"authLevel", 1}}}};
  const Row rows[] = {
      {"level request without a message", {{"code", "30001"}, {"message", ""}}, {}, "30001:网络错误"},
      {"level request with its message", {{"code", "30001"}, {"message", "凭证已过期"}}, {}, "30001:凭证已过期"},
      {"face check failed", face, [](auto& c) { c.fail(10086, "身份验证失败"); }, "10086:身份验证失败"},
      {"card screens left", card, [](auto& c) { c.fail(10003, "取消成功"); }, "10003:取消成功"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    service.setVoucherAnswer(voucher, "/api/v1/cert/fetchPartnerAuthStatus", r.level);
    identity->script[Kind::Face] = r.answer;
    identity->script[Kind::Auth] = r.answer;
    Host h;
    manager->requestAuth(voucher, message(h), failure(h));
    finish(h);
    EXPECT_EQ(h.outcomes, std::vector<std::string>{r.want});
  }
  // No voucher: nothing is asked.
  service.clearRequestLog();
  Host h;
  MERQIDentityOperation::chechAuthStatusSuccess(message(h), failure(h), [&] {
    OperationsEnvironment env = envOf(*manager);
    env.identityScreens = identity;
    manager->setVoucherId("");
    return env;
  }());
  EXPECT_EQ(h.outcomes, std::vector<std::string>{"10002:凭证ID 不能为空"});
  EXPECT_TRUE(service.requestLog().empty());
}

TEST_F(IdentityLogin, OcrHandsTheScreensRecordOnUnchanged) {
  MERQUserInfo info;
  info.name = "张三";
  info.certid = "110101199001011234";
  info.identyId = "identy-7";
  info.vaild_priod = "2020.01.01-2040.01.01";
  info.issue_authority = "北京市公安局";
  info.facePhotoBase64 = "ZmFjZQ==";
  info.backPhotoBase64 = "YmFjaw==";
  info.type = 1;
  identity->script[Kind::OCR] = [&](auto& c) { c.succeed(info); };
  std::optional<MERQUserInfo> got;
  Host h;
  OperationsEnvironment env = envOf(*manager);
  env.identityScreens = identity;
  MERQOCROperation::OCR(
      "voucher-ocr",
      [&](const MERQUserInfo& i) {
        got = i;
        h.outcomes.push_back("ok");
      },
      failure(h), env);
  finish(h);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->description(), info.description());
  EXPECT_EQ(got->facePhotoBase64, info.facePhotoBase64);
  EXPECT_EQ(got->backPhotoBase64, info.backPhotoBase64);
  EXPECT_EQ(screenKinds(), std::vector<Kind>{Kind::OCR});

  Host empty;
  MERQOCROperation::OCR("", {}, failure(empty), envOf(*manager));
  EXPECT_EQ(empty.outcomes, std::vector<std::string>{"-1:凭证号不能为空"});
}

}  // namespace
}  // namespace mvs
