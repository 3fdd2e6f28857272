// The operations' test host: the library's operations and screens on a manual loop with the real
// PIN pop-ups, talking over real HTTPS to the loopback test service (TLS verified), and the
// user's RSA key, certificate and local record.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pkcs7.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/MERQAnimationModel.h"
#include "core/MERQCertRecordStore.h"
#include "core/MERQCashePinManager.h"
#include "core/MERQSignManager.h"
#include "operations/MERQCreateCertOperation.h"
#include "operations/MERQOperations.h"
#include "operations/MERQOriginSignOperation.h"
#include "operations/MERQSignOperation.h"
#include "platform/base64.h"
#include "platform/curl_transport.h"
#include "platform/fixed_clock.h"
#include "platform/keychain.h"
#include "platform/log.h"
#include "platform/openssl_ptr.h"
#include "platform/paths.h"
#include "platform/seeded_rng.h"
#include "platform/ui/ui_host.h"
#include "platform/ui/view.h"
#include "platform/ui/view_controller.h"
#include "platform/user_defaults.h"
#include "rsa_keystore/MERQSdk.h"
#include "screens/MERQDefaultFlows.h"
#include "screens/MERQScreens.h"
#include "screens/enrolment/MERQEnrolmentScreens.h"
#include "service/ServiceEnvironment.h"
#include "testsupport/flow_recording_keychain.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_service/certificates.h"
#include "testsupport/test_service/pkcs7.h"
#include "testsupport/test_service/rsa_certificate.h"
#include "testsupport/test_service/test_service.h"
#include "tests/operations/enrolment_driver.h"
#include "tests/operations/quitting_library.h"
#include "testsupport/ui/ui_test_bed.h"

namespace mvs {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Fault;
using test::TestService;

constexpr const char* kPin = "135790";
constexpr const char* kWrong = "000000";
constexpr const char* kDetailPath = "/api/v1/cert/getCertInfo";
constexpr const char* kP7Path = "/api/v1/p7/getPkcs7data";
constexpr const char* kP7ListPath = "/api/v1/p7/packagePkcs7datas";
constexpr const char* kLogPath = "/api/v1/sysErrorLog/pushErroLog";

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline std::string b64(const std::string& s) { return platform::base64Encode(s); }

inline bool verifies(const std::string& p7Base64, const Bytes& content, X509* ca) {
  return test::service::verifiesDetached(p7Base64, content, ca);
}

inline OperationsEnvironment envOf(MERQSignManager& m) {
  OperationsEnvironment env;
  env.signManager = &m;
  return env;
}

// A host on a manual loop with the library's operations and screens, talking to the test
// service. The user holds one RSA certificate (key file, local record) unless a test undoes it.
class SigningFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.start());
    auto root = std::make_shared<ui::ViewController>();
    root->id = "root";
    bed.setRoot(root);
    bed.settle();

    CoreEnvironment core;
    core.mainLoop = &bed.loop;
    core.uiHost = bed.host.get();
    core.userDefaults = &defaults;
    core.keychain = &flowKeychain;
    core.clock = &clock;
    test::makeServiceManager(core, service, manager, cache);
    transport = std::make_unique<platform::CurlTransport>(
        bed.loop, platform::CurlTransport::Options{service.caPemPath(), 2s});
    ServiceEnvironment& s = ServiceEnvironment::shared();
    s = ServiceEnvironment{};
    s.signManager = manager.get();
    s.transport = transport.get();
    s.testBaseURL = service.baseUrl();

    screens = std::make_shared<MERQScreens>(bed.host.get());
    OperationsEnvironment ops;
    ops.signManager = manager.get();
    ops.screens = screens;
    manager->setOperations(std::make_shared<MERQOperations>(ops));
    manager->setScreens(screens);
    manager->setIsPin(true);
  }
  void TearDown() override {
    // Replies still in flight land on the loop before it goes.
    transport.reset();
    ServiceEnvironment::shared() = ServiceEnvironment{};
    if (sharedEnvironments_) {
      OperationsEnvironment::shared() = OperationsEnvironment{};
      CoreEnvironment::shared() = CoreEnvironment{};
    }
    // Keys, records and keychain items: the fixture's folder and the data root's key files.
    EXPECT_THAT(test::openToOthers(dir.path()), ::testing::IsEmpty());
    EXPECT_THAT(test::openToOthers(platform::dataRoot()), ::testing::IsEmpty());
  }

  // For flows whose screens reach the operations through the shared environments (enrolment and
  // PIN screens): the core's loop and host are this bed's, and the operations get the enrolment
  // screens on a seeded keypad. Both are put back after the test.
  OperationsEnvironment& useSharedEnvironments() {
    sharedEnvironments_ = true;
    CoreEnvironment& core = CoreEnvironment::shared();
    core.mainLoop = &bed.loop;
    core.uiHost = bed.host.get();
    OperationsEnvironment& ops = OperationsEnvironment::shared();
    ops = OperationsEnvironment{};
    ops.signManager = manager.get();
    ops.screens = screens;
    ops.enrolmentScreens = std::make_shared<MERQEnrolmentScreens>(bed.host.get(), &rng);
    return ops;
  }

  // What MERQInstallDefaultFlows adds for a host (the network alert among it) where this host
  // has plugged nothing in; put back after the test.
  void installDefaultFlows() {
    sharedEnvironments_ = true;
    MERQInstallDefaultFlows(*manager);
  }
  // The alerts the host's screen showed so far, "alert-shown <title>" each.
  std::vector<std::string> alertsShown() const {
    std::vector<std::string> out;
    for (const auto& e : bed.host->events())
      if (e.kind == ui::UiEventKind::AlertShown) out.push_back(e.text());
    return out;
  }

  // A key under the PIN, a certificate for it from the service, and the device's record.
  test::IssuedCertificate enrol(const std::string& pin = kPin, const std::string& certID = "1700000000001") {
    test::IssuedCertificate c = test::issueRsaKeyCertificate(service, pin, certID);
    EXPECT_TRUE(MERQCertRecordStore(defaults).save(MERQCertKind::RSA, c.uuid, certID, c.id));
    certID_ = certID;
    return c;
  }

  // Puts back the record and, when it was deleted, a key file of the same name (a new key: only
  // for checks that never sign).
  void restore(const test::IssuedCertificate& c, const std::string& pin) {
    MERQCertRecordStore(defaults).save(MERQCertKind::RSA, c.uuid, certID_, c.id);
    if (!MERQSdk::isCheckFileExistWithCertID(certID_)) {
      testing::internal::CaptureStdout();
      MERQSdk::createRSAKeyWithPassword(pin, certID_, true);
      testing::internal::GetCapturedStdout();
    }
  }

  // Runs the loop until the condition holds (replies arrive from the transport's thread).
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 8s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      bed.loop.drain();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  // Waits until the requests the loop is waiting on have come back and been handled.
  void settleRequests() { test::settleRequests(bed, service); }

  // The host's blocks: each outcome as "ok:<value>" or "<code>:<message>", with the HUD event
  // last seen in the event log when it arrived and, for failures, how many error-log records
  // the service had by then.
  struct Host {
    std::vector<std::string> outcomes;
    std::vector<std::string> hudAtOutcome;
    std::vector<size_t> logsAtFailure;
    std::string p7;
    std::vector<std::map<std::string, std::string>> list;
  };
  std::string lastHud() const {
    const auto& events = bed.host->events();
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->kind == ui::UiEventKind::HudShown) return "shown";
      if (it->kind == ui::UiEventKind::HudHidden) return "hidden";
    }
    return "none";
  }
  std::function<void(const std::string&)> text(Host& h) {
    return [this, &h](const std::string& t) {
      h.hudAtOutcome.push_back(lastHud());
      h.p7 = t;
      h.outcomes.push_back("ok");
    };
  }
  std::function<void(const std::vector<std::map<std::string, std::string>>&)> list(Host& h) {
    return [this, &h](const std::vector<std::map<std::string, std::string>>& l) {
      h.hudAtOutcome.push_back(lastHud());
      h.list = l;
      h.outcomes.push_back("ok");
    };
  }
  MERQFailureBlock failure(Host& h) {
    return [this, &h](long code, const std::string& message) {
      h.hudAtOutcome.push_back(lastHud());
      h.logsAtFailure.push_back(count(kLogPath));
      h.outcomes.push_back(std::to_string(code) + ":" + message);
    };
  }
  // The same, with `then` run after each outcome, in the host's block.
  std::function<void(const std::string&)> text(Host& h, std::function<void()> then) {
    return [t = text(h), then](const std::string& v) {
      t(v);
      if (then) then();
    };
  }
  MERQFailureBlock failure(Host& h, std::function<void()> then) {
    return [f = failure(h), then](long code, const std::string& m) {
      f(code, m);
      if (then) then();
    };
  }
  // Ends once a success or a failure other than the empty-PIN notice arrived.
  static bool ended(const Host& h) {
    for (const auto& o : h.outcomes)
      if (o != "50005:PIN码不能为空") return true;
    return false;
  }

  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : service.requestLog()) out.push_back(r.path);
    return out;
  }
  size_t count(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : service.requestLog()) n += r.path == path;
    return n;
  }
  bool shows(const std::function<bool(const ui::View&)>& match) const {
    for (ui::View* v : bed.driver->visibleViews())
      if (match(*v)) return true;
    return false;
  }
  bool popupShown() const {
    return shows([](const ui::View& v) { return v.id == "MERQPasswordView" || v.id == "MERQCashePinPasswordView"; });
  }

  // The tries left that the pop-up's tip shows, or "" without a tip.
  std::string tipNumber() const {
    for (int n = 1; n <= 5; ++n) {
      const std::string tip = "签署密码错误,剩余" + std::to_string(n) + "次";
      if (shows([&](const ui::View& v) { return v.visibleText() == tip; })) return std::to_string(n);
    }
    return "";
  }

  // Types a PIN into the open pop-up and confirms it.
  void enterPin(const std::string& pin) {
    ASSERT_TRUE(pump([this] { return popupShown(); })) << "no pop-up";
    // A wrong PIN stays in the box; the user clears it first.
    bed.driver->deleteBackward(6);
    if (!pin.empty()) bed.driver->type(pin);
    bed.loop.drain();
    if (shows([](const ui::View& v) { return v.visibleText() == "确认"; })) bed.driver->tapText("确认");
    bed.loop.drain();
  }

  // The call a host started again (`next`) asks for the PIN; cancelled there, it ends once.
  void cancelAtPopup(const Host& next) {
    EXPECT_TRUE(next.outcomes.empty());
    ASSERT_TRUE(pump([this] { return popupShown(); }));
    bed.driver->tapText("取消");
    ASSERT_TRUE(pump([&] { return ended(next); }));
    EXPECT_EQ(next.outcomes, std::vector<std::string>{"10003:取消成功"});
  }

  // None of the secrets reached the event log, the captured log, the user defaults or a request.
  void expectNoSecretAnywhere(const std::vector<std::string>& secrets, const LogCapture& capture) {
    settleRequests();
    std::ifstream in(dir.file("defaults.json"));
    std::stringstream file;
    file << in.rdbuf();
    std::string events;
    for (const auto& e : bed.host->eventTexts()) events += e + "\n";
    std::string requests;
    for (const auto& r : service.requestLog()) requests += r.data.dump();
    for (const std::string& secret : secrets) {
      SCOPED_TRACE(secret);
      EXPECT_EQ(events.find(secret), std::string::npos);
      EXPECT_FALSE(capture.contains(secret));
      EXPECT_EQ(file.str().find(secret), std::string::npos);
      EXPECT_EQ(requests.find(secret), std::string::npos);
    }
  }

  TestService service;
  test::UiTestBed bed;
  test::TempDir dir{"mvs-ops"};
  // The core's clock starts at the wall time (the service checks envelope timestamps); a test
  // that moves it moves the service's clock along.
  platform::FixedClock clock{std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count()};
  platform::UserDefaults defaults{dir.file("defaults.json")};
  platform::Keychain keychain{dir.file("keychain")};
  // The manager's way to `keychain`, noting the flow of each call.
  test::FlowRecordingKeychain flowKeychain{keychain};
  std::unique_ptr<MERQSignManager> manager;
  std::unique_ptr<MERQCashePinManager> cache;
  std::unique_ptr<platform::CurlTransport> transport;
  std::shared_ptr<MERQScreens> screens;
  // The enrolment keypad's shuffles, the same in every run.
  platform::SeededRng rng{7};
  std::string certID_;
  bool sharedEnvironments_ = false;
};

}  // namespace
}  // namespace mvs
