// Identity verification, OCR entry and QR-code login, end to end against the loopback test
// service with the identity screens scripted.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <optional>

#include "core/MERQKeyChainStoreInstance.h"
#include "platform/atomic_file_internal.h"
#include "crypto_module/MV_guomiSDK.h"
#include "operations/MERQCaloginOperation.h"
#include "operations/MERQCreateSM2CertOperation.h"
#include "operations/MERQIDentityOperation.h"
#include "platform/ui/alert.h"
#include "platform/ui/ui_host.h"
#include "platform/ui/view_controller.h"
#include "signing_flow_fixture.h"
#include "tests/operations/host_ways.h"
#include "tests/operations/sm2_hostile_answers.h"
#include "tests/screens/identity_fixture.h"
#include "screens/scanner/MERQQRScanViewController.h"
#include "screens/MERQIdentityScreens.h"
#include "testsupport/identity_double/identity_double.h"
#include "testsupport/keychain_items.h"
#include "testsupport/qr/qr_frames.h"
#include "testsupport/sm2_pki.h"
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
  screens.faceLivingCheck(root, "V-face", [] {}, [&](long c, const std::string&) { code = c; });
  bed.advance(2s);
  screens.presentOCRViewController("V-ocr", [&](const MERQUserInfo& i) { name = i.name; }, {});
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
  EXPECT_EQ(identity->last(Kind::OCR)->voucherId, "voucher-ocr");

  Host empty;
  MERQOCROperation::OCR("", {}, failure(empty), envOf(*manager));
  EXPECT_EQ(empty.outcomes, std::vector<std::string>{"-1:凭证号不能为空"});
}

TEST(CaloginQrcode, ParseTable) {
  using nlohmann::json;
  const std::string wrongCode = "90101:这不是正确的CA登录二维码";
  const std::string wrongChannel = "90101:请使用对应渠道二维码进行CA登录";
  struct Row {
    std::string qr;
    json hostKeys;
    std::string want;  // the dictionary's JSON text, or "<code>:<message>"
  };
  const Row rows[] = {
      {"claimRmTask?taskId=42&from=caSdkLogin", json::object(), R"({"qrCodeId":"42"})"},
      {"claimRmTask=a=42", json::object(), wrongCode},
      {"claimRmTask&from=caSdkLogin", json::object(), R"({"qrCodeId":"claimRmTask"})"},
      {"claimRmTask?taskId=&from=caSdkLogin", json::object(), R"({"qrCodeId":""})"},
      {"claimRmTask?taskId=42caSdkLogin", json::object(), R"({"qrCodeId":"42caSdkLogin"})"},
      {"claimRmTask?taskId=42&from=caSdkLogin2", json::object(), wrongCode},
      {"xclaimRmTask?taskId=42&from=caSdkLogin", json::object(), wrongCode},
      {"", json::object(), wrongCode},
      {"merq_sm2_login?channel=app&uuid=u1&st=100&uuid=u2&x=1", json::object(),
       R"({"channelCode":"app","effectStartTime":"100","loginIdentifyUuid":"u2"})"},
      {"https://web.example/merq_sm2_login?channel=app&uuid=u1&st=100", {{"effectStartTime", "999"}, {"timeLong", 30}},
       R"({"channelCode":"app","effectStartTime":"999","loginIdentifyUuid":"u1","timeLong":30})"},
      {"merq_sm2_login?uuid=u1&st=100", json::object(), wrongChannel},
      {"merq_sm2_login?channel=other&uuid=u1", json::object(), wrongChannel},
      {"merq_sm2_login?channel=APP&uuid=u1", json::object(), wrongChannel},
      {"merq_sm2_login?channel=&uuid=u1", json::object(), wrongChannel},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.qr);
    auto got = MERQCaloginOperation::loginDictOfQrcode(r.qr, r.hostKeys, "app");
    if (const Error* e = std::get_if<Error>(&got)) {
      EXPECT_EQ(std::to_string(e->code) + ":" + e->message, r.want);
    } else {
      EXPECT_EQ(std::get<json>(got).dump(), r.want);
    }
  }
}

// The capture system the library's scanner reads, scripted for one test, and the core on the
// test's loop and host meanwhile.
struct ScannerCamera {
  explicit ScannerCamera(test::UiTestBed& bed) {
    previous = platform::setCaptureSystem(system);
    CoreEnvironment& core = CoreEnvironment::shared();
    saved = core;
    core.mainLoop = &bed.loop;
    core.uiHost = bed.host.get();
    core.deviceInfo = &bed.device;
    MERQCaptureManager::shareInstance().resetDeviceForTesting();
  }
  ~ScannerCamera() {
    auto& capture = MERQCaptureManager::shareInstance();
    capture.cameraStopRunning();
    capture.setCaptureDelegate({});
    capture.queue()->waitIdle();
    CoreEnvironment::shared() = saved;
    platform::setCaptureSystem(previous);
  }
  // The back camera shows the login code at x = `centreX` of the frame.
  void show(const std::string& qrText, double centreX) {
    system->setVideoDevices({test::frameCamera("back", platform::DevicePosition::Back,
                                               test::qrFrame({{qrText, centreX, test::kWindowCentreY, 6}}), 30)});
    MERQCaptureManager::shareInstance().resetDeviceForTesting();
  }
  std::shared_ptr<platform::ScriptedCaptureSystem> system = std::make_shared<platform::ScriptedCaptureSystem>();
  std::shared_ptr<platform::CaptureSystem> previous;
  CoreEnvironment saved;
};

// The login's host: an enrolled RSA certificate and login tasks from the test service.
class RsaLogin : public IdentityLogin {
 protected:
  void SetUp() override {
    IdentityLogin::SetUp();
    cert = enrol();
  }

  // The library's own scanner in place of the scripted one.
  void useLibraryScanner() {
    OperationsEnvironment ops = envOf(*manager);
    ops.screens = screens;
    ops.identityScreens = std::make_shared<MERQIdentityScreens>(bed.host.get());
    manager->setOperations(std::make_shared<MERQOperations>(ops));
  }
  // The scanner on top once it has appeared with its camera running.
  MERQQRScanViewController* scannerShown() {
    MERQQRScanViewController* scanner = nullptr;
    EXPECT_TRUE(step([&] {
      scanner = dynamic_cast<MERQQRScanViewController*>(bed.host->topViewController());
      return scanner && MERQCaptureManager::shareInstance().captureDelegate().get() == scanner;
    })) << bed.driver->visibleTree();
    return scanner;
  }

  // A login waiting at the library's scanner on a quitting application; `code`, when given, is
  // set to the text of a login task of the start's own.
  test::QuitRow scannerRow(std::shared_ptr<std::string> code = nullptr) {
    return {"a login at its scanner",
            [this, code](test::QuittingApp& app, std::vector<std::string>& heard) {
              if (code) *code = service.createRsaLoginTask().qrText;
              auto& lib = test::LibraryOnApp::on(app, service, {defaults, keychain, clock, rng});
              lib.manager->caLoginWithLoginInfo({{"voucherId", cert.voucherId}},
                                                [&heard](const CaloginModel&) { heard.push_back("ok"); },
                                                lib.failure(heard));
              ASSERT_TRUE(lib.run([&] {
                auto* scanner = dynamic_cast<MERQQRScanViewController*>(app.host().topViewController());
                return scanner && MERQCaptureManager::shareInstance().captureDelegate().get() == scanner;
              })) << app.driver->visibleTree();
            },
            "10003:取消成功"};
  }

  void login(Host& h, nlohmann::json info) {
    info["voucherId"] = cert.voucherId;
    manager->caLoginWithLoginInfo(
        info,
        [&h](const CaloginModel& m) {
          h.p7 = m.signHash;
          h.outcomes.push_back("ok");
        },
        failure(h));
  }

  // The signature the device sent for the task, verified by OpenSSL with the certificate's key
  // over the decoded hash.
  bool signatureVerifies(const std::string& signHashBase64) const {
    std::string signature;
    for (const auto& r : service.requestLog())
      if (r.path == kLoginSignPath && r.data.value("result", 0) == 1) signature = r.data.value("signValueBase64", "");
    auto sig = platform::base64Decode(signature);
    auto hash = platform::base64Decode(signHashBase64);
    if (!sig || !hash || hash->empty()) return false;
    const unsigned char* p = cert.der.data();
    test::X509Ptr x509(d2i_X509(nullptr, &p, static_cast<long>(cert.der.size())));
    if (!x509) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(x509.get())) == 1 &&
              EVP_DigestVerify(ctx, sig->data(), sig->size(), hash->data(), hash->size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
  }

  static constexpr const char* kClaimPath = "/api/v1/caSdkLogin/claimRmTask";
  static constexpr const char* kLoginSignPath = "/api/v1/caSdkLogin/signRmCheck";
  test::IssuedCertificate cert;
};

TEST_F(RsaLogin, ConfirmedWithAlertAndPinIsSignedAndAccepted) {
  test::LoginTask task = service.createRsaLoginTask();
  Host h;
  login(h, {{"qrcodeResult", task.qrText}, {"popComfirmDialog", true}});
  ASSERT_TRUE(step([this] { return alert() != nullptr; }));
  EXPECT_EQ(alert()->alertTitle(), "CA登录");
  EXPECT_EQ(alert()->message(), "确认登录测试系统？");  // the task's own confirmMsg
  ASSERT_EQ(alert()->actions().size(), 2u);
  EXPECT_EQ(alert()->actions()[0].title, "确定");
  EXPECT_EQ(alert()->actions()[1].title, "取消");
  EXPECT_EQ(alert()->actions()[1].style, ui::AlertActionStyle::Cancel);
  alert()->tapAction(0);
  ASSERT_TRUE(step([this] { return popupShown(); }));
  enterPin(kWrong);
  EXPECT_EQ(tipNumber(), "5");
  enterPin(kPin);
  finish(h);
  ASSERT_EQ(h.outcomes, std::vector<std::string>{"ok"});
  EXPECT_EQ(service.taskState(task.id), "signed");
  EXPECT_TRUE(signatureVerifies(h.p7));
  EXPECT_EQ(lastHud(), "hidden");
}

// A login reaches the keychain in the one flow of the host's call: through the task's reading the
// library posts, the confirmation alert and the PIN pop-up the person answers, and the requests
// made on the way (a locked keyring asks the person once per flow).
TEST_F(RsaLogin, ALoginReachesTheKeychainInTheOneFlowOfTheHostsCall) {
  test::LoginTask task = service.createRsaLoginTask();
  flowKeychain.clear();
  Host h;
  login(h, {{"qrcodeResult", task.qrText}, {"popComfirmDialog", true}});
  ASSERT_TRUE(step([this] { return alert() != nullptr; }));
  alert()->tapAction(0);
  ASSERT_TRUE(step([this] { return popupShown(); }));
  enterPin(kPin);
  finish(h);
  ASSERT_EQ(h.outcomes, std::vector<std::string>{"ok"});
  EXPECT_GE(flowKeychain.calls(), 2u);
  EXPECT_EQ(flowKeychain.distinctFlows(), 1u);
}

// A success reply that holds no login task is an answer that cannot be read, at the claim (before
// any PIN is asked) and at the signed answer.
TEST_F(RsaLogin, ASuccessWithoutATaskIsNoLogin) {
  struct Row {
    const char* name;
    const char* path;
    nlohmann::json content;
    bool signs;
  } rows[] = {
      {"claim: a number", kClaimPath, "12345", false},
      {"claim: no task record", kClaimPath, {{"confirmMsg", "确认登录？"}}, false},
      {"answer: a number", kLoginSignPath, "12345", true},
      {"answer: a task record that is a text", kLoginSignPath, {{"signInfo", "12345"}}, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    service.scriptFault(r.path, Fault::reply({{"code", "0"}, {"message", "成功"}, {"content", r.content}}));
    test::LoginTask task = service.createRsaLoginTask();
    Host h;
    login(h, {{"qrcodeResult", task.qrText}, {"popComfirmDialog", false}});
    if (r.signs) {
      ASSERT_TRUE(step([this] { return popupShown(); }));
      enterPin(kPin);
    }
    finish(h);
    EXPECT_EQ(h.outcomes, std::vector<std::string>{"10000:数据返回异常，请重试"});
    EXPECT_FALSE(popupShown());
  }
}

TEST_F(RsaLogin, RefusalsReachTheService) {
  struct Row {
    std::string name;
    bool pop;
    std::string action;  // "alert-cancel" or "pin-cancel"
    std::string want;
  };
  const Row rows[] = {
      {"alert cancelled", true, "alert-cancel", "10003:已取消"},
      {"PIN pop-up cancelled", false, "pin-cancel", "10003:取消成功"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    service.clearRequestLog();
    test::LoginTask task = service.createRsaLoginTask();
    Host h;
    size_t refusalsAtEnd = 0;
    manager->caLoginWithLoginInfo(
        {{"voucherId", cert.voucherId}, {"qrcodeResult", task.qrText}, {"popComfirmDialog", r.pop}},
        [&h](const CaloginModel&) { h.outcomes.push_back("ok"); },
        [&](long code, const std::string& message) {
          refusalsAtEnd = count(kLoginSignPath);
          h.outcomes.push_back(std::to_string(code) + ":" + message);
        });
    if (r.action == "alert-cancel") {
      ASSERT_TRUE(step([this] { return alert() != nullptr; }));
      alert()->tapAction(1);
    } else {
      ASSERT_TRUE(step([this] { return popupShown(); }));
      bed.driver->tapText("取消");
    }
    finish(h);
    EXPECT_EQ(h.outcomes, std::vector<std::string>{r.want});
    EXPECT_EQ(service.taskState(task.id), "refused");
    // The pop-up's cancel ends the call only once the refusal has been answered.
    if (r.action == "pin-cancel") {
      EXPECT_EQ(refusalsAtEnd, 1u);
    }
    EXPECT_FALSE(popupShown());
  }
}

// The host takes the login's confirmation alert away before the user answered: the login takes
// the alert's cancel path once (the refusal, then 10003 "已取消").
TEST_F(RsaLogin, AConfirmationAlertTheHostTakesAwayRefusesOnce) {
  struct Row {
    const char* name;
    std::function<void()> act;
  };
  const Row rows[] = {
      {"log-out", [this] { bed.window->rootViewController()->dismiss(true); }},
      {"root swapped", [this] { bed.replaceRoot(); }},
      {"root swapped, the old root kept", [this] { bed.replaceRoot(true); }},
      {"window closed", [this] { bed.closeWindow(); }},
      {"window closed, the window kept", [this] { bed.closeWindow(true); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    test::LoginTask task = service.createRsaLoginTask();
    Host h;
    login(h, {{"qrcodeResult", task.qrText}, {"popComfirmDialog", true}});
    ASSERT_TRUE(step([this] { return alert() != nullptr; }));
    bed.advance(1s);  // shown
    r.act();
    EXPECT_TRUE(step([&] { return ended(h); }, 3s));
    finish(h);
    EXPECT_EQ(h.outcomes, std::vector<std::string>{"10003:已取消"});
    EXPECT_EQ(service.taskState(task.id), "refused");
    bed.reopenWindow();
  }
}

// With PIN entry off and no alert asked for, the user still confirms before the key signs.
TEST_F(RsaLogin, WithoutPinEntryTheAlertStillShows) {
  manager->setIsPin(false);
  cert = enrol("key-password-of-this-install", "1700000000002");
  test::LoginTask task = service.createRsaLoginTask();
  Host h;
  login(h, {{"qrcodeResult", task.qrText}});
  ASSERT_TRUE(step([this] { return alert() != nullptr; }));
  EXPECT_EQ(service.taskState(task.id), "claimed");
  alert()->tapAction(0);
  finish(h);
  ASSERT_EQ(h.outcomes, std::vector<std::string>{"ok"});
  EXPECT_EQ(service.taskState(task.id), "signed");
  EXPECT_TRUE(signatureVerifies(h.p7));
  EXPECT_FALSE(popupShown());
}

TEST_F(RsaLogin, WrongChannelOrCodeSendsNothing) {
  for (const std::string qr : {"merq_sm2_login?channel=another-app&uuid=u1&st=1", "merq_sm2_login?uuid=u1",
                               "claimRmTask?taskId=1&from=web"}) {
    SCOPED_TRACE(qr);
    service.clearRequestLog();
    Host h;
    login(h, {{"qrcodeResult", qr}, {"certType", 2}});
    finish(h);
    ASSERT_EQ(h.outcomes.size(), 1u);
    EXPECT_EQ(h.outcomes[0].substr(0, 6), "90101:");
    EXPECT_TRUE(service.requestLog().empty());
  }
}

TEST_F(RsaLogin, ScannerHandsOverTheCodeOrIsLeft) {
  test::LoginTask task = service.createRsaLoginTask();
  identity->script[Kind::Scanner] = [&](auto& c) { c.code(task.qrText); };
  Host h;
  login(h, {{"popComfirmDialog", false}});
  ASSERT_TRUE(step([this] { return popupShown(); }));
  enterPin(kPin);
  finish(h);
  EXPECT_EQ(h.outcomes, std::vector<std::string>{"ok"});
  EXPECT_EQ(service.taskState(task.id), "signed");

  identity->script[Kind::Scanner] = [](auto& c) { c.cancel(); };
  service.clearRequestLog();
  Host left;
  login(left, {});
  finish(left);
  EXPECT_EQ(left.outcomes, std::vector<std::string>{"10003:取消成功"});
  EXPECT_TRUE(service.requestLog().empty());
  EXPECT_EQ(identity->of(Kind::Scanner).size(), 2u);
}

// The library's scanner on a scripted camera that shows the web page's code: the text goes from
// the frame through the reader and the scanner screen into the login.
TEST_F(RsaLogin, RealScannerReadsTheCodeFromTheCamera) {
  ScannerCamera camera(bed);
  useLibraryScanner();

  struct Row {
    std::string name;
    bool inWindow;
    std::string want;
  };
  const Row rows[] = {{"code in the window", true, "ok"}, {"code outside, then back", false, "10003:取消成功"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    test::LoginTask task = service.createRsaLoginTask();
    camera.show(task.qrText, r.inWindow ? test::kWindowCentreX : 1180);
    bed.host->clearEvents();
    Host h;
    login(h, {});
    MERQQRScanViewController* scanner = nullptr;
    ASSERT_TRUE(step([&] {
      auto* nav = dynamic_cast<ui::NavigationController*>(bed.window->rootViewController()->presentedViewController());
      scanner = nav ? dynamic_cast<MERQQRScanViewController*>(nav->topViewController()) : nullptr;
      return scanner != nullptr;
    }));
    if (r.inWindow) {
      ASSERT_TRUE(step([this] { return popupShown(); })) << bed.driver->visibleTree();
      // The scanner was gone before the login went on.
      EXPECT_EQ(bed.window->rootViewController()->presentedViewController(), nullptr);
      enterPin(kPin);
    } else {
      bed.advance(1500ms);  // frames keep coming; none is read
      EXPECT_EQ(service.taskState(task.id), "created");
      scanner->back();
    }
    finish(h);
    EXPECT_EQ(h.outcomes, std::vector<std::string>{r.want});
    EXPECT_EQ(service.taskState(task.id), r.inWindow ? "signed" : "created");
  }
}

// The host takes the library's scanner away before it read a code: the login ends once as
// cancelled, nothing reaches the service, and a later login still scans and signs.
TEST_F(RsaLogin, AScannerTheHostTakesAwayEndsTheLoginOnceAsCancelled) {
  ScannerCamera camera(bed);
  useLibraryScanner();
  const std::vector<std::string> cancelled = {"10003:取消成功"};
  auto logOut = [this] { bed.window->rootViewController()->dismiss(true); };
  Host second;
  struct Row {
    const char* name;
    std::function<void()> act;
    bool secondLogin = false;
  };
  const Row rows[] = {
      {"log-out", logOut},
      {"root swapped", [this] { bed.replaceRoot(); }},
      {"root swapped, the old root kept", [this] { bed.replaceRoot(true); }},
      {"window closed", [this] { bed.closeWindow(); }},
      {"window closed, the window kept", [this] { bed.closeWindow(true); }},
      {"log-out with a second login scanning",
       [&] {
         auto* first = bed.host->topViewController();
         login(second, {});
         ASSERT_TRUE(step([&] { return bed.host->topViewController() != first; }));
         scannerShown();
         logOut();
       },
       true},
  };
  test::LoginTask task = service.createRsaLoginTask();
  camera.show(task.qrText, 1180);  // outside the scan window: nothing is read
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    service.clearRequestLog();
    Host h;
    second = Host();
    login(h, {});
    ASSERT_NE(scannerShown(), nullptr);
    r.act();
    EXPECT_TRUE(step([&] { return ended(h); }, 3s));
    settleRequests();
    bed.advance(2s);  // a second end would show by now
    EXPECT_EQ(h.outcomes, cancelled);
    EXPECT_EQ(second.outcomes, r.secondLogin ? cancelled : std::vector<std::string>{});
    EXPECT_TRUE(service.requestLog().empty());
    bed.reopenWindow();
  }

  camera.show(task.qrText, test::kWindowCentreX);
  Host later;
  login(later, {});
  ASSERT_TRUE(step([this] { return popupShown(); })) << bed.driver->visibleTree();
  enterPin(kPin);
  finish(later);
  EXPECT_EQ(later.outcomes, std::vector<std::string>{"ok"});
  EXPECT_EQ(service.taskState(task.id), "signed");
}

// An application quits, letting go of its screen host, loop, root and window in each order,
// while the library's scanner reads the camera for a login: the caller hears the login cancelled
// once when the host goes while the loop runs, and nothing once the loop has gone first. On the
// next loop the shared camera scans again for the next login.
TEST_F(RsaLogin, AnApplicationThatQuitsWhileTheScannerReadsHearsTheLoginCancelledOnceAtMost) {
  ScannerCamera camera(bed);
  const test::LoginTask task = service.createRsaLoginTask();
  camera.show(task.qrText, 1180);  // outside the scan window: nothing is read
  test::QuitRow row = scannerRow();
  row.answer = [](test::QuittingApp& app) { app.driver->tap("qr.back"); };
  row.answered = "10003:取消成功";
  test::quitInEveryOrder(row);
  test::replaceLoopBetweenCalls(row);
  EXPECT_NE(service.taskState(task.id), "signed");
}

// A code reaches the library's scanner, as the capture manager hands one over on the loop, right
// after the application let go of a part of itself in each order: once the loop has gone the
// login sends nothing, and it ends once at most. On a fresh application the scan moves the login
// on to its confirmation, unended.
TEST_F(RsaLogin, AScanAfterEachPartOfAQuittingApplicationWentReachesNothingFreed) {
  ScannerCamera camera(bed);
  camera.show(service.createRsaLoginTask().qrText, 1180);  // outside the scan window: nothing is read
  auto code = std::make_shared<std::string>();
  test::QuitRow row = scannerRow(code);
  row.settle = [this](test::QuittingApp& app, const std::vector<std::string>&) {
    test::LibraryOnApp::of(app).settleRequests(service);
  };
  row.act = [code](test::QuittingApp&) {
    auto scanner = MERQCaptureManager::shareInstance().captureDelegate();
    ASSERT_TRUE(scanner);
    scanner->scanQRcodeResultWithMessage(*code);
  };
  row.sent = [this] { return service.requestLog().size(); };
  test::actAfterEachDrop(row);
}

// The login ends as its last screen goes: the scanner's back, the confirmation alert's cancel,
// the PIN pop-up's cancel, the signed login. A host that acts inside that result, or just after
// it, finds its screens where it put them: its log-in or own screen on top of its root, the
// login it starts again scanning, its window closed or re-rooted with nothing of the login left;
// and the login ends once.
TEST_F(RsaLogin, AHostThatActsInsideALoginsResultFindsItsScreensWhereItPutThem) {
  ScannerCamera camera(bed);
  useLibraryScanner();
  camera.show(service.createRsaLoginTask().qrText, 1180);  // outside the scan window: nothing is read
  const std::vector<std::string> cancelled = {"10003:取消成功"};
  Host next;
  auto again = [&] { login(next, {}); };
  auto againShown = [&] {
    EXPECT_TRUE(next.outcomes.empty());
    MERQQRScanViewController* scanner = scannerShown();
    ASSERT_NE(scanner, nullptr);
    scanner->back();
    ASSERT_TRUE(step([&] { return ended(next); }));
    EXPECT_EQ(next.outcomes, cancelled);
  };
  installDefaultFlows();
  struct Trigger {
    const char* name;
    bool scan;  // else the code is handed over, with the alert when `pop`
    bool pop;
    std::function<void()> answer;
    std::string outcome;
    std::function<void()> arrange = nullptr;
    std::string qr = "";  // the code handed over; a new task's when empty
    bool notice = false;
    bool refusal = false;  // acted on inside the result only
  };
  const Trigger triggers[] = {
      {"the scanner's back", true, false, [&] { scannerShown()->back(); }, "10003:取消成功"},
      {"the alert's cancel", false, true,
       [&] {
         ASSERT_TRUE(step([this] { return alert() != nullptr; }));
         bed.advance(1s);
         alert()->tapAction(1);
       },
       "10003:已取消"},
      {"the PIN pop-up's cancel", false, false,
       [&] {
         ASSERT_TRUE(step([this] { return popupShown(); }));
         bed.driver->tapText("取消");
       },
       "10003:取消成功"},
      {"signed", false, false, [&] { enterPin(kPin); }, "ok"},
      {"a code of another system", false, false, [] {}, "90101:这不是正确的CA登录二维码", nullptr,
       "claimRmTask?taskId=1&from=web", false, true},
      {"the claim refused", false, false, [] {}, "300777:会话已过期",
       [&] { service.scriptFault(kClaimPath, Fault::code("300777", "会话已过期")); }, "", false, true},
      {"the signing's network lost", false, false, [&] { enterPin(kPin); }, "10000:网络异常，请检查网络设置",
       [&] { service.scriptFault(kLoginSignPath, Fault::closeConnection()); }},
      {"an empty PIN", false, false,
       [&] {
         ASSERT_TRUE(step([this] { return popupShown(); }));
         bed.driver->tapText("确认");
       },
       "50005:PIN码不能为空", nullptr, "", true},
  };
  Host h;  // the login's: a notice leaves it running past its case
  std::function<void()> onFirst;  // what the host does on the login's first result
  for (const Trigger& t : triggers) {
    const auto ways = test::hostWays(bed, again, againShown, t.scan);
    auto run = [&](test::HostRoot& root, const std::function<void()>& act) {
      next = Host();
      h = Host();
      if (t.arrange) t.arrange();
      onFirst = act;
      nlohmann::json info = {{"voucherId", cert.voucherId}, {"popComfirmDialog", t.pop}};
      if (!t.scan) info["qrcodeResult"] = t.qr.empty() ? service.createRsaLoginTask().qrText : t.qr;
      manager->caLoginWithLoginInfo(
          info,
          [&](const CaloginModel&) {
            h.outcomes.push_back("ok");
            if (h.outcomes.size() == 1) onFirst();
          },
          [&](long code, const std::string& message) {
            h.outcomes.push_back(std::to_string(code) + ":" + message);
            if (h.outcomes.size() == 1) onFirst();
          });
      if (t.scan) {
        ASSERT_NE(scannerShown(), nullptr);
        bed.advance(1s);
      }
      root.appeared = root.disappeared = 0;
      t.answer();
      ASSERT_TRUE(step([&] { return !h.outcomes.empty(); }));
      settleRequests();
      bed.advance(1500ms);
      EXPECT_EQ(h.outcomes.front(), t.outcome);
      if (!t.notice) {
        EXPECT_EQ(h.outcomes.size(), 1u);
      }
      service.clearFaults();
    };
    // The pop-up a notice left up: the user leaves it, or the host took it with its window.
    auto after = [&] {
      if (popupShown()) bed.driver->tapText("取消");
      finish(h);
      EXPECT_EQ(h.outcomes, (std::vector<std::string>{t.outcome, "10003:取消成功"}));
    };
    if (t.notice) {
      test::forEachHostWay(bed, test::noticeWays(ways), t.name, run, after);
    } else {
      test::forEachHostWay(bed, t.refusal ? test::insideOnly(ways) : ways, t.name, run);
    }
    if (HasFatalFailure()) return;
  }
}

// The login's host with an SM2 pair the service issued for the PIN's key segment.
class Sm2Login : public IdentityLogin {
 protected:
  static void SetUpTestSuite() { MV_guomiSDK::initGuomiSDK(); }
  void SetUp() override {
    IdentityLogin::SetUp();
    OperationsEnvironment::shared().signManager = manager.get();
    voucher = service.createVoucher("biz-sm2-login", "13800000003");
    const std::string appId = MV_guomiSDK::sm2CertAppId();
    const std::string keyId = MERQCreateSM2CertOperation::freshKeyId(envOf(*manager));
    auto segment = MV_guomiSDK::GenSM2PrivateKeySegment(std::string("00") + kPin, keyId, appId, appId);
    ASSERT_TRUE(segment);
    auto reply = service.issueSm2Certificate(voucher, platform::base64Decode(*segment).value_or(Bytes()), keyId);
    ASSERT_TRUE(reply);
    cert = Certfile::fromJSON(*reply);
    ASSERT_TRUE(MERQCertRecordStore(defaults).save(MERQCertKind::SM2, cert.uuid, keyId, cert.Id));
  }
  void TearDown() override {
    IdentityLogin::TearDown();
    OperationsEnvironment::shared() = OperationsEnvironment{};
  }

  void login(Host& h, const std::string& qr, bool pop) {
    manager->caLoginWithLoginInfo({{"voucherId", voucher}, {"qrcodeResult", qr}, {"popComfirmDialog", pop}, {"certType", 2}},
                                  [&h](const CaloginModel&) { h.outcomes.push_back("ok"); }, failure(h));
  }

  const test::LoggedRequest* lastRequest(const std::string& path) const {
    log_ = service.requestLog();
    for (auto it = log_.rbegin(); it != log_.rend(); ++it)
      if (it->path == path) return &*it;
    return nullptr;
  }

  static constexpr const char* kA1 = "/api/v2/sm2/caSdkLogin/sm2CalculateA1";
  static constexpr const char* kA2 = "/api/v2/sm2/caSdkLogin/sm2CalculateA2";
  static constexpr const char* kCheck = "/api/v2/sm2/caSdkLogin/signCheck";
  std::string voucher;
  Certfile cert;
  mutable std::vector<test::LoggedRequest> log_;
};

TEST_F(Sm2Login, ConfirmedLoginSignsTheDatumWhatOpenSslVerifies) {
  test::LoginTask task = service.createSm2LoginTask();
  Host h;
  login(h, task.qrText, true);
  ASSERT_TRUE(step([this] { return alert() != nullptr; }));
  EXPECT_EQ(alert()->message(), "确认登录测试系统？");
  EXPECT_EQ(alert()->actions()[0].title, "确定登录");
  EXPECT_EQ(alert()->actions()[1].title, "取消");
  alert()->tapAction(0);
  ASSERT_TRUE(step([this] { return popupShown(); }));
  enterPin("");
  EXPECT_EQ(h.outcomes, std::vector<std::string>{"50005:PIN码不能为空"});
  EXPECT_TRUE(popupShown());
  enterPin(kPin);
  finish(h);
  ASSERT_EQ(h.outcomes, (std::vector<std::string>{"50005:PIN码不能为空", "ok"}));
  EXPECT_EQ(service.taskState(task.id), "signed");

  const test::LoggedRequest* a1 = lastRequest(kA1);
  ASSERT_TRUE(a1);
  const Bytes datum = platform::base64Decode(a1->data.value("dataBase64", "")).value_or(Bytes());
  const std::string text(datum.begin(), datum.end());
  // Milliseconds directly followed by the device identifier, no separator.
  const auto udid = MERQKeyChainStoreInstance::device_udid(keychain, manager->environment().resolvedUuidSource());
  ASSERT_TRUE(udid);
  ASSERT_EQ(text.size(), 13 + udid->size());
  EXPECT_EQ(text.substr(13), *udid);
  EXPECT_EQ(text.substr(0, 13).find_first_not_of("0123456789"), std::string::npos);

  const test::LoggedRequest* check = lastRequest(kCheck);
  ASSERT_TRUE(check);
  const Bytes rs = platform::base64Decode(check->data.value("signValueBase64", "")).value_or(Bytes());
  ASSERT_EQ(rs.size(), 64u);
  const Bytes der = platform::base64Decode(cert.signCert).value_or(Bytes());
  const unsigned char* p = der.data();
  test::X509Ptr x509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(x509);
  EXPECT_TRUE(test::sm2Verify(X509_get0_pubkey(x509.get()), datum, rs.data()));
}

// The datum the device signs carries its identifier: while the keychain holds it but cannot give
// it now, nothing is signed or sent, and the login ends saying why.
TEST_F(Sm2Login, AKeychainThatCannotBeReadNowSignsNothing) {
  test::LoginTask task = service.createSm2LoginTask();
  Host h;
  login(h, task.qrText, false);
  ASSERT_TRUE(step([this] { return popupShown(); }));
  {
    test::UnreadableKeychainItem unreadable(keychain, MERQKeyChainStoreInstance::kKeychainUDIDKey);
    enterPin(kPin);
    finish(h);
  }
  EXPECT_EQ(h.outcomes, std::vector<std::string>{"50006:钥匙串暂时无法读取，请稍后重试"});
  EXPECT_EQ(lastRequest(kA1), nullptr);
}

TEST_F(Sm2Login, WrongPinCancelAndPinEntryOff) {
  struct Row {
    std::string name;
    bool pop;
    bool isPin;
    std::string action;  // a PIN, "pin-cancel" or "alert-cancel"
    std::string state;   // the task afterwards
  };
  const Row rows[] = {
      {"wrong PIN", false, true, kWrong, "claimed"},
      {"pop-up cancelled", false, true, "pin-cancel", "cancelled"},
      {"alert cancelled", true, true, "alert-cancel", "cancelled"},
      {"PIN entry off still asks", false, false, kPin, "signed"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    manager->setIsPin(r.isPin);
    service.clearRequestLog();
    test::LoginTask task = service.createSm2LoginTask();
    Host h;
    login(h, task.qrText, r.pop);
    if (r.action == "alert-cancel") {
      ASSERT_TRUE(step([this] { return alert() != nullptr; }));
      alert()->tapAction(1);
    } else {
      ASSERT_TRUE(step([this] { return popupShown(); }));
      if (r.action == "pin-cancel") {
        bed.driver->tapText("取消");
      } else {
        enterPin(r.action);
      }
    }
    finish(h);
    EXPECT_EQ(service.taskState(task.id), r.state);
    ASSERT_EQ(h.outcomes.size(), 1u);
    if (r.action == kWrong) {
      // The service's own A2 answer reaches the host.
      const test::LoggedRequest* a2 = lastRequest(kA2);
      ASSERT_TRUE(a2);
      EXPECT_NE(a2->replyCode, "0");
      EXPECT_EQ(h.outcomes[0].substr(0, h.outcomes[0].find(':')), a2->replyCode);
      EXPECT_EQ(lastRequest(kCheck), nullptr);
    } else if (r.state == "cancelled") {
      EXPECT_EQ(h.outcomes[0], "10003:已取消");
    } else {
      EXPECT_EQ(h.outcomes[0], "ok");
    }
    EXPECT_FALSE(popupShown());
  }
}

// The login's signature leaves the device only when it verifies under the certificate's key: a
// chosen second-step answer (S1 = 0, S2 = 1 would hand over the segment) sends nothing.
TEST_F(Sm2Login, AChosenSecondStepAnswerSendsNothingThatHandsOverTheSegment) {
  const std::string appId = MV_guomiSDK::sm2CertAppId();
  const Bytes segment =
      platform::base64Decode(
          MV_guomiSDK::GenSM2PrivateKeySegment(std::string("00") + kPin, cert.keyId, appId, appId).value_or(""))
          .value_or(Bytes());
  ASSERT_EQ(segment.size(), 64u);
  for (const test::HostileA2& answer : test::hostileA2Answers()) {
    SCOPED_TRACE(answer.name);
    service.clearRequestLog();
    service.scriptFault(kA2, test::Fault::reply(test::a2Answer(answer)));
    test::LoginTask task = service.createSm2LoginTask();
    Host h;
    login(h, task.qrText, false);
    ASSERT_TRUE(step([this] { return popupShown(); }));
    enterPin(kPin);
    finish(h);
    EXPECT_EQ(h.outcomes, std::vector<std::string>{"50003:请重试"});
    EXPECT_EQ(lastRequest(kCheck), nullptr);
    for (const auto& r : service.requestLog()) {
      const Bytes rs = platform::base64Decode(r.data.value("signValueBase64", "")).value_or(Bytes());
      EXPECT_FALSE(test::revealsSegment(rs, segment)) << r.path;
    }
    EXPECT_EQ(service.taskState(task.id), "claimed");
  }
}

}  // namespace
}  // namespace mvs
