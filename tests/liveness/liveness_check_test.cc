// The liveness check on a manual loop: the view model with a scripted detector and recorded
// prompts, the screen and its panel on the UiHost log, permissions and the entry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <map>
#include <set>

#include "liveness/MERQFaceManger.h"
#include "liveness/MERQ_FaceAuthorization.h"
#include "liveness/MERQ_FaceUtils.h"
#include "liveness/PlayCenter.h"
#include "liveness/RZFileManager.h"
#include "platform/base64.h"
#include "platform/log.h"
#include "platform/media/audio_generators.h"
#include "platform/paths.h"
#include "platform/seeded_rng.h"
#include "testsupport/ffprobe.h"
#include "testsupport/liveness/liveness_driver.h"
#include "testsupport/temp_dir.h"
#include "testsupport/ui/host_moves.h"
#include "testsupport/ui/ui_test_bed.h"
#include "tests/platform/loop_ways.h"
#include "testsupport/ui/quitting_app.h"

namespace mvs {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::ScriptedDetector;

// Refuses each medium as told; answers on its own queue.
class AccessSystem : public platform::CaptureSystem {
 public:
  std::vector<platform::CaptureDevicePtr> videoDevices() override { return {}; }
  platform::CaptureDevicePtr defaultAudioDevice() override { return nullptr; }
  void requestAccess(platform::MediaType type, std::function<void(bool)> answer) override {
    bool granted = type == platform::MediaType::Video ? camera : microphone;
    ++requests;
    queue->async([granted, answer] { answer(granted); });
  }
  std::atomic<bool> camera{true}, microphone{true};
  std::atomic<int> requests{0};
  std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::serial("test.access");
};

// Gives the listed numbers in turn, then the seeded stream.
class ListRng : public platform::Rng {
 public:
  uint32_t next32() override {
    if (!values.empty()) {
      uint32_t v = values.front();
      values.erase(values.begin());
      return v;
    }
    return seeded.next32();
  }
  std::vector<uint32_t> values;
  platform::SeededRng seeded{7};
};

class Check : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setDataRoot(dir_.path());
    MERQ_FaceUtils::resetForTesting();
    PlayCenter::share().resetForTesting();
    LivenessEnvironment env;
    env.uiHost = bed_.host.get();
    env.soundSink = &sink_;
    env.rng = &rng_;
    env.captureSystem = &access_;
    env.makeDetector = [this] {
      auto d = std::make_unique<ScriptedDetector>();
      detector_ = d.get();
      return d;
    };
    LivenessEnvironment::shared() = env;
    root_ = std::make_shared<ui::ViewController>();
    root_->id = "caller";
    bed_.setRoot(root_);
  }
  void TearDown() override {
    access_.queue->waitIdle();
    LivenessEnvironment::shared() = {};
    PlayCenter::share().resetForTesting();
    MERQ_FaceUtils::resetForTesting();
    // The recording shows the user's face.
    EXPECT_THAT(test::openToOthers(dir_.path()), ::testing::IsEmpty());
  }

  // Presents the check and lets it come on screen. Its one result goes to `report`, else to
  // reports_.
  void open(bool withHandler = true, std::function<void(std::string)> report = nullptr) {
    FaceLiveSuccessHandler handler;
    if (withHandler) {
      handler = [this](const std::optional<std::string>& image, const std::optional<std::string>& url,
                       std::function<void()> ok, std::function<void(long, const std::string&)> fail) {
        handOvers_.push_back({image, url});
        ok_ = ok;
        fail_ = fail;
      };
    }
    if (!report) report = [this](std::string what) { reports_.push_back(std::move(what)); };
    MERQFaceManger::faceLivingCheck(
        root_, handler, [report] { report("success"); },
        [this, report](long code, const std::string& m) {
          EXPECT_EQ(root_->presentedViewController() && root_->presentedViewController() == screen_.get(), false)
              << "reported before the screen had gone";
          report(std::to_string(code) + " " + m);
        });
    bed_.advance(60ms);
    screen_ = std::dynamic_pointer_cast<MV_LivingCheckViewController>(
        root_->presentedViewController() ? root_->presentedViewController()->shared_from_this() : nullptr);
    ASSERT_TRUE(screen_);
    bed_.advance(1s);
    answers();
  }
  void answers() {
    access_.queue->waitIdle();
    bed_.settle();
  }
  MV_LivingCheckViewModel& vm() { return *screen_->viewModel(); }
  int plays(const std::string& prompt) {
    int n = 0;
    for (const auto& p : sink_.played()) n += fs::path(p).stem() == prompt;
    return n;
  }
  bool armed(LivenessActionType type) { return test::stepUntilArmed(bed_, vm(), *detector_, type); }
  bool startChecking() { return test::stepUntilChecking(bed_, vm()); }
  void feed(int n) { test::feedBuffers(bed_, vm(), n); }
  void passCurrent() {
    detector_->pass = true;
    feed(1);
  }
  bool passAll() { return test::passAllActions(bed_, vm(), *detector_); }
  int recheckAlerts() {
    int n = 0;
    for (const auto& e : bed_.host->events()) n += e.kind == ui::UiEventKind::AlertShown;
    return n;
  }
  bool shows(const std::string& frame) {
    auto want = MERQ_FaceUtils::pngNamed(frame, "lightness");
    ui::ImagePtr got = screen_->maskImageView()->image;
    return want && got && want->rgba() == got->rgba();
  }
  // Frames `from` to `from + n - 1` through the capture manager, as the camera's would come, each
  // written before the next.
  static void recordFrames(MV_LivingCheckCameraManger& manager, int from, int n) {
    for (int i = from; i < from + n; ++i) {
      auto f = std::make_shared<platform::CameraFrame>(
          platform::CameraFrame::bgra(64, 96, Bytes(64 * 96 * 4, 100), 3'000'000'000 + i * 33'333'333));
      manager.queue()->async([&manager, f] { manager.captureOutput(*manager.videoOutPut(), f); });
      test::waitForRecorder(manager);
    }
  }
  // On a new caller (in a new key window if the host closed its own), the next start is taken,
  // shown, and ends as its back button ends it.
  void nextStartIsTaken() {
    screen_.reset();
    bed_.reopenWindow();
    root_ = std::make_shared<ui::ViewController>();
    root_->id = "caller";
    bed_.setRoot(root_);
    reports_.clear();
    open();
    bed_.driver->tap("liveness.back");
    bed_.advance(1s);
    EXPECT_EQ(reports_, std::vector<std::string>{"22001 用户取消活体检测"}) << "the next start";
    screen_.reset();
  }
  // After a host's way: a key window again with the caller at its root, presenting nothing.
  void putBackCaller() {
    bed_.reopenWindow();
    if (bed_.window->rootViewController() != root_) bed_.setRoot(root_);
    root_->dismiss(false);
    bed_.settle();
    screen_.reset();
  }
  ui::AlertController* alertOnScreen() {
    ui::ViewController* c = screen_->presentedViewController();
    return c ? dynamic_cast<ui::AlertController*>(c) : nullptr;
  }

  test::TempDir dir_;
  test::UiTestBed bed_{platform::ScreenMetrics{375, 667}};
  platform::RecordingSoundSink sink_;
  ListRng rng_;
  AccessSystem access_;
  ScriptedDetector* detector_ = nullptr;
  std::shared_ptr<ui::ViewController> root_;
  std::shared_ptr<MV_LivingCheckViewController> screen_;
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> handOvers_;
  std::function<void()> ok_;
  std::function<void(long, const std::string&)> fail_;
  std::vector<std::string> reports_;
};

TEST_F(Check, RepeatsAndPausesAtTheCountsOfEachAction) {
  struct Case {
    LivenessActionType type;
    std::string prompt;
    std::vector<int> repeats;
    int pause;
    std::string title;
  };
  for (const Case& c : {Case{1, "eye", {30, 60}, 80, "没有检测到眨眼"}, Case{2, "mouth", {120}, 240, "没有检测到张嘴"},
                        Case{3, "head", {160}, 300, "没有检测到摇头"}}) {
    SCOPED_TRACE(c.prompt);
    rng_.values = {uint32_t(c.type - 1), 0};  // this action first
    open();
    ASSERT_EQ(vm().faceTypeArr().front(), c.type);
    ASSERT_TRUE(armed(c.type));
    EXPECT_EQ(screen_->statusLabel()->text, livenessActions()[c.type - 1].statusText);
    int base = plays(c.prompt);
    for (int n = 1; n <= c.pause; ++n) {
      vm().facecaptureOutput(n % 3 == 0 ? test::livenessAudioSample() : test::livenessVideoSample());  // both count
      bed_.settle();
      int expected = 0;
      for (int r : c.repeats) expected += n >= r;
      ASSERT_EQ(plays(c.prompt) - base, expected) << "at " << n;
      ASSERT_EQ(bool(vm().isCouseCheck), n >= c.pause) << "at " << n;
    }
    bed_.advance(100ms);
    ASSERT_TRUE(alertOnScreen());
    EXPECT_EQ(alertOnScreen()->alertTitle(), c.title);
    EXPECT_EQ(alertOnScreen()->message(), "");
    EXPECT_EQ(recheckAlerts(), 1);
    bed_.driver->tapAlertAction("不试了");
    bed_.advance(1s);
    EXPECT_EQ(reports_, std::vector<std::string>{"22001 用户取消活体检测"});
    reports_.clear();
    bed_.host->clearEvents();
  }
}

TEST_F(Check, APassJustBeforeThePauseClearsTheCount) {
  rng_.values = {0, 0};  // blink first
  open();
  ASSERT_TRUE(armed(1));
  feed(79);
  passCurrent();
  EXPECT_TRUE(vm().eyeCheck);
  EXPECT_EQ(vm().eyeCount, 0);
  feed(100);  // still reported as blinks until the next prompt is over: they cause nothing
  EXPECT_FALSE(vm().isCouseCheck);
  EXPECT_EQ(recheckAlerts(), 0);
}

TEST_F(Check, OrdersAreUniform) {
  platform::SeededRng rng(2024);
  std::map<std::vector<LivenessActionType>, int> seen;
  const int draws = 6000;
  for (int i = 0; i < draws; ++i) ++seen[MV_LivingCheckViewModel::drawOrder(rng)];
  ASSERT_EQ(seen.size(), 6u);
  double chi = 0, expected = draws / 6.0;
  for (const auto& [order, n] : seen) {
    EXPECT_EQ(std::set<LivenessActionType>(order.begin(), order.end()), (std::set<LivenessActionType>{1, 2, 3}));
    chi += (n - expected) * (n - expected) / expected;
  }
  EXPECT_LT(chi, 20.5);  // 5 degrees of freedom, p = 0.001
}

TEST_F(Check, ALostFacePausesOnlyOnceChecking) {
  open();
  detector_->face = false;
  feed(5);  // during the opening prompt
  EXPECT_FALSE(vm().isCouseCheck);
  EXPECT_TRUE(shows("faceframered@2x"));
  detector_->face = true;
  ASSERT_TRUE(startChecking());  // "didi" is playing
  EXPECT_EQ(fs::path(sink_.played().back()).stem(), "didi");
  detector_->face = false;
  feed(3);
  EXPECT_TRUE(vm().isCouseCheck);
  bed_.advance(100ms);
  EXPECT_EQ(recheckAlerts(), 1);
  EXPECT_EQ(alertOnScreen()->alertTitle(), "未检测到人脸");
  // Prompts are off while paused; a pass under the alert is ignored.
  detector_->face = true;
  detector_->flag = true;
  passCurrent();
  EXPECT_FALSE(vm().eyeCheck || vm().mouthCheck || vm().headCheck);

  // "重试": one new run, a new order and a new file, and no second did-appear.
  auto firstUrl = vm().cameraManager()->videoUrl();
  int opening = plays("keepfaceinrect");
  int requests = access_.requests;
  rng_.values = {2, 1};  // the new run draws its order afresh: head, mouth, blink
  bed_.driver->tapAlertAction("重试");
  bed_.advance(1s);
  EXPECT_EQ(vm().faceTypeArr(), (std::vector<LivenessActionType>{3, 2, 1}));
  EXPECT_EQ(plays("keepfaceinrect"), opening + 1);
  EXPECT_EQ(access_.requests, requests);
  EXPECT_NE(vm().cameraManager()->videoUrl(), firstUrl);
  EXPECT_FALSE(vm().isCouseCheck);

  // Between two actions a lost face pauses too.
  auto order = vm().faceTypeArr();
  ASSERT_TRUE(armed(order[0]));
  passCurrent();
  detector_->face = false;
  feed(1);
  EXPECT_TRUE(vm().isCouseCheck);
}

TEST_F(Check, TwoCausesInOneBufferRaiseOneAlert) {
  rng_.values = {0, 0};
  open();
  ASSERT_TRUE(armed(1));
  feed(79);
  detector_->face = false;
  feed(1);
  feed(5);
  bed_.advance(200ms);
  EXPECT_EQ(recheckAlerts(), 1);
  EXPECT_EQ(alertOnScreen()->alertTitle(), "没有检测到眨眼");
}

TEST_F(Check, ACompletedRunHandsOverOnceAndTheNextRunIsWhole) {
  open();
  detector_->bestFrame = std::make_shared<platform::Image>(platform::Image::filled(64, 48, 200, 120, 90));
  passAll();
  ASSERT_EQ(handOvers_.size(), 1u);
  ASSERT_TRUE(handOvers_[0].first);
  auto jpeg = platform::base64Decode(*handOvers_[0].first);
  ASSERT_TRUE(jpeg);
  auto decoded = platform::Image::decode(*jpeg);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width(), 64);
  EXPECT_EQ(handOvers_[0].first->find('\n'), std::string::npos);
  EXPECT_FALSE(handOvers_[0].second);  // nothing was recorded: no video to hand over
  EXPECT_EQ(plays("verygood"), 4);
  EXPECT_FALSE(screen_->faceCheckView()->hidden);
  EXPECT_EQ(screen_->faceCheckView()->checkLabel->text, "身份验证中");

  // After the third pass: no pause, no mask change, no second hand-over.
  ui::ImagePtr mask = screen_->maskImageView()->image;
  detector_->face = false;
  feed(10);
  EXPECT_FALSE(vm().isCouseCheck);
  EXPECT_EQ(screen_->maskImageView()->image, mask);
  EXPECT_EQ(handOvers_.size(), 1u);

  // The upload fails: the message exactly, then "再试一次" runs a whole new check.
  fail_(5, "上传失败：网络不可用");
  fail_(6, "second");  // ignored
  bed_.settle();
  EXPECT_EQ(screen_->faceCheckView()->checkLabel->text, "上传失败：网络不可用");
  EXPECT_TRUE(screen_->faceCheckView()->confirmBtn->hidden);
  EXPECT_FALSE(screen_->faceCheckView()->againBtn->hidden);
  bed_.driver->tap("faceCheckView.again");
  bed_.advance(100ms);
  EXPECT_TRUE(screen_->faceCheckView()->hidden);
  EXPECT_EQ(screen_->statusLabel()->text, "");
  detector_->bestFrame = nullptr;
  detector_->face = true;
  feed(1);
  EXPECT_TRUE(shows("faceframeblue@2x"));
  passAll();
  ASSERT_EQ(handOvers_.size(), 2u);
  EXPECT_FALSE(handOvers_[1].first);  // no best frame, no image text
  ok_();
  bed_.settle();
  EXPECT_EQ(screen_->faceCheckView()->checkLabel->text, "验证成功");
  bed_.driver->tap("faceCheckView.confirm");
  bed_.advance(1s);
  EXPECT_EQ(reports_, std::vector<std::string>{"success"});
}

TEST_F(Check, ThePresentationComesAfterFiftyMilliseconds) {
  auto t0 = bed_.host->now();
  MERQFaceManger::faceLivingCheck(root_, {}, {}, {});
  bed_.advance(49ms);
  EXPECT_EQ(root_->presentedViewController(), nullptr);
  bed_.advance(1ms);
  ASSERT_NE(root_->presentedViewController(), nullptr);
  EXPECT_EQ(root_->presentedViewController()->modalPresentationStyle, ui::ModalPresentationStyle::FullScreen);
  bed_.advance(1s);
  bool found = false;
  for (const auto& e : bed_.host->events()) {
    if (e.kind == ui::UiEventKind::Presented && e.subject == "liveness") {
      found = e.time - t0 == 50ms + ui::UiHost::kPresentDuration;  // the slide started at 50 ms
    }
  }
  EXPECT_TRUE(found);
  answers();
  EXPECT_EQ(access_.requests, 2);
  EXPECT_EQ(plays("keepfaceinrect"), 1);
}

// One check at a time: a second start while one is coming or on screen hears at once through its
// own callback, whatever it presents on, and the first check's prompts, recorder and folder go on
// as before. Once the first has gone a start is taken again.
TEST_F(Check, ASecondStartWhileOneIsUnderWayIsRefusedAtOnce) {
  const std::string busy = "22002 活体检测正在进行中,请稍候再试";
  enum class On { Caller, FirstScreen, CallerBeforeShown };
  struct Case {
    const char* what;
    On on;
  };
  for (const Case& c : {Case{"on the same caller", On::Caller},
                        Case{"on the first check's screen", On::FirstScreen},
                        Case{"10 ms after the first start", On::CallerBeforeShown}}) {
    SCOPED_TRACE(c.what);
    reports_.clear();
    handOvers_.clear();
    std::vector<std::string> second;
    auto startSecond = [&](const std::shared_ptr<ui::ViewController>& on) {
      MERQFaceManger::faceLivingCheck(
          on, {}, [&second] { second.push_back("success"); },
          [&second](long code, const std::string& m) {
            second.push_back(std::to_string(code) + " " + m);
          });
    };
    if (c.on == On::CallerBeforeShown) {
      MERQFaceManger::faceLivingCheck(root_, {}, {}, {});
      bed_.advance(10ms);
      startSecond(root_);
      EXPECT_EQ(second, std::vector<std::string>{busy}) << "answered at once";
      bed_.advance(1s);
      answers();
      ASSERT_NE(root_->presentedViewController(), nullptr);
      EXPECT_EQ(root_->presentedViewController()->presentedViewController(), nullptr);
      std::static_pointer_cast<MV_LivingCheckViewController>(
          root_->presentedViewController()->shared_from_this())
          ->backClick();
      bed_.advance(1s);
      EXPECT_EQ(second.size(), 1u);
      continue;
    }
    open();
    const std::string folder = RZFileManager::cachesDir() + "/videoFolder";
    ASSERT_TRUE(fs::exists(folder));
    auto writer = vm().cameraManager()->writeManager();
    ASSERT_TRUE(writer);
    const int openings = plays("keepfaceinrect");
    startSecond(c.on == On::FirstScreen ? std::static_pointer_cast<ui::ViewController>(screen_)
                                        : root_);
    EXPECT_EQ(second, std::vector<std::string>{busy}) << "answered at once";
    bed_.advance(1s);
    EXPECT_EQ(root_->presentedViewController(), screen_.get());
    EXPECT_EQ(screen_->presentedViewController(), nullptr);
    EXPECT_TRUE(fs::exists(folder)) << "the first check's videos stay";
    EXPECT_EQ(vm().cameraManager()->writeManager(), writer);
    EXPECT_EQ(plays("keepfaceinrect"), openings) << "no prompt of a second check";
    // The opening prompt's completion still comes: the first check goes through to its hand-over.
    EXPECT_TRUE(passAll());
    EXPECT_EQ(handOvers_.size(), 1u);
    bed_.driver->tap("liveness.back");
    bed_.advance(1s);
    EXPECT_EQ(reports_, std::vector<std::string>{"22001 用户取消活体检测"});
    EXPECT_EQ(second, std::vector<std::string>{busy});
  }
  open();
  EXPECT_EQ(root_->presentedViewController(), screen_.get());
}

// A start whose screen cannot be shown ends with 22004 and why, once, through its own failure
// callback: at once without a controller or a main loop, else when the caller's controller
// cannot present it 50 ms later. The caller's screens are left as they were, and the next start
// is taken.
TEST_F(Check, AStartWhoseScreenCannotBeShownEndsOnceWithWhy) {
  struct Case {
    const char* what;
    // The controller to start on, after the host has done what the case says.
    std::function<std::shared_ptr<ui::ViewController>()> caller;
    std::function<void()> afterStart;
    std::string heard;
    bool atOnce;
    bool keepsItsScreen = false;  // the caller's own screen stays up
  };
  std::shared_ptr<ui::ViewController> other, caller;
  auto hostScreen = [&] {
    other = std::make_shared<ui::ViewController>();
    other->id = "host-screen";
    root_->present(other, false);
    bed_.settle();
  };
  const std::vector<Case> cases = {
      {"no controller", [] { return nullptr; }, nullptr, "22004 没有视图控制器,无法展示活体检测", true},
      {"no main loop",
       [] {
         LivenessEnvironment::shared().uiHost = nullptr;
         return std::make_shared<ui::ViewController>();
       },
       nullptr, "22004 没有主线程消息循环,无法展示活体检测", true},
      {"the caller presents a screen of its own",
       [&] {
         hostScreen();
         return root_;
       },
       nullptr, "22004 视图控制器正在展示其他界面,无法展示活体检测", false, true},
      {"the caller is closed, animated, as the check starts",
       [&] {
         hostScreen();
         other->dismiss(true);
         return other;
       },
       nullptr, "22004 视图控制器正在关闭,无法展示活体检测", false},
      {"the caller is in no window", [] { return std::make_shared<ui::ViewController>(); }, nullptr,
       "22004 视图控制器不在窗口中,无法展示活体检测", false},
      {"the caller goes before its screen comes",
       [&] {
         hostScreen();
         return other;
       },
       [&] {
         root_->dismiss(false);
         other.reset();
         caller.reset();
         bed_.settle();
       },
       "22004 视图控制器不在窗口中,无法展示活体检测", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ui::UiHost* host = LivenessEnvironment::shared().uiHost;
    std::vector<std::string> heard;
    caller = c.caller();
    MERQFaceManger::faceLivingCheck(
        caller, {}, [&heard] { heard.push_back("success"); },
        [&heard](long code, const std::string& m) { heard.push_back(std::to_string(code) + " " + m); });
    LivenessEnvironment::shared().uiHost = host;
    EXPECT_EQ(heard.size(), c.atOnce ? 1u : 0u);
    if (c.afterStart) c.afterStart();
    bed_.advance(50ms);
    EXPECT_EQ(heard, std::vector<std::string>{c.heard});
    bed_.advance(1s);
    answers();
    EXPECT_EQ(heard, std::vector<std::string>{c.heard}) << "and nothing later";
    EXPECT_EQ(root_->presentedViewController(), c.keepsItsScreen ? other.get() : nullptr);
    if (root_->presentedViewController()) root_->dismiss(false);
    bed_.settle();
    other.reset();
    caller.reset();

    // The next start is taken, shown, and ends as the back button ends it.
    reports_.clear();
    open();
    bed_.driver->tap("liveness.back");
    bed_.advance(1s);
    EXPECT_EQ(reports_, std::vector<std::string>{"22001 用户取消活体检测"});
  }
}

// A start on a caller whose own screens are sliding away (a host that starts the check as its
// last screen reports) waits for them to have gone and shows the check then.
TEST_F(Check, AStartOverScreensOnTheirWayOutComesOnceTheyHaveGone) {
  auto other = std::make_shared<ui::ViewController>();
  other->id = "host-screen";
  root_->present(other, false);
  bed_.settle();
  other->dismiss(true);
  std::vector<std::string> heard;
  MERQFaceManger::faceLivingCheck(
      root_, {}, [&heard] { heard.push_back("success"); },
      [&heard](long code, const std::string& m) { heard.push_back(std::to_string(code) + " " + m); });
  bed_.advance(60ms);
  EXPECT_TRUE(heard.empty()) << "refused while the caller's screen was still going";
  bed_.advance(1s);
  answers();
  screen_ = std::dynamic_pointer_cast<MV_LivingCheckViewController>(
      root_->presentedViewController() ? root_->presentedViewController()->shared_from_this() : nullptr);
  ASSERT_TRUE(screen_) << "the check never came";
  bed_.driver->tap("liveness.back");
  bed_.advance(1s);
  EXPECT_EQ(heard, std::vector<std::string>{"22001 用户取消活体检测"});
  EXPECT_EQ(root_->presentedViewController(), nullptr);
}

TEST_F(Check, BackReportsCancelledOnceAfterTheScreenHasGone) {
  struct Case {
    const char* what;
    bool uploading;
  };
  for (const Case& c : {Case{"while checking", false}, Case{"while uploading", true}}) {
    SCOPED_TRACE(c.what);
    reports_.clear();
    open();
    if (c.uploading) {
      passAll();
      ASSERT_EQ(screen_->faceCheckView()->checkLabel->text, "身份验证中");
      EXPECT_TRUE(screen_->faceCheckView()->confirmBtn->hidden);
      EXPECT_TRUE(screen_->faceCheckView()->againBtn->hidden);
      EXPECT_TRUE(screen_->faceCheckView()->cancelBtn->hidden);
    }
    bed_.driver->tap("liveness.back");
    screen_->backClick();  // a second one meets the dismissal under way
    bed_.advance(1s);
    EXPECT_EQ(root_->presentedViewController(), nullptr);
    EXPECT_EQ(reports_, std::vector<std::string>{"22001 用户取消活体检测"});
    EXPECT_EQ(sink_.events().back().kind, platform::RecordingSoundSink::Event::Stop);
    if (c.uploading) {
      ok_();  // late: changes nothing the caller hears
      bed_.settle();
      EXPECT_EQ(reports_.size(), 1u);
    }
    handOvers_.clear();
  }
}

// The host takes the screen away while the check runs, pauses or its upload waits (a log-out
// that dismisses what its root presents, a new root, a closed window): the caller hears the
// user's cancel once, and the next start is taken.
TEST_F(Check, AScreenTheHostTakesAwayEndsTheCheckOnceAsCancelled) {
  struct Row {
    const char* what;
    bool uploading;
    std::function<void()> act;
  };
  const Row rows[] = {
      {"log-out", false, [this] { root_->dismiss(false); }},
      {"animated log-out", false, [this] { root_->dismiss(true); }},
      {"log-out while uploading", true, [this] { root_->dismiss(false); }},
      {"log-out while its pause alert is up", false,
       [this] {
         detector_->face = false;
         ASSERT_TRUE(startChecking());
         feed(3);
         bed_.advance(100ms);
         ASSERT_TRUE(alertOnScreen());
         root_->dismiss(false);
       }},
      {"root replaced", false, [this] { bed_.replaceRoot(); }},
      {"root replaced, the old one kept", false, [this] { bed_.replaceRoot(true); }},
      {"window closed", false, [this] { bed_.closeWindow(); }},
      {"window closed, the host keeping it", true, [this] { bed_.closeWindow(true); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    reports_.clear();
    open();
    if (r.uploading) {
      ASSERT_TRUE(passAll());
    }
    r.act();
    bed_.advance(2s);
    EXPECT_EQ(reports_, std::vector<std::string>{"22001 用户取消活体检测"});
    if (r.uploading) {
      ok_();  // late: changes nothing the caller hears
      bed_.settle();
      EXPECT_EQ(reports_.size(), 1u);
    }
    handOvers_.clear();
    nextStartIsTaken();
  }
}

// The host shows a full-screen screen of its own over the check (a notice, an incoming call).
// Covered, the check runs on: nothing is reported, no prompt plays over the host's screen and a
// further start is refused as under way. Once the host's screen has gone the check is back on
// screen and goes on to its one result; taken away under the host's screen, it ends once as the
// user's cancel. Either way the next start is taken.
TEST_F(Check, AHostScreenOverTheCheckLeavesItRunningUntilItIsTakenAway) {
  const std::string cancelled = "22001 用户取消活体检测";
  struct Row {
    const char* what;
    bool uploading;  // the check has handed over and waits for the caller's upload
    bool animated;   // the host's screen comes animated
    std::function<void(ui::ViewController& hostScreen)> then;  // what the host does next
    bool takesItAway;
  };
  const Row rows[] = {
      {"the host's screen goes", false, false, [](ui::ViewController& s) { s.dismiss(false); }, false},
      {"the host's screen comes and goes animated", false, true, [](ui::ViewController& s) { s.dismiss(true); }, false},
      {"the upload answers under the host's screen",
       true,
       false,
       [this](ui::ViewController& s) {
         ok_();
         bed_.settle();
         s.dismiss(false);
       },
       false},
      {"log-out under it", false, false, [this](ui::ViewController&) { root_->dismiss(false); }, true},
      {"animated log-out under it while uploading", true, true, [this](ui::ViewController&) { root_->dismiss(true); },
       true},
      {"root replaced under it", false, false, [this](ui::ViewController&) { bed_.replaceRoot(); }, true},
      {"window closed under it", false, false, [this](ui::ViewController&) { bed_.closeWindow(); }, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    reports_.clear();
    handOvers_.clear();
    open();
    if (r.uploading) {
      ASSERT_TRUE(passAll());
    }
    auto hostScreen = std::make_shared<ui::ViewController>();
    hostScreen->id = "host-screen";
    const size_t played = sink_.played().size();
    screen_->present(hostScreen, r.animated);
    bed_.advance(2s);
    answers();
    EXPECT_EQ(screen_->presentedViewController(), hostScreen.get());
    EXPECT_TRUE(reports_.empty()) << "covered, the check runs on";
    EXPECT_EQ(sink_.played().size(), played) << "no prompt over the host's screen";
    std::vector<std::string> second;
    MERQFaceManger::faceLivingCheck(root_, {}, {}, [&second](long code, const std::string& m) {
      second.push_back(std::to_string(code) + " " + m);
    });
    EXPECT_EQ(second, std::vector<std::string>{"22002 活体检测正在进行中,请稍候再试"});

    r.then(*hostScreen);
    bed_.advance(2s);
    answers();
    if (r.takesItAway) {
      EXPECT_EQ(reports_, std::vector<std::string>{cancelled});
    } else {
      EXPECT_TRUE(reports_.empty());
      ASSERT_EQ(root_->presentedViewController(), screen_.get()) << "back on screen";
      std::string result = cancelled;
      if (r.uploading) {
        EXPECT_EQ(screen_->faceCheckView()->checkLabel->text, "验证成功");
        bed_.driver->tap("faceCheckView.confirm");
        result = "success";
      } else {
        // A check starts again from the running camera and goes through to its hand-over.
        EXPECT_TRUE(passAll());
        EXPECT_EQ(handOvers_.size(), 1u);
        bed_.driver->tap("liveness.back");
      }
      bed_.advance(1s);
      EXPECT_EQ(reports_, std::vector<std::string>{result});
      EXPECT_EQ(root_->presentedViewController(), nullptr);
    }
    bed_.advance(2s);
    EXPECT_EQ(reports_.size(), 1u) << "and nothing later";
    nextStartIsTaken();
  }
}

// What a host does inside a result callback, or just after it: log out (dismiss what its root
// presents, then show its log-in screen), start the check again, or show a screen of its own.
// The check is over when the caller hears of it, so each takes effect: the log-in screen or the
// host's screen stays where the host put it, a new start shows its screen and ends as its back
// button ends it, and every start hears once.
TEST_F(Check, WhatTheHostDoesAsACheckReportsTakesEffect) {
  enum class End { Success, Cancel, Refused, TakenAway };
  enum class Way { LogOut, StartAgain, OwnScreen, Close, ReRoot };
  const std::pair<End, std::string> ends[] = {{End::Success, "success"},
                                              {End::Cancel, "22001 用户取消活体检测"},
                                              {End::Refused, "22003 用户拒绝授权"},
                                              {End::TakenAway, "22001 用户取消活体检测"}};
  const std::pair<Way, const char*> ways[] = {{Way::LogOut, "log-out"},
                                              {Way::StartAgain, "start again"},
                                              {Way::OwnScreen, "own screen"},
                                              {Way::Close, "close"},
                                              {Way::ReRoot, "re-root"}};
  auto note = [](std::vector<std::string>& to) {
    return [&to](long code, const std::string& m) { to.push_back(std::to_string(code) + " " + m); };
  };
  for (const auto& [end, result] : ends) {
    for (const auto& [way, wayName] : ways) {
      for (bool inside : {true, false}) {
        SCOPED_TRACE(result + ", " + wayName + (inside ? " inside the callback" : " just after"));
        std::vector<std::string> heard, next;  // the first start's, the host's new start's
        test::HostMoves moves;
        auto act = [&, way = way] {
          switch (way) {
            case Way::LogOut:
              moves.logOut(*root_);
              break;
            case Way::StartAgain:
              access_.camera = true;
              MERQFaceManger::faceLivingCheck(root_, {}, [&next] { next.push_back("success"); }, note(next));
              break;
            case Way::OwnScreen:
              moves.showOwnScreen(*root_);
              break;
            case Way::Close:
              bed_.closeWindow();
              break;
            case Way::ReRoot:
              bed_.replaceRoot();
              break;
          }
        };
        auto hear = [&, inside = inside](std::string what) {
          heard.push_back(std::move(what));
          if (inside) {
            act();
          } else {
            bed_.loop.post(act);
          }
        };
        access_.camera = end != End::Refused;
        ASSERT_NO_FATAL_FAILURE(open(true, hear));
        switch (end) {
          case End::Success:
            ASSERT_TRUE(passAll());
            ok_();
            bed_.settle();
            ASSERT_TRUE(bed_.driver->tap("faceCheckView.confirm"));
            break;
          case End::Cancel:
            ASSERT_TRUE(bed_.driver->tap("liveness.back"));
            break;
          case End::Refused:
            break;  // the camera's refusal has come
          case End::TakenAway:
            root_->dismiss(false);
            break;
        }
        bed_.advance(2s);
        answers();
        EXPECT_EQ(heard, std::vector<std::string>{result});
        if (end == End::Refused && dynamic_cast<ui::AlertController*>(bed_.host->topViewController())) {
          // Its alert, over whatever the host put there; a new start's screen comes once it has gone.
          EXPECT_TRUE(bed_.driver->tapAlertAction("好"));
          bed_.advance(1s);
          answers();
        }
        switch (way) {
          case Way::LogOut:
            EXPECT_EQ(root_->presentedViewController(), moves.login.get());
            break;
          case Way::OwnScreen:
            EXPECT_EQ(root_->presentedViewController(), moves.own.get());
            break;
          case Way::StartAgain: {
            auto* again = dynamic_cast<MV_LivingCheckViewController*>(root_->presentedViewController());
            ASSERT_NE(again, nullptr) << "the new start shows its screen; it heard: "
                                      << ::testing::PrintToString(next);
            EXPECT_NE(again, screen_.get());
            EXPECT_TRUE(next.empty());
            ASSERT_TRUE(bed_.driver->tap("liveness.back"));
            bed_.advance(1s);
            EXPECT_EQ(next, std::vector<std::string>{"22001 用户取消活体检测"});
            break;
          }
          case Way::Close:
            EXPECT_TRUE(bed_.host->windows().empty());
            break;
          case Way::ReRoot:
            EXPECT_NE(bed_.window->rootViewController(), root_);
            EXPECT_EQ(bed_.host->topViewController(), bed_.window->rootViewController().get())
                << bed_.driver->visibleTree();
            break;
        }
        bed_.advance(1s);
        EXPECT_EQ(heard.size(), 1u) << "and nothing later";
        putBackCaller();
      }
    }
  }
  access_.camera = true;
  nextStartIsTaken();
}

// Once the caller's upload has answered, the success panel only waits for "完成验证": a host that
// takes the screen away there, however it does it, hears the check passed, once; before that
// answer it hears the user's cancel.
TEST_F(Check, ACheckTakenAwayOnItsSuccessPanelEndsAsPassed) {
  const std::pair<const char*, std::function<void()>> takeAways[] = {
      {"log-out", [this] { root_->dismiss(false); }},
      {"animated log-out", [this] { root_->dismiss(true); }},
      {"root replaced", [this] { bed_.replaceRoot(); }},
      {"window closed", [this] { bed_.closeWindow(); }},
  };
  for (bool answered : {true, false}) {
    for (const auto& [how, takeAway] : takeAways) {
      SCOPED_TRACE(std::string(answered ? "success panel, " : "uploading, ") + how);
      reports_.clear();
      ASSERT_NO_FATAL_FAILURE(open());
      ASSERT_TRUE(passAll());
      if (answered) {
        ok_();
        bed_.settle();
        ASSERT_EQ(screen_->faceCheckView()->checkLabel->text, "验证成功");
      }
      takeAway();
      bed_.advance(2s);
      answers();
      EXPECT_EQ(reports_, std::vector<std::string>{answered ? "success" : "22001 用户取消活体检测"});
      screen_.reset();
      bed_.reopenWindow();
      root_ = std::make_shared<ui::ViewController>();
      root_->id = "caller";
      bed_.setRoot(root_);
    }
  }
  nextStartIsTaken();
}

// A start refused at once: another check under way (22002), or a caller it cannot be shown on
// (22004, a screen in no window). What the host does inside that failure, or just after it,
// takes effect: its log-in or own screen stays where it put it, a window closed or re-rooted
// holds nothing of the checks, and a start on its root shows once no check is under way. A
// check under way goes on, or ends once as the user's cancel when the host took it away.
TEST_F(Check, WhatTheHostDoesAsAStartIsRefusedTakesEffect) {
  enum class Way { LogOut, StartAgain, OwnScreen, Close, ReRoot };
  const std::pair<Way, const char*> ways[] = {{Way::LogOut, "log-out"},
                                              {Way::StartAgain, "start again"},
                                              {Way::OwnScreen, "own screen"},
                                              {Way::Close, "close"},
                                              {Way::ReRoot, "re-root"}};
  const std::string cancelled = "22001 用户取消活体检测";
  for (bool underWay : {true, false}) {
    for (const auto& [way, wayName] : ways) {
      // The check under way holds the root: the host cannot show its own screen there.
      if (underWay && way == Way::OwnScreen) continue;
      for (bool inside : {true, false}) {
        SCOPED_TRACE(std::string(underWay ? "22002" : "22004") + ", " + wayName +
                     (inside ? " inside the callback" : " just after"));
        reports_.clear();
        if (underWay) {
          ASSERT_NO_FATAL_FAILURE(open());
        }
        std::vector<std::string> heard, next;  // the refused start's, the host's new start's
        test::HostMoves moves;
        auto act = [&, way = way] {
          switch (way) {
            case Way::LogOut: moves.logOut(*root_); break;
            case Way::StartAgain:
              MERQFaceManger::faceLivingCheck(root_, {}, [&next] { next.push_back("success"); },
                                              [&next](long code, const std::string& m) {
                                                next.push_back(std::to_string(code) + " " + m);
                                              });
              break;
            case Way::OwnScreen: moves.showOwnScreen(*root_); break;
            case Way::Close: bed_.closeWindow(); break;
            case Way::ReRoot: bed_.replaceRoot(); break;
          }
        };
        auto caller = underWay ? root_ : std::make_shared<ui::ViewController>();  // 22004: in no window
        MERQFaceManger::faceLivingCheck(caller, {}, {}, [&, inside = inside](long code, const std::string& m) {
          heard.push_back(std::to_string(code) + " " + m);
          if (inside) {
            act();
          } else {
            bed_.loop.post(act);
          }
        });
        bed_.advance(2s);
        answers();
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0].substr(0, 5), underWay ? "22002" : "22004");
        auto* shown = dynamic_cast<MV_LivingCheckViewController*>(root_->presentedViewController());
        switch (way) {
          case Way::LogOut:
            EXPECT_EQ(root_->presentedViewController(), moves.login.get());
            EXPECT_EQ(reports_, underWay ? std::vector<std::string>{cancelled} : std::vector<std::string>{});
            break;
          case Way::OwnScreen:
            EXPECT_EQ(root_->presentedViewController(), moves.own.get());
            break;
          case Way::StartAgain:
            if (underWay) {
              // One check at a time: the first stays, the new start hears so.
              EXPECT_EQ(shown, screen_.get());
              ASSERT_EQ(next.size(), 1u);
              EXPECT_EQ(next[0].substr(0, 5), "22002");
            } else {
              ASSERT_NE(shown, nullptr) << "the new start shows its screen";
              EXPECT_TRUE(next.empty());
            }
            ASSERT_TRUE(bed_.driver->tap("liveness.back"));
            bed_.advance(1s);
            break;
          case Way::Close:
            EXPECT_TRUE(bed_.host->windows().empty());
            EXPECT_EQ(reports_, underWay ? std::vector<std::string>{cancelled} : std::vector<std::string>{});
            break;
          case Way::ReRoot:
            EXPECT_EQ(bed_.host->topViewController(), bed_.window->rootViewController().get());
            EXPECT_EQ(reports_, underWay ? std::vector<std::string>{cancelled} : std::vector<std::string>{});
            break;
        }
        bed_.advance(1s);
        EXPECT_EQ(heard.size(), 1u) << "and nothing later";
        putBackCaller();
      }
    }
  }
  nextStartIsTaken();
}

TEST_F(Check, WithoutAHandlerTheCheckEndsInSuccess) {
  open(false);
  passAll();
  EXPECT_FALSE(screen_->faceCheckView()->hidden);
  EXPECT_EQ(screen_->faceCheckView()->checkLabel->text, "验证成功");
  EXPECT_FALSE(screen_->faceCheckView()->confirmBtn->hidden);
  bed_.driver->tap("faceCheckView.confirm");
  bed_.advance(1s);
  EXPECT_EQ(reports_, std::vector<std::string>{"success"});
}

// A live camera that gives nothing until it is let go, then a frame every few milliseconds.
class GatedCamera : public platform::FrameSource {
 public:
  explicit GatedCamera(std::shared_ptr<std::atomic<bool>> gate) : gate_(std::move(gate)) {}
  bool open(std::string*) override { return true; }
  bool live() const override { return true; }
  void interrupt() override { stop_ = true; }
  std::optional<platform::CameraFrame> read() override {
    while (!stop_ && !*gate_) std::this_thread::sleep_for(1ms);
    if (stop_) return std::nullopt;
    std::this_thread::sleep_for(5ms);
    const int64_t now = platform::mediaClockNowNs();
    return platform::CameraFrame::bgra(48, 64, Bytes(48 * 64 * 4, 120), now);
  }

 private:
  std::shared_ptr<std::atomic<bool>> gate_;
  std::atomic<bool> stop_{false};
};

// The success page covers the camera's preview below the title bar, which covers the rest: with
// the camera still running under them, frames keep reaching the preview and nothing asks for
// display.
TEST_F(Check, TheSuccessPageOverARunningCameraAsksForNoDisplay) {
  auto gate = std::make_shared<std::atomic<bool>>(false);
  auto system = std::make_shared<platform::ScriptedCaptureSystem>();
  auto camera = [gate] { return std::make_unique<GatedCamera>(gate); };
  system->setVideoDevices(
      {platform::ScriptedCaptureSystem::camera("front", platform::DevicePosition::Front, camera)});
  auto mic = std::make_shared<platform::CaptureDevice>();
  mic->uniqueID = "mic";
  mic->mediaType = platform::MediaType::Audio;
  system->setAudioDevice(mic);
  LivenessEnvironment::shared().captureSystem = system.get();
  LivenessEnvironment::shared().makeMicrophone = [](const platform::CaptureDevice&) {
    return std::make_unique<platform::GeneratedAudioSource>(platform::makeSilence(44100, 1, 0));
  };
  open(false);
  system->waitForAnswers();
  bed_.settle();
  passAll();
  ASSERT_EQ(screen_->faceCheckView()->checkLabel->text, "验证成功");
  auto preview = screen_->viewModel()->cameraManager()->previewLayer();
  ASSERT_TRUE(preview && preview->window());
  ASSERT_TRUE(screen_->viewModel()->cameraManager()->session()->isRunning());
  int frames = 0;
  preview->onFrame = [&] { ++frames; };
  const long long asked = bed_.host->displayRequests();
  *gate = true;
  for (int i = 0; i < 20000 && frames < 10; ++i) {
    std::this_thread::sleep_for(1ms);
    bed_.advance(1ms);
  }
  EXPECT_GE(frames, 10);
  EXPECT_EQ(bed_.host->displayRequests(), asked) << frames << " camera frames";
  screen_->viewModel()->cameraManager()->stopRunning();
}

TEST_F(Check, RefusedAccessDismissesReportsOnceAndShowsWhereToAllowIt) {
  struct Case {
    const char* what;
    bool camera, microphone;
    std::string firstAlert;
  };
  LivenessEnvironment::shared().hostInfo.displayName = "Demo";
  for (const Case& c : {Case{"camera", false, true, "请在iPhone的\"设置-Demo-相机\"选项中，允许Demo访问您的相机。"},
                        Case{"both", false, false, "请在iPhone的\"设置-Demo-相机\"选项中，允许Demo访问您的相机。"}}) {
    SCOPED_TRACE(c.what);
    reports_.clear();
    bed_.host->clearEvents();
    access_.camera = c.camera;
    access_.microphone = c.microphone;
    open();
    bed_.advance(2s);
    EXPECT_EQ(reports_, std::vector<std::string>{"22003 用户拒绝授权"});
    int dismissals = 0, alerts = 0;
    for (const auto& e : bed_.host->events()) {
      dismissals += e.kind == ui::UiEventKind::Dismissed && e.subject == "liveness";
      alerts += e.kind == ui::UiEventKind::AlertShown;
      EXPECT_NE(e.kind, ui::UiEventKind::PresentRefused) << e.text();
    }
    EXPECT_EQ(dismissals, 1);
    EXPECT_EQ(alerts, 1);
    auto* alert = dynamic_cast<ui::AlertController*>(root_->presentedViewController());
    ASSERT_TRUE(alert);  // over the caller's screen
    EXPECT_EQ(alert->alertTitle(), c.firstAlert);
    EXPECT_EQ(alert->message(), "");
    ASSERT_EQ(alert->actions().size(), 1u);
    EXPECT_EQ(alert->actions()[0].title, "好");
    bed_.driver->tapAlertAction("好");
    bed_.advance(1s);
    // One request per refused medium, each once the one before has been answered.
    auto* second = dynamic_cast<ui::AlertController*>(root_->presentedViewController());
    if (c.microphone) {
      EXPECT_EQ(second, nullptr);
      continue;
    }
    ASSERT_TRUE(second);
    EXPECT_EQ(second->alertTitle(), "请在iPhone的\"设置-Demo-麦克风\"选项中，允许Demo访问您的麦克风。");
    bed_.driver->tapAlertAction("好");
    bed_.advance(1s);
    EXPECT_EQ(root_->presentedViewController(), nullptr);
  }
}

TEST_F(Check, TheAlertNamesTheHostWhenItHasADisplayName) {
  LivenessEnvironment::shared().hostInfo.displayName = "Demo";
  EXPECT_EQ(MERQ_FaceAuthorization::tipsText("相机"), "请在iPhone的\"设置-Demo-相机\"选项中，允许Demo访问您的相机。");
  LivenessEnvironment::shared().hostInfo.displayName.clear();
  EXPECT_EQ(MERQ_FaceAuthorization::tipsText("麦克风"), "请在系统设置内设置允许应用访问您的麦克风。");
}

TEST_F(Check, ScreenLayout) {
  using VC = MV_LivingCheckViewController;
  VC::Metrics plain;
  plain.maskImage = ui::Size{375, 667};
  plain.detectImage = ui::Size{300, 300};
  plain.titleText = {72, 21};
  plain.faceText = {162, 21};
  VC::Metrics notch = plain;
  notch.height = 812;
  notch.topBarHeight = 86;
  notch.bottomSafeHeight = 34;
  notch.isIphoneX = true;
  notch.maskImage = ui::Size{375, 600};
  VC::Metrics bare = plain;
  bare.maskImage.reset();
  bare.detectImage.reset();
  struct Case {
    const char* what;
    VC::Metrics m;
    ui::Rect bar, back, mask, hint, status, animation, panel;
    std::optional<ui::Rect> band;
  };
  for (const Case& c : {
           Case{"375x667", plain, {0, 0, 375, 64}, {5, 20, 44, 44}, {0, 0, 375, 667}, {106.5, 566, 162, 21},
                {0, 144, 375, 60}, {97.5, 323.5, 180, 180}, {0, 64, 375, 603}, std::nullopt},
           Case{"375x812", notch, {0, 0, 375, 86}, {5, 42, 44, 44}, {0, 106, 375, 600}, {106.5, 677, 162, 21},
                {0, 166, 375, 60}, {97.5, 396, 180, 180}, {0, 86, 375, 726}, ui::Rect{0, 86, 375, 20}},
           Case{"missing images", bare, {0, 0, 375, 64}, {5, 20, 44, 44}, {0, 0, 375, 667}, {106.5, 566, 162, 21},
                {0, 144, 375, 60}, {187.5, 413.5, 0, 0}, {0, 64, 375, 603}, std::nullopt},
       }) {
    SCOPED_TRACE(c.what);
    auto l = VC::layout(c.m);
    EXPECT_EQ(l.titleBar, c.bar);
    EXPECT_EQ(l.backButton, c.back);
    EXPECT_EQ(l.mask, c.mask);
    EXPECT_EQ(l.faceLabel, c.hint);
    EXPECT_EQ(c.m.height - (l.faceLabel.y + l.faceLabel.height), c.m.isIphoneX ? 114 : 80);
    EXPECT_EQ(l.statusLabel, c.status);
    EXPECT_EQ(l.animateIMG, c.animation);
    EXPECT_EQ(l.faceCheckView, c.panel);
    EXPECT_EQ(l.whiteBand, c.band);
  }
}

TEST_F(Check, PanelLooks) {
  FaceCheckView panel({0, 0, 375, 603});
  auto now = bed_.host->now();
  panel.showAnimation(now);
  EXPECT_EQ(panel.checkLabel->text, "身份验证中");
  EXPECT_TRUE(panel.confirmBtn->hidden && panel.againBtn->hidden && panel.cancelBtn->hidden);
  EXPECT_EQ(panel.animtionImage->animationImages.get().size(), 12u);
  EXPECT_EQ(panel.animtionImage->animationDuration, 1000ms);
  EXPECT_TRUE(panel.animtionImage->isAnimating(now));
  panel.animtionImage->stopAnimating();
  panel.showFailure("");
  EXPECT_EQ(panel.checkLabel->text, "");
  EXPECT_TRUE(panel.confirmBtn->hidden);
  EXPECT_FALSE(panel.againBtn->hidden || panel.cancelBtn->hidden);
  ASSERT_TRUE(panel.animtionImage->image);
  EXPECT_EQ(panel.againBtn->frame(), panel.confirmBtn->frame());
  EXPECT_EQ(panel.cancelBtn->frame().y, panel.confirmBtn->frame().y + 40 + 15);
  EXPECT_EQ(panel.cancelBtn->frame().width, 140);
  panel.showSuccess();
  EXPECT_EQ(panel.checkLabel->text, "验证成功");
  EXPECT_FALSE(panel.confirmBtn->hidden);
  EXPECT_TRUE(panel.againBtn->hidden && panel.cancelBtn->hidden);
  EXPECT_EQ(panel.confirmBtn->currentTitle(), "完成验证");
  // The image sits 80 above the middle, the text 15 below it.
  auto img = panel.animtionImage->frame();
  EXPECT_EQ(img.y + img.height / 2, 603 / 2.0 - 80);
  EXPECT_EQ(panel.checkLabel->frame().y, img.y + img.height + 15);

  // Without the upload frames the uploading look shows its text alone.
  std::string resources = platform::resourceRoot();
  platform::setResourceRoot(dir_.path());
  panel.showAnimation(now);
  platform::setResourceRoot(resources);
  EXPECT_TRUE(panel.animtionImage->animationImages.get().empty());
  EXPECT_EQ(panel.checkLabel->text, "身份验证中");
}

// A recording that ends before the third pass has reported its end already: the completed run
// then hands over at once, the image without a video, exactly once.
TEST_F(Check, ARecordingEndedEarlyHandsOverAtOnceWithoutAVideo) {
  enum class End { WriterNotMade, WriteFails, SixtySeconds };
  const std::pair<const char*, End> cases[] = {{"the writer cannot be made", End::WriterNotMade},
                                               {"a write fails", End::WriteFails},
                                               {"the 60 s limit", End::SixtySeconds}};
  for (const auto& [what, end] : cases) {
    SCOPED_TRACE(what);
    handOvers_.clear();
    open();
    detector_->bestFrame = std::make_shared<platform::Image>(platform::Image::filled(32, 32, 90, 90, 90));
    auto order = vm().faceTypeArr();
    ASSERT_TRUE(armed(order[0]));
    auto& manager = *vm().cameraManager();
    auto recorder = manager.writeManager();
    ASSERT_TRUE(recorder);
    // A folder where the file should go: opening it for writing fails.
    if (end == End::WriterNotMade) fs::create_directories(*manager.videoUrl());
    recordFrames(manager, 0, 4);
    if (end == End::WriteFails) {
      recorder->failWritesForTesting(true);
      recordFrames(manager, 4, 1);
    }
    bed_.settle();
    if (end == End::SixtySeconds) bed_.advance(61s);
    test::waitForRecorder(manager);
    bed_.settle();
    EXPECT_EQ(recorder->writeState(), HJRecordStateStopped);
    EXPECT_TRUE(handOvers_.empty());

    ASSERT_TRUE(passAll());
    ASSERT_EQ(handOvers_.size(), 1u);
    EXPECT_TRUE(handOvers_[0].first);
    EXPECT_FALSE(handOvers_[0].second);
    bed_.advance(2s);
    EXPECT_EQ(handOvers_.size(), 1u);
    bed_.driver->tap("liveness.back");
    bed_.advance(1s);
  }
}

TEST_F(Check, TheRunsVideoGoesOnceTheScreenHasGoneAndTheUploadAnswered) {
  LogCapture log;
  open();
  detector_->bestFrame = std::make_shared<platform::Image>(platform::Image::filled(32, 32, 90, 90, 90));
  auto order = vm().faceTypeArr();
  ASSERT_TRUE(armed(order[0]));
  // Recorded frames go through the capture manager, as the camera's would.
  auto& manager = *vm().cameraManager();
  recordFrames(manager, 0, 12);
  bed_.settle();
  passAll();
  ASSERT_EQ(handOvers_.size(), 1u);
  ASSERT_TRUE(handOvers_[0].second);
  std::string url = *handOvers_[0].second;
  EXPECT_TRUE(fs::exists(url));
  EXPECT_EQ(test::videoPackets(url).size(), 11u);  // the first frame only described the stream
  ASSERT_TRUE(handOvers_[0].first);
  EXPECT_FALSE(log.contains(*handOvers_[0].first));

  // The screen goes while the upload is still under way: the video waits for its answer.
  bed_.driver->tap("liveness.back");
  bed_.advance(1s);
  EXPECT_TRUE(fs::exists(url));
  ok_();
  EXPECT_FALSE(fs::exists(url));
  EXPECT_EQ(reports_, std::vector<std::string>{"22001 用户取消活体检测"});
}

// A host that quits as soon as the check has reported, its recording finished and removed on
// the workers just before: nothing they still run reads what the exit has freed (the address
// sanitizer judges each child; a few of them, as the workers race the exit).
TEST_F(Check, AHostThatQuitsRightAfterTheEndExitsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EXIT(
        {
          // A sanitizer report made while the exit holds the loader's lock hangs: the alarm
          // ends such a child.
          ::alarm(60);
          open();
          detector_->bestFrame = std::make_shared<platform::Image>(platform::Image::filled(32, 32, 90, 90, 90));
          if (!armed(vm().faceTypeArr()[0])) std::exit(3);
          auto& manager = *vm().cameraManager();
          recordFrames(manager, 0, 12);
          bed_.settle();
          if (!passAll() || handOvers_.size() != 1) std::exit(4);
          bed_.driver->tap("liveness.back");
          bed_.advance(1s);
          ok_();
          std::exit(reports_.size() == 1 ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// A host may let its loop and its screen host go before the screen itself (a renderer reaching
// each state on a bed of its own does). What still comes then reaches neither.
class CheckOnItsOwnLoop : public Check {
 protected:
  // Presents the check on a bed of its own, as open() does on the fixture's.
  void openOnOwnBed(FaceLiveSuccessHandler handler = {}) {
    own_ = std::make_unique<test::UiTestBed>(platform::ScreenMetrics{375, 667});
    LivenessEnvironment env = LivenessEnvironment::shared();
    env.uiHost = own_->host.get();
    LivenessEnvironment::shared() = env;
    ownRoot_ = std::make_shared<ui::ViewController>();
    own_->setRoot(ownRoot_);
    MERQFaceManger::faceLivingCheck(ownRoot_, std::move(handler), {}, {});
    own_->advance(60ms);
    ASSERT_TRUE(ownRoot_->presentedViewController());
    screen_ = std::dynamic_pointer_cast<MV_LivingCheckViewController>(
        ownRoot_->presentedViewController()->shared_from_this());
    ASSERT_TRUE(screen_);
    own_->advance(1s);
    access_.queue->waitIdle();
    own_->settle();
  }
  // The loop and the screen host go; the screen stays while the test holds it.
  void dropLoop() {
    LivenessEnvironment::shared().uiHost = nullptr;
    own_.reset();
    ownRoot_.reset();
  }

  std::unique_ptr<test::UiTestBed> own_;
  std::shared_ptr<ui::ViewController> ownRoot_;
};

TEST_F(CheckOnItsOwnLoop, ARecordingEndingAndAFrameComingAfterTheLoopHasGoneReachNothing) {
  openOnOwnBed();
  ASSERT_TRUE(test::stepUntilArmed(*own_, vm(), *detector_, vm().faceTypeArr().front()));
  auto& manager = *vm().cameraManager();
  recordFrames(manager, 0, 4);
  own_->settle();  // the recording's timer is set on the loop
  std::weak_ptr<AVAssetWriteManager> recorder = manager.writeManager();
  ASSERT_FALSE(recorder.expired());
  ASSERT_EQ(recorder.lock()->writeState(), HJRecordStateWriting);

  dropLoop();
  detector_->face = false;  // the frame the camera still delivers turns the frame red
  vm().facecaptureOutput(test::livenessVideoSample());
  screen_.reset();  // the recorder finishes its file on its own queue
  EXPECT_TRUE(recorder.expired());
}

TEST_F(CheckOnItsOwnLoop, AnswersAfterTheLoopHasGoneAreLetGo) {
  openOnOwnBed([this](const std::optional<std::string>& image, const std::optional<std::string>& url,
                      std::function<void()> ok, std::function<void(long, const std::string&)> fail) {
    handOvers_.push_back({image, url});
    ok_ = ok;
    fail_ = fail;
  });
  detector_->bestFrame = std::make_shared<platform::Image>(platform::Image::filled(32, 32, 90, 90, 90));
  ASSERT_TRUE(test::passAllActions(*own_, vm(), *detector_));
  ASSERT_EQ(handOvers_.size(), 1u);
  // A refused camera whose answer is still on its way.
  std::promise<void> gate;
  access_.queue->async([opened = gate.get_future().share()] { opened.wait(); });
  access_.camera = false;
  MERQ_FaceAuthorization::cameraAuthorization([] { ADD_FAILURE() << "told after the loop had gone"; });

  dropLoop();
  screen_.reset();
  ok_();  // the host answers the upload from its own thread
  gate.set_value();
  access_.queue->waitIdle();
}

// The host quits while an alert of the check is on its way to the screen (the pause alert, the
// refused camera's): it closes its window, lets its root go and then its screen host, and clears
// the screen host it had set, while its loop runs on. The alert reaches no screen host.
TEST_F(CheckOnItsOwnLoop, AnAlertOnItsWayWhenTheScreenHostGoesReachesNothing) {
  struct Row {
    const char* what;
    std::function<void()> raise;
  };
  const Row rows[] = {
      {"the pause alert",
       [this] {
         ASSERT_TRUE(test::stepUntilChecking(*own_, vm()));
         detector_->face = false;
         test::feedBuffers(*own_, vm(), 3);
         ASSERT_TRUE(vm().isCouseCheck);
       }},
      {"the refused camera's alert",
       [this] {
         access_.camera = false;
         MERQ_FaceAuthorization::cameraAuthorization({});
         access_.queue->waitIdle();
         own_->settle();
         access_.camera = true;
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    openOnOwnBed();
    r.raise();
    own_->closeWindow();
    ownRoot_.reset();
    own_->driver.reset();
    own_->host.reset();
    LivenessEnvironment::shared().uiHost = nullptr;
    own_->advance(1s);
    screen_.reset();
    own_.reset();
  }
}

// The check while its application quits in each order, the host clearing the screen host it
// set as it lets it go: running, and with its pause alert on its way. The caller hears the user's
// cancel once when the screen host goes while the loop runs, nothing once the loop has gone first.
// Then the check runs again on the next application, where the user leaves it; and the user
// leaves it as the application lets go of its screen host in the same turn, and hears the cancel;
// and right after each part goes, once at most.
TEST_F(Check, TheCheckInEveryOrderOfQuitting) {
  auto start = [this](test::QuittingApp& app, std::vector<std::string>& heard) {
    LivenessEnvironment::shared().uiHost = &app.host();
    app.beforeLettingGo = [](test::AppPart part) {
      if (part == test::AppPart::Host) LivenessEnvironment::shared().uiHost = nullptr;
    };
    MERQFaceManger::faceLivingCheck(
        app.root, {}, [&heard] { heard.push_back("ok"); },
        [&heard](long code, const std::string& m) { heard.push_back(std::to_string(code) + " " + m); });
    app.advance(60ms);
    auto* screen = dynamic_cast<MV_LivingCheckViewController*>(app.root->presentedViewController());
    if (!screen) return static_cast<MV_LivingCheckViewController*>(nullptr);
    app.advance(1s);
    access_.queue->waitIdle();
    app.loop().drain();
    return screen;
  };
  auto settle = [this](test::QuittingApp& app, const std::vector<std::string>&) {
    access_.queue->waitIdle();
    app.advance(1s);
  };
  auto leave = [](test::QuittingApp& app) {
    app.driver->tap("liveness.back");
    app.advance(1s);
  };
  const std::string cancelled = "22001 用户取消活体检测";
  const test::QuitRow rows[] = {
      {"the liveness check running",
       [&](test::QuittingApp& app, std::vector<std::string>& heard) { ASSERT_TRUE(start(app, heard)); }, cancelled,
       settle, {}, leave, cancelled, [](test::QuittingApp& app) { ASSERT_TRUE(app.driver->tap("liveness.back")); }},
      {"the liveness check with its pause alert on its way",
       [&](test::QuittingApp& app, std::vector<std::string>& heard) {
         auto* screen = start(app, heard);
         ASSERT_TRUE(screen);
         auto& vm = *screen->viewModel();
         for (int i = 0; i < 400 && !vm.isStartCheck; ++i) app.advance(50ms);
         ASSERT_TRUE(vm.isStartCheck);
         detector_->face = false;
         for (int i = 0; i < 3; ++i) vm.facecaptureOutput(test::livenessVideoSample());
         app.loop().drain();
         detector_->face = true;
         ASSERT_TRUE(vm.isCouseCheck);
       },
       cancelled, settle, {},
       [](test::QuittingApp& app) {
         app.advance(1s);
         app.driver->tapAlertAction("不试了");
         app.advance(1s);
       },
       cancelled,
       [](test::QuittingApp& app) {
         // Once the loop has gone, the alert never comes.
         if (!app.has(test::AppPart::Loop)) return;
         app.advance(1s);
         ASSERT_TRUE(app.driver->tapAlertAction("不试了"));
       }},
  };
  for (const test::QuitRow& row : rows) {
    test::quitInEveryOrder(row);
    test::replaceLoopBetweenCalls(row);
    test::quitAsAPersonEnds(row);
    test::actAfterEachDrop(row);
  }
}

// A check that waits for a screen to go (the host's alert over its caller, a dismissal under way
// there) or that a screen of the host's covers, while its application quits in each order: the
// caller hears one end when the screen host goes while the loop runs, as when its window closes
// (the unshown check cannot be shown, the covered one is the user's cancel), nothing once the
// loop has gone first.
TEST_F(Check, ACheckThatWaitsEndsOnceInEveryOrderOfQuitting) {
  auto check = [](test::QuittingApp& app, std::vector<std::string>& heard) {
    LivenessEnvironment::shared().uiHost = &app.host();
    app.beforeLettingGo = [](test::AppPart part) {
      if (part == test::AppPart::Host) LivenessEnvironment::shared().uiHost = nullptr;
    };
    MERQFaceManger::faceLivingCheck(
        app.root, {}, [&heard] { heard.push_back("ok"); },
        [&heard](long code, const std::string& m) { heard.push_back(std::to_string(code) + " " + m); });
    app.advance(60ms);
  };
  auto settle = [this](test::QuittingApp& app, const std::vector<std::string>&) {
    access_.queue->waitIdle();
    app.advance(1s);
  };
  const std::string unshown = std::to_string(MERQFaceManger::kCannotShowCode) + " " + MERQFaceManger::kNotInWindowMessage;
  const test::QuitRow rows[] = {
      {"behind the host's alert",
       [&](test::QuittingApp& app, std::vector<std::string>& heard) {
         auto alert = ui::AlertController::create("提示", "");
         alert->addAction({"好", ui::AlertActionStyle::Default, nullptr});
         app.root->present(alert, false);
         app.advance(1s);
         check(app, heard);
         ASSERT_EQ(app.root->presentedViewController(), alert.get());
       },
       unshown, settle},
      {"behind a dismissal",
       [&](test::QuittingApp& app, std::vector<std::string>& heard) {
         app.root->present(std::make_shared<ui::ViewController>(), false);
         app.advance(1s);
         app.root->dismiss(true);
         check(app, heard);
         ASSERT_TRUE(app.root->presentedViewController() && app.root->presentedViewController()->isBeingDismissed());
       },
       unshown,
       // The loop's clock stands: the dismissal is still under way as the parts go.
       [](test::QuittingApp& app, const std::vector<std::string>&) { app.loop().drain(); }},
      {"covered by a screen of the host's",
       [&](test::QuittingApp& app, std::vector<std::string>& heard) {
         check(app, heard);
         auto* screen = dynamic_cast<MV_LivingCheckViewController*>(app.root->presentedViewController());
         ASSERT_TRUE(screen);
         app.advance(1s);
         access_.queue->waitIdle();
         screen->present(std::make_shared<ui::ViewController>(), false);
         app.advance(1s);
         ASSERT_NE(screen->presentedViewController(), nullptr);
       },
       "22001 用户取消活体检测", settle},
  };
  for (const test::QuitRow& row : rows) test::quitInEveryOrder(row);
}

// A host that sets no screen host runs a check on a screen host and loop of its own, lets both
// go, and runs the next check on new ones (after the first loop has ended, in its place, or
// beside it). Each check shows over its caller and ends once.
TEST_F(Check, TheNextCheckRunsOnTheCallersLoopAfterTheHostReplacedIt) {
  LivenessEnvironment::shared().uiHost = nullptr;
  for (const test::LoopWay& way : test::kLoopWays) {
    SCOPED_TRACE(way.name);
    test::LoopPair<test::UiTestBed> beds;
    auto check = [this](test::UiTestBed& bed) {
      auto root = std::make_shared<ui::ViewController>();
      bed.setRoot(root);
      std::vector<std::string> heard;
      MERQFaceManger::faceLivingCheck(
          root, {}, [&heard] { heard.push_back("success"); },
          [&heard](long code, const std::string& m) { heard.push_back(std::to_string(code) + " " + m); });
      bed.advance(60ms);
      ASSERT_NE(dynamic_cast<MV_LivingCheckViewController*>(root->presentedViewController()), nullptr)
          << "the check is not shown";
      bed.advance(1s);
      access_.queue->waitIdle();
      bed.settle();
      bed.driver->tap("liveness.back");
      bed.advance(1s);
      EXPECT_EQ(heard, std::vector<std::string>{"22001 用户取消活体检测"});
    };
    check(beds.first());
    check(beds.next(way.next));
    beds.end();
  }
}

}  // namespace
}  // namespace mvs

namespace mvs {
namespace {

// The engine reports outside its lock: a report that waits on another thread's call into the
// same engine (as a pause does from the capture queue) must not hang.
TEST(EngineDetector, ReportsOutsideItsLock) {
  struct Delegate : LivenessDetectorDelegate {
    void onDetectionFailed(LivenessActionType, std::size_t) override {}
    void onDetectionSuccess(LivenessActionType) override {}
    void onFrameDetected(LivenessActionType type, const std::string& msg) override {
      messages.push_back(msg);
      types.push_back(type);
      std::thread other([this] {
        detector->setDetectFlag(false);
        detector->reset();
      });
      other.join();
    }
    LivenessDetector* detector = nullptr;
    std::vector<std::string> messages;
    std::vector<LivenessActionType> types;
  };
  auto detector = makeEngineLivenessDetector();
  auto delegate = std::make_shared<Delegate>();
  delegate->detector = detector.get();
  detector->setDelegate(delegate);
  detector->setNextType(2);
  auto done = std::async(std::launch::async, [&] { return detector->detectWithBuffer(test::livenessAudioSample()); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(delegate->messages, std::vector<std::string>{"Invalid frame buffer size."});
  EXPECT_EQ(delegate->types, std::vector<LivenessActionType>{2});
}

}  // namespace
}  // namespace mvs
