/*
 * Takes one verification at a time from a host's start call to its end. The arguments are checked
 * and copied into the shared data helper, the login is sent, and its answer posts the step that
 * builds the verify screen and shows it on the host's controller or in a window. The Run held by
 * run_ identifies the verification: the login, presentation and screens-left steps keep it weakly
 * and compare it with run_, so clearing run_ disarms them. State is cleared before the host is
 * told of an end.
 */
#include "face_verification/NQFaceVerifyCustomerService.h"

#include <regex>

#include "face_verification/NQAdvancedFaceVerifyViewController.h"
#include "face_verification/NQFaceDataHelper.h"
#include "face_verification/NQFaceEnvironment.h"
#include "face_verification/NQFaceRecordFolder.h"
#include "face_verification/NQFaceResultViewController.h"
#include "face_verification/NQFaceThemeManager.h"
#include "face_verification/NQMiddleFaceVerifyViewController.h"
#include "platform/dispatch_queue.h"
#include "platform/log.h"
#include "platform/ui/alert.h"
#include "platform/ui/text_metrics.h"
#include "platform/ui/ui_host.h"

namespace mvs {

namespace {

constexpr const char* kCustomerServiceLogTag = "NQFaceVerifyCustomerService";
constexpr long kArgumentError = -20000;
constexpr long kLoginRefused = -10000;
constexpr long kLoginTransport = -30000;
constexpr const char* kPresentingMessage = "视图控制器正在展示其他界面,无法展示人脸验证";
constexpr const char* kNotInWindowMessage = "视图控制器不在窗口中,无法展示人脸验证";

// Builds the screen for type 0 or 1 and gives null for other types, which startFaceVerifyWithType
// ends as a cancelled verification. activeType reaches the type 0 screen alone, and lips the type
// 1 screen alone.
std::shared_ptr<NQFaceBasicController> defaultVerifyScreen(long type,
                                                           std::weak_ptr<NQFaceVerifyViewControllerDelegate> delegate,
                                                           const std::string& activeType, const std::string& lips) {
  if (type == 0) return NQMiddleFaceVerifyViewController::create(std::move(delegate), activeType);
  if (type == 1) {
    auto screen = NQAdvancedFaceVerifyViewController::create(std::move(delegate));
    screen->lips = lips;
    return screen;
  }
  return nullptr;
}

NQFaceVerifyScreenFactory& screenFactory() {
  static NQFaceVerifyScreenFactory factory = defaultVerifyScreen;
  return factory;
}

std::shared_ptr<platform::DispatchQueue>& backgroundQueue() {
  static auto queue = platform::DispatchQueue::serial("NQFaceVerifyCustomerService.cleanup");
  return queue;
}

// Null means the parameters or the key are absent, or the key holds an image instead of a bool;
// callers then keep their default. The pointer leads into params and dies with that map.
const bool* boolValue(const std::optional<NQFaceExternalParams>& params, const char* key) {
  if (!params) return nullptr;
  auto it = params->find(key);
  return it == params->end() ? nullptr : std::get_if<bool>(&it->second);
}

const platform::Image* imageValue(const std::optional<NQFaceExternalParams>& params, const char* key) {
  if (!params) return nullptr;
  auto it = params->find(key);
  return it == params->end() ? nullptr : std::get_if<platform::Image>(&it->second);
}

// The result a result page of `screens` shows: the verification's outcome, reached before the
// page came.
std::optional<NQFaceDataResultModel> reachedResult(NQFaceBasicNavigationController& screens) {
  // The top of the stack tells whether a result page is showing, while the outcome itself is read
  // from the verify screen at the bottom. In other cases nullopt is given, which screensLeft
  // treats as a cancel.
  const auto& stack = screens.viewControllers();
  if (stack.empty() || !dynamic_cast<NQFaceResultViewController*>(stack.back().get())) return std::nullopt;
  auto* verify = dynamic_cast<NQFaceBasicController*>(stack.front().get());
  if (!verify) return std::nullopt;
  return verify->resultDataModel;
}

// Length as the host's string type counts it (UTF-16 units).
size_t utf16Length(const std::string& s) {
  // A code point above 0xFFFF takes two UTF-16 units: "a" followed by U+1F600 counts 1 + 2 = 3,
  // though it is 5 bytes in UTF-8.
  size_t n = 0;
  for (char32_t cp : ui::codePoints(s)) n += cp > 0xFFFF ? 2 : 1;
  return n;
}

}  // namespace

// The delegate the screens report to, one per verification. The service owns it through run_ and
// the screen gets it as a weak pointer, so once run_ is cleared a late screen normally finds no
// delegate.
struct NQFaceVerifyCustomerService::Run : NQFaceVerifyViewControllerDelegate {
  std::weak_ptr<NQFaceVerifyCustomerService> service;
  FailureBlock failure;
  std::weak_ptr<NQFaceBasicNavigationController> navigation;
  // True from the building of the screen until the first result is taken.
  // viewControllerDidDismissOut and screensLeft ignore what they are told while it is false, which
  // keeps one verification to one hand-back.
  bool screensShown = false;
  // The loop the verification runs on, taken at its start: its steps and its result reach the
  // host there only, and nothing once that loop has gone.
  std::shared_ptr<platform::LoopLink> loop;

  void viewControllerDidDismissOut(const NQFaceDataResultModel& result) override {
    auto s = service.lock();
    // Identity, not mere presence, is tested: a newer verification may have filled run_ by now,
    // and an old screen's result must not end it.
    if (s && s->run_.get() == this) {
      s->viewControllerDidDismissOut(result);
    } else {
      logWarn(kCustomerServiceLogTag,
              "a result came from the screens of a verification that has ended; ignored");
    }
  }
};

NQFaceVerifyCustomerService& NQFaceVerifyCustomerService::sharedInstance() {
  static auto instance = std::make_shared<NQFaceVerifyCustomerService>();
  return *instance;
}

void NQFaceVerifyCustomerService::setVerifyScreenFactory(NQFaceVerifyScreenFactory factory) {
  screenFactory() = factory ? std::move(factory) : NQFaceVerifyScreenFactory(defaultVerifyScreen);
}

// Accepts 18 characters that match the pattern and whose last one is the check character of the
// first 17. Each digit is multiplied by its weight and the sum is taken modulo 11. For
// 100000100001010000 the ones at indexes 0, 6, 11 and 13 give 7 + 2 + 9 + 5 = 23, remainder 1, and
// C[1] is '0', which matches.
bool NQFaceVerifyCustomerService::_judgeIdentityStringValid(const std::string& identity) {
  std::string s = identity;
  // Lets a lower case x pass as the check character. The cast is needed because toupper is
  // undefined for negative char values.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (s.size() != 18) return false;
  // A bracket holds characters, not alternatives: "[0|1|2]" would let a "|" through.
  static const std::regex pattern(
      R"(^(^[1-9]\d{7}((0\d)|(1[0-2]))(([012]\d)|3[0-1])\d{3}$)|(^[1-9]\d{5}[1-9]\d{3}((0\d)|(1[0-2]))(([012]\d)|3[0-1])((\d{4})|\d{3}[Xx])$)$)");
  if (!std::regex_match(s, pattern)) return false;
  static const int W[17] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
  int sum = 0;
  for (int i = 0; i < 17; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    sum += (s[i] - '0') * W[i];
  }
  int m = sum % 11;
  // Remainder 2 stands for X and returns here, so the '-' at C[2] is a filler that is not
  // compared.
  if (m == 2) return s[17] == 'X';
  static const char C[11] = {'1', '0', '-', '9', '8', '7', '6', '5', '4', '3', '2'};
  return s[17] == C[m];
}

// Returns the fields to their defaults, except the delegate, which stays. It closes the service's
// own window but does not dismiss screens presented on a host's controller, and it tells the host
// nothing, so a caller that owes an answer must keep the callback first.
void NQFaceVerifyCustomerService::clearSDKStatus() {
  run_.reset();
  presentedVc.reset();
  // Released, not hidden: a window the host no longer lists is gone from the screen. Through
  // the screen host that made it, as closeWindow does.
  if (window)
    if (auto* host = window->host()) host->closeWindow(window.get());
  window.reset();
  userInfo.reset();
  extenalParams.reset();
  sourceImage.reset();
  isShownSuccessPage = true;
  isShownFailurePage = true;
  isUsingSourceImage = false;
  isUsingHDImage = true;
  NQFaceThemeManager::sharedManager().setTheme(1);
  NQFaceDataHelper::sharedManager().baseModel = NQFaceDataHelperModel();
}

void NQFaceVerifyCustomerService::clearTmpDocument() { backgroundQueue()->async([] { NQFaceClearRecordFolder(); }); }

void NQFaceVerifyCustomerService::waitForBackgroundWork() { backgroundQueue()->waitIdle(); }

void NQFaceVerifyCustomerService::startNQFaceServiceWithUserid(
    const std::string& userid, const std::string& nonce, const std::string& sign, const std::string& appid,
    const std::optional<NQFaceUserInfo>& info, const std::string& apiVersion, long faceverifyType,
    SuccessBlock successBlock, FailureBlock failureBlock, std::optional<NQFaceExternalParams> externalParams) {
  platform::Once<void()> success("NQFaceVerifyCustomerService.success", std::move(successBlock));
  platform::Once<void(long, const std::string&, const std::string&)> failure("NQFaceVerifyCustomerService.failure",
                                                                            std::move(failureBlock));
  auto refuse = [&](const char* message) {
    logWarn(kCustomerServiceLogTag, std::string("start refused: ") + message);
    // What the start was given (its source photo among it) goes with it.
    clearSDKStatus();
    failure(kArgumentError, "0", message);
  };
  // A verification whose loop has gone ended with it, unheard.
  if (run_ && !run_->loop->alive()) clearSDKStatus();
  // Before anything is reset: the verification under way keeps its window, identity and
  // recordings.
  if (run_) {
    logWarn(kCustomerServiceLogTag, "start refused: a verification is under way");
    // Answers directly instead of through refuse, whose clearSDKStatus would end the verification
    // already running.
    failure(kVerificationUnderWay, "0", "人脸验证正在进行中,请稍候再试");
    return;
  }

  clearSDKStatus();
  // Recordings left by a run that never reached its hand-back.
  NQFaceClearRecordFolder();
  extenalParams = std::move(externalParams);
  if (auto d = delegate_.lock())
    if (auto fromHost = d->nqfaceVerifyServiceGetExternalParams(*this)) extenalParams = std::move(fromHost);

  // From here on info and idNo are known to be present. The order of the checks decides which
  // message the host gets when several arguments are wrong.
  if (!info || !info->idNo || !_judgeIdentityStringValid(*info->idNo)) return refuse("身份证格式不正确");
  if (!info->name || info->name->empty()) return refuse("姓名参数不通过");
  if (utf16Length(nonce) != 32) return refuse("nonce字符串位数不为32");
  // isPropertyRight ensures that orderNo and idType are present before they are dereferenced
  // below; either may still be an empty string.
  if (apiVersion.empty() || sign.empty() || userid.empty() || appid.empty() || !info->isPropertyRight())
    return refuse("关键参数有错");
  // No screen exists for other types, so the start ends here instead of after a login.
  if (faceverifyType != 0 && faceverifyType != 1) return refuse("关键参数有错");

  // An absent or false key leaves the defaults from clearSDKStatus. A true one needs an image
  // under its own key, and the HD setting is read just in this case, as true when it is absent.
  if (const bool* usingSource = boolValue(extenalParams, NQFaceExternalIsUsingSourceImageKey); usingSource && *usingSource) {
    const platform::Image* image = imageValue(extenalParams, NQFaceExternalSourceImageKey);
    if (!image) return refuse("自带比对源,传入UIImage为nil");
    isUsingSourceImage = true;
    const bool* hd = boolValue(extenalParams, NQFaceExternalIsUsingHDImageKey);
    isUsingHDImage = hd ? *hd : true;
    sourceImage = *image;
  }
  if (const bool* v = boolValue(extenalParams, NQFaceExternalIsShowSuccessPageKey)) isShownSuccessPage = *v;
  if (const bool* v = boolValue(extenalParams, NQFaceExternalIsShowFailurePageKey)) isShownFailurePage = *v;
  if (const bool* v = boolValue(extenalParams, NQFaceExternalIsLightnessKey))
    NQFaceThemeManager::sharedManager().setTheme(*v ? 0 : 1);

  const std::string deviceInfo = NQFaceDeviceInfoManager::deviceInfoString();
  auto& helper = NQFaceDataHelper::sharedManager();
  helper.baseModel = NQFaceDataHelperModel();
  helper.baseModel.deviceInfo = deviceInfo;
  helper.baseModel.version = apiVersion;
  helper.baseModel.appId = appid;
  helper.baseModel.orderNo = *info->orderNo;
  helper.baseModel.name = *info->name;
  helper.baseModel.idType = *info->idType;
  helper.baseModel.idNo = *info->idNo;
  userInfo = info;

  NQFaceDataLoginRequestModel login;
  login.deviceInfo = deviceInfo;
  login.version = apiVersion;
  login.orderNo = *info->orderNo;
  login.name = *info->name;
  login.idType = *info->idType;
  login.idNo = *info->idNo;
  login.compareType = faceverifyType == 0 ? "middle" : "seniorFour";
  std::map<std::string, std::string> query = {
      {"app_id", appid}, {"version", apiVersion}, {"nonce", nonce}, {"user_id", userid}, {"sign", sign}};
  std::weak_ptr<NQFaceVerifyCustomerService> weak = weak_from_this();
  // From this point further starts are refused. run_ is the owner and the login's handlers hold
  // the run weakly, so a late answer does not keep an ended run alive.
  std::weak_ptr<Run> run = run_ = newRun(failure);
  helper.loginOpenApiWithURLParamInfo(
      query, static_cast<int>(faceverifyType), login,
      [weak, run, loop = run_->loop, success, faceverifyType](const std::string& activeType, const std::string& lips) {
        // Called whether or not the run is still current. The next step is posted after it and
        // checks the run again, because the host may have cleared the service from this callback.
        success();
        loop->post(
            [weak, run, faceverifyType, activeType, lips] {
              auto self = weak.lock();
              // The test of run_ itself matters: an expired run locks to null and would equal an
              // empty run_.
              if (self && self->run_ && self->run_ == run.lock())
                self->startFaceVerifyWithType(faceverifyType, activeType, lips);
            });
      },
      [weak, run, failure](const std::string& code, const std::string& message) {
        logWarn(kCustomerServiceLogTag, "login failed with code " + code);
        // The run ends here, and lets go of the person's data with it.
        if (auto self = weak.lock(); self && self->run_ && self->run_ == run.lock())
          self->clearSDKStatus();
        // The number sorts the failure and the string keeps the detail: "-2" gives
        // kLoginTransport, while "-1" and, say, "7" both give kLoginRefused with their own string.
        if (code == "-1") {
          failure(kLoginRefused, "-1", message);
        } else if (code == "-2") {
          failure(kLoginTransport, "-2", message);
        } else {
          failure(kLoginRefused, code, message);
        }
      });
}

// Makes the run but does not store it; the callers do. The service must be owned by a shared_ptr,
// or the run's service pointer stays empty and results from its screens are ignored.
std::shared_ptr<NQFaceVerifyCustomerService::Run> NQFaceVerifyCustomerService::newRun(
    FailureBlock failure) {
  auto run = std::make_shared<Run>();
  run->service = weak_from_this();
  run->failure = std::move(failure);
  run->loop = NQFaceEnvironment::shared().resolvedMainLoop().link();
  return run;
}

void NQFaceVerifyCustomerService::startFaceVerifyWithType(long type, const std::string& activeType,
                                                          const std::string& lips) {
  // A verification whose loop has gone ended with it, unheard.
  if (run_ && !run_->loop->alive()) clearSDKStatus();
  // Shown without a start (tests and tools): there is no start to tell of a refusal.
  if (!run_) run_ = newRun(nullptr);
  NQFaceThemeManager::sharedManager().setFaceVerifyType(type == 0 ? "middle" : "high");
  std::shared_ptr<NQFaceBasicController> screen;
  if (screenFactory()) screen = screenFactory()(type, run_, activeType, lips);
  // Set before anything is visible, since the cancel below goes through
  // viewControllerDidDismissOut, which ignores results while this is false.
  run_->screensShown = true;
  if (!screen || !NQFaceEnvironment::shared().uiHost) {
    // Nothing can be shown; the host still gets its one result.
    logError(kCustomerServiceLogTag, "no verify screen can be shown; the verification ends as cancelled");
    viewControllerDidDismissOut(NQFaceDataResultModel(2, "0", "用户取消验证", ""));
    return;
  }
  screen->isShownFailurePage = isShownFailurePage;
  screen->isShownSuccessPage = isShownSuccessPage;
  screen->isUsingSourceImage = isUsingSourceImage;
  screen->isUsingHDImage = isUsingHDImage;
  screen->sourceImage = sourceImage;
  auto navigation = std::make_shared<NQFaceBasicNavigationController>(screen);
  run_->navigation = navigation;
  std::weak_ptr<NQFaceVerifyCustomerService> weak = weak_from_this();
  std::weak_ptr<Run> run = run_;
  navigation->onLeftScreen = [weak, run, loop = run_->loop](NQFaceBasicNavigationController& left) {
    // Heard inside a dismissal or a release (perhaps once the loop has gone): acted on once that
    // is through.
    if (weak.expired()) return;
    // The outcome is read now, while the page stack can still be inspected, and carried by value
    // into the posted step.
    loop->post([weak, run, reached = reachedResult(left)] {
      if (auto self = weak.lock()) self->screensLeft(run, reached);
    });
  };
  present(navigation);
}

void NQFaceVerifyCustomerService::present(
    const std::shared_ptr<NQFaceBasicNavigationController>& navigation) {
  std::shared_ptr<ui::ViewController> presenter;
  if (auto d = delegate_.lock()) {
    // There are two levels of absence: an empty optional means the host does not answer and passes
    // silently, while an optional holding null is logged. Both end in the own window.
    if (auto answer = d->nqfaceVerifyServiceGetViewController(*this)) {
      presenter = *answer;
      if (!presenter) logWarn(kCustomerServiceLogTag, "the host gave no view controller; using a window of our own");
    }
  }
  if (presenter) {
    presentedVc = presenter;
    std::weak_ptr<NQFaceVerifyCustomerService> weak = weak_from_this();
    std::weak_ptr<Run> run = run_;
    std::weak_ptr<ui::ViewController> weakPresenter = presenter;
    // The closure owns the navigation until it is presented, as run_ holds it weakly. The
    // presenter is weak, so waiting does not keep the host's controller alive.
    run_->loop->post([weak, run, weakPresenter, navigation] {
      if (auto self = weak.lock()) self->presentOn(run, weakPresenter, navigation);
    });
    return;
  }
  // The level stays 1 unless the host names one from 2 to 999: 500 gives Normal + 500, while 0 or
  // 1000 gives Normal + 1.
  long level = 1;
  if (auto d = delegate_.lock())
    if (auto asked = d->nqfaceVerifyServiceGetWindowLevel(); asked && *asked >= 2 && *asked <= 999) level = *asked;
  auto* host = NQFaceEnvironment::shared().uiHost;
  window = host->makeWindow(ui::WindowLevel::Normal + static_cast<double>(level));
  window->setRootViewController(navigation);
  window->hidden = false;
}

// Presents now, waits and calls itself again, or refuses, depending on what stands in the way.
// Each pass checks the run and the place anew, because either may have changed during the wait.
void NQFaceVerifyCustomerService::presentOn(
    const std::weak_ptr<Run>& run, const std::weak_ptr<ui::ViewController>& presenter,
    const std::shared_ptr<NQFaceBasicNavigationController>& navigation) {
  if (!run_ || run_ != run.lock()) return;  // ended meanwhile
  auto p = presenter.lock();
  ui::UiHost* host = p ? p->host() : nullptr;
  ui::PresentPlace place;
  if (host) {
    place = ui::findPresentPlace(*host, p.get());
  } else {
    place.obstacle = ui::PresentObstacle::NotInWindow;
  }
  switch (place.obstacle) {
    case ui::PresentObstacle::None:
      p->present(navigation, false);
      // Whether the presentation took effect is read from the navigation itself; without a
      // presenter the run would stay open with no screen to end it.
      if (!navigation->presentingViewController()) refusePresentation(kNotInWindowMessage);
      return;
    case ui::PresentObstacle::Dismissing:
    case ui::PresentObstacle::Alert: {
      // Shown once the screen in the way has gone.
      std::weak_ptr<NQFaceVerifyCustomerService> weak = weak_from_this();
      host->afterNextDismissal([weak, run, presenter, navigation] {
        if (auto self = weak.lock()) self->presentOn(run, presenter, navigation);
      });
      return;
    }
    case ui::PresentObstacle::Presenting:
      return refusePresentation(kPresentingMessage);
    case ui::PresentObstacle::NotInWindow:
    case ui::PresentObstacle::NoScreen:
      return refusePresentation(kNotInWindowMessage);
  }
}

void NQFaceVerifyCustomerService::refusePresentation(const std::string& message) {
  logWarn(kCustomerServiceLogTag,
          std::string("the verify screens cannot be presented: ") + message);
  // Taken out before clearSDKStatus drops the run that holds it. It is empty for a run made
  // without a start.
  FailureBlock failure = run_ ? run_->failure : nullptr;
  // Ended before the host hears it, so the host may start again from its failure callback.
  clearSDKStatus();
  if (failure) failure(kPresentationRefused, "0", message);
}

void NQFaceVerifyCustomerService::screensLeft(const std::weak_ptr<Run>& run,
                                              const std::optional<NQFaceDataResultModel>& reached) {
  // screensShown is false once a result has been taken, so the dismissal which that result causes
  // does not count as a second end.
  if (!run_ || run_ != run.lock() || !run_->screensShown) return;
  if (reached) {
    logWarn(kCustomerServiceLogTag,
            "the verify screens were taken away by the host on the result page; the verification ends with it");
    return viewControllerDidDismissOut(*reached);
  }
  logWarn(kCustomerServiceLogTag,
          "the verify screens were taken away by the host; the verification ends as cancelled");
  viewControllerDidDismissOut(NQFaceDataResultModel(2, "0", "用户取消验证", ""));
}

void NQFaceVerifyCustomerService::closeWindow() {
  if (!window) return;
  // Through the screen host that made it, never the one the host names now: that one may be
  // another, and the window's may have gone (closing it as it went).
  if (ui::UiHost* host = window->host()) {
    window->hidden = true;
    host->closeWindow(window.get());
  }
  window.reset();
}

// Takes the first result of the run, removes the screens and leaves the hand-back to finish.
// Results from the screens, from screensLeft and from a failed showing all come through here.
void NQFaceVerifyCustomerService::viewControllerDidDismissOut(const NQFaceDataResultModel& result) {
  if (!run_ || !run_->screensShown) {
    logWarn(kCustomerServiceLogTag, "a result came with no verification on show; ignored");
    return;
  }
  run_->screensShown = false;
  std::weak_ptr<NQFaceVerifyCustomerService> weak = weak_from_this();
  // Also when the dismissal's completion never runs.
  auto next = platform::runsOnceEvenIfDropped(run_->loop, [weak, result, loop = run_->loop] {
    // The result is captured by value, since the reference may belong to a screen that the
    // dismissal destroys. Posting lets the dismissal unwind before the state is cleared.
    loop->post([weak, result] {
      if (auto self = weak.lock()) self->finish(result);
    });
  });
  // Only the package's own screens go: the host may have put its own in their place. A host
  // that has let its screen host go dismisses nothing; the result still comes.
  auto navigation = run_->navigation.lock();
  // The presenter is null in the window case and when the host has already removed the screens;
  // both go through closeWindow and call next directly.
  ui::ViewController* presenter = navigation ? navigation->presentingViewController() : nullptr;
  if (presenter && presenter->host()) {
    presenter->dismiss(false, next);
  } else {
    closeWindow();
    next();
  }
  clearTmpDocument();
}

void NQFaceVerifyCustomerService::finish(const NQFaceDataResultModel& result) {
  // Built before clearSDKStatus, which drops userInfo. The delegate may start a new verification,
  // and the notification sent after it still carries this one's order number.
  nlohmann::json info = {{"orderNo", userInfo && userInfo->orderNo ? *userInfo->orderNo : ""},
                         {"errorCode", result.resultCode},
                         {"faceCode", result.errorCode()},
                         {"faceMsg", result.errorMessage()},
                         {"sign", result.sign()}};
  // Over before the host hears it, so that the host may start the next one from its callback.
  clearSDKStatus();
  if (auto d = delegate_.lock())
    d->nqfaceVerifyCustomerServiceDidFinished(result.resultCode, result.errorCode(), result.errorMessage(), result.sign());
  NQFaceEnvironment::shared().resolvedNotifications().post(NQFaceVerifyCustomerServiceDidFinishedNotification, info);
}

}  // namespace mvs
