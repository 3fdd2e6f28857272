// The entry service over real HTTPS against the loopback face service (libcurl, the service's
// test CA): the argument checks in their order, the login outcomes, where the screens are shown,
// and the one hand-back by delegate and notification, with the recordings folder cleaned; and
// what a host does as a verification ends.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "face_env.h"
#include "face_verification/NQAdvancedFaceVerifyViewController.h"
#include "face_verification/NQFaceApiSessionManager.h"
#include "face_verification/NQFaceConfigManager.h"
#include "face_verification/NQFaceDataHelper.h"
#include "face_verification/NQFaceRecordFolder.h"
#include "face_verification/NQFaceVerifyCustomerService.h"
#include "platform/curl_transport.h"
#include "platform/once.h"
#include "platform/ui/alert.h"
#include "platform/ui/ui_driver.h"
#include "testsupport/face_verification/in_flight_transport.h"
#include "testsupport/face_verification/scripted_face_detector.h"
#include "testsupport/temp_dir.h"
#include "testsupport/ui/host_moves.h"
#include "testsupport/test_service/face_service.h"
#include "tests/platform/loop_ways.h"
#include "face_verification/NQMiddleFaceVerifyViewController.h"
#include "platform/fixed_reachability.h"
#include "testsupport/face_verification/scripted_verify_screen.h"
#include "testsupport/ui/quitting_app.h"
#include <future>

namespace mvs {
namespace {

using namespace std::chrono_literals;
using test::FaceAnswer;
using test::Fault;

const char* const kApp = "face-app";
const char* const kUser = "user-7";
const char* const kVersion = "1.0.0";

NQFaceUserInfo person() { return {"order-41", "张三", "01", "11010519491231002X"}; }

// A host's delegate; each answer left empty counts as a method the host does not implement.
struct Host : NQFaceVerifyCustomerServiceDelegate {
  std::optional<NQFaceExternalParams> params;
  std::optional<std::shared_ptr<ui::ViewController>> presenter;
  std::optional<long> level;
  std::vector<std::string>* trace = nullptr;
  std::vector<std::string> finished;
  std::function<void()> onFinished;  // what the host does the next time it hears, once
  std::optional<NQFaceExternalParams> nqfaceVerifyServiceGetExternalParams(NQFaceVerifyCustomerService&) override {
    return params;
  }
  std::optional<std::shared_ptr<ui::ViewController>> nqfaceVerifyServiceGetViewController(NQFaceVerifyCustomerService&) override {
    return presenter;
  }
  std::optional<long> nqfaceVerifyServiceGetWindowLevel() override { return level; }
  void nqfaceVerifyCustomerServiceDidFinished(long code, const std::string& faceCode, const std::string& faceMsg,
                                              const std::string& sign) override {
    std::string text = std::to_string(code) + "|" + faceCode + "|" + faceMsg + "|" + sign;
    finished.push_back(text);
    // Whether the service still held the verification when the host heard of it.
    if (trace) trace->push_back("delegate " + text + (NQFaceVerifyCustomerService::sharedInstance().userInfo ? " (held)" : ""));
    if (onFinished) std::exchange(onFinished, nullptr)();
  }
};

class NQFaceCustomerService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(face_.start());
    face_.registerApp(kApp, "ticket-41");
    NQFaceConfigManager::setBaseUrl(face_.baseUrl());
    transport_ = std::make_unique<platform::CurlTransport>(env_.loop, platform::CurlTransport::Options{face_.caPemPath(), {}});
    inFlight_ = std::make_unique<test::InFlightTransport>(*transport_);
    session_ = NQFaceApiSessionManager::create(*inFlight_, env_.loop);
    NQFaceApiSessionManager::setManager(session_);
    NQFaceEnvironment::shared().transport = transport_.get();
    NQFaceVerifyCustomerService::setVerifyScreenFactory(
        [this](long type, std::weak_ptr<NQFaceVerifyViewControllerDelegate> d, const std::string& a, const std::string& l) {
          auto screen = std::make_shared<test::ScriptedVerifyScreen>(std::move(d));
          screen->type = type;
          screen->activeType = a;
          screen->lips = l;
          trace_.push_back("screen made" + std::string(successes_ ? " after success" : ""));
          screens_.push_back(screen);
          return screen;
        });
    service().setDelegate({});
    notificationObserver_ = env_.notifications.addObserver(
        NQFaceVerifyCustomerServiceDidFinishedNotification, [this](const std::string&, const nlohmann::json& info) {
          notifications_.push_back(info);
          trace_.push_back("notification" + std::string(service().userInfo ? " (held)" : ""));
          if (onNotified_) std::exchange(onNotified_, nullptr)();
        });
    env_.host->onEvent = [this](const ui::UiEvent& e) {
      if (e.kind == ui::UiEventKind::Dismissed) trace_.push_back(e.text());
    };
  }
  void TearDown() override {
    if (env_.host) env_.host->onEvent = nullptr;
    NQFaceVerifyCustomerService::waitForBackgroundWork();
    NQFaceVerifyCustomerService::setVerifyScreenFactory(nullptr);
    service().clearSDKStatus();
    service().setDelegate({});
    // The client's kept connections go first, so the service stops without waiting them out.
    NQFaceApiSessionManager::setManager(nullptr);
    session_.reset();
    NQFaceEnvironment::shared().transport = nullptr;
    inFlight_.reset();
    transport_.reset();
    face_.stop();
  }

  static NQFaceVerifyCustomerService& service() { return NQFaceVerifyCustomerService::sharedInstance(); }

  // The root controller, named "host", of a key window of the host's.
  std::shared_ptr<ui::ViewController> hostWindowRoot() {
    auto root = std::make_shared<ui::ViewController>();
    root->id = "host";
    auto window = env_.host->makeWindow();
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    return root;
  }

  void runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      env_.loop.drain();
      std::this_thread::sleep_for(1ms);
    }
    env_.loop.advance(1s);  // presentations and their transitions
    env_.loop.drain();
  }

  // Starts with a freshly signed login; "ok", or "code|code string|message".
  std::string start(long type = 0, std::optional<NQFaceExternalParams> params = std::nullopt,
                    std::optional<NQFaceUserInfo> info = person(), std::optional<std::string> nonce = std::nullopt,
                    std::string apiVersion = kVersion) {
    auto login = face_.signLogin(kApp, kUser, kVersion);
    std::string outcome;
    int calls = 0;
    service().startNQFaceServiceWithUserid(
        kUser, nonce.value_or(login->nonce), login->sign, kApp, info, apiVersion, type,
        [&] {
          ++calls, ++successes_, outcome = "ok";
          trace_.push_back("success");
        },
        [&](long code, const std::string& codeString, const std::string& message) {
          ++calls, outcome = std::to_string(code) + "|" + codeString + "|" + message;
        },
        std::move(params));
    runUntil([&] { return calls > 0; });
    EXPECT_EQ(calls, 1);
    return outcome;
  }

  // Starts the type (0 unless given) with a freshly signed login and runs until the start has answered. What it
  // hears goes to `heard` (cleared first) in order: "ok", after `whenOk`, or
  // "code|code string|message".
  void startAndAnswer(std::vector<std::string>& heard, std::function<void()> whenOk = nullptr, long type = 0) {
    heard.clear();
    auto login = face_.signLogin(kApp, kUser, kVersion);
    service().startNQFaceServiceWithUserid(
        kUser, login->nonce, login->sign, kApp, person(), kVersion, type,
        [&heard, whenOk] {
          heard.push_back("ok");
          if (whenOk) whenOk();
        },
        [&heard](long code, const std::string& codeString, const std::string& message) {
          heard.push_back(std::to_string(code) + "|" + codeString + "|" + message);
        });
    runUntil([&] { return !heard.empty(); });
    env_.settle();
  }
  // A host's next start, type 0 with a freshly signed login; what it hears goes to `next`.
  void startNext(std::vector<std::string>& next) {
    auto login = face_.signLogin(kApp, kUser, kVersion);
    service().startNQFaceServiceWithUserid(
        kUser, login->nonce, login->sign, kApp, person(), kVersion, 0, [&next] { next.push_back("ok"); },
        [&next](long code, const std::string& codeString, const std::string& message) {
          next.push_back(std::to_string(code) + "|" + codeString + "|" + message);
        });
  }
  // What a start heard, then the delegate's hand-backs.
  static std::vector<std::string> resultsOf(const std::vector<std::string>& heard, const Host& host) {
    std::vector<std::string> out = heard;
    for (const auto& f : host.finished) out.push_back("delegate " + f);
    return out;
  }
  // Presentations and their transitions, and what they set off.
  void settleScreens() {
    env_.loop.advance(1s);
    env_.settle();
  }

  test::FaceEnv env_;
  test::FaceTestService face_;
  std::unique_ptr<platform::CurlTransport> transport_;
  std::unique_ptr<test::InFlightTransport> inFlight_;  // the session's requests out
  std::shared_ptr<NQFaceApiSessionManager> session_;
  std::vector<std::shared_ptr<test::ScriptedVerifyScreen>> screens_;
  std::vector<nlohmann::json> notifications_;
  std::vector<std::string> trace_;
  std::function<void()> onNotified_;  // what the host does the next time the notification comes, once
  int successes_ = 0;
  platform::NotificationCenter::ObserverId notificationObserver_ = 0;
};

TEST_F(NQFaceCustomerService, IdentityNumbers) {
  struct Case {
    const char* id;
    bool valid;
  };
  for (Case c : {Case{"11010519491231002X", true}, Case{"11010519491231002x", true}, Case{"440304198506121230", true},
                 Case{"110105199001010002", true}, Case{"110105199000000000", false},  // check character
                 Case{"440304198506121231", false}, Case{"110105491231002", false},   // 15 digits
                 Case{"110105199001|00006", false}, Case{"1101051990010|0006", false},
                 Case{"11010519901301000X", false}, Case{"110105199001320000", false}, Case{"", false}}) {
    EXPECT_EQ(NQFaceVerifyCustomerService::_judgeIdentityStringValid(c.id), c.valid) << c.id;
  }
  // Month and day "00" keep passing the pattern; only the check character decides.
  std::string zeroDay = "11010519900100001";
  const int W[17] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
  int sum = 0;
  for (int i = 0; i < 17; ++i) sum += (zeroDay[i] - '0') * W[i];
  zeroDay += "10X98765432"[sum % 11];
  EXPECT_TRUE(NQFaceVerifyCustomerService::_judgeIdentityStringValid(zeroDay)) << zeroDay;
}

TEST_F(NQFaceCustomerService, ArgumentChecksInOrder) {
  auto with = [](auto change) {
    NQFaceUserInfo p = person();
    change(p);
    return std::optional<NQFaceUserInfo>(p);
  };
  const std::string id = "-20000|0|身份证格式不正确", name = "-20000|0|姓名参数不通过", nonce = "-20000|0|nonce字符串位数不为32",
                    key = "-20000|0|关键参数有错", source = "-20000|0|自带比对源,传入UIImage为nil";
  EXPECT_EQ(start(0, {}, std::nullopt, std::string(31, 'a')), id) << "no userInfo: the ID message first";
  EXPECT_EQ(start(0, {}, with([](auto& p) { p.idNo.reset(); })), id);
  EXPECT_EQ(start(0, {}, with([](auto& p) { p.idNo = "110105491231002"; })), id);
  EXPECT_EQ(start(0, {}, with([](auto& p) { p.idNo = "110105199001|00006"; })), id);
  EXPECT_EQ(start(0, {}, with([](auto& p) { p.name = ""; }), std::string(31, 'a')), name);
  EXPECT_EQ(start(0, {}, with([](auto& p) { p.name.reset(); })), name);
  EXPECT_EQ(start(0, {}, with([](auto& p) { p.idNo = "11010519491231002x"; }), std::string(31, 'a')), nonce)
      << "a lower-case x passes the ID check";
  EXPECT_EQ(start(0, {}, person(), std::string(33, 'a')), nonce);
  EXPECT_EQ(start(0, {}, person(), std::string()), nonce);
  EXPECT_EQ(start(0, {}, person(), std::nullopt, ""), key);
  EXPECT_EQ(start(0, {}, with([](auto& p) { p.idType.reset(); })), key);
  EXPECT_EQ(start(2), key);
  EXPECT_EQ(start(-1), key);
  EXPECT_EQ(start(0, NQFaceExternalParams{{NQFaceExternalIsUsingSourceImageKey, true}}), source);
  EXPECT_EQ(start(0, NQFaceExternalParams{{NQFaceExternalIsUsingSourceImageKey, true},
                                          {NQFaceExternalSourceImageKey, false}}),
            source);
  EXPECT_TRUE(face_.requestLog().empty()) << "nothing reached the service";
  EXPECT_TRUE(screens_.empty());
  // A refused start keeps nothing it was given: the source photo among it.
  EXPECT_EQ(start(0, NQFaceExternalParams{{NQFaceExternalIsUsingSourceImageKey, true},
                                          {NQFaceExternalSourceImageKey, platform::Image::filled(4, 4, 1, 2, 3)}},
                  with([](auto& p) { p.idNo.reset(); })),
            id);
  EXPECT_FALSE(service().extenalParams);
  EXPECT_FALSE(service().sourceImage);
}

TEST_F(NQFaceCustomerService, LoginOutcomes) {
  // A start that ends at its login lets go of the person it was given.
  auto forgotten = [] {
    EXPECT_FALSE(service().userInfo);
    EXPECT_FALSE(service().extenalParams);
    EXPECT_FALSE(NQFaceDataHelper::sharedManager().baseModel.name);
    EXPECT_FALSE(NQFaceDataHelper::sharedManager().baseModel.idNo);
  };
  face_.script("/api/idap/v2/ssoLogin", FaceAnswer::setting({{"code", "-1"}, {"msg", "x"}}));
  EXPECT_EQ(start(), "-10000|-1|登录出错,后台");
  forgotten();
  face_.script("/api/idap/v2/ssoLogin", FaceAnswer::removing({"activeType"}));
  EXPECT_EQ(start(), "-10000|-1|后台返回错误,后台没有返回活体检测类型数据");
  face_.script("/api/idap/v2/ssoLogin", FaceAnswer::setting({{"code", "66"}, {"msg", "app frozen"}}));
  EXPECT_EQ(start(0, NQFaceExternalParams{{NQFaceExternalIsShowSuccessPageKey, false}}), "-10000|66|app frozen");
  forgotten();
  face_.script("/api/idap/v2/ssoLogin", FaceAnswer::of(Fault::closeConnection()));
  EXPECT_EQ(start(), "-30000|-2|网络异常,请检查");
  forgotten();
  // A sign that is not the service's: its own refusal code.
  auto outcome = start(0, {}, person(), std::string(32, 'n'));
  EXPECT_EQ(outcome.rfind("-10000|410004|", 0), 0u) << outcome;
  EXPECT_TRUE(screens_.empty());
  auto log = face_.requestLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().body["compareType"], "middle");
  EXPECT_EQ(log.back().body["orderNo"], "order-41");
}

TEST_F(NQFaceCustomerService, OwnWindowAndHandBack) {
  auto host = std::make_shared<Host>();
  host->trace = &trace_;
  service().setDelegate(host);
  face_.setNextMaterial("1234");
  EXPECT_EQ(start(1), "ok");
  ASSERT_EQ(screens_.size(), 1u);
  EXPECT_EQ(trace_, (std::vector<std::string>{"success", "screen made after success"}));
  EXPECT_EQ(screens_[0]->type, 1);
  EXPECT_EQ(screens_[0]->lips, "1234");
  EXPECT_EQ(NQFaceThemeManager::sharedManager().type(), "high");
  EXPECT_EQ(face_.requestLog().back().body["compareType"], "seniorFour");
  ASSERT_TRUE(service().window);
  EXPECT_EQ(service().window->level(), ui::WindowLevel::Normal + 1);
  EXPECT_FALSE(service().window->hidden);
  EXPECT_FALSE(service().window->isKeyWindow());
  auto* window = service().window.get();

  trace_.clear();
  screens_[0]->finishWith(NQFaceDataResultModel(1, "", "比对失败", ""));
  screens_[0]->finishWith(NQFaceDataResultModel(0, "0", "again", ""));  // a second hand-back is ignored
  env_.loop.drain();
  EXPECT_EQ(host->finished, (std::vector<std::string>{"1|0|比对失败|"}));
  EXPECT_EQ(trace_, (std::vector<std::string>{"delegate 1|0|比对失败|", "notification"})) << "over before the host hears";
  ASSERT_EQ(notifications_.size(), 1u);
  EXPECT_EQ(notifications_[0], (nlohmann::json{{"orderNo", "order-41"}, {"errorCode", 1}, {"faceCode", "0"},
                                               {"faceMsg", "比对失败"}, {"sign", ""}}));
  EXPECT_TRUE(notifications_[0]["errorCode"].is_number());
  EXPECT_FALSE(service().window);
  auto windows = env_.host->windows();
  EXPECT_TRUE(std::none_of(windows.begin(), windows.end(), [&](auto& w) { return w.get() == window; }));
}

TEST_F(NQFaceCustomerService, HostControllerPresentsAndDismissal) {
  auto root = hostWindowRoot();
  auto host = std::make_shared<Host>();
  host->trace = &trace_;
  host->presenter = root;
  service().setDelegate(host);
  EXPECT_EQ(start(0), "ok");
  ASSERT_EQ(screens_.size(), 1u);
  EXPECT_EQ(screens_[0]->activeType.size(), 3u);
  EXPECT_FALSE(service().window);
  auto* nav = dynamic_cast<NQFaceBasicNavigationController*>(root->presentedViewController());
  ASSERT_NE(nav, nullptr);
  EXPECT_EQ(nav->topViewController(), screens_[0].get());
  nav->id = "verify";

  trace_.clear();
  screens_[0]->finishWith(NQFaceDataResultModel(0, "0", "人脸验证成功", "s1"));
  env_.loop.advance(1s);
  env_.loop.drain();
  EXPECT_EQ(trace_, (std::vector<std::string>{"dismissed verify", "delegate 0|0|人脸验证成功|s1", "notification"}));
  EXPECT_EQ(root->presentedViewController(), nullptr);
  EXPECT_FALSE(service().userInfo);
}

// The host lets its screen host go while the screens show, keeping its loop and the root they
// were presented on. The result that comes next dismisses nothing through the host that went,
// and still reaches the host, once.
TEST_F(NQFaceCustomerService, AResultAfterTheHostLetItsScreenHostGoIsReportedOnce) {
  auto root = hostWindowRoot();
  auto host = std::make_shared<Host>();
  host->presenter = root;
  service().setDelegate(host);
  EXPECT_EQ(start(0), "ok");
  ASSERT_EQ(screens_.size(), 1u);
  ASSERT_NE(root->presentedViewController(), nullptr);
  NQFaceEnvironment::shared().uiHost = nullptr;
  env_.host.reset();
  screens_[0]->finishWith(NQFaceDataResultModel(0, "0", "人脸验证成功", "s1"));
  settleScreens();
  EXPECT_EQ(host->finished, (std::vector<std::string>{"0|0|人脸验证成功|s1"}));
  EXPECT_EQ(notifications_.size(), 1u);
  EXPECT_FALSE(service().userInfo);
}

// A host that quits as soon as a verification has handed back its result: the record folder's
// clean-up, still on its worker, reads nothing the exit has freed (the address sanitizer judges
// each child; a few of them, as the worker races the exit).
TEST_F(NQFaceCustomerService, AHostThatQuitsRightAfterTheEndExitsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EXIT(
        {
          // A sanitizer report made while the exit holds the loader's lock hangs: the alarm
          // ends such a child.
          ::alarm(60);
          auto host = std::make_shared<Host>();
          host->onFinished = [] { std::exit(0); };
          service().setDelegate(host);
          if (start(1) != "ok" || screens_.size() != 1) std::exit(3);
          screens_[0]->finishWith(NQFaceDataResultModel(1, "", "比对失败", ""));
          env_.loop.drain();
          std::exit(4);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(NQFaceCustomerService, NoControllerFallsBackToTheWindowAndLevels) {
  struct Case {
    std::optional<long> asked;
    double level;
  };
  for (Case c : {Case{1, 1}, Case{2, 2}, Case{999, 999}, Case{1000, 1}, Case{-3, 1}, Case{std::nullopt, 1}}) {
    SCOPED_TRACE(c.asked.value_or(-99));
    auto host = std::make_shared<Host>();
    host->presenter = std::shared_ptr<ui::ViewController>();  // implemented, gives none
    host->level = c.asked;
    service().setDelegate(host);
    ASSERT_EQ(start(0), "ok");
    ASSERT_TRUE(service().window);
    EXPECT_EQ(service().window->level(), ui::WindowLevel::Normal + c.level);
    screens_.back()->finishWith(NQFaceDataResultModel(2, "0", "用户取消验证", ""));
    env_.loop.drain();
    EXPECT_EQ(host->finished.size(), 1u);
  }
}

TEST_F(NQFaceCustomerService, ExternalParamsThemeAndCleanUp) {
  // Without a delegate the notification still comes.
  NQFaceExternalParams given = {{NQFaceExternalIsShowSuccessPageKey, false}, {NQFaceExternalIsLightnessKey, true}};
  ASSERT_EQ(start(0, given), "ok");
  EXPECT_FALSE(service().isShownSuccessPage);
  EXPECT_EQ(NQFaceThemeManager::sharedManager().theme(), 0);
  EXPECT_FALSE(screens_.back()->isShownSuccessPage);

  // Files of a run: ours in the records folder, a decoy in the system's temporary folder.
  std::string folder = NQFaceRecordFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  std::ofstream(folder + "/NQFaceRecord-7.mp4") << "video";
  std::ofstream(folder + "/other.txt") << "kept";
  std::string decoy = std::filesystem::temp_directory_path().string() + "/NQFaceRecord-1.mp4";
  bool decoyExisted = std::filesystem::exists(decoy);
  std::ofstream(decoy, std::ios::app) << "";
  screens_.back()->finishWith(NQFaceDataResultModel(2, "0", "用户取消验证", ""));
  env_.loop.drain();
  NQFaceVerifyCustomerService::waitForBackgroundWork();
  ASSERT_EQ(notifications_.size(), 1u);
  EXPECT_EQ(notifications_[0]["errorCode"], 2);
  EXPECT_EQ(NQFaceThemeManager::sharedManager().theme(), 1) << "reset after the hand-back";
  EXPECT_TRUE(service().isShownSuccessPage);
  EXPECT_FALSE(std::filesystem::exists(folder + "/NQFaceRecord-7.mp4"));
  EXPECT_TRUE(std::filesystem::exists(folder + "/other.txt"));
  EXPECT_TRUE(std::filesystem::exists(decoy));
  if (!decoyExisted) std::filesystem::remove(decoy);

  // The delegate's parameters replace the argument whole; a leftover recording goes at start.
  std::ofstream(folder + "/NQFaceRecord-8.mp4") << "video";
  auto host = std::make_shared<Host>();
  host->params = NQFaceExternalParams{{NQFaceExternalIsShowFailurePageKey, false}};
  service().setDelegate(host);
  ASSERT_EQ(start(0, given), "ok");
  EXPECT_FALSE(std::filesystem::exists(folder + "/NQFaceRecord-8.mp4"));
  EXPECT_TRUE(service().isShownSuccessPage);
  EXPECT_FALSE(service().isShownFailurePage);
  EXPECT_EQ(NQFaceThemeManager::sharedManager().theme(), 1);
  auto cancel = [&] {
    screens_.back()->finishWith(NQFaceDataResultModel(2, "0", "用户取消验证", ""));
    env_.loop.drain();
  };
  cancel();

  // The source photo: used only when asked for, HD unless told.
  platform::Image photo = platform::Image::filled(4, 4, 1, 2, 3);
  host->params = NQFaceExternalParams{{NQFaceExternalIsUsingSourceImageKey, true}, {NQFaceExternalSourceImageKey, photo}};
  ASSERT_EQ(start(0), "ok");
  EXPECT_TRUE(screens_.back()->isUsingSourceImage);
  EXPECT_TRUE(screens_.back()->isUsingHDImage);
  ASSERT_TRUE(screens_.back()->sourceImage);
  cancel();
  host->params = NQFaceExternalParams{{NQFaceExternalSourceImageKey, photo}};
  ASSERT_EQ(start(0), "ok");
  EXPECT_FALSE(screens_.back()->isUsingSourceImage);
  EXPECT_FALSE(screens_.back()->sourceImage);
}

// One verification at a time: a second start, 10 ms after the first (its login under way) or
// while the first one's screen is up, is answered at once and leaves the first alone. At most
// one window is ever up, each start hears once, and no window is left when it is over.
TEST_F(NQFaceCustomerService, ASecondStartWhileOneIsUnderWayIsAnsweredAtOnce) {
  const std::string busy = "-20000|0|人脸验证正在进行中,请稍候再试";
  for (bool screenUp : {false, true}) {
    SCOPED_TRACE(screenUp ? "while the first screen is up" : "10 ms after the first start");
    auto host = std::make_shared<Host>();
    service().setDelegate(host);
    screens_.clear();
    const size_t windowsBefore = env_.host->windows().size();
    size_t mostWindows = 0;
    auto watch = [&] { mostWindows = std::max(mostWindows, env_.host->windows().size() - windowsBefore); };
    std::vector<std::string> first, second;  // what each start heard
    auto startOne = [&](std::vector<std::string>& heard) {
      auto login = face_.signLogin(kApp, kUser, kVersion);
      service().startNQFaceServiceWithUserid(
          kUser, login->nonce, login->sign, kApp, person(), kVersion, 0, [&heard] { heard.push_back("ok"); },
          [&heard](long code, const std::string& codeString, const std::string& message) {
            heard.push_back(std::to_string(code) + "|" + codeString + "|" + message);
          });
    };
    auto pump = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
      for (auto end = std::chrono::steady_clock::now() + limit; !done() && std::chrono::steady_clock::now() < end;) {
        env_.loop.drain();
        watch();
        std::this_thread::sleep_for(1ms);
      }
      env_.loop.advance(1s);
      env_.loop.drain();
      watch();
    };

    startOne(first);
    if (screenUp) {
      pump([&] { return !screens_.empty(); }, 10s);
    } else {
      pump([] { return false; }, 10ms);
    }
    startOne(second);
    EXPECT_EQ(second, std::vector<std::string>{busy}) << "answered at once";
    pump([&] { return !first.empty() && !screens_.empty(); }, 10s);
    EXPECT_EQ(first, std::vector<std::string>{"ok"});
    ASSERT_EQ(screens_.size(), 1u);
    EXPECT_EQ(service().userInfo->orderNo, "order-41");

    screens_[0]->finishWith(NQFaceDataResultModel(2, "0", "用户取消验证", ""));
    pump([&] { return !host->finished.empty(); }, 1s);
    EXPECT_EQ(host->finished, std::vector<std::string>{"2|0|用户取消验证|"});
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(second.size(), 1u);
    EXPECT_EQ(mostWindows, 1u);
    EXPECT_EQ(env_.host->windows().size(), windowsBefore);
    EXPECT_FALSE(service().window);
  }
  // Once it is over, and after a login that failed, a start is taken again.
  face_.script("/api/idap/v2/ssoLogin", FaceAnswer::of(Fault::closeConnection()));
  EXPECT_EQ(start(), "-30000|-2|网络异常,请检查");
  EXPECT_EQ(start(), "ok");
}

// The ways of a host around the package's own screens. Each start ends with exactly one result
// (its failure callback after the success one, or the delegate's hand-back), and the next start
// is shown and ends as the user's back button ends it. A host screen on its way out, or a host
// alert, is waited for.
TEST_F(NQFaceCustomerService, EveryStartEndsWithOneResultWhateverTheHostDoes) {
  NQFaceVerifyCustomerService::setVerifyScreenFactory(nullptr);
  auto root = hostWindowRoot();
  auto host = std::make_shared<Host>();
  service().setDelegate(host);
  ui::UiDriver driver(*env_.host);
  auto hostScreen = [] {
    auto s = std::make_shared<ui::ViewController>();
    s->id = "host-screen";
    return s;
  };
  auto verifyScreens = [&]() -> ui::ViewController* {
    auto* nav = root->presentedViewController();
    return dynamic_cast<NQFaceBasicNavigationController*>(nav) ? nav : nullptr;
  };
  const std::string cancelled = "delegate 2|0|用户取消验证|";
  std::vector<std::string> heard;  // what the start under way heard, in order
  auto startAndShow = [&] {
    host->finished.clear();
    startAndAnswer(heard);
  };
  auto results = [&] { return resultsOf(heard, *host); };
  auto settle = [&] { settleScreens(); };
  auto back = [&] {
    ASSERT_NE(verifyScreens(), nullptr);
    ASSERT_TRUE(driver.back());
  };
  struct Case {
    const char* name;
    std::function<void()> before;  // what the host has done when the screens are to come
    std::function<void()> then;    // what it does next
    std::vector<std::string> results;
  } cases[] = {
      {"its controller already presents a screen of its own",
       [&] { root->present(hostScreen(), false); },
       nullptr,
       {"ok", "-20000|0|视图控制器正在展示其他界面,无法展示人脸验证"}},
      {"its controller is in no window",
       [&] { host->presenter = std::make_shared<ui::ViewController>(); },
       nullptr,
       {"ok", "-20000|0|视图控制器不在窗口中,无法展示人脸验证"}},
      {"it dismisses the verification screens",
       nullptr,
       [&] {
         ASSERT_NE(verifyScreens(), nullptr);
         root->dismiss(true);
       },
       {"ok", cancelled}},
      {"it presents a screen over them, then dismisses everything",
       nullptr,
       [&] {
         ASSERT_NE(verifyScreens(), nullptr);
         verifyScreens()->present(hostScreen(), true);
         settle();
         root->dismiss(false);
       },
       {"ok", cancelled}},
      {"the user's back button", nullptr, back, {"ok", cancelled}},
      {"its own screen is on its way out",
       [&] {
         root->present(hostScreen(), false);
         root->dismiss(true);
       },
       back,
       {"ok", cancelled}},
      {"its alert is up",
       [&] {
         auto alert = ui::AlertController::create("提示", "请稍候");
         alert->addAction({"确定", ui::AlertActionStyle::Default, nullptr});
         root->present(alert, false);
       },
       [&] {
         EXPECT_EQ(verifyScreens(), nullptr);
         ASSERT_TRUE(driver.tapAlertAction("确定"));
         settle();
         back();
       },
       {"ok", cancelled}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host->presenter = root;
    if (c.before) c.before();
    startAndShow();
    settle();
    if (c.then) {
      c.then();
      settle();
    }
    EXPECT_EQ(results(), c.results);
    EXPECT_FALSE(service().userInfo) << "the verification is over";
    if (root->presentedViewController()) root->dismiss(false);
    settle();

    // The next start is taken, shown, and hears its own one result.
    host->presenter = root;
    startAndShow();
    settle();
    back();
    settle();
    EXPECT_EQ(results(), (std::vector<std::string>{"ok", cancelled}));
    EXPECT_EQ(root->presentedViewController(), nullptr);
  }
  EXPECT_FALSE(service().window);
}

// A host screen or window that goes while a start waits to show the screens: a presenter the
// host closes as soon as the start answers, or whose window closes or whose window's root is
// replaced while its alert is up. The start ends once, "not in a window"; nothing of ours is
// left in the host's window, whose root takes the taps again; the next start is taken.
TEST_F(NQFaceCustomerService, AStartWhosePresenterGoesEndsOnceAndLeavesNothing) {
  NQFaceVerifyCustomerService::setVerifyScreenFactory(nullptr);
  auto host = std::make_shared<Host>();
  service().setDelegate(host);
  ui::UiDriver driver(*env_.host);
  const std::string notInWindow = "-20000|0|视图控制器不在窗口中,无法展示人脸验证";
  const std::string cancelled = "delegate 2|0|用户取消验证|";
  std::vector<std::string> heard;
  auto startAndSettle = [&](std::function<void()> whenOk = nullptr) {
    host->finished.clear();
    startAndAnswer(heard, std::move(whenOk));
  };
  auto results = [&] { return resultsOf(heard, *host); };
  auto settle = [&] { settleScreens(); };
  auto withAlert = [](ui::ViewController& on) {
    auto alert = ui::AlertController::create("提示", "请稍候");
    alert->addAction({"确定", ui::AlertActionStyle::Default, nullptr});
    on.present(alert, false);
  };
  struct Case {
    const char* name;
    // Given the root of the host's window: the presenter; then what the host does once the start
    // has answered.
    std::function<std::shared_ptr<ui::ViewController>(ui::ViewController& root)> presenter;
    std::function<void(ui::Window&)> then;
    bool closeOnOk;
  };
  const std::vector<Case> cases = {
      {"its screen is closed, animated, as the start answers",
       [&](ui::ViewController& root) {
         auto waiting = std::make_shared<ui::ViewController>();
         waiting->id = "please-wait";
         root.present(waiting, false);
         return waiting;
       },
       nullptr, true},
      {"its window closes while its alert is up",
       [&](ui::ViewController& root) {
         withAlert(root);
         return root.shared_from_this();
       },
       [&](ui::Window& window) { env_.host->closeWindow(&window); }, false},
      {"its window's root is replaced while its alert is up",
       [&](ui::ViewController& root) {
         withAlert(root);
         return root.shared_from_this();
       },
       [&](ui::Window& window) { window.setRootViewController(std::make_shared<ui::ViewController>()); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto window = env_.host->makeWindow();
    auto root = std::make_shared<ui::ViewController>();
    root->id = "host";
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    auto presenter = c.presenter(*root);
    settle();
    host->presenter = presenter;
    startAndSettle(c.closeOnOk ? std::function<void()>([presenter] { presenter->dismiss(true); }) : nullptr);
    ASSERT_FALSE(heard.empty());
    ASSERT_EQ(heard.front(), "ok");
    if (c.then) c.then(*window);
    settle();
    EXPECT_EQ(results(), (std::vector<std::string>{"ok", notInWindow}));
    EXPECT_FALSE(service().userInfo) << "the verification is over";
    // Nothing of ours in the host's window: its root alone, taking the taps.
    const auto& windows = env_.host->windows();
    if (std::find(windows.begin(), windows.end(), window) != windows.end()) {
      ui::ViewController* shown = window->rootViewController().get();
      EXPECT_EQ(shown->presentedViewController(), nullptr);
      EXPECT_EQ(window->subviews().size(), 1u) << driver.visibleTree();
      EXPECT_EQ(window->subviews().back().get(), &shown->view());
      EXPECT_EQ(env_.host->hitTest({187, 333}), &shown->view());
      env_.host->closeWindow(window.get());
    }
    settle();
    EXPECT_EQ(results(), (std::vector<std::string>{"ok", notInWindow})) << "and nothing later";

    // The next start is shown and ends as the user's back button ends it.
    auto next = hostWindowRoot();
    host->presenter = next;
    startAndSettle();
    settle();
    ASSERT_NE(dynamic_cast<NQFaceBasicNavigationController*>(next->presentedViewController()), nullptr);
    ASSERT_TRUE(driver.back());
    settle();
    EXPECT_EQ(results(), (std::vector<std::string>{"ok", cancelled}));
    env_.host->closeWindow(next->view().window());
  }
}

// What a host does as a verification ends, inside its delegate callback or the notification, or
// just after: start the next one, log out (dismiss what its root presents, then show its log-in
// screen), or show a screen of its own. However the verification ended (a result page's button,
// the result with the pages off, the back button, the host taking the screens away, in the
// package's own window), it is over when the host hears of it, so each takes effect: the next
// start is taken and shows its screens, the log-in screen or the host's own screen stays where the
// host put it, and every start hears once. The action screen runs on a scripted camera and
// detector; its upload goes to the loopback service.
TEST_F(NQFaceCustomerService, WhatTheHostDoesAsAVerificationEndsTakesEffect) {
  auto script = std::make_shared<test::FaceScript>();
  script->setPassArmedActions(true);
  std::weak_ptr<NQMiddleFaceVerifyViewController> middle;  // the newest action screen
  test::TempDir dir;
  const std::string recording = dir.file("recording.mp4");
  NQFaceVerifyCustomerService::setVerifyScreenFactory(
      [&](long type, std::weak_ptr<NQFaceVerifyViewControllerDelegate> d, const std::string& activeType,
          const std::string& lips) -> std::shared_ptr<NQFaceBasicController> {
        if (type == 1) {
          auto digits = NQAdvancedFaceVerifyViewController::create(std::move(d), script->makeDetector());
          digits->lips = lips;
          return digits;
        }
        auto screen = NQMiddleFaceVerifyViewController::create(
            std::move(d), activeType, [script] { return script->makeDetector(); },
            [this, &recording](NQMiddleFaceVerifyViewController& s) {
              auto camera = std::make_shared<test::ScriptedMiddleCamera>();
              camera->screen = std::static_pointer_cast<NQMiddleFaceVerifyViewController>(s.shared_from_this());
              camera->loop = &env_.loop;
              camera->path = recording;
              camera->bytes = 200000;
              return camera;
            });
        middle = screen;
        return screen;
      });
  auto frame = std::make_shared<platform::CameraFrame>(platform::CameraFrame::gray(480, 640, Bytes(480 * 640, 90)));
  // The camera's frames to the newest action screen, a frame time at a time, the prompts cut
  // short, until `done`; loop time stands still while a request is out.
  auto step = [&](const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + 20s; !done() && std::chrono::steady_clock::now() < end;) {
      env_.loop.drain();
      if (inFlight_->busy()) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (auto s = middle.lock()) s->didOutputFrame(frame);
      env_.sounds.finishPlaying();
      env_.loop.drain();
      env_.loop.advance(33ms);
    }
    settleScreens();
  };
  ui::UiDriver driver(*env_.host);
  auto root = hostWindowRoot();
  auto host = std::make_shared<Host>();
  service().setDelegate(host);
  auto verifyScreens = [&]() -> ui::ViewController* {
    if (service().window) return service().window->rootViewController().get();
    return dynamic_cast<NQFaceBasicNavigationController*>(root->presentedViewController());
  };
  // The bar's back button of the verify screens, wherever they are.
  auto back = [&] {
    auto* nav = dynamic_cast<ui::NavigationController*>(verifyScreens());
    ASSERT_NE(nav, nullptr);
    auto item = nav->topViewController()->leftBarButtonItem;
    ASSERT_TRUE(item && item->customView);
    ASSERT_TRUE(driver.tap(*item->customView));
  };
  auto visible = [&](const std::string& text) {
    return ui::UiDriver(*env_.host, ui::UiDriver::Mode::Lenient).findText(text) != nullptr;
  };
  auto page = [&] { return visible("验证成功!") || visible("验证失败"); };
  const std::string passed = "0|0|比对通过", notMatched = "1|2|不是本人", cancelled = "2|0|用户取消验证";
  enum class Way { StartAgain, LogOut, OwnScreen, Close, ReRoot };
  struct End {
    const char* name;
    bool ownWindow;
    std::optional<NQFaceExternalParams> params;
    std::function<void()> prepare;  // before the start
    std::function<void()> end;      // with the screens up
    std::string heard;              // the delegate's code, face code and message
    long type = 0;
  };
  const End ends[] = {
      {"the success page's button", false, std::nullopt, nullptr,
       [&] {
         step(page);
         ASSERT_TRUE(visible("验证成功!")) << driver.visibleTree();
         ASSERT_TRUE(driver.tap("resultDismiss"));
       },
       passed},
      {"the failure page's button", false, std::nullopt,
       [&] { face_.script("/api/middle/facecompare", FaceAnswer::setting({{"faceCode", "2"}, {"faceMsg", "不是本人"}})); },
       [&] {
         step(page);
         ASSERT_TRUE(visible("验证失败")) << driver.visibleTree();
         ASSERT_TRUE(driver.tap("resultDismiss"));
       },
       notMatched},
      {"the result with the pages off", false,
       NQFaceExternalParams{{NQFaceExternalIsShowSuccessPageKey, false}, {NQFaceExternalIsShowFailurePageKey, false}},
       nullptr, [&] { step([&] { return !host->finished.empty(); }); }, passed},
      {"the back button", false, std::nullopt, nullptr, back, cancelled},
      {"the host takes the screens away", false, std::nullopt, nullptr, [&] { root->dismiss(false); }, cancelled},
      // Its outcome reached, the verification ends with it whoever takes the screens.
      {"the host takes the screens away on the success page", false, std::nullopt, nullptr,
       [&] {
         step(page);
         ASSERT_TRUE(visible("验证成功!")) << driver.visibleTree();
         root->dismiss(false);
       },
       passed},
      {"type 1: the back button", false, std::nullopt, nullptr, back, cancelled, 1},
      {"the back button in the package's own window", true, std::nullopt, nullptr, back, cancelled},
  };
  const std::pair<Way, const char*> ways[] = {{Way::StartAgain, "start again"},
                                              {Way::LogOut, "log-out"},
                                              {Way::OwnScreen, "own screen"},
                                              {Way::Close, "close"},
                                              {Way::ReRoot, "re-root"}};
  enum class When { InTheDelegate, InTheNotification, JustAfter };
  const std::pair<When, const char*> whens[] = {{When::InTheDelegate, "inside the delegate callback"},
                                                {When::InTheNotification, "inside the notification"},
                                                {When::JustAfter, "just after"}};
  // What the delegate heard, without the sign.
  auto finished = [&] {
    std::vector<std::string> out;
    for (const auto& f : host->finished) out.push_back(f.substr(0, f.rfind('|')));
    return out;
  };
  for (const End& e : ends) {
    for (const auto& [way, wayName] : ways) {
      for (const auto& [when, whenName] : whens) {
        const bool windowWay = way == Way::Close || way == Way::ReRoot;
        if (windowWay && when != When::InTheDelegate) continue;
        SCOPED_TRACE(std::string(e.name) + ", " + wayName + ", " + whenName);
        host->finished.clear();
        host->params = e.params;
        host->presenter = e.ownWindow ? std::optional<std::shared_ptr<ui::ViewController>>(nullptr)
                                      : std::optional<std::shared_ptr<ui::ViewController>>(root);
        std::vector<std::string> heard, next;  // the first start's, the host's new start's
        test::HostMoves moves;
        auto act = [&, way = way] {
          switch (way) {
            case Way::StartAgain:
              host->params.reset();
              startNext(next);
              break;
            case Way::LogOut:
              moves.logOut(*root);
              break;
            case Way::OwnScreen:
              moves.showOwnScreen(*root);
              break;
            case Way::Close:
              env_.host->closeWindow(root->view().window());
              break;
            case Way::ReRoot:
              root->view().window()->setRootViewController(test::HostMoves::named("new-root"));
              break;
          }
        };
        switch (when) {
          case When::InTheDelegate:
            host->onFinished = act;
            break;
          case When::InTheNotification:
            onNotified_ = act;
            break;
          case When::JustAfter:
            host->onFinished = [&] { env_.loop.post(act); };
            break;
        }
        if (e.prepare) e.prepare();
        startAndAnswer(heard, nullptr, e.type);
        settleScreens();
        ASSERT_EQ(heard, std::vector<std::string>{"ok"});
        ASSERT_NE(verifyScreens(), nullptr);
        e.end();
        settleScreens();
        EXPECT_EQ(finished(), std::vector<std::string>{e.heard});
        EXPECT_EQ(heard.size(), 1u);
        switch (way) {
          case Way::StartAgain:
            runUntil([&] { return !next.empty(); });
            settleScreens();
            EXPECT_EQ(next, std::vector<std::string>{"ok"});
            ASSERT_NE(verifyScreens(), nullptr) << "the new start shows its screens";
            back();
            settleScreens();
            EXPECT_EQ(finished(), (std::vector<std::string>{e.heard, cancelled}));
            break;
          case Way::LogOut:
            EXPECT_EQ(root->presentedViewController(), moves.login.get());
            break;
          case Way::OwnScreen:
            EXPECT_EQ(root->presentedViewController(), moves.own.get());
            break;
          case Way::Close:
            EXPECT_EQ(root->view().window(), nullptr);
            break;
          case Way::ReRoot:
            EXPECT_EQ(root->view().window(), nullptr);
            EXPECT_EQ(env_.host->topViewController()->id, "new-root");
            break;
        }
        EXPECT_EQ(verifyScreens(), nullptr);
        EXPECT_FALSE(service().userInfo) << "the verification is over";
        if (windowWay) {
          for (auto* w : env_.host->windowsFrontToBack()) env_.host->closeWindow(w);
          root = hostWindowRoot();
        }
        root->dismiss(false);
        settleScreens();
      }
    }
  }
}

// What a host does inside a start's failure callback, or just after it: the login refused or lost
// in the network, or the screens refused by its controller in no window (after the success
// callback). The start is over when the host hears of it, its person let go: a new start is
// taken and shows its screens, the log-in or own screen stays where the host put it, a window
// closed or re-rooted holds nothing of the package, and nothing more is heard.
TEST_F(NQFaceCustomerService, WhatTheHostDoesAsAStartFailsTakesEffect) {
  NQFaceVerifyCustomerService::setVerifyScreenFactory(nullptr);
  auto host = std::make_shared<Host>();
  service().setDelegate(host);
  ui::UiDriver driver(*env_.host);
  auto root = hostWindowRoot();
  enum class Way { StartAgain, LogOut, OwnScreen, Close, ReRoot };
  const std::pair<Way, const char*> ways[] = {{Way::StartAgain, "start again"},
                                              {Way::LogOut, "log-out"},
                                              {Way::OwnScreen, "own screen"},
                                              {Way::Close, "close"},
                                              {Way::ReRoot, "re-root"}};
  struct Failure {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> heard;
    bool noWindow = false;  // the controller the host gives is in no window
  };
  const Failure failures[] = {
      {"the login refused",
       [&] { face_.script("/api/idap/v2/ssoLogin", FaceAnswer::setting({{"code", "66"}, {"msg", "app frozen"}})); },
       {"-10000|66|app frozen"}},
      {"the login's network lost",
       [&] { face_.script("/api/idap/v2/ssoLogin", FaceAnswer::of(Fault::closeConnection())); },
       {"-30000|-2|网络异常,请检查"}},
      {"its controller in no window", nullptr, {"ok", "-20000|0|视图控制器不在窗口中,无法展示人脸验证"}, true},
  };
  for (const Failure& f : failures) {
    for (const auto& [way, wayName] : ways) {
      for (bool inside : {true, false}) {
        SCOPED_TRACE(std::string(f.name) + ", " + wayName + (inside ? ", inside" : ", just after"));
        host->finished.clear();
        host->presenter = f.noWindow ? std::make_shared<ui::ViewController>() : root;
        std::vector<std::string> heard, next;
        bool heldAtFailure = true;
        test::HostMoves moves;
        auto act = [&, way = way] {
          switch (way) {
            case Way::StartAgain:
              host->presenter = root;
              startNext(next);
              break;
            case Way::LogOut: moves.logOut(*root); break;
            case Way::OwnScreen: moves.showOwnScreen(*root); break;
            case Way::Close: env_.host->closeWindow(root->view().window()); break;
            case Way::ReRoot: root->view().window()->setRootViewController(test::HostMoves::named("new-root")); break;
          }
        };
        if (f.arrange) f.arrange();
        auto login = face_.signLogin(kApp, kUser, kVersion);
        service().startNQFaceServiceWithUserid(
            kUser, login->nonce, login->sign, kApp, person(), kVersion, 0, [&heard] { heard.push_back("ok"); },
            [&, inside = inside](long code, const std::string& codeString, const std::string& message) {
              heard.push_back(std::to_string(code) + "|" + codeString + "|" + message);
              heldAtFailure = service().userInfo.has_value();
              if (inside) {
                act();
              } else {
                env_.loop.post(act);
              }
            });
        runUntil([&] { return heard.size() == f.heard.size(); });
        settleScreens();
        EXPECT_EQ(heard, f.heard);
        EXPECT_FALSE(heldAtFailure) << "the person is let go before the host hears";
        switch (way) {
          case Way::StartAgain: {
            runUntil([&] { return !next.empty(); });
            settleScreens();
            EXPECT_EQ(next, std::vector<std::string>{"ok"});
            auto* nav = dynamic_cast<NQFaceBasicNavigationController*>(root->presentedViewController());
            ASSERT_NE(nav, nullptr) << "the new start shows its screens";
            ASSERT_TRUE(driver.back());
            settleScreens();
            EXPECT_EQ(host->finished, std::vector<std::string>{"2|0|用户取消验证|"});
            break;
          }
          case Way::LogOut: EXPECT_EQ(root->presentedViewController(), moves.login.get()); break;
          case Way::OwnScreen: EXPECT_EQ(root->presentedViewController(), moves.own.get()); break;
          case Way::Close: EXPECT_EQ(root->view().window(), nullptr); break;
          case Way::ReRoot: EXPECT_EQ(env_.host->topViewController()->id, "new-root"); break;
        }
        settleScreens();
        EXPECT_EQ(heard, f.heard) << "and nothing later";
        EXPECT_FALSE(service().userInfo);
        EXPECT_FALSE(service().window);
        if (way == Way::Close || way == Way::ReRoot) {
          for (auto* w : env_.host->windowsFrontToBack()) env_.host->closeWindow(w);
          root = hostWindowRoot();
        }
        root->dismiss(false);
        settleScreens();
        face_.clearScripts();
      }
    }
  }
}

// Without a centre of the host's, the finished notification goes to the package's own centre of
// the loop the package runs on now. A host that ends its loop and sets another, or runs a second
// beside the first, hears it on the loop the verification ran on.
TEST(NQFacePackageCentre, TheFinishedNotificationIsHeardOnTheLoopThePackageRunsOnNow) {
  const NQFaceEnvironment saved = NQFaceEnvironment::shared();
  // No screen can be shown: each start ends at once, as cancelled.
  NQFaceVerifyCustomerService::setVerifyScreenFactory(
      [](auto&&...) -> std::shared_ptr<NQFaceBasicController> { return nullptr; });
  auto& service = NQFaceVerifyCustomerService::sharedInstance();
  // How many finished notifications a verification started on `loop` sent there.
  auto heardOn = [&](platform::ManualLoop& loop) {
    NQFaceEnvironment::shared() = NQFaceEnvironment{};
    NQFaceEnvironment::shared().mainLoop = &loop;
    int heard = 0;
    auto& centre = NQFaceEnvironment::shared().resolvedNotifications();
    auto id = centre.addObserver(NQFaceVerifyCustomerServiceDidFinishedNotification, [&](auto&, auto&) { ++heard; });
    service.startFaceVerifyWithType(0, "123", "");
    loop.drain();
    centre.removeObserver(id);
    return heard;
  };
  for (const test::LoopWay& way : test::kLoopWays) {
    SCOPED_TRACE(way.name);
    test::LoopPair<platform::ManualLoop> loops;
    EXPECT_EQ(heardOn(loops.first()), 1);
    EXPECT_EQ(heardOn(loops.next(way.next)), 1);
  }
  NQFaceVerifyCustomerService::setVerifyScreenFactory(nullptr);
  service.clearSDKStatus();
  NQFaceVerifyCustomerService::waitForBackgroundWork();
  NQFaceEnvironment::shared() = saved;
}

}  // namespace
}  // namespace mvs

namespace mvs {
namespace {

// The delegate of a host that quits: what it hears, and whether it heard it on its own thread.
struct QuittingHostDelegate : NQFaceVerifyCustomerServiceDelegate {
  std::vector<std::string>* heard = nullptr;
  std::weak_ptr<ui::ViewController> presenter;  // none: the package's own window
  bool ownWindow = false;
  std::thread::id hostThread = std::this_thread::get_id();
  std::optional<std::shared_ptr<ui::ViewController>> nqfaceVerifyServiceGetViewController(
      NQFaceVerifyCustomerService&) override {
    if (ownWindow) return std::nullopt;
    return presenter.lock();
  }
  void nqfaceVerifyCustomerServiceDidFinished(long code, const std::string& faceCode, const std::string& faceMsg,
                                              const std::string& sign) override {
    EXPECT_EQ(std::this_thread::get_id(), hostThread) << "the delegate heard off the host's loop";
    heard->push_back(std::to_string(code) + "|" + faceCode + "|" + faceMsg + "|" + sign);
  }
};

// The host names a new screen host while the verify screens show in the package's own window,
// letting the first go or keeping it. Then the verification ends as the screens leave, or the host
// clears the service as it quits: the package's window leaves the screen host that made it,
// nothing reaches that host once it has gone, nothing is put on the new one, and the delegate hears
// one end at most.
TEST(NQFaceOwnWindow, AScreenHostNamedInsteadDuringAVerificationIsNotReached) {
  const NQFaceEnvironment saved = NQFaceEnvironment::shared();
  std::vector<std::shared_ptr<test::ScriptedVerifyScreen>> screens;
  NQFaceVerifyCustomerService::setVerifyScreenFactory(
      [&screens](long, std::weak_ptr<NQFaceVerifyViewControllerDelegate> d, const std::string&,
                 const std::string&) -> std::shared_ptr<NQFaceBasicController> {
        screens.push_back(std::make_shared<test::ScriptedVerifyScreen>(std::move(d)));
        return screens.back();
      });
  auto& service = NQFaceVerifyCustomerService::sharedInstance();
  for (int row = 0; row < 4; ++row) {
    const bool clearedAtQuit = row & 1, firstKept = row & 2;
    SCOPED_TRACE(std::string(clearedAtQuit ? "the host clears the service as it quits" : "the verification ends") +
                 (firstKept ? ", the first screen host kept" : ", the first screen host let go"));
    platform::ManualLoop loop;
    platform::FixedDeviceInfo device;
    platform::FixedReachability reachability;
    platform::RecordingSoundSink sounds;
    auto first = std::make_unique<ui::UiHost>(loop, device);
    auto& env = NQFaceEnvironment::shared();
    env = NQFaceEnvironment{};
    env.mainLoop = &loop;
    env.uiHost = first.get();
    env.deviceInfo = &device;
    env.reachability = &reachability;
    env.soundSink = &sounds;
    std::vector<std::string> heard;
    auto delegate = std::make_shared<QuittingHostDelegate>();
    delegate->ownWindow = true;
    delegate->heard = &heard;
    service.setDelegate(delegate);
    screens.clear();
    service.startFaceVerifyWithType(0, "123", "");
    loop.advance(std::chrono::seconds(1));
    ASSERT_TRUE(service.window);
    ASSERT_EQ(screens.size(), 1u);

    ui::Window* packageWindow = service.window.get();
    if (!firstKept) first.reset();
    auto next = std::make_unique<ui::UiHost>(loop, device);
    env.uiHost = next.get();
    if (clearedAtQuit) {
      service.clearSDKStatus();
    } else {
      screens[0]->finishWith(NQFaceDataResultModel(1, "", "比对失败", ""));
    }
    loop.advance(std::chrono::seconds(1));
    EXPECT_FALSE(service.window);
    EXPECT_TRUE(next->windows().empty());
    if (first) {
      for (const auto& w : first->windows()) EXPECT_NE(w.get(), packageWindow) << "the package's window stays";
    }
    EXPECT_LE(heard.size(), 1u);
    service.clearSDKStatus();
    service.setDelegate({});
    screens.clear();
    next.reset();
    first.reset();
    loop.drain();
  }
  NQFaceVerifyCustomerService::setVerifyScreenFactory(nullptr);
  NQFaceVerifyCustomerService::waitForBackgroundWork();
  NQFaceEnvironment::shared() = saved;
}

// The action screens on the host's root, and in a window of the package's own, while the host
// quits in each order, clearing the loop and screen host it set as it lets them go: the delegate
// hears the user's cancel once when the screen host goes while the loop runs, nothing once the
// loop has gone first, and never anything off the host's loop. Then the verification runs on a
// loop the host makes after the first one has gone; and the person taps back as the host lets go
// of its screen host in the same turn, and the delegate hears the cancel; and right after each
// part goes, once at most.
TEST(NQFaceQuittingHost, TheVerifyScreensEndOnceOnTheHostsLoopInEveryOrder) {
  const NQFaceEnvironment saved = NQFaceEnvironment::shared();
  platform::FixedReachability reachability;
  platform::RecordingSoundSink sounds;
  auto capture = std::make_shared<platform::ScriptedCaptureSystem>();
  platform::setCaptureSystem(capture);
  auto script = std::make_shared<test::FaceScript>();
  NQFaceVerifyCustomerService::setVerifyScreenFactory(
      [script](long, std::weak_ptr<NQFaceVerifyViewControllerDelegate> d, const std::string& activeType,
               const std::string&) -> std::shared_ptr<NQFaceBasicController> {
        return NQMiddleFaceVerifyViewController::create(
            std::move(d), activeType, [script] { return script->makeDetector(); },
            [](NQMiddleFaceVerifyViewController&) { return std::make_shared<test::NoMiddleCamera>(); });
      });
  auto& service = NQFaceVerifyCustomerService::sharedInstance();
  for (bool ownWindow : {false, true}) {
    auto delegate = std::make_shared<QuittingHostDelegate>();
    delegate->ownWindow = ownWindow;
    service.setDelegate(delegate);
    test::QuitRow row{
        ownWindow ? "the verify screens in their own window" : "the verify screens on the host's root",
        [&](test::QuittingApp& app, std::vector<std::string>& heard) {
          auto& env = NQFaceEnvironment::shared();
          env = NQFaceEnvironment{};
          env.mainLoop = &app.loop();
          env.uiHost = &app.host();
          env.deviceInfo = &app.device;
          env.reachability = &reachability;
          env.soundSink = &sounds;
          delegate->heard = &heard;
          delegate->presenter = app.root;
          app.beforeLettingGo = [](test::AppPart part) {
            auto& env = NQFaceEnvironment::shared();
            if (part == test::AppPart::Host) env.uiHost = nullptr;
            if (part == test::AppPart::Loop) env.mainLoop = nullptr;
          };
          service.startFaceVerifyWithType(0, "123", "");
          app.advance(std::chrono::seconds(1));
          capture->waitForAnswers();
          app.loop().drain();
          ASSERT_TRUE(ownWindow ? service.window != nullptr : app.root->presentedViewController() != nullptr)
              << "the screens are not shown";
        },
        "2|0|用户取消验证|",
        [&capture](test::QuittingApp& app, const std::vector<std::string>&) {
          capture->waitForAnswers();
          app.advance(std::chrono::seconds(1));
        },
        {},
        [&service, ownWindow](test::QuittingApp& app) {
          ui::ViewController* shown =
              ownWindow ? service.window->rootViewController().get() : app.root->presentedViewController();
          auto* nav = dynamic_cast<NQFaceBasicNavigationController*>(shown);
          ASSERT_NE(nav, nullptr);
          auto* screen = dynamic_cast<NQFaceBasicController*>(nav->topViewController());
          ASSERT_NE(screen, nullptr);
          screen->leftBarButtonItemDidClick();
          app.advance(std::chrono::seconds(2));
        },
        "2|0|用户取消验证|",
        // The person taps the screen's back control.
        [&service, ownWindow](test::QuittingApp& app) {
          // The application may have let go of its root by now; its window still shows it.
          ui::ViewController* shown =
              ownWindow ? service.window->rootViewController().get() : app.host().topViewController();
          auto* nav = dynamic_cast<ui::NavigationController*>(shown);
          if (!nav && shown) nav = shown->navigationController();
          ASSERT_TRUE(nav && nav->navigationBar().leftItem && nav->navigationBar().leftItem->customView);
          ASSERT_TRUE(app.driver->tap(*nav->navigationBar().leftItem->customView));
        }};
    test::quitInEveryOrder(row);
    test::replaceLoopBetweenCalls(row);
    test::quitAsAPersonEnds(row);
    test::actAfterEachDrop(row);
    service.clearSDKStatus();
    service.setDelegate({});
  }
  // Whatever the package's own loop would still deliver comes before this.
  std::promise<void> flushed;
  NQFaceEnvironment{}.resolvedMainLoop()->post([&flushed] { flushed.set_value(); });
  flushed.get_future().wait();
  NQFaceVerifyCustomerService::setVerifyScreenFactory(nullptr);
  NQFaceVerifyCustomerService::waitForBackgroundWork();
  platform::setCaptureSystem(nullptr);
  NQFaceEnvironment::shared() = saved;
}

}  // namespace
}  // namespace mvs
