// The brokerage facade end to end: HTTPS on loopback against the test service's main and
// brokerage listeners (TLS verified), an RSA key in the key store with a certificate the
// service issued for it, the real PIN pop-up driven as a person would, and the HUD followed in
// the screen host's event log. The brokerage service checks each signature with OpenSSL
// against the certificate it was given. The certificate lookup behind the settings manager is
// a test stand-in over the real certificate-detail request, local record and key file.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "core/MERQCertRecordStore.h"
#include "core/MERQSignManager.h"
#include "platform/base64.h"
#include "platform/curl_transport.h"
#include "platform/keychain.h"
#include "platform/log.h"
#include "platform/ui/view_controller.h"
#include "platform/user_defaults.h"
#include "rsa_keystore/MERQSdk.h"
#include "operations/OperationsEnvironment.h"
#include "screens/MERQDefaultFlows.h"
#include "screens/MERQScreens.h"
#include "screens/pin/MERQPasswordView.h"
#include "service/MERQNetworkManager.h"
#include "service/MERQQSManager.h"
#include "service/MERQQSSettings.h"
#include "service/MERQServiceClient.h"
#include "service/ServiceEnvironment.h"
#include "testsupport/core_doubles/core_doubles.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_service/test_service.h"
#include "testsupport/ui/ui_test_bed.h"
#include "testsupport/test_service/rsa_certificate.h"

namespace mvs {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Fault;
using test::TestService;

// Runs whole signing calls through MERQQSManager against a local test service, with a real user
// interface and a real key store. The QsFacade fixture wires these together: a test enrols a key,
// starts a run with signFile(), pumps the main loop until the pop-up or the outcome appears, and
// types PINs through the UI driver. HUD events and status reports share one `timeline`, so their
// relative order can be checked, while outcomes go to `ends`. What reached the service is read
// back from its request log and brokerage sessions.
constexpr const char* kCertId = "1700000000777";
// Six digits, because the pop-up of a normal run confirms by itself at the sixth; the wrong PIN
// below has the same length for the same reason.
constexpr const char* kPin = "135790";
constexpr const char* kWrong = "246802";
constexpr const char* kKeyPassword = "Kp0eH8wU9sD8qQ9lJ6cL7";
// These texts have the form that signFile() writes into `ends`, "failure:<code>:<message>", so
// tests can compare them directly.
const std::string kTooMany = "failure:50003:签署密码错误次数过多，请重新发起签署";
const std::string kCancelled = "failure:10003:取消成功";
const std::string kRetry = "failure:50003:请重试";
const std::string kNoCert = "failure:40001:暂无可用证书";
const std::string kBadData = "failure:10000:数据返回异常，请重试";

// The certificate lookup as the operations make it: the detail request, then the local record
// and its key file. `afterLookup` runs before the success is handed on.
class LookupOperations : public test::ScriptedOperations {
 public:
  // Not owned. The fixture sets it in SetUp(), and the lookup reads the voucher and protocol type
  // from it, so it must be set before the first call.
  MERQSignManager* manager = nullptr;
  std::function<void()> afterLookup;

  void getCertDetailWithCertType(long certType, std::function<void(const Certfile&)> success,
                                 MERQFailureBlock failure) override {
    // Recorded before the request goes out, so a test can check the call and its arguments without
    // waiting for a reply.
    record(test::PortCall("getCertDetailWithCertType", {certType}));
    // Serves for both of the callbacks passed between success and failure below. Either one ends
    // the lookup as "no certificate".
    auto agreement = [failure](const json&) { MERQErrorTable::kNoCertificate.report(failure); };
    MERQNetworkManager::certDetailWithVoucherId(
        manager->voucherId(), manager->protocolType(), certType,
        [this, success, failure](const json& reply) {
          Certfile cert = Certfile::fromJSON(reply.value("content", json::object()));
          // The record is found by the uuid from the reply, but the ID that names the key file
          // comes from the record. Both the record and the file have to exist; if either is
          // missing, the lookup ends with "no certificate" and `success` is not called.
          auto local = MERQCertRecordStore(manager->environment().resolvedUserDefaults())
                           .loadCertfile(MERQCertKind::RSA, cert.uuid);
          if (!local || !MERQSdk::isCheckFileExistWithCertID(local->certID)) {
            MERQErrorTable::kNoCertificate.report(failure);
            return;
          }
          cert.certID = local->certID;
          // Lets a test change the world after the checks above have passed, for example by
          // removing the key file that was just found.
          if (afterLookup) afterLookup();
          success(cert);
        },
        agreement, agreement,
        [failure](const json& reply) {
          Error e = MERQErrorTable::failureFromReply(reply);
          failure(e.code, e.message);
        });
  }
};

// The fixture is its own alert presenter, so an alert raised during a run lands in `alerts`, where
// a test can assert that there was none.
class QsFacade : public ::testing::Test, public MERQAlertPresenter {
 protected:
  // The order matters. The service starts first because its addresses and CA file are needed
  // later, and the manager exists before useTimeout(), which stores a pointer to it. The event
  // hook comes last, so the events of the setup stay out of `timeline`.
  void SetUp() override {
    ASSERT_TRUE(service.start());
    auto root = std::make_shared<ui::ViewController>();
    bed.setRoot(root);
    bed.settle();
    CoreEnvironment core;
    core.mainLoop = &bed.loop;
    core.userDefaults = &defaults;
    core.keychain = &keychain;
    core.uiHost = bed.host.get();
    core.deviceInfo = &bed.device;
    manager = std::make_unique<MERQSignManager>(core);
    manager->setApp_id(service.appId());
    manager->setApp_secret(service.appSecret());
    ops->manager = manager.get();
    manager->setOperations(ops);
    manager->setService(std::make_shared<MERQServiceClient>());
    manager->setScreens(std::make_shared<MERQScreens>(bed.host.get()));
    useTimeout(std::nullopt);
    MERQQSSettings::shared() = MERQQSSettings{};
    bed.host->onEvent = [this](const ui::UiEvent& e) {
      // Keeps only HUD events and those that name the password view; other screen events would
      // make the exact timeline comparisons fail.
      const std::string t = e.text();
      if (t.rfind("hud-", 0) == 0 || t.find("MERQPasswordView") != std::string::npos) timeline.push_back(t);
    };
  }

  // The shared environment holds plain pointers to the manager, the transport and this fixture, so
  // it is emptied before those objects are destroyed.
  void TearDown() override {
    service.stop();
    ServiceEnvironment::shared() = ServiceEnvironment{};
    MERQQSSettings::shared() = MERQQSSettings{};
  }

  void creatAlertWithTitle(const std::string& title, const std::string&, const std::string&) override {
    alerts.push_back(title);
  }

  // Builds a new transport and then refills the whole shared environment, since that keeps a plain
  // pointer to the transport. Call it between runs, not during one. With nullopt no timeout of the
  // test's own is set.
  void useTimeout(std::optional<std::chrono::milliseconds> timeout) {
    transport = std::make_unique<platform::CurlTransport>(
        bed.loop, platform::CurlTransport::Options{service.caPemPath(), timeout});
    ServiceEnvironment& s = ServiceEnvironment::shared();
    s = ServiceEnvironment{};
    s.signManager = manager.get();
    s.transport = transport.get();
    s.alertPresenter = this;
    s.testBaseURL = service.baseUrl();
    s.brokerageTestBaseURL = service.brokerageBaseUrl();
  }

  // A key under `password`, a certificate the service issued for it, and the local record.
  test::IssuedCertificate enrol(const std::string& password) {
    test::IssuedCertificate c = test::issueRsaKeyCertificate(service, password, kCertId);
    // Stored under the uuid that the service reports, because LookupOperations searches by that
    // uuid to get back to kCertId and the key file.
    EXPECT_TRUE(MERQCertRecordStore(defaults).save(MERQCertKind::RSA, c.uuid, kCertId, c.id));
    return c;
  }

  // Runs the loop until the condition holds; replies arrive from the transport's thread.
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    // The loop is drained and the condition tested before the clock is looked at, so a condition
    // met by the last drain still counts after the deadline. The steady clock keeps the limit
    // independent of changes to the system time.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      bed.loop.drain();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
  }

  // A signing run whose status reports and end go into the timeline.
  void signFile(const std::string& voucherId, bool isProgressbar, const std::string& clientId = "client-A",
                const std::string& appId = "app-A") {
    // The PDF ID is derived from the client ID, so runs for different clients ask for different
    // documents. Outcomes are appended to `ends`, not to `timeline`.
    qs.qsSignFile(
        voucherId, clientId, appId, "PDF-" + clientId, "page 1", "stamp", isProgressbar,
        [this](long status) { timeline.push_back("status:" + std::to_string(status)); },
        [this] { ends.push_back("success"); },
        [this](long code, const std::string& message) {
          ends.push_back("failure:" + std::to_string(code) + ":" + message);
        });
  }
  // Waits for a total of `n` outcomes and does not clear old ones. A test that starts another run
  // has to clear `ends` first or ask for a higher number.
  bool ended(size_t n = 1) {
    return pumpUntil([&] { return ends.size() >= n; });
  }

  bool popupShown() { return lenient().findText(MERQPasswordView::kTitle) != nullptr; }
  bool waitForPopup() {
    // Stops as soon as the run ends as well, so a run that fails before asking for a PIN returns
    // false at once and does not use up the 15 seconds.
    return pumpUntil([&] { return popupShown() || !ends.empty(); }) && popupShown();
  }
  // Clears what the pop-up kept from a wrong try, then types six digits (which confirms).
  void enter(const std::string& pin) {
    // Deletes six characters, a full entry, so digits left from a wrong try cannot mix with the
    // new ones.
    bed.driver->deleteBackward(6);
    bed.driver->type(pin);
  }
  std::string tipText() {
    // Tries each possible remainder from 5 down to 1 and returns the text that is on screen, or ""
    // when no tip is shown.
    for (int left = 5; left >= 1; --left) {
      std::string t = "签署密码错误,剩余" + std::to_string(left) + "次";
      if (lenient().findText(t)) return t;
    }
    return "";
  }
  ui::UiDriver& lenient() {
    // Built on first use, as the screen host must exist by then, and kept afterwards. It answers
    // the questions where "not found" is a valid result.
    if (!lenientDriver) lenientDriver = std::make_unique<ui::UiDriver>(*bed.host, ui::UiDriver::Mode::Lenient);
    return *lenientDriver;
  }

  bool hudShown() const {
    // The latest HUD event decides, so the search runs backwards: after "hud-shown", "status:1",
    // "hud-hidden" the answer is false. With no HUD event it is false too, so clearing `timeline`
    // while the HUD is up makes it read as hidden.
    for (auto it = timeline.rbegin(); it != timeline.rend(); ++it) {
      if (*it == "hud-shown") return true;
      if (*it == "hud-hidden") return false;
    }
    return false;
  }
  // Paths in the order of the log, so the comparisons check the sequence of requests as well as
  // which were made.
  std::vector<std::string> paths(const std::string& listener) const {
    std::vector<std::string> out;
    for (const auto& r : service.requestLog()) {
      if (r.listener == listener) out.push_back(r.path);
    }
    return out;
  }
  static std::string envelopeMember(const test::LoggedRequest& r, const std::string& name) {
    for (const auto& [k, v] : r.envelope) {
      if (k == name) return v;
    }
    // A marker that differs from "", so a member that was not sent can be told from one sent
    // empty.
    return "<absent>";
  }

  // Members are destroyed in reverse order. The manager and the transport come after the UI bed,
  // the defaults and the keychain they point to, and the temporary directory comes before the two
  // stores that keep their files in it.
  TestService service;
  test::UiTestBed bed;
  test::TempDir dir{"mvs-brokerage-facade"};
  platform::UserDefaults defaults{dir.file("defaults.json")};
  platform::Keychain keychain{dir.file("keychain")};
  std::unique_ptr<MERQSignManager> manager;
  // The fixture keeps its own reference, so the recorded calls stay readable after a test has
  // taken the operations away from the manager.
  std::shared_ptr<LookupOperations> ops = std::make_shared<LookupOperations>();
  std::unique_ptr<platform::CurlTransport> transport;
  std::unique_ptr<ui::UiDriver> lenientDriver;
  MERQQSManager qs;
  std::vector<std::string> timeline;
  std::vector<std::string> ends;
  std::vector<std::string> alerts;
};

// The library's own operations, as a host installs them, look the certificate up for the run.
TEST_F(QsFacade, DefaultFlowsLookUpTheCertificateAndTheBrokerageServiceVerifies) {
  test::IssuedCertificate cert = enrol(kPin);
  manager->setIsPin(true);
  manager->setOperations(nullptr);
  manager->setScreens(nullptr);
  MERQInstallDefaultFlows(*manager);
  struct Reset {
    // A destructor does the reset because a failed ASSERT returns from the test early, and the
    // shared operations environment would then leak into later tests.
    ~Reset() { OperationsEnvironment::shared() = OperationsEnvironment{}; }
  } reset;
  signFile(cert.voucherId, true);
  ASSERT_TRUE(waitForPopup());
  enter(kPin);
  ASSERT_TRUE(ended());
  EXPECT_EQ(ends, std::vector<std::string>{"success"});
  EXPECT_TRUE(ops->calls.empty());
  ASSERT_EQ(service.brokerageSessions().size(), 1u);
  EXPECT_TRUE(service.brokerageSessions()[0].signedByClient);

  // Without the key file the real lookup finds no certificate to sign with.
  MERQSdk::removeFileWithCertID(kCertId);
  // Confirms the removal took effect, so that the failure below can be put down to the missing
  // file.
  ASSERT_FALSE(MERQSdk::isCheckFileExistWithCertID(kCertId));
  ends.clear();
  signFile(cert.voucherId, true);
  ASSERT_TRUE(ended());
  EXPECT_EQ(ends, std::vector<std::string>{"failure:40001:暂无可用证书"});
}

TEST_F(QsFacade, RightPinSignsAndTheBrokerageServiceVerifies) {
  test::IssuedCertificate cert = enrol(kPin);
  manager->setIsPin(true);
  // Started before the run, so the check at the end that the PIN was not logged covers everything
  // from the lookup to the signature.
  LogCapture log;
  signFile(cert.voucherId, true);
  ASSERT_TRUE(waitForPopup());
  // The HUD covers the lookup and the hash request, and goes down before the pop-up is added, so
  // the user is not asked for a PIN behind a progress display.
  EXPECT_EQ(timeline, (std::vector<std::string>{"hud-shown", "status:1", "hud-hidden",
                                                "overlay-added MERQPasswordView"}));
  // Starts a new timeline, so that front() below is the first event after the PIN and not the HUD
  // of the lookup.
  timeline.clear();
  enter(kPin);
  ASSERT_TRUE(ended());
  EXPECT_EQ(ends, std::vector<std::string>{"success"});
  // The HUD goes up for the check and stays until the brokerage service has answered.
  ASSERT_FALSE(timeline.empty());
  EXPECT_EQ(timeline.front(), "hud-shown");
  EXPECT_EQ(timeline.back(), "hud-hidden");
  // Exactly one hide means the HUD did not go down and up again between the PIN check and the
  // signature request.
  EXPECT_EQ(std::count(timeline.begin(), timeline.end(), "hud-hidden"), 1);
  EXPECT_NE(std::find(timeline.begin(), timeline.end(), "status:2"), timeline.end());
  EXPECT_FALSE(popupShown());

  ASSERT_EQ(service.brokerageSessions().size(), 1u);
  EXPECT_TRUE(service.brokerageSessions()[0].signedByClient);
  EXPECT_EQ(paths("brokerage"), (std::vector<std::string>{"/getPdfHashById", "/signFromHash"}));
  for (const auto& r : service.requestLog()) {
    // Both listeners write to one log; the main service's requests do not carry this client
    // identity and are left out.
    if (r.listener != "brokerage") continue;
    EXPECT_EQ(envelopeMember(r, "clientId"), "client-A");
    EXPECT_EQ(r.data.value("appId", ""), "app-A");
  }
  EXPECT_TRUE(service.errorLog().empty());
  EXPECT_FALSE(log.contains(kPin));
  EXPECT_TRUE(alerts.empty());
}

TEST_F(QsFacade, PinEntryOffSignsWithTheKeyPasswordWithoutPopupOrStatus) {
  // The key is made under the key password here, not under a PIN, because with PIN entry off that
  // password is what unlocks it.
  test::IssuedCertificate cert = enrol(kKeyPassword);
  manager->setKeyPassword(kKeyPassword);
  manager->setIsPin(false);
  signFile(cert.voucherId, true);
  ASSERT_TRUE(ended());
  EXPECT_EQ(ends, std::vector<std::string>{"success"});
  // The exact list rules out "status:1", "status:2" and the pop-up, although the progress bar was
  // asked for.
  EXPECT_EQ(timeline, (std::vector<std::string>{"hud-shown", "hud-hidden"}));
  EXPECT_TRUE(service.brokerageSessions().at(0).signedByClient);
}

TEST_F(QsFacade, PinTableWithHudUnderThePopup) {
  test::IssuedCertificate cert = enrol(kPin);
  manager->setIsPin(true);
  // Each case types the PINs in `wrong`, then does `last`: one more right PIN, one more wrong PIN,
  // or a tap on cancel.
  struct Case {
    const char* name;
    std::vector<std::string> wrong;  // wrong PINs before the last action
    enum { Right, Wrong, Cancel } last;
    std::string end;
  };
  // Five wrong tries are the most that leave the pop-up open; a sixth ends the run.
  const std::vector<std::string> five(5, kWrong);
  const Case cases[] = {
      {"right at once", {}, Case::Right, "success"},
      {"five wrong, then right", five, Case::Right, "success"},
      {"six wrong", five, Case::Wrong, kTooMany},
      {"cancel", {kWrong}, Case::Cancel, kCancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One enrolled key serves all four cases, so the records of the previous run are cleared here.
    // That the later cases still get their full number of tries shows that the count starts afresh
    // with each run.
    ends.clear();
    timeline.clear();
    service.clearRequestLog();
    signFile(cert.voucherId, true);
    ASSERT_TRUE(waitForPopup());
    for (size_t i = 0; i < c.wrong.size(); ++i) {
      enter(c.wrong[i]);
      bed.settle();
      EXPECT_TRUE(popupShown());
      // The first wrong PIN (i = 0) leaves 5 tries and the fifth (i = 4) leaves 1.
      EXPECT_EQ(tipText(), "签署密码错误,剩余" + std::to_string(5 - i) + "次");
      EXPECT_TRUE(hudShown()) << "a wrong PIN leaves the HUD under the pop-up";
    }
    if (c.last == Case::Cancel) {
      bed.driver->tapText(MERQPasswordView::kCancelTitle);
    } else {
      enter(c.last == Case::Right ? kPin : kWrong);
    }
    ASSERT_TRUE(ended());
    EXPECT_EQ(ends, std::vector<std::string>{c.end});
    EXPECT_FALSE(popupShown());
    EXPECT_FALSE(hudShown());
    std::vector<std::string> brokerage = {"/getPdfHashById"};
    // Only a right PIN leads to a signature request; after too many wrong PINs or a cancel the
    // hash request stays the only one.
    if (c.last == Case::Right) brokerage.push_back("/signFromHash");
    EXPECT_EQ(paths("brokerage"), brokerage);
    // A cancel refuses nothing at the main service.
    for (const auto& p : paths("main")) EXPECT_EQ(p.find("signRmCheck"), std::string::npos) << p;
  }
}

TEST_F(QsFacade, EmptyConfirmationIsReportedNotCountedAndKeepsThePopup) {
  enrol(kPin);
  manager->setIsPin(true);
  MERQCertModel model;
  // This test enters at the confirmation step, so the model needs no more than the ID under which
  // the key file is found, and no brokerage request comes before it.
  model.certID = kCertId;
  std::vector<std::string> statuses;
  // A weak reference: passing the view does not keep it alive.
  auto view = bed.window->rootViewController()->view().weak_from_this();
  MERQQSManager::qsConfirmWithModel(
      model, platform::base64Encode(std::string("a document hash")), false, view, false,
      [&](long s) { statuses.push_back(std::to_string(s)); }, [&](const std::string&) { ends.push_back("success"); },
      [&](long code, const std::string& m) { ends.push_back("failure:" + std::to_string(code) + ":" + m); });
  bed.settle();
  ASSERT_TRUE(popupShown());
  bed.driver->tapText(MERQPasswordView::kConfirmTitle);
  // The failure block is called while the pop-up stays open, so a host can hear more than one
  // failure in a single run and must not take the first for the end.
  EXPECT_EQ(ends, std::vector<std::string>{"failure:50005:PIN码不能为空"});
  EXPECT_TRUE(popupShown());
  for (int i = 0; i < 5; ++i) {
    bed.driver->deleteBackward(6);
    bed.driver->type(kWrong);
    // In this mode typing the sixth digit does not confirm; the button does. If both did, each
    // round would count twice and the remainder of 1 below would not come out.
    bed.driver->tapText(MERQPasswordView::kConfirmTitle);
  }
  // Five wrong PINs leave one try. Had the empty confirmation been counted, there would be none
  // left here.
  EXPECT_EQ(tipText(), "签署密码错误,剩余1次");
  bed.driver->deleteBackward(6);
  bed.driver->type(kWrong);
  bed.driver->tapText(MERQPasswordView::kConfirmTitle);
  EXPECT_EQ(ends.back(), kTooMany);
  // One report for the empty PIN and one for the final refusal; the five wrong PINs between them
  // were shown in the pop-up only.
  EXPECT_EQ(ends.size(), 2u);
  EXPECT_EQ(statuses, std::vector<std::string>{"1"});
}

// The library's pop-up with its confirm block kept, so a test can confirm an empty PIN where the
// pop-up itself confirms only at the sixth digit (as a host keyboard's return key might).
class KeptConfirmPopup : public MERQPasswordViewPort {
 public:
  explicit KeptConfirmPopup(std::shared_ptr<MERQPasswordViewPort> real) : real_(std::move(real)) {}
  void setIsErrorReinputPassword(bool keepOpen) override { real_->setIsErrorReinputPassword(keepOpen); }
  void setConfirmBlock(std::function<void(const std::string&)> block) override {
    // Copied before the block is moved into the real pop-up. The other way round, the kept one
    // would be left without a usable target.
    confirm = block;
    real_->setConfirmBlock(std::move(block));
  }
  void setCancelBlock(std::function<void(const std::string&)> block) override {
    real_->setCancelBlock(std::move(block));
  }
  void show() override { real_->show(); }
  void dismiss() override { real_->dismiss(); }
  void setTipLabText(const std::string& text) override { real_->setTipLabText(text); }
  void setTipLabHidden(bool hidden) override { real_->setTipLabHidden(hidden); }
  std::function<void(const std::string&)> confirm;

 private:
  std::shared_ptr<MERQPasswordViewPort> real_;
};

class KeepingScreens : public MERQScreensPort {
 public:
  explicit KeepingScreens(ui::UiHost& host) : real_(&host) {}
  std::shared_ptr<MERQPasswordViewPort> createPasswordView(bool autoFinish) override {
    auto popup = std::make_shared<KeptConfirmPopup>(real_.createPasswordView(autoFinish));
    // Remembers the newest pop-up with its concrete type, since the caller gets it only as the
    // port, which does not expose the kept block.
    last = popup;
    return popup;
  }
  void presentOCRNoPartner(const std::string& uniqueID, std::function<void(const MERQUserInfo&)> done,
                           MERQFailureBlock failure) override {
    real_.presentOCRNoPartner(uniqueID, std::move(done), std::move(failure));
  }
  std::shared_ptr<KeptConfirmPopup> last;

 private:
  MERQScreens real_;
};

// An empty confirmation leaves the HUD as it was: hidden under a fresh pop-up, still shown after
// a wrong PIN put it back under the pop-up.
TEST_F(QsFacade, EmptyConfirmationLeavesTheHudAsItWas) {
  test::IssuedCertificate cert = enrol(kPin);
  manager->setIsPin(true);
  auto screens = std::make_shared<KeepingScreens>(*bed.host);
  // Installed before the first run, because the pop-up is created through these screens in the
  // middle of it.
  manager->setScreens(screens);
  // `hud` is the state expected both before and after the empty confirmation.
  struct Case {
    const char* name;
    std::vector<std::string> before;  // PINs entered before the empty confirmation
    bool hud;
  } cases[] = {{"first confirmation", {}, false}, {"after a wrong PIN", {kWrong}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ends.clear();
    timeline.clear();
    signFile(cert.voucherId, true);
    ASSERT_TRUE(waitForPopup());
    for (const std::string& pin : c.before) enter(pin);
    bed.settle();
    EXPECT_EQ(hudShown(), c.hud);
    // Calls the block directly, past the pop-up's own rule of confirming at six digits.
    screens->last->confirm("");
    bed.settle();
    EXPECT_EQ(ends, std::vector<std::string>{"failure:50005:PIN码不能为空"});
    EXPECT_TRUE(popupShown());
    EXPECT_EQ(hudShown(), c.hud);
    enter(kPin);
    // Two outcomes are awaited because the empty confirmation has already put one into `ends`; the
    // success is the second.
    ASSERT_TRUE(ended(2));
    EXPECT_EQ(ends.back(), "success");
    EXPECT_FALSE(hudShown());
  }
}

TEST_F(QsFacade, NoLocalRecordOrNoKeyFileFailsBeforeTheBrokerageService) {
  test::IssuedCertificate cert = enrol(kPin);  // one key for the three cases
  manager->setIsPin(true);
  // Each case gives the brokerage requests it expects before the failure. An empty list means that
  // the lookup stopped the run before the hash was asked for.
  auto expectNoCertificate = [&](const std::vector<std::string>& brokerage) {
    ends.clear();
    timeline.clear();
    service.clearRequestLog();
    signFile(cert.voucherId, true);
    ASSERT_TRUE(ended());
    EXPECT_EQ(ends, std::vector<std::string>{kNoCert});
    EXPECT_EQ(paths("brokerage"), brokerage);
    EXPECT_FALSE(hudShown());
    EXPECT_EQ(std::count(timeline.begin(), timeline.end(), "overlay-added MERQPasswordView"), 0);
  };
  {
    SCOPED_TRACE("no local record");
    MERQCertRecordStore(defaults).remove(MERQCertKind::RSA, cert.uuid);
    expectNoCertificate({});
    // Puts the record back so that the next case gets through the lookup; without it that case
    // would stop before the hash request.
    MERQCertRecordStore(defaults).save(MERQCertKind::RSA, cert.uuid, kCertId, cert.id);
  }
  {
    // Gone between the lookup and the hash reply: the facade's own check, before any PIN.
    SCOPED_TRACE("key file gone after the lookup");
    // The hook runs after the lookup has seen the file, so the hash is still fetched and the
    // missing file is noticed only afterwards.
    ops->afterLookup = [] { MERQSdk::removeFileWithCertID(kCertId); };
    expectNoCertificate({"/getPdfHashById"});
    // The hook is cleared but the key file stays deleted, and the last case relies on that. The
    // order of the three cases is therefore fixed.
    ops->afterLookup = nullptr;
  }
  {
    SCOPED_TRACE("no key file");
    expectNoCertificate({});
  }
}

TEST_F(QsFacade, BrokerageFaultsEndTheRunAndNothingFollows) {
  test::IssuedCertificate cert = enrol(kPin);
  manager->setIsPin(true);
  // The outer layers are good: the data decodes and is a JSON object with both members. Only the
  // hash itself is unreadable, so this case gets past the checks that stop the two before it.
  const std::string notBase64Hash =
      platform::base64Encode(json({{"sessionId", "S-1"}, {"signHash", "%%% not base64 %%%"}}).dump());
  // `script` arranges the fault for one run. A code sent by the service, such as "300777", reaches
  // the host as that number with the service's own message.
  struct Case {
    const char* name;
    std::function<void()> script;
    std::string end;
  };
  const Case cases[] = {
      {"unreadable body", [&] { service.scriptFault("/getPdfHashById", Fault::htmlBody()); },
       "failure:20001:网络异常，请检查网络设置"},
      {"service code", [&] { service.scriptFault("/getPdfHashById", Fault::code("300777", "会话已过期")); },
       "failure:300777:会话已过期"},
      {"data not Base64", [&] { service.setBrokerageHashData(TestService::HashData::kNotBase64); }, kBadData},
      {"data not JSON", [&] { service.setBrokerageHashData(TestService::HashData::kNotJson); }, kBadData},
      {"hash not Base64",
       [&] { service.scriptFault("/getPdfHashById", Fault::reply({{"code", "0"}, {"data", notBase64Hash}})); },
       kBadData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ends.clear();
    timeline.clear();
    service.clearRequestLog();
    // The previous case's fault and data mode are undone before the new one is scripted; calling
    // script() earlier would wipe out its own setup.
    service.clearFaults();
    service.setBrokerageHashData(TestService::HashData::kPlain);
    c.script();
    signFile(cert.voucherId, true);
    ASSERT_TRUE(ended());
    EXPECT_EQ(ends, std::vector<std::string>{c.end});
    EXPECT_EQ(paths("brokerage"), std::vector<std::string>{"/getPdfHashById"});
    EXPECT_EQ(std::find(timeline.begin(), timeline.end(), "status:1"), timeline.end()) << "no PIN asked";
    EXPECT_FALSE(hudShown());
    EXPECT_TRUE(alerts.empty());
  }
}

TEST_F(QsFacade, BrokerageTimeoutAndSignatureRefusal) {
  test::IssuedCertificate cert = enrol(kKeyPassword);
  // PIN entry is left at its default, off, so both runs sign with the key password and need no
  // pop-up.
  manager->setKeyPassword(kKeyPassword);
  // The reply is held back for 3 s, ten times the limit, so the timeout comes first by a wide
  // margin.
  useTimeout(300ms);
  service.scriptFault("/getPdfHashById", Fault::delayFor(3s));
  signFile(cert.voucherId, false);
  ASSERT_TRUE(ended());
  EXPECT_EQ(ends, std::vector<std::string>{"failure:1001:请求超时，请检查网络设置"});
  EXPECT_TRUE(alerts.empty());

  // Goes back to a transport without the short limit, so the second run can fail only through the
  // scripted refusal.
  useTimeout(std::nullopt);
  ends.clear();
  service.clearRequestLog();
  service.scriptFault("/signFromHash", Fault::code("700102", "签名验证失败"));
  signFile(cert.voucherId, false);
  ASSERT_TRUE(ended());
  EXPECT_EQ(ends, std::vector<std::string>{"failure:700102:签名验证失败"});
  EXPECT_EQ(paths("brokerage"), (std::vector<std::string>{"/getPdfHashById", "/signFromHash"}));
}

TEST_F(QsFacade, KeyPasswordMismatchFailsAndLogsOneCaRecord) {
  test::IssuedCertificate cert = enrol(kPin);  // the key is under the user's PIN
  manager->setKeyPassword(kKeyPassword);
  signFile(cert.voucherId, true);
  ASSERT_TRUE(ended());
  EXPECT_EQ(ends, std::vector<std::string>{kRetry});
  EXPECT_FALSE(hudShown());
  // The log record is a request of its own and may arrive after the host has heard the failure, so
  // the loop is pumped until the service has it.
  ASSERT_TRUE(pumpUntil([&] { return !service.errorLog().empty(); }));
  ASSERT_EQ(service.errorLog().size(), 1u);
  EXPECT_EQ(service.errorLog()[0].voucherId, cert.voucherId);
  EXPECT_EQ(service.errorLog()[0].typeCode, "CA");
  // The log names the cause, a wrong PIN, while the host is only asked to try again.
  EXPECT_EQ(service.errorLog()[0].msg, "50003-PIN码错误");
  EXPECT_EQ(paths("brokerage"), std::vector<std::string>{"/getPdfHashById"});
}

TEST_F(QsFacade, OverlappingRunsEachSendTheirOwnIdentity) {
  test::IssuedCertificate cert = enrol(kKeyPassword);
  manager->setKeyPassword(kKeyPassword);
  // The first hash reply waits, so the other run overtakes it.
  service.scriptFault("/getPdfHashById", Fault::delayFor(300ms));
  // Both runs use one facade object and one voucher; only client, app and PDF differ.
  signFile(cert.voucherId, false, "client-A", "app-A");
  signFile(cert.voucherId, false, "client-B", "app-B");
  ASSERT_TRUE(ended(2));
  EXPECT_EQ(ends, (std::vector<std::string>{"success", "success"}));
  // The facade now holds the second identity only. The first run's signature is sent after that,
  // so it must use the identity it was started with, which the loop below checks.
  EXPECT_EQ(qs.clientId(), "client-B");
  EXPECT_EQ(qs.qsAppId(), "app-B");

  // Maps each session to the client that opened it, so a signature request can be checked against
  // its own session whichever run finished first.
  std::map<std::string, std::string> clientOfSession;
  for (const auto& s : service.brokerageSessions()) {
    EXPECT_TRUE(s.signedByClient);
    clientOfSession[s.sessionId] = s.clientId;
  }
  ASSERT_EQ(clientOfSession.size(), 2u);
  int signatures = 0;
  for (const auto& r : service.requestLog()) {
    if (r.path != "/signFromHash") continue;
    ++signatures;
    const std::string client = envelopeMember(r, "clientId");
    // An unknown session ID yields "" from the map, which matches neither client, so a mixed-up
    // session fails here.
    EXPECT_EQ(clientOfSession[r.data.value("sessionId", "")], client);
    EXPECT_EQ(r.data.value("appId", ""), client == "client-A" ? "app-A" : "app-B");
  }
  EXPECT_EQ(signatures, 2);
}

TEST_F(QsFacade, SettingsReachTheSettingsManager) {
  // `shown` is tested before and after `set`, so a value that was already in place cannot pass for
  // one that the setter delivered.
  struct Mirror {
    const char* name;
    std::function<void()> set;
    std::function<bool()> shown;
  };
  const Color teal = UIColorFromRGB(0x008080);
  const Color grey = UIColorFromRGB(0x333333);
  const Mirror mirrors[] = {
      {"app_id", [&] { qs.setApp_id("qs-app"); },
       [&] { return qs.app_id() == "qs-app" && manager->app_id() == "qs-app"; }},
      {"app_secret", [&] { qs.setApp_secret("qs-secret"); },
       [&] { return qs.app_secret() == "qs-secret" && manager->app_secret() == "qs-secret"; }},
      {"isPublicSite", [&] { qs.setIsPublicSite(true); },
       [&] { return qs.isPublicSite() && manager->isPublicSite(); }},
      {"themeColor", [&] { qs.setThemeColor(teal); },
       [&] { return qs.themeColor() == teal && manager->themeColor() == teal; }},
      {"naviTitleColor", [&] { qs.setNaviTitleColor(grey); },
       [&] { return qs.naviTitleColor() == grey && manager->naviTitleColor() == grey; }},
      {"currentViewController", [&] { qs.setCurrentViewController(std::string("host controller")); },
       [&] {
         // The pointer form of any_cast gives null when another type is held, so a mismatch makes
         // the check false and does not throw.
         auto* held = std::any_cast<std::string>(&manager->currentViewController());
         return held && *held == "host controller" && qs.currentViewController().has_value();
       }},
      {"isPin", [&] { qs.isPin(true); }, [&] { return manager->isPin(); }},
      {"setSelfSite", [&] { qs.setSelfSite("https://qs.example.test"); },
       [&] { return manager->site() == "https://qs.example.test"; }},
  };
  for (const Mirror& m : mirrors) {
    SCOPED_TRACE(m.name);
    EXPECT_FALSE(m.shown());
    m.set();
    EXPECT_TRUE(m.shown());
  }

  // The start call hands the host the message alone.
  std::vector<std::string> messages;
  // Overwrites the app_id left by the table above, so that the start call is refused at once; the
  // message is checked without running the loop.
  qs.setApp_id("");
  qs.checkLogin([&] { messages.push_back("success"); }, [&](const std::string& m) { messages.push_back(m); });
  EXPECT_EQ(messages, std::vector<std::string>{"app_id不能为空"});
  qs.checkLogin(nullptr, nullptr);  // no host blocks: nothing to call

  // Host calls pass on to the settings manager's entries.
  qs.createCert("V-1", false, nullptr, nullptr);
  EXPECT_EQ(manager->keyType(), "QS1");
  EXPECT_EQ(ops->count("applyCertOperation"), 1u);
  qs.getCertInfo("V-2", false, nullptr, nullptr);
  // The facade asks for certificate type 1. The call is recorded synchronously, so no reply is
  // needed for this check.
  EXPECT_EQ(ops->last("getCertDetailWithCertType").args, json::array({1}));
  EXPECT_EQ(manager->voucherId(), "V-2");

  // The identity of a run is stored before any request; a missing one becomes "".
  qs.setClientId("earlier");
  // The earlier client ID must be replaced by "", not kept. The blocks are null, which is allowed
  // even though this run cannot succeed.
  qs.qsSignFile("", "", "", "P", "", "", false, nullptr, nullptr, nullptr);
  EXPECT_EQ(qs.clientId(), "");
  // The setting holds an empty text, which is not the same as being unset.
  EXPECT_EQ(MERQQSSettings::shared().clientId, std::optional<std::string>(""));
  EXPECT_EQ(qs.qsAppId(), "");
}

TEST_F(QsFacade, VoucherCallsGoToTheMainService) {
  manager->setApp_id(service.appId());
  std::string voucher;
  qs.getVoucherId("BIZ-QS-1", [&](const std::string& v) { voucher = v; ends.push_back("success"); },
                  [&](long code, const std::string& m) { ends.push_back(std::to_string(code) + m); });
  ASSERT_TRUE(ended());
  EXPECT_EQ(ends, std::vector<std::string>{"success"});
  EXPECT_FALSE(voucher.empty());
  // The facade takes no phone number for this call, and none may appear in the requests, not even
  // as an empty member.
  for (const auto& r : service.requestLog()) EXPECT_FALSE(r.data.contains("phoneNo")) << r.path;
}

TEST(QsVersion, SameTextAsTheSdkVersion) {
  // Compares the characters, not the pointers; the fixed text below would catch both versions
  // changing together.
  EXPECT_STREQ(MERQSDKQSGetVersion(), MERQSDKGetVersion());
  EXPECT_STREQ(MERQSDKQSGetVersion(), "v1.3.20200402");
}

}  // namespace
}  // namespace mvs
