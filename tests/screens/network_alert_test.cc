// The network-failure alert as a user meets it: over real HTTPS against the loopback test
// service, the library's default flows put an alert over whatever screen the host shows on top,
// after the request's failure has been handled, once per failure; service failures and the
// brokerage service show none.
#include "platform/ui/alert.h"
#include "service/MERQNetworkManager.h"
#include "service/MERQQSNetworkManager.h"
#include "testsupport/https_test_server.h"
#include "tests/operations/signing_flow_fixture.h"

namespace mvs {
namespace {

constexpr const char* kPath = "/api/v1/p7/getPkcs7data";
constexpr const char* kNetworkTitle = "网络异常，请检查网络设置";

// The signing host with the library's default flows installed and a screen of its own on top
// of its root. Requests time out after a short while, so the time-out case runs fast, yet
// long enough that a loaded machine under a sanitizer still completes an ordinary request.
class NetworkAlert : public SigningFlow {
 protected:
  void SetUp() override {
    SigningFlow::SetUp();
    transport = std::make_unique<platform::CurlTransport>(
        bed.loop, platform::CurlTransport::Options{service.caPemPath(), 1s});
    ServiceEnvironment::shared().transport = transport.get();
    ServiceEnvironment::shared().brokerageTestBaseURL = service.brokerageBaseUrl();
    MERQInstallDefaultFlows(*manager);
    hostTop = std::make_shared<ui::ViewController>();
    hostTop->id = "host-top";
    bed.window->rootViewController()->present(hostTop, false);
    bed.settle();
    bed.host->clearEvents();
  }
  void TearDown() override {
    SigningFlow::TearDown();
    OperationsEnvironment::shared() = OperationsEnvironment{};
  }

  // The alert events of the log, in order.
  std::vector<std::string> alertEvents() const {
    std::vector<std::string> out;
    for (const auto& e : bed.host->events())
      if (e.kind == ui::UiEventKind::AlertShown || e.kind == ui::UiEventKind::AlertClosed) out.push_back(e.text());
    return out;
  }
  ui::AlertController* shownAlert() const {
    return dynamic_cast<ui::AlertController*>(hostTop->presentedViewController());
  }

  std::shared_ptr<ui::ViewController> hostTop;
};

TEST_F(NetworkAlert, EachNetworkFailureShowsItsAlertOnTheTopScreenAfterTheFailure) {
  const std::string refused = "https://127.0.0.1:" + std::to_string(test::closedLoopbackPort());
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string failure;
    std::string title;
  } cases[] = {
      {"time-out", [&] { service.scriptFault(kPath, Fault::delayFor(3s)); }, "1001:请求超时，请检查网络设置",
       "请求超时，请检查网络设置"},
      {"refused connection", [&] { ASSERT_TRUE(manager->setSelfSite(refused)); }, "10000:网络异常，请检查网络设置",
       kNetworkTitle},
      {"empty body", [&] { service.scriptFault(kPath, Fault::emptyBody()); }, "20001:网络异常，请检查网络设置",
       kNetworkTitle},
      {"HTML page", [&] { service.scriptFault(kPath, Fault::htmlBody()); }, "20001:网络异常，请检查网络设置",
       kNetworkTitle},
  };
  for (const Case& c : cases) {
    for (bool withCallbacks : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (withCallbacks ? "" : ", callbacks that do nothing"));
      c.arrange();
      bed.host->clearEvents();
      std::vector<std::string> got;
      bool alertAtFailure = false;
      MERQFailureBlock failure;
      if (withCallbacks) {
        failure = [&](long code, const std::string& message) {
          alertAtFailure = hostTop->presentedViewController() != nullptr;
          got.push_back(std::to_string(code) + ":" + message);
        };
      }
      MERQNetworkManager::getPkcs7dataWithCertuuid("C", "S", "H", nullptr, failure);
      ASSERT_TRUE(pump([&] { return shownAlert() != nullptr; })) << bed.driver->visibleTree();
      bed.settle();
      if (withCallbacks) {
        EXPECT_EQ(got, std::vector<std::string>{c.failure});
        EXPECT_FALSE(alertAtFailure);
      }
      ui::AlertController* alert = shownAlert();
      EXPECT_EQ(alert->alertTitle(), c.title);
      EXPECT_EQ(alert->message(), "");
      ASSERT_EQ(alert->actions().size(), 1u);
      EXPECT_EQ(alert->actions()[0].title, "确定");
      EXPECT_EQ(alert->actions()[0].style, ui::AlertActionStyle::Default);
      EXPECT_EQ(bed.host->topViewController(), alert);
      EXPECT_NE(bed.driver->findText(c.title), nullptr);

      ASSERT_TRUE(bed.driver->tapAlertAction("确定"));
      bed.settle();
      EXPECT_EQ(alertEvents(), (std::vector<std::string>{"alert-shown " + c.title, "alert-closed " + c.title}));
      EXPECT_EQ(bed.host->topViewController(), hostTop.get());
      EXPECT_EQ(got.size(), withCallbacks ? 1u : 0u);
      settleRequests();
      ASSERT_TRUE(manager->setSelfSite(""));
      service.clearFaults();
    }
  }
}

// No alert is lost to the screens a host has up: a top screen that the failure block closes, an
// alert already up (the host's, or the first of two failures). The user meets each alert once, in
// turn, over the screen that remains; one with the same title and message as the alert on
// screen counts as shown.
TEST_F(NetworkAlert, EachFailureIsSeenOnceWhateverIsOnScreen) {
  constexpr const char* kOtherPath = "/api/v1/p7/packagePkcs7datas";
  constexpr const char* kTimeOutTitle = "请求超时，请检查网络设置";
  auto hostAlert = [&](const char* title) {
    auto alert = ui::AlertController::create(title, "");
    alert->addAction({"确定", ui::AlertActionStyle::Default, nullptr});
    hostTop->present(alert, true);
  };
  int sent = 0, failed = 0;
  auto send = [&](const char* path, MERQFailureBlock then = {}) {
    ++sent;
    MERQFailureBlock failure = [&failed, then](long code, const std::string& message) {
      ++failed;
      if (then) then(code, message);
    };
    if (std::string(path) == kPath) {
      MERQNetworkManager::getPkcs7dataWithCertuuid("C", "S", "H", nullptr, std::move(failure));
    } else {
      MERQNetworkManager::packagePkcs7datasWithCertuuid("C", "[]", nullptr, std::move(failure));
    }
  };
  struct Case {
    const char* name;
    std::function<void()> act;
    std::vector<std::string> seen;  // the alerts met, in turn
    bool overRoot = false;          // the network alert shows over the root, not the host's top
  } cases[] = {
      {"the failure block closes the top screen",
       [&] {
         service.scriptFault(kPath, Fault::emptyBody());
         send(kPath, [&](long, const std::string&) { hostTop->dismiss(true); });
       },
       {kNetworkTitle},
       true},
      {"a host alert is up",
       [&] {
         hostAlert("会话即将过期");
         service.scriptFault(kPath, Fault::htmlBody());
         send(kPath);
       },
       {"会话即将过期", kNetworkTitle}},
      {"the same alert is up",
       [&] {
         hostAlert(kNetworkTitle);
         service.scriptFault(kPath, Fault::htmlBody());
         send(kPath);
       },
       {kNetworkTitle}},
      {"two like failures together",
       [&] {
         service.scriptFault(kPath, Fault::emptyBody(), 2);
         send(kPath);
         send(kPath);
       },
       {kNetworkTitle}},
      {"a second failure while the first one's alert is up",
       [&] {
         service.scriptFault(kPath, Fault::emptyBody());
         service.scriptFault(kOtherPath, Fault::delayFor(3s));
         send(kPath);
         send(kOtherPath);
       },
       {kNetworkTitle, kTimeOutTitle}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!hostTop->presentingViewController())
      bed.window->rootViewController()->present(hostTop, false);
    bed.settle();
    bed.host->clearEvents();
    sent = failed = 0;
    c.act();
    ASSERT_TRUE(pump([&] { return failed == sent; }));
    bed.advance(1s);
    std::vector<std::string> seen;
    for (auto* alert = dynamic_cast<ui::AlertController*>(bed.host->topViewController()); alert;
         alert = dynamic_cast<ui::AlertController*>(bed.host->topViewController())) {
      seen.push_back(alert->alertTitle());
      if (alert->alertTitle() == kNetworkTitle) {
        EXPECT_EQ(alert->presentingViewController(),
                  c.overRoot ? bed.window->rootViewController().get() : hostTop.get());
      }
      ASSERT_TRUE(bed.driver->tapAlertAction("确定"));
      bed.advance(1s);
      ASSERT_LT(seen.size(), 5u);
    }
    EXPECT_EQ(seen, c.seen);
    service.clearFaults();
  }
}

// A service's own refusal reaches the caller with its code and shows nothing; the brokerage
// service's network failures show nothing either.
TEST_F(NetworkAlert, ServiceAndBrokerageFailuresShowNone) {
  struct Case {
    const char* name;
    std::function<void(MERQFailureBlock)> call;
    std::string failure;
  } cases[] = {
      {"service code",
       [&](MERQFailureBlock f) {
         service.scriptFault(kPath, Fault::code("300777", "会话已过期"));
         MERQNetworkManager::getPkcs7dataWithCertuuid("C", "S", "H", nullptr, std::move(f));
       },
       "300777:会话已过期"},
      {"brokerage time-out",
       [&](MERQFailureBlock f) {
         service.scriptFault("/signFromHash", Fault::delayFor(3s));
         MERQQSNetworkManager::signFromHashWithAppId("A", "S", "V", nullptr, std::move(f));
       },
       "1001:请求超时，请检查网络设置"},
      {"brokerage HTML page",
       [&](MERQFailureBlock f) {
         service.scriptFault("/signFromHash", Fault::htmlBody());
         MERQQSNetworkManager::signFromHashWithAppId("A", "S", "V", nullptr, std::move(f));
       },
       "20001:网络异常，请检查网络设置"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    c.call([&](long code, const std::string& message) { got.push_back(std::to_string(code) + ":" + message); });
    ASSERT_TRUE(pump([&] { return !got.empty(); }));
    settleRequests();
    EXPECT_EQ(got, std::vector<std::string>{c.failure});
    EXPECT_EQ(shownAlert(), nullptr);
    EXPECT_TRUE(alertEvents().empty());
    service.clearFaults();
  }
}

}  // namespace
}  // namespace mvs
