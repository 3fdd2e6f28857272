// RSA enrolment end to end over HTTPS against the loopback test service, the screens driven as
// a person would: the code read from the service's SMS log and typed, the PIN typed twice on
// the shuffled keypad. OpenSSL judges the issued certificate and a signature of the new key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "core/MERQCertRecordStore.h"
#include "core/MERQSignManager.h"
#include "operations/MERQCreateCertOperation.h"
#include "operations/MERQOperations.h"
#include "operations/OperationsEnvironment.h"
#include "platform/atomic_file_internal.h"
#include "platform/base64.h"
#include "platform/curl_transport.h"
#include "platform/file_lock.h"
#include "platform/keychain.h"
#include "platform/openssl_ptr.h"
#include "platform/paths.h"
#include "platform/seeded_rng.h"
#include "platform/system_clock.h"
#include "platform/ui/alert.h"
#include "platform/user_defaults.h"
#include "rsa_keystore/MERQSdk.h"
#include "rsa_keystore/MERQ_MC_FileHelper.h"
#include "screens/MERQDefaultFlows.h"
#include "screens/MERQNetworkAlertPresenter.h"
#include "screens/MERQScreens.h"
#include "screens/enrolment/MERQCodeViewController.h"
#include "screens/enrolment/MERQEnrolmentScreens.h"
#include "screens/enrolment/MERQProtocolViewController.h"
#include "screens/pin/MERQPinViewController.h"
#include "service/ServiceEnvironment.h"
#include "tests/operations/enrolment_driver.h"
#include "tests/operations/host_ways.h"
#include "tests/operations/quitting_library.h"
#include "testsupport/second_run.h"
#include "testsupport/stopped_lock_holder.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_service/certificates.h"
#include "testsupport/test_service/test_service.h"
#include "testsupport/ui/ui_test_bed.h"

namespace mvs {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::TestService;

constexpr const char* kPin = "428193";
constexpr const char* kDetailPath = "/api/v1/cert/getCertInfo";
constexpr const char* kIssuePath = "/api/v1/cert/issueCertPartner";

// Where a host's library reaches the service: the service's address and trust, and the
// application's identity.
struct ServiceAddress {
  std::string baseUrl, caPem, appId, appSecret;
};

// A host's library on the test bed, over the given settings and keychain, talking to the service.
struct HostLibrary {
  std::unique_ptr<MERQSignManager> manager;
  std::unique_ptr<platform::CurlTransport> transport;

  HostLibrary(test::UiTestBed& bed, platform::UserDefaults& defaults, platform::Keychain& keychain, platform::Rng& rng,
              const ServiceAddress& at) {
    bed.setRoot(std::make_shared<ui::ViewController>());
    bed.settle();
    CoreEnvironment& shared = CoreEnvironment::shared();
    shared.mainLoop = &bed.loop;
    shared.uiHost = bed.host.get();
    CoreEnvironment core;
    core.mainLoop = &bed.loop;
    core.uiHost = bed.host.get();
    core.userDefaults = &defaults;
    core.keychain = &keychain;
    manager = std::make_unique<MERQSignManager>(core);
    manager->setKeyPassword("key-password-of-this-install");
    manager->setApp_id(at.appId);
    manager->setApp_secret(at.appSecret);
    transport = std::make_unique<platform::CurlTransport>(bed.loop, platform::CurlTransport::Options{at.caPem, 4s});
    ServiceEnvironment& s = ServiceEnvironment::shared();
    s = ServiceEnvironment{};
    s.signManager = manager.get();
    s.transport = transport.get();
    s.testBaseURL = at.baseUrl;
    OperationsEnvironment& ops = OperationsEnvironment::shared();
    ops = OperationsEnvironment{};
    ops.signManager = manager.get();
    ops.screens = std::make_shared<MERQScreens>(bed.host.get());
    ops.enrolmentScreens = std::make_shared<MERQEnrolmentScreens>(bed.host.get(), &rng);
    manager->setOperations(std::make_shared<MERQOperations>());
    manager->setIsPin(true);
  }
};

class EnrolmentFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.start());
    HostLibrary library(bed, defaults, keychain, rng,
                        {service.baseUrl(), service.caPemPath(), service.appId(), service.appSecret()});
    manager = std::move(library.manager);
    transport = std::move(library.transport);
    voucher = service.createVoucher("biz-1", "13800000001");
  }
  void TearDown() override {
    transport.reset();
    ServiceEnvironment::shared() = ServiceEnvironment{};
    OperationsEnvironment::shared() = OperationsEnvironment{};
    EXPECT_THAT(test::openToOthers(dir.path()), ::testing::IsEmpty());
    EXPECT_THAT(test::openToOthers(platform::dataRoot()), ::testing::IsEmpty());
  }

  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    return test::runScreens(bed, done, limit);
  }
  template <class T>
  T* top() const {
    return test::topOfFlow<T>(bed);
  }
  bool agreementPageLoaded() {
    return pump([&] {
      auto* page = top<MERQProtocolViewController>();
      return page && page->loadStatus();
    });
  }
  bool flowShown() const { return bed.window->rootViewController()->presentedViewController() != nullptr; }
  size_t count(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : service.requestLog()) n += r.path == path;
    return n;
  }

  void apply() {
    manager->createRSACert(
        voucher, true,
        [this](const std::string& t) {
          outcomes.push_back("ok:" + t);
          if (auto act = std::exchange(onOutcome, nullptr)) act();
        },
        [this](long code, const std::string& m) {
          outcomes.push_back(std::to_string(code) + ":" + m);
          if (auto act = std::exchange(onOutcome, nullptr)) act();
        });
  }
  void typeSmsCode() { test::typeSmsCode(bed, service, voucher); }
  void typePinTwice() { test::typePinTwice(bed, kPin); }
  // An application through its screens, the SMS code and the PIN twice, until the host hears.
  bool applyThroughTheScreens() {
    apply();
    typeSmsCode();
    typePinTwice();
    return pump([&] { return !outcomes.empty(); });
  }
  // The user closes each alert the flow shows until its screens have gone.
  bool closeTheFlow() {
    return pump([&] {
      if (dynamic_cast<ui::AlertController*>(bed.host->topViewController())) bed.driver->tapAlertAction("确定");
      return !flowShown();
    });
  }

  TestService service;
  test::UiTestBed bed;
  test::TempDir dir{"mvs-enrol"};
  platform::UserDefaults defaults{dir.file("defaults.json")};
  platform::Keychain keychain{dir.file("keychain")};
  platform::SeededRng rng{42};
  std::unique_ptr<MERQSignManager> manager;
  std::unique_ptr<platform::CurlTransport> transport;
  std::string voucher;
  std::vector<std::string> outcomes;
  // What the host does inside the next result callback.
  std::function<void()> onOutcome;
};

// The service's record of the voucher of a business number.
json voucherState(const TestService& service, const std::string& bizNo) {
  const json state = service.state();
  for (const auto& v : state["vouchers"]) {
    if (v.value("bizNo", "") == bizNo) return v;
  }
  return json::object();
}

test::X509Ptr issuedCert(const TestService& service, const std::string& bizNo) {
  json v = voucherState(service, bizNo);
  if (!v.contains("rsa")) return nullptr;
  Bytes der = platform::base64Decode(v["rsa"]["signCert"].get<std::string>()).value_or(Bytes());
  const unsigned char* p = der.data();
  return test::X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The certIDs of the RSA key files on the device.
std::set<std::string> keyFiles() {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(MERQ_MC_FileHelper::cachePath(), ec)) {
    if (e.path().extension() == ".rsa") out.insert(e.path().stem().string());
  }
  return out;
}

// Whether the device holds the service's certificate of the voucher: its record, and a key file
// whose key under the password (the PIN, or the key password without PIN entry) is the
// certificate's.
bool deviceHoldsIssued(const TestService& service, platform::UserDefaults& defaults, const std::string& bizNo,
                       const std::string& password = kPin) {
  test::X509Ptr cert = issuedCert(service, bizNo);
  if (!cert) return false;
  auto record = MERQCertRecordStore(defaults).loadCertfile(MERQCertKind::RSA, voucherState(service, bizNo)["rsa"]["uuid"]);
  if (!record) return false;
  auto pub = MERQSdk::publicKeyOfRSAKeyWithPassword(password, record->certID);
  if (!pub) return false;
  test::PkeyPtr fileKey = test::service::parsePkcs1RsaPublicKey(*pub);
  return EVP_PKEY_eq(fileKey.get(), X509_get0_pubkey(cert.get())) == 1;
}

TEST_F(EnrolmentFlow, SmsCodeAndPinTwiceIssueACertificateOpenSslAccepts) {
  ASSERT_TRUE(applyThroughTheScreens()) << bed.driver->visibleTree();
  ASSERT_EQ(outcomes, std::vector<std::string>{"ok:证书申请成功"});
  EXPECT_FALSE(flowShown());

  test::X509Ptr cert = issuedCert(service, "biz-1");
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(service.caCertificate())), 1);
  const std::string uuid = voucherState(service, "biz-1")["rsa"]["uuid"];
  auto record = MERQCertRecordStore(defaults).loadCertfile(MERQCertKind::RSA, uuid);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->certID.size(), 13u);
  auto pub = MERQSdk::publicKeyOfRSAKeyWithPassword(kPin, record->certID);
  ASSERT_TRUE(pub);
  test::PkeyPtr fileKey = test::service::parsePkcs1RsaPublicKey(*pub);
  EXPECT_EQ(EVP_PKEY_eq(fileKey.get(), X509_get0_pubkey(cert.get())), 1);
  // A hash signed under the PIN verifies with the certificate.
  const Bytes data = {'c', 'o', 'n', 't', 'r', 'a', 'c', 't'};
  auto sig = MERQSdk::encryptWithPrivateKeyWithCertID(record->certID, data, kPin);
  ASSERT_TRUE(sig);
  OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(cert.get())), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx.get(), sig->data(), sig->size(), data.data(), data.size()), 1);

  // A second application stops at once; without the key file the SMS screen opens again.
  outcomes.clear();
  apply();
  ASSERT_TRUE(pump([&] { return !outcomes.empty(); }));
  EXPECT_EQ(outcomes, std::vector<std::string>{"ok:已有证书，不用重复申请"});
  EXPECT_FALSE(flowShown());
  MERQSdk::removeFileWithCertID(record->certID);
  outcomes.clear();
  apply();
  EXPECT_TRUE(pump([&] { return top<MERQCodeViewController>() != nullptr; }));
  EXPECT_TRUE(outcomes.empty());
}

TEST_F(EnrolmentFlow, PinEntryOffIssuesDirectlyOrThroughTheAgreementPage) {
  manager->setIsPin(false);
  // Accepted earlier: no agreement needed, the certificate is issued under the key password.
  service.setAgreementAccepted(voucher, true);
  apply();
  typeSmsCode();
  ASSERT_TRUE(pump([&] { return !outcomes.empty(); })) << bed.driver->visibleTree();
  EXPECT_EQ(outcomes, std::vector<std::string>{"ok:证书申请成功"});
  EXPECT_FALSE(flowShown());

  // A new voucher has not accepted it: the agreement page comes first.
  voucher = service.createVoucher("biz-2", "13800000002");
  outcomes.clear();
  apply();
  typeSmsCode();
  ASSERT_TRUE(agreementPageLoaded()) << bed.driver->visibleTree();
  EXPECT_NE(top<MERQProtocolViewController>()->webView().html().find("-webkit-user-select:none"), std::string::npos);
  bed.driver->tapText("同意");
  ASSERT_TRUE(pump([&] { return !outcomes.empty(); })) << bed.driver->visibleTree();
  EXPECT_EQ(outcomes, std::vector<std::string>{"ok:证书申请成功"});
  json v = voucherState(service, "biz-2");
  EXPECT_TRUE(v.value("agreementAccepted", false) && v.contains("rsa"));  // the service checked the agreement signature with the new certificate
  EXPECT_EQ(count("/api/v1/protocol/protocolSign"), 1u);
}

// The PIN-entry setting a call started with decides its route after the SMS code, whatever the
// host sets while the SMS screen is up: the key opens with the PIN typed, or with the key
// password when the call began without PIN entry.
TEST_F(EnrolmentFlow, PinEntryStaysWithTheCallThatStarted) {
  struct Row {
    const char* name;
    bool atStart;
  };
  const Row rows[] = {{"on at the start, off meanwhile", true}, {"off at the start, on meanwhile", false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string bizNo = std::string("biz-") + r.name;
    voucher = service.createVoucher(bizNo, "13800000003");
    service.setAgreementAccepted(voucher, true);
    manager->setIsPin(r.atStart);
    outcomes.clear();
    apply();
    ASSERT_TRUE(pump([&] { return top<MERQCodeViewController>() != nullptr; }));
    manager->setIsPin(!r.atStart);
    typeSmsCode();
    ASSERT_TRUE(pump([&] { return !outcomes.empty() || top<MERQPinViewController>() != nullptr; }))
        << bed.driver->visibleTree();
    EXPECT_EQ(top<MERQPinViewController>() != nullptr, r.atStart);
    if (r.atStart) typePinTwice();
    ASSERT_TRUE(pump([&] { return !outcomes.empty(); })) << bed.driver->visibleTree();
    EXPECT_EQ(outcomes, std::vector<std::string>{"ok:证书申请成功"});
    const std::string uuid = voucherState(service, bizNo)["rsa"].value("uuid", "");
    auto record = MERQCertRecordStore(defaults).loadCertfile(MERQCertKind::RSA, uuid);
    ASSERT_TRUE(record);
    EXPECT_TRUE(MERQSdk::checkPin(r.atStart ? kPin : manager->keyPassword(), record->certID));
  }
}

TEST_F(EnrolmentFlow, ApplicationRouting) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::string outcome;  // empty: the SMS screen opens
    bool agreement = false;
  };
  std::vector<Row> rows = {
      {"no certificate", [] {}, ""},
      {"agreement needed", [this] { manager->setIsPin(false); }, "", true},
      {"service failure", [this] { service.scriptFault(kDetailPath, test::Fault::code("300301", "暂无此证书")); },
       "300301:暂无此证书"},
      {"failure without message", [this] { service.scriptFault(kDetailPath, test::Fault::code("300301", std::nullopt)); },
       "300301:网络错误"},
      {"empty voucher", [this] { voucher.clear(); }, "10002:凭证ID 不能为空"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    manager->setIsPin(true);
    voucher = service.createVoucher(std::string("biz-") + r.name, "13800000009");
    r.arrange();
    outcomes.clear();
    apply();
    if (r.outcome.empty()) {
      ASSERT_TRUE(pump([&] { return top<MERQCodeViewController>() != nullptr; }));
      EXPECT_EQ(top<MERQCodeViewController>()->isNeedProtocol, r.agreement);
      EXPECT_EQ(top<MERQCodeViewController>()->pinActionType, 2u);
      bed.driver->back();
      ASSERT_TRUE(pump([&] { return !outcomes.empty(); }));
      EXPECT_EQ(outcomes, std::vector<std::string>{"10003:取消成功"});
    } else {
      ASSERT_TRUE(pump([&] { return !outcomes.empty(); }, 3s)) << [&] {
        std::string t;
        for (const auto& q : service.requestLog()) t += q.path + " " + q.replyCode + " " + q.fault + "\n";
        return t + bed.driver->visibleTree();
      }();
      EXPECT_EQ(outcomes, std::vector<std::string>{r.outcome});
      EXPECT_FALSE(flowShown());
    }
  }
}

// The set-PIN screen closes its flow when the issue fails in the network and the service cannot
// be asked whether it issued: the network alert of that question still reaches the user, over
// the host's screen that remains, after the failure.
TEST_F(EnrolmentFlow, AnIssueLostInTheNetworkShowsItsAlertOverTheScreenThatRemains) {
  MERQNetworkAlertPresenter alerts(bed.host.get());
  ServiceEnvironment::shared().alertPresenter = &alerts;
  apply();
  typeSmsCode();
  service.scriptFault("/api/v1/cert/issueCertPartner", test::Fault::emptyBody());
  service.scriptFault(kDetailPath, test::Fault::emptyBody());
  typePinTwice();
  ASSERT_TRUE(pump([&] { return !outcomes.empty(); })) << bed.driver->visibleTree();
  EXPECT_EQ(outcomes, std::vector<std::string>{"20001:网络异常，请检查网络设置"});
  ASSERT_TRUE(pump(
      [&] { return dynamic_cast<ui::AlertController*>(bed.host->topViewController()) != nullptr; },
      2s))
      << bed.driver->visibleTree();
  auto* alert = dynamic_cast<ui::AlertController*>(bed.host->topViewController());
  EXPECT_EQ(alert->alertTitle(), "网络异常，请检查网络设置");
  EXPECT_EQ(alert->presentingViewController(), bed.window->rootViewController().get());
  ASSERT_TRUE(bed.driver->tapAlertAction("确定"));
  bed.advance(1s);
  EXPECT_EQ(bed.host->topViewController(), bed.window->rootViewController().get());
}

// The host takes the application's screens away while they wait on the user: the caller hears
// 10003 "取消成功" once, however they went, and a later application still succeeds.
TEST_F(EnrolmentFlow, AnApplicationWhoseScreensTheHostTakesAwayEndsOnceAsCancelled) {
  const std::vector<std::string> cancelled = {"10003:取消成功"};
  auto logOut = [this] { bed.window->rootViewController()->dismiss(true); };
  // The SMS-code screen is up, its code sent and the keyboard up.
  auto codeScreen = [this] {
    ASSERT_TRUE(pump([&] {
      auto* c = top<MERQCodeViewController>();
      return c && !c->vCode().empty() && bed.host->firstResponder();
    }));
  };
  std::vector<std::string> second;
  struct Row {
    const char* name;
    std::function<void()> reach;  // from the application to where the host acts
    std::function<void()> act;
    bool secondCall = false;  // a second application was started
    bool pinEntry = true;     // off: the new voucher's agreement page follows the SMS code
  };
  const Row rows[] = {
      {"log-out on the SMS-code screen", codeScreen, logOut},
      {"log-out over the SMS-code screen's alert",
       [&] {
         codeScreen();
         bed.driver->tapText("完成");  // with no code typed
         ASSERT_TRUE(pump([&] {
           const auto& events = bed.host->events();
           return !events.empty() && events.back().kind == ui::UiEventKind::AlertShown;
         }));
       },
       logOut},
      {"log-out on the set-PIN screen",
       [&] {
         typeSmsCode();
         ASSERT_TRUE(pump([&] { return top<MERQPinViewController>() != nullptr; }));
       },
       logOut},
      {"log-out on the agreement page",
       [&] {
         typeSmsCode();
         ASSERT_TRUE(pump([&] { return top<MERQProtocolViewController>() != nullptr; }));
       },
       logOut, false, false},
      {"root swapped", codeScreen, [this] { bed.replaceRoot(); }},
      {"root swapped, the old root kept", codeScreen, [this] { bed.replaceRoot(true); }},
      {"window closed", codeScreen, [this] { bed.closeWindow(); }},
      {"window closed, the window kept", codeScreen, [this] { bed.closeWindow(true); }},
      {"log-out with a second application under way",
       [&] {
         codeScreen();
         auto* first = top<MERQCodeViewController>();
         manager->createRSACert(
             service.createVoucher("biz-second", "13800000008"), true,
             [&](const std::string& t) { second.push_back("ok:" + t); },
             [&](long code, const std::string& m) { second.push_back(std::to_string(code) + ":" + m); });
         ASSERT_TRUE(pump([&] {
           auto* c = dynamic_cast<MERQCodeViewController*>(bed.host->topViewController());
           return c && c != first && !c->vCode().empty() && bed.host->firstResponder();
         }));
       },
       logOut, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    manager->setIsPin(r.pinEntry);
    voucher = service.createVoucher(std::string("biz-") + r.name, "13800000007");
    outcomes.clear();
    second.clear();
    apply();
    r.reach();
    bed.advance(1s);  // the screen has settled
    r.act();
    EXPECT_TRUE(pump([&] { return !outcomes.empty(); }, 3s)) << bed.driver->visibleTree();
    bed.advance(2s);  // a second end would show by now
    EXPECT_EQ(outcomes, cancelled);
    EXPECT_EQ(second, r.secondCall ? cancelled : std::vector<std::string>{});
    bed.reopenWindow();
    EXPECT_FALSE(flowShown());
  }

  manager->setIsPin(true);
  voucher = service.createVoucher("biz-later", "13800000006");
  outcomes.clear();
  ASSERT_TRUE(applyThroughTheScreens()) << bed.driver->visibleTree();
  EXPECT_EQ(outcomes, std::vector<std::string>{"ok:证书申请成功"});
}

// An application quits, letting go of its screen host, loop, root and window in each order,
// while an RSA application waits on its SMS-code screen: the caller hears it cancelled once
// when the host goes while the loop runs, and nothing once the loop has gone first.
TEST_F(EnrolmentFlow, AnApplicationThatQuitsOnTheSmsCodeScreenHearsItCancelledOnceAtMost) {
  int n = 0;
  test::quitInEveryOrder(
      {"an RSA application on its SMS-code screen",
       [&](test::QuittingApp& app, std::vector<std::string>& heard) {
         auto& lib = test::LibraryOnApp::on(app, service, {defaults, keychain, platform::SystemClock::shared(), rng});
         lib.manager->createRSACert(service.createVoucher("biz-quit-" + std::to_string(++n), "13800000009"), true,
                                    lib.ok(heard, true), lib.failure(heard));
         ASSERT_TRUE(lib.run([&] {
           auto* c = lib.topOfFlow<MERQCodeViewController>();
           return c && !c->vCode().empty() && app.host().firstResponder();
         })) << app.driver->visibleTree();
       },
       "10003:取消成功"});
}

// An RSA application ends as its screens go: the certificate issued, back on the SMS-code screen,
// the issue refused; or before any screen, its certificate lookup lost in the network (with the
// library's alert over the host's screen after it). A wrong SMS code is a notice, with its alert
// over the SMS-code screen. A host that acts inside that result, or just after it, finds its
// screens where it put them once the alert has been answered: its log-in or own screen on top of
// its root, the application it starts again on screen, its window closed or re-rooted with
// nothing of the flow left; and the call ends once.
TEST_F(EnrolmentFlow, AHostThatActsInsideAnApplicationsResultFindsItsScreensWhereItPutThem) {
  MERQInstallDefaultFlows(*manager);
  std::vector<std::string> next;
  int n = 0;
  auto again = [&] {
    manager->createRSACert(
        service.createVoucher("biz-again-" + std::to_string(++n), "13800000005"), true,
        [&](const std::string& t) { next.push_back("ok:" + t); },
        [&](long code, const std::string& m) { next.push_back(std::to_string(code) + ":" + m); });
  };
  auto againShown = [&] {
    EXPECT_TRUE(next.empty());
    ASSERT_TRUE(pump([&] { return top<MERQCodeViewController>() != nullptr; })) << bed.driver->visibleTree();
    bed.advance(1s);
    bed.driver->back();
    ASSERT_TRUE(pump([&] { return !next.empty(); }));
    EXPECT_EQ(next, std::vector<std::string>{"10003:取消成功"});
  };
  const auto ways = test::hostWays(bed, again, againShown);
  const auto bare = test::hostWays(bed, again, againShown, false);  // nothing covered the root
  auto codeScreen = [&] {
    ASSERT_TRUE(pump([&] {
      auto* c = top<MERQCodeViewController>();
      return c && !c->vCode().empty() && bed.host->firstResponder();
    })) << bed.driver->visibleTree();
  };
  auto issue = [&] {
    typeSmsCode();
    typePinTwice();
  };
  struct Trigger {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> answer;  // on the SMS-code screen; none: no screen of the call's own
    std::string outcome;
    bool notice = false;
    bool refusal = false;  // acted on inside the result only
  };
  const Trigger triggers[] = {
      {"issued", nullptr, issue, "ok:证书申请成功"},
      {"back on the SMS-code screen", nullptr, [this] { bed.driver->back(); }, "10003:取消成功"},
      {"the issue refused", [&] { service.scriptFault(kIssuePath, test::Fault::code("300302", "签发失败")); }, issue,
       "300302:签发失败", false, true},
      {"the lookup's network lost", [&] { service.scriptFault(kDetailPath, test::Fault::closeConnection()); }, nullptr,
       "10000:网络异常，请检查网络设置"},
      {"a wrong SMS code",
       nullptr,
       [this] {
         bed.driver->type("000000");
         bed.driver->tapText("完成");
       },
       "300101:验证码错误", true},
  };
  for (const Trigger& t : triggers) {
    auto run = [&](test::HostRoot& root, const std::function<void()>& act) {
      voucher = service.createVoucher("biz-ways-" + std::to_string(++n), "13800000004");
      outcomes.clear();
      next.clear();
      if (t.arrange) t.arrange();
      onOutcome = [&root, &act, covered = bool(t.answer)] {
        if (!covered) root.appeared = root.disappeared = 0;
        act();
      };
      apply();
      if (t.answer) {
        codeScreen();
        bed.advance(1s);
        root.appeared = root.disappeared = 0;
        t.answer();
      }
      // The host's next call asks the service first; its screens come on the clock that moves.
      ASSERT_TRUE(pump([&] { return !outcomes.empty(); })) << bed.driver->visibleTree();
      test::settleRequests(bed, service);
      bed.advance(1500ms);
      if (t.notice) {
        EXPECT_EQ(outcomes.front(), t.outcome);
      } else {
        EXPECT_EQ(outcomes, std::vector<std::string>{t.outcome});
      }
      service.clearFaults();
    };
    // Put back by the host, the screens of a call a notice left up end it once, as a cancel.
    auto after = [&] {
      pump([] { return false; }, 400ms);
      EXPECT_EQ(outcomes, (std::vector<std::string>{t.outcome, "10003:取消成功"}));
    };
    if (t.notice) {
      test::forEachHostWay(bed, test::noticeWays(ways), t.name, run, after);
    } else {
      test::forEachHostWay(bed, t.refusal ? test::insideOnly(ways) : t.answer ? ways : bare, t.name, run);
    }
    if (HasFatalFailure()) return;
  }
}

// The agreement page reports as its screens start to slide away. A host that acts inside that
// result, or just after it, finds its screens where it put them: its log-in or own screen on top
// of its root and linked there, the application it starts again on screen, its window closed or
// re-rooted with nothing of the flow left; and the call ends once.
TEST_F(EnrolmentFlow, AHostThatActsInsideTheAgreementPagesResultFindsItsScreensWhereItPutThem) {
  manager->setIsPin(false);  // a new voucher's agreement page follows the SMS code
  std::vector<std::string> next;
  int n = 0;
  const auto ways = test::hostWays(
      bed,
      [&] {
        manager->createRSACert(
            service.createVoucher("biz-next-" + std::to_string(++n), "13800000005"), true,
            [&](const std::string& t) { next.push_back("ok:" + t); },
            [&](long code, const std::string& m) { next.push_back(std::to_string(code) + ":" + m); });
      },
      [&] {
        EXPECT_TRUE(next.empty());
        ASSERT_NE(top<MERQCodeViewController>(), nullptr) << bed.driver->visibleTree();
        bed.driver->back();
        ASSERT_TRUE(pump([&] { return !next.empty(); }));
        EXPECT_EQ(next, std::vector<std::string>{"10003:取消成功"});
      });
  struct Trigger {
    const char* name;
    std::function<void()> tap;
    std::string outcome;
  };
  const Trigger triggers[] = {{"back", [this] { bed.driver->back(); }, "10003:取消成功"},
                              {"agree", [this] { bed.driver->tapText("同意"); }, "ok:证书申请成功"}};
  for (const Trigger& t : triggers) {
    test::forEachHostWay(bed, ways, t.name, [&](test::HostRoot& root, const std::function<void()>& act) {
      voucher = service.createVoucher("biz-" + std::to_string(++n), "13800000004");
      outcomes.clear();
      next.clear();
      apply();
      typeSmsCode();
      ASSERT_TRUE(agreementPageLoaded()) << bed.driver->visibleTree();
      bed.advance(1s);
      root.appeared = root.disappeared = 0;
      onOutcome = act;
      t.tap();
      // The host's next call asks the service first; its screens come on the clock that moves.
      ASSERT_TRUE(pump([&] { return !outcomes.empty(); }));
      test::settleRequests(bed, service);
      bed.advance(1500ms);
      EXPECT_EQ(outcomes, std::vector<std::string>{t.outcome});
    });
    if (HasFatalFailure()) return;
  }
}

// A host that moved its root to a second window and then closes or re-roots the first: the
// application shown over the root in the second window goes on and issues the certificate.
TEST_F(EnrolmentFlow, AnApplicationOverARootMovedToASecondWindowOutlivesTheFirst) {
  struct Row {
    const char* name;
    std::function<void(ui::Window& first)> act;
  };
  const Row rows[] = {
      {"the first window closed", [this](ui::Window& first) { bed.host->closeWindow(&first); }},
      {"the first window re-rooted",
       [](ui::Window& first) { first.setRootViewController(std::make_shared<ui::ViewController>()); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::shared_ptr<ui::Window> first = bed.window;
    bed.window = bed.host->makeWindow();
    bed.window->setRootViewController(first->rootViewController());
    bed.window->makeKeyAndVisible();
    voucher = service.createVoucher(std::string("biz-") + r.name, "13800000003");
    outcomes.clear();
    apply();
    ASSERT_TRUE(pump([&] { return top<MERQCodeViewController>() != nullptr; })) << bed.driver->visibleTree();
    r.act(*first);
    typeSmsCode();
    typePinTwice();
    ASSERT_TRUE(pump([&] { return !outcomes.empty(); })) << bed.driver->visibleTree();
    EXPECT_EQ(outcomes, std::vector<std::string>{"ok:证书申请成功"});
    EXPECT_FALSE(flowShown());
    bed.host->closeWindow(first.get());
  }
}

// The issue's answer never reaches the device: it comes after the client gave up, or the
// connection ends once the service has read the request. The service is asked what the voucher
// holds before the caller hears anything: the caller hears what the service did, and the device
// keeps the new key and its record exactly when the service certified it. A key the service had
// not certified when asked stays pending, since a slow service may still do it: the next
// application finds the certificate held when the service certified it meanwhile, and issues
// anew (letting the pending key go) when it did not.
TEST_F(EnrolmentFlow, AnIssueWhoseAnswerIsLostEndsAsTheServiceDecided) {
  MERQNetworkAlertPresenter alerts(bed.host.get());
  ServiceEnvironment::shared().alertPresenter = &alerts;
  // A client's time-out the service outwaits.
  transport = std::make_unique<platform::CurlTransport>(bed.loop,
                                                        platform::CurlTransport::Options{service.caPemPath(), 2s});
  ServiceEnvironment::shared().transport = transport.get();
  struct Row {
    const char* name;
    std::function<void()> arrange;  // once the set-PIN screen is up
    std::string outcome;
    bool issued;   // the service holds a certificate for the voucher afterwards
    bool recorded; // and the device its record and key
    bool pinEntry = true;  // off: the SMS-code screen issues under the key password
    bool actsLater = false;  // the service carries the issue out once the caller has heard
  };
  const Row rows[] = {
      {"answered after the client gave up", [&] { service.scriptFault(kIssuePath, test::Fault::answerAfterClientGaveUp()); },
       "ok:证书申请成功", true, true},
      {"dropped once the service acted", [&] { service.scriptFault(kIssuePath, test::Fault::dropAfterActing()); },
       "ok:证书申请成功", true, true},
      {"dropped before the service acted", [&] { service.scriptFault(kIssuePath, test::Fault::closeConnection()); },
       "10000:网络异常，请检查网络设置", false, false},
      // Nothing tells whether the key was certified: it stays, unrecorded.
      {"answered late, the service not to be asked either",
       [&] {
         service.scriptFault(kIssuePath, test::Fault::answerAfterClientGaveUp());
         service.scriptFault(kDetailPath, test::Fault::closeConnection());
       },
       "1002:证书生成超时", true, false},
      {"PIN entry off, answered after the client gave up",
       [&] { service.scriptFault(kIssuePath, test::Fault::answerAfterClientGaveUp()); }, "ok:证书申请成功", true, true,
       false},
      // Held past the client's time-out and the device's question.
      {"carried out after the device asked", [&] { service.scriptFault(kIssuePath, test::Fault::delayFor(60s)); },
       "1002:证书生成超时", true, false, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string bizNo = std::string("biz-") + r.name;
    voucher = service.createVoucher(bizNo, "13800000005");
    manager->setIsPin(r.pinEntry);
    service.setAgreementAccepted(voucher, true);
    const std::string password = r.pinEntry ? kPin : manager->keyPassword();
    outcomes.clear();
    apply();
    const std::set<std::string> keysBefore = keyFiles();
    if (r.pinEntry) {
      typeSmsCode();
      ASSERT_TRUE(pump([&] { return top<MERQPinViewController>() != nullptr; }));
      r.arrange();
      typePinTwice();
    } else {
      r.arrange();
      typeSmsCode();
    }
    ASSERT_TRUE(pump([&] { return !outcomes.empty(); })) << bed.driver->visibleTree();
    bed.advance(2s);  // a second end would show by now
    EXPECT_EQ(outcomes, std::vector<std::string>{r.outcome});
    // The flow went with the issue's network alert over it; a failed check of the service
    // leaves its own alert over the host's screen.
    EXPECT_TRUE(closeTheFlow()) << bed.driver->visibleTree();
    if (r.actsLater) {
      EXPECT_EQ(issuedCert(service, bizNo), nullptr);
      service.releaseDelays();
      ASSERT_TRUE(pump([&] { return issuedCert(service, bizNo) != nullptr; }));
    }
    EXPECT_EQ(issuedCert(service, bizNo) != nullptr, r.issued);
    EXPECT_EQ(deviceHoldsIssued(service, defaults, bizNo, password), r.recorded);
    // The new key stays: certified, or pending while the service may still certify it.
    EXPECT_EQ(keyFiles().size() - keysBefore.size(), 1u);

    // The next application: nothing to do when the service certified the key, else it issues
    // one, and the earlier key stays pending beside it: the service may yet carry its request out.
    // The new key's answer names no key: it stays pending too, until a certificate the service
    // shows is seen to be for it.
    service.clearFaults();
    outcomes.clear();
    apply();
    if (!r.issued) {
      typeSmsCode();
      if (r.pinEntry) typePinTwice();
    }
    ASSERT_TRUE(pump([&] { return !outcomes.empty(); })) << bed.driver->visibleTree();
    EXPECT_EQ(outcomes, std::vector<std::string>{r.issued ? "ok:已有证书，不用重复申请" : "ok:证书申请成功"});
    EXPECT_TRUE(deviceHoldsIssued(service, defaults, bizNo, password));
    EXPECT_EQ(keyFiles().size() - keysBefore.size(), r.issued ? 1u : 2u);
    EXPECT_EQ(MERQCertRecordStore(defaults).loadPending(MERQCertKind::RSA, voucher).size(), r.issued ? 0u : 2u);
  }
}

// The host takes the screens away (logs out, closes the window, puts in a new root) while the
// certificate is being issued: the flow's end waits for the request, and the caller hears what
// it did, once: the certificate issued and recorded (and the agreement the user accepted signed
// with it), or the service's refusal; never a cancel.
TEST_F(EnrolmentFlow, AnApplicationWhoseScreensGoWhileTheIssueIsOutEndsAsTheIssueDid) {
  auto logOut = [this] { bed.window->rootViewController()->dismiss(true); };
  struct Row {
    const char* name;
    std::function<void()> act;
    bool refused = false;   // the service refuses the issue
    bool pinEntry = true;   // off: the SMS-code screen's issue is out
    bool agreement = false;  // with PIN entry off: the agreement page's issue is out
  };
  const Row rows[] = {
      {"log-out", logOut},
      {"PIN entry off: log-out", logOut, false, false},
      {"PIN entry off: log-out, the issue refused", logOut, true, false},
      {"agreement page: log-out", logOut, false, false, true},
      {"agreement page: window closed", [this] { bed.closeWindow(); }, false, false, true},
      {"agreement page: log-out, the issue refused", logOut, true, false, true},
      {"window closed", [this] { bed.closeWindow(); }},
      {"window closed, the window kept", [this] { bed.closeWindow(true); }},
      {"root swapped", [this] { bed.replaceRoot(); }},
      {"root swapped, the old root kept", [this] { bed.replaceRoot(true); }},
      {"log-out, the issue refused", logOut, true},
  };
  std::string held;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string bizNo = std::string("biz-") + r.name;
    voucher = service.createVoucher(bizNo, "13800000004");
    if (held.empty()) held = voucher;
    manager->setIsPin(r.pinEntry);
    service.setAgreementAccepted(voucher, !r.agreement);
    const std::string password = r.pinEntry ? kPin : manager->keyPassword();
    outcomes.clear();
    apply();
    auto holdIssue = [&] {
      // The answer is held back until well after the host has acted.
      service.scriptFault(kIssuePath, test::Fault::delayFor(1500ms));
      if (r.refused) service.setVoucherAnswer(voucher, kIssuePath, {{"code", "300302"}, {"message", "签发失败"}});
    };
    const size_t sent = count(kIssuePath);
    if (r.pinEntry) {
      typeSmsCode();
      ASSERT_TRUE(pump([&] { return top<MERQPinViewController>() != nullptr; }));
      holdIssue();
      typePinTwice();
    } else if (r.agreement) {
      typeSmsCode();
      ASSERT_TRUE(agreementPageLoaded()) << bed.driver->visibleTree();
      holdIssue();
      bed.driver->tapText("同意");
    } else {
      holdIssue();
      typeSmsCode();
    }
    ASSERT_TRUE(pump([&] { return count(kIssuePath) > sent; }));
    r.act();
    EXPECT_TRUE(pump([&] { return !outcomes.empty(); }, 5s)) << bed.driver->visibleTree();
    bed.advance(2s);  // a second end would show by now
    EXPECT_EQ(outcomes, std::vector<std::string>{r.refused ? "300302:签发失败" : "ok:证书申请成功"});
    EXPECT_EQ(deviceHoldsIssued(service, defaults, bizNo, password), !r.refused);
    if (r.agreement) {
      EXPECT_EQ(voucherState(service, bizNo).value("agreementAccepted", false), !r.refused);
    }
    bed.reopenWindow();
    EXPECT_FALSE(flowShown());
    service.clearVoucherAnswer(voucher, kIssuePath);
  }
  // A later application finds the certificate held.
  manager->setIsPin(true);
  voucher = held;
  outcomes.clear();
  apply();
  ASSERT_TRUE(pump([&] { return !outcomes.empty(); }));
  EXPECT_EQ(outcomes, std::vector<std::string>{"ok:已有证书，不用重复申请"});
}

// The settings file refuses writes (a full disk or a read-only folder: the writer's seam fails
// every write of that file from the one given on). Before the request, the new key is noted
// pending, then its public half: when either write fails nothing is sent and the call says the
// records cannot be written (a note whose public half never reached the disk names no key file
// and stays until the bound lets it go). When the record after the issue fails: the caller hears
// that the certificate was issued but not kept, never the success; the key stays, noted pending
// on disk for a run started now to adopt, and the next lookup once the disk takes writes again
// writes the record.
TEST_F(EnrolmentFlow, AnIssueWhoseRecordDoesNotReachTheDiskIsNeverReportedAsKept) {
  struct WritesFail {
    WritesFail(const std::string& file, int allowed) {
      auto left = std::make_shared<std::atomic<int>>(allowed);
      platform::setAtomicWriteHookForTesting([file, left](const std::string& temporary) {
        return temporary.rfind(file + ".tmp-", 0) != 0 || (*left)-- > 0;
      });
    }
    ~WritesFail() { platform::setAtomicWriteHookForTesting({}); }
  };
  for (int allowed : {0, 1, 2}) {
    SCOPED_TRACE(allowed);
    const std::string bizNo = "biz-writes-" + std::to_string(allowed);
    voucher = service.createVoucher(bizNo, "13800000006");
    service.setAgreementAccepted(voucher, true);
    const std::set<std::string> keysBefore = keyFiles();
    outcomes.clear();
    apply();
    typeSmsCode();
    {
      WritesFail full(defaults.path(), allowed);
      typePinTwice();
      ASSERT_TRUE(pump([&] { return !outcomes.empty(); })) << bed.driver->visibleTree();
    }
    ASSERT_TRUE(closeTheFlow()) << bed.driver->visibleTree();
    platform::UserDefaults runStartedNow(defaults.path());
    EXPECT_FALSE(deviceHoldsIssued(service, runStartedNow, bizNo));
    if (allowed < 2) {
      EXPECT_EQ(outcomes, std::vector<std::string>{"40001:本机证书记录暂时无法写入，请稍后重试"});
      EXPECT_FALSE(issuedCert(service, bizNo));
      EXPECT_EQ(keyFiles(), keysBefore);
      const auto noted = MERQCertRecordStore(runStartedNow).loadPending(MERQCertKind::RSA, voucher);
      ASSERT_EQ(noted.size(), static_cast<size_t>(allowed));
      for (const auto& k : noted) EXPECT_EQ(k.publicKey, "");
      // The disk takes writes again: the application goes through.
      outcomes.clear();
      ASSERT_TRUE(applyThroughTheScreens()) << bed.driver->visibleTree();
      EXPECT_EQ(outcomes, std::vector<std::string>{"ok:证书申请成功"});
      continue;
    }
    EXPECT_EQ(outcomes, std::vector<std::string>{"10006:证书已签发，但未能保存到本机，请稍后重试"});
    ASSERT_TRUE(issuedCert(service, bizNo));
    EXPECT_EQ(keyFiles().size(), keysBefore.size() + 1);
    EXPECT_EQ(MERQCertRecordStore(runStartedNow).loadPending(MERQCertKind::RSA, voucher).size(), 1u);

    outcomes.clear();
    apply();
    ASSERT_TRUE(pump([&] { return !outcomes.empty(); }));
    EXPECT_EQ(outcomes, std::vector<std::string>{"ok:已有证书，不用重复申请"});
    platform::UserDefaults nextRun(defaults.path());
    EXPECT_TRUE(deviceHoldsIssued(service, nextRun, bizNo));
    EXPECT_TRUE(MERQCertRecordStore(nextRun).loadPending(MERQCertKind::RSA, voucher).empty());
  }
}

// Only the first write of the record fails (a disk that refuses one write, then takes the
// synchronisation that follows it): the record is on disk, so the caller hears the success and a
// run started now holds the certificate.
TEST_F(EnrolmentFlow, AnIssueWhoseRecordReachesTheDiskOnItsRetryIsReportedKept) {
  apply();
  typeSmsCode();
  const std::string path = defaults.path();
  // The settings writes before the request (the key's pending note) go through; the first one
  // once the service has issued is the record's.
  int afterIssue = 0;
  platform::setFileStepHookForTesting([&](platform::FileStep step, const std::string& p) {
    if (step != platform::FileStep::Rename || p != path || !issuedCert(service, "biz-1")) return 0;
    return afterIssue++ == 0 ? ENOSPC : 0;
  });
  typePinTwice();
  ASSERT_TRUE(pump([&] { return !outcomes.empty(); })) << bed.driver->visibleTree();
  platform::setFileStepHookForTesting({});
  EXPECT_GE(afterIssue, 2);
  EXPECT_EQ(outcomes, std::vector<std::string>{"ok:证书申请成功"});
  platform::UserDefaults runStartedNow(path);
  EXPECT_TRUE(deviceHoldsIssued(service, runStartedNow, "biz-1"));
}

// A program stopped while it holds the settings file's lock (in a debugger, by a signal): an
// application waits for it once, the limit at most, sends nothing and says the device's records
// cannot be written now; once the other has gone it goes through.
TEST_F(EnrolmentFlow, AnApplicationWhileAStoppedProgramHoldsTheSettingsSaysTheyCannotBeWrittenNow) {
  test::LockWaits waits(platform::FileLock::besideFile(defaults.path()), 200ms);
  test::StoppedLockHolder other(platform::FileLock::besideFile(defaults.path()));
  ASSERT_TRUE(other.stopped()) << other.failure();
  ASSERT_TRUE(applyThroughTheScreens()) << bed.driver->visibleTree();
  EXPECT_EQ(outcomes, std::vector<std::string>{"40001:本机证书记录暂时无法写入，请稍后重试"});
  EXPECT_EQ(waits.count(), 1);
  EXPECT_FALSE(issuedCert(service, "biz-1"));
  ASSERT_TRUE(closeTheFlow()) << bed.driver->visibleTree();

  other.end();
  outcomes.clear();
  ASSERT_TRUE(applyThroughTheScreens()) << bed.driver->visibleTree();
  EXPECT_EQ(outcomes, std::vector<std::string>{"ok:证书申请成功"});
  EXPECT_TRUE(deviceHoldsIssued(service, defaults, "biz-1"));
}

// Three programs of one user on one data folder. The first applies for a certificate while a
// second, started before the issue, holds the settings open; the second writes a setting after
// the first heard its success; a third, started then, looks the certificate up and finds it.
TEST_F(EnrolmentFlow, AnIssueInOneProgramIsFoundByAThirdAfterASecondWroteASetting) {
  test::SecondRun second(
      {"SharedDataFolder.SettingWriter", platform::dataRoot(), "setting", {{"path", defaults.path()}}});
  ASSERT_TRUE(second.waitFor("read")) << second.wait().output;
  ASSERT_TRUE(applyThroughTheScreens()) << bed.driver->visibleTree();
  ASSERT_EQ(outcomes, std::vector<std::string>{"ok:证书申请成功"});
  second.tell("write");
  const test::SecondRunResult wrote = second.wait();
  ASSERT_TRUE(wrote.passed()) << wrote.output;

  const test::SecondRunResult third = test::runSecond({"SharedDataFolder.Lookup",
                                                       platform::dataRoot(),
                                                       "lookup",
                                                       {{"path", defaults.path()},
                                                        {"keychain", keychain.folder()},
                                                        {"url", service.baseUrl()},
                                                        {"ca", service.caPemPath()},
                                                        {"app", service.appId()},
                                                        {"secret", service.appSecret()},
                                                        {"voucher", voucher}}});
  EXPECT_TRUE(third.passed()) << third.output;
  const std::string certID = MERQCertRecordStore(defaults)
                                 .loadCertfile(MERQCertKind::RSA, voucherState(service, "biz-1")["rsa"]["uuid"])
                                 ->certID;
  EXPECT_NE(third.output.find("lookup: ok:" + certID + "\n"), std::string::npos) << third.output;
}

TEST(SharedDataFolder, SettingWriter) {
  MVS_SECOND_RUN_ONLY("setting");
  platform::UserDefaults defaults(test::secondRunArg("path"));
  EXPECT_TRUE(defaults.readable());
  EXPECT_FALSE(defaults.hasKey("MERQS_"));
  test::secondRunTell("read");
  ASSERT_EQ(test::secondRunAwait(), "write");
  EXPECT_TRUE(defaults.setString("V1_kMERQCashRememberSelectTimeLongKey", std::string("30")));
}

TEST(SharedDataFolder, Lookup) {
  MVS_SECOND_RUN_ONLY("lookup");
  test::UiTestBed bed;
  platform::UserDefaults defaults(test::secondRunArg("path"));
  platform::Keychain keychain(test::secondRunArg("keychain"));
  platform::SeededRng rng{7};
  HostLibrary library(
      bed, defaults, keychain, rng,
      {test::secondRunArg("url"), test::secondRunArg("ca"), test::secondRunArg("app"), test::secondRunArg("secret")});
  std::string outcome;
  library.manager->getCertInfo(
      test::secondRunArg("voucher"), 1, false, [&](const Certfile& cert) { outcome = "ok:" + cert.certID; },
      [&](long code, const std::string& message) { outcome = std::to_string(code) + ":" + message; });
  EXPECT_TRUE(test::runScreens(
      bed, [&] { return !outcome.empty(); }, 10s));
  std::printf("lookup: %s\n", outcome.c_str());
  library.transport.reset();
  ServiceEnvironment::shared() = ServiceEnvironment{};
  OperationsEnvironment::shared() = OperationsEnvironment{};
}

// The settings file that holds the certificate's record is damaged, or cannot be read for now,
// when the host starts again. The damaged file is kept aside and the record read from what is
// whole in it; an unreadable one is left as it is and the application says the device's records
// could not be read, never starting a new issue beside the certificate, until it reads.
TEST_F(EnrolmentFlow, ARecordInASettingsFileThatIsDamagedOrUnreadableIsNotLost) {
  ASSERT_TRUE(applyThroughTheScreens()) << bed.driver->visibleTree();
  ASSERT_EQ(outcomes, std::vector<std::string>{"ok:证书申请成功"});
  const std::string path = defaults.path();
  const std::string whole = test::readFile(path);

  // A new run of the host on the same data root.
  std::unique_ptr<platform::UserDefaults> nextDefaults;
  auto restart = [&] {
    nextDefaults = std::make_unique<platform::UserDefaults>(path);
    CoreEnvironment core;
    core.mainLoop = &bed.loop;
    core.uiHost = bed.host.get();
    core.userDefaults = nextDefaults.get();
    core.keychain = &keychain;
    manager = std::make_unique<MERQSignManager>(core);
    manager->setKeyPassword("key-password-of-this-install");
    manager->setApp_id(service.appId());
    manager->setApp_secret(service.appSecret());
    ServiceEnvironment::shared().signManager = manager.get();
    OperationsEnvironment::shared().signManager = manager.get();
    manager->setOperations(std::make_shared<MERQOperations>());
    manager->setIsPin(true);
  };
  auto applied = [&] {
    outcomes.clear();
    apply();
    EXPECT_TRUE(pump([&] { return !outcomes.empty(); })) << bed.driver->visibleTree();
    return outcomes;
  };

  // Garbage where the file's end should be.
  ASSERT_TRUE(test::writeFile(path, whole.substr(0, whole.size() - 2) + "\x01garbage"));
  restart();
  EXPECT_EQ(applied(), std::vector<std::string>{"ok:已有证书，不用重复申请"});
  EXPECT_EQ(test::readFile(path + ".damaged-1"), whole.substr(0, whole.size() - 2) + "\x01garbage");

  // Unreadable for now (the reader's seam, as the test runs as root).
  const std::string before = test::readFile(path);
  int failing = EACCES;
  platform::setFileReadHookForTesting([&](const std::string& p) { return p == path ? failing : 0; });
  restart();
  EXPECT_EQ(applied(), std::vector<std::string>{"40001:本机证书记录暂时无法读取，请稍后重试"});
  EXPECT_FALSE(flowShown());
  EXPECT_EQ(test::readFile(path), before);
  failing = 0;
  EXPECT_EQ(applied(), std::vector<std::string>{"ok:已有证书，不用重复申请"});
  platform::setFileReadHookForTesting({});
}

TEST_F(EnrolmentFlow, FailedIssueLeavesNoKeyFileAndCertIDsNeverCollide) {
  const std::string first = MERQCreateCertOperation::freshCertID();
  MERQSdk::createRSAKeyWithPassword(kPin, first, false);
  const std::string second = MERQCreateCertOperation::freshCertID();
  EXPECT_NE(second, first);
  EXPECT_GE(second, first);
  MERQSdk::removeFileWithCertID(first);

  // No SMS proof: the service refuses, and the new key goes with the failure.
  std::vector<std::string> ends;
  manager->setVoucherId(voucher);
  MERQCreateCertOperation::createCertWithPutPin(
      kPin, "not-a-proof", [&](const json&) { ends.push_back("ok"); },
      [&](long code, const std::string&) { ends.push_back(std::to_string(code)); });
  ASSERT_TRUE(pump([&] { return !ends.empty(); }));
  EXPECT_NE(ends[0], "ok");
  for (int64_t ms = -3; ms <= 3; ++ms) {
    std::string id = std::to_string(std::stoll(second) + ms);
    EXPECT_FALSE(MERQSdk::isCheckFileExistWithCertID(id)) << id;
  }
}

}  // namespace
}  // namespace mvs
