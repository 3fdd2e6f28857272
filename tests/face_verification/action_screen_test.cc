// The action liveness screen on a manual loop: a scripted detector stands for the engine, a
// scripted capture for the camera and recorder, the face service answers over the scriptable
// transport. Every ending of a verification, every alert with its buttons, every cancel, the
// timing of framing, prompts, actions and upload, and the layout.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "face_env.h"
#include "face_verification/NQFaceApiSessionManager.h"
#include "face_verification/NQFaceConfigManager.h"
#include "face_verification/NQFaceDataHelper.h"
#include "face_verification/NQFaceVerifyCustomerService.h"
#include "face_verification/NQMiddleFaceVerifyViewController.h"
#include "platform/fake_transport.h"
#include "platform/ui/ui_driver.h"
#include "platform/ui_qt/qt_window.h"
#include "../platform/ui_qt/qt_app.h"

namespace mvs {
namespace {

using namespace std::chrono_literals;
using platform::Duration;
using Screen = NQMiddleFaceVerifyViewController;

// What the engine would see, frame by frame; the test changes it as the person would.
struct Scene {
  bool face = true;
  double light = 0.95;
  // When false the detector returns an empty pupil list, which holds the screen in its framing
  // stage even with a face in view.
  bool pupils = true;
  bool pass = false;      // the selected action is performed
  bool haveBest = true;   // the engine keeps a best image
};

// Reads the scene through a pointer on every call, so a test can change it between two frames.
// Selections go to a list outside the detector, so the record spans several attempts. Both the
// scene and the list must outlive the detector.
struct ScriptedDetector : NQFaceLiveDetectorPort {
  Scene* scene;
  std::vector<LivenessDetectionType>* selected;
  std::function<void(LivenessDetectionType)> success;
  bool flag = false, prepare = false;
  LivenessDetectionType next = 0;
  ScriptedDetector(Scene* s, std::vector<LivenessDetectionType>* sel) : scene(s), selected(sel) {}
  void setSuccessHandler(std::function<void(LivenessDetectionType)> h) override { success = std::move(h); }
  void setOptions(const nlohmann::json&) override {}
  void setIlluminationScoreThreshold(float) override {}
  void setDetectFlag(bool on) override { flag = on; }
  // A new selection also ends the prepare stage, so the flag never carries over from the action
  // before.
  void setNextType(LivenessDetectionType t) override {
    next = t;
    prepare = false;
    selected->push_back(t);
  }
  void setPrepareStageFlag(bool on) override { prepare = on; }
  bool getPrepareStageFlag() const override { return prepare; }
  // Reports a pass only while detection is on, an action from 1 to 3 is selected, and the scene
  // has both a face and a performed action.
  bool detectWithBuffer(const platform::CameraFrame&) override {
    if (flag && next >= 1 && next <= 3 && scene->face && scene->pass && success) {
      // The selection is cleared before the handler runs. One selection therefore passes once,
      // however many frames follow, and a handler that selects the next action at once does not
      // have its choice wiped.
      auto seen = next;
      next = 0;
      success(seen);
    }
    return true;
  }
  bool faceDetected() const override { return scene->face; }
  double getIlluminationScore() const override { return scene->light; }
  std::vector<float> getPupils() const override {
    return scene->pupils ? std::vector<float>{200, 300, 280, 300} : std::vector<float>{};
  }
  std::vector<int> getPoses() const override { return {0, 0, 0}; }
  CGRect getFaceRect() const override { return {}; }
  void startLiveCheck() override {}
  void endLiveCheck() override {}
  // A null image is how the engine says it kept no best picture; the screen answers that with the
  // capture alert.
  ImagePtr getResultLiveCheckImage() const override {
    return scene->haveBest ? std::make_shared<platform::Image>(platform::Image::filled(64, 64, 120, 110, 100)) : nullptr;
  }
  FaceImage faceImage() const override { return {}; }
  void reset() override {}
};

// Plays through the test's recording sink and notes the volume and loop time of every start.
struct VolumeSink : platform::SoundSink {
  struct Play {
    Duration at;
    std::string name;
    double volume;
  };
  // The wrapped sink does the actual playing and is not owned here. It and the loop must be set
  // before the first player is made.
  platform::SoundSink* inner;
  platform::ManualLoop* loop;
  std::vector<Play> plays;
  // Forwards every call to the wrapped player and keeps the last volume set, because the sink
  // needs the volume in force at the moment a sound starts.
  struct Player : platform::SoundPlayer {
    VolumeSink* sink;
    std::unique_ptr<platform::SoundPlayer> p;
    std::string name;
    double volume = 1;
    bool open(const std::string& path) override {
      // Sounds are known by file name without folder or extension, so a path ending in "/head.mp3"
      // is counted as "head".
      name = std::filesystem::path(path).stem().string();
      return p->open(path);
    }
    double duration() const override { return p->duration(); }
    bool play() override {
      // Noted before the call is forwarded, so a start counts even if the wrapped player refuses
      // it. Muted starts are listed too, with volume 0.
      sink->plays.push_back({sink->loop->now(), name, volume});
      return p->play();
    }
    void stop() override { p->stop(); }
    bool isPlaying() const override { return p->isPlaying(); }
    void setVolume(double v) override {
      volume = v;
      p->setVolume(v);
    }
    void setFades(std::chrono::milliseconds in, std::chrono::milliseconds out) override { p->setFades(in, out); }
    void setCompletion(std::function<void()> done) override { p->setCompletion(std::move(done)); }
  };
  std::unique_ptr<platform::SoundPlayer> makePlayer() override {
    auto player = std::make_unique<Player>();
    player->sink = this;
    player->p = inner->makePlayer();
    return player;
  }
  std::vector<Duration> times(const std::string& name) const {
    std::vector<Duration> t;
    for (const auto& p : plays)
      if (p.name == name) t.push_back(p.at);
    return t;
  }
  int count(const std::string& name) const { return static_cast<int>(times(name).size()); }
};

// Keeps every result handed back rather than the last one, so tests can check that the host hears
// exactly one.
struct Results : NQFaceVerifyViewControllerDelegate {
  std::vector<NQFaceDataResultModel> got;
  void viewControllerDidDismissOut(const NQFaceDataResultModel& r) override { got.push_back(r); }
};

// Flattens a result to "resultCode|errorCode|message|sign" for one-line comparisons. An empty sign
// leaves a trailing bar, as in "0|0|人脸验证成功|".
std::string ending(const NQFaceDataResultModel& r) {
  return std::to_string(r.resultCode) + "|" + r.errorCode() + "|" + r.errorMessage() + "|" + r.sign();
}
const std::string kCancelled = "2|0|用户取消验证|";

platform::HttpResult reply(const std::string& body) {
  platform::HttpResult r;
  r.outcome = platform::HttpOutcome::Completed;
  r.status = 200;
  r.headers = {{"Content-Type", "application/json"}};
  r.body.assign(body.begin(), body.end());
  return r;
}

// Holds one screen with its surroundings: the environment with its manual loop, the transport, the
// recording sink and the scene. Time moves only when a test advances the loop, so every delay can
// be checked to the millisecond. Members the factories capture by reference must stay alive as
// long as the screen does.
class ActionScreen : public ::testing::Test {
 public:
  test::FaceEnv env;
  platform::FakeTransport transport{env.loop};
  VolumeSink sink;
  Scene scene;
  std::vector<LivenessDetectionType> selected;
  std::shared_ptr<Results> results = std::make_shared<Results>();
  std::shared_ptr<Screen> screen;
  std::shared_ptr<NQFaceBasicNavigationController> nav;
  std::shared_ptr<ui::Window> window;
  // Borrowed from the shared pointer the capture factory returns, and replaced whenever a new
  // capture is made. Do not use it once the screen has released its camera.
  test::ScriptedMiddleCamera* capture = nullptr;
  // The process id keeps test processes running side by side from sharing a recording file.
  std::string path = (std::filesystem::temp_directory_path() /
                      ("action_screen_" + std::to_string(::getpid()) + ".mp4")).string();
  // Copied into the capture when the screen asks for one, so a test must change it before start.
  // The default lies well above the 93184-byte minimum for an upload.
  uintmax_t recordingBytes = 200000;
  bool recordingAnswers = true;
  // An empty optional leaves the request unanswered, which is how a test holds the screen in its
  // upload state.
  std::optional<platform::HttpResult> uploadReply = reply(R"({"code":"0","faceCode":"1","faceMsg":"ok","sign":"s1","retry":"1"})");
  std::optional<platform::HttpResult> activeReply = reply(R"({"code":"0","activeType":"312"})");
  std::vector<std::string> urls;

  void SetUp() override {
    sink.inner = &env.sounds;
    sink.loop = &env.loop;
    // The environment is shared by the whole process and keeps raw pointers to members of this
    // fixture, so every test has to install its own.
    NQFaceEnvironment::shared().soundSink = &sink;
    NQFaceEnvironment::shared().transport = &transport;
    NQFaceConfigManager::setBaseUrl("https://face.test");
    NQFaceApiSessionManager::setManager(NQFaceApiSessionManager::create(transport, env.loop));
    NQFaceDataHelper::sharedManager().csrfToken = "token-1";
    NQFaceDataHelper::sharedManager().baseModel.version = "1.0.0";
    // Looks the reply up when the request arrives, so a test may replace either reply at any time
    // before that. Anything that is not a request for the action sequence gets the upload reply.
    transport.setResponder([this](const platform::HttpRequest& r) -> std::optional<platform::HttpResult> {
      urls.push_back(r.url);
      if (r.url.find("getactivetype") != std::string::npos) return activeReply;
      return uploadReply;
    });
  }
  // Also called by restart, so it has to cope with a screen that never started, hence the null
  // checks. The camera stops before the screen goes, and the loop settles while the session
  // manager is still installed, so that pending work can finish.
  void TearDown() override {
    if (screen) screen->captuerServiceNeedToStopRunning();
    screen.reset();
    nav.reset();
    if (window) env.host->closeWindow(window.get());
    env.settle();
    NQFaceApiSessionManager::setManager(nullptr);
    std::filesystem::remove(path);
  }

  // A screen on the scripted detector and capture.
  std::shared_ptr<Screen> make(std::weak_ptr<NQFaceVerifyViewControllerDelegate> delegate, const std::string& activeType) {
    // The screen gets two factories in place of its engine and its camera. It calls them when it
    // needs the parts, so the scene and the recording settings count as they stand at that moment.
    return Screen::create(
        std::move(delegate), activeType,
        [this] { return std::make_unique<ScriptedDetector>(&scene, &selected); },
        [this](Screen& s) {
          auto c = std::make_shared<test::ScriptedMiddleCamera>();
          // shared_from_this works only once a shared pointer owns the screen, so this factory
          // must not be called from the screen's constructor.
          c->screen = std::static_pointer_cast<Screen>(s.shared_from_this());
          c->loop = &env.loop;
          c->path = path;
          c->bytes = recordingBytes;
          c->answer = recordingAnswers;
          capture = c.get();
          return c;
        });
  }
  // The page flags are set before the window shows the screen, so they hold for the whole attempt.
  // On return the screen is in view and the opening prompt is still playing; most tests go on with
  // endOpeningPrompt.
  void start(const std::string& activeType = "231", bool successPage = true, bool failurePage = true) {
    screen = make(results, activeType);
    screen->isShownSuccessPage = successPage;
    screen->isShownFailurePage = failurePage;
    nav = std::make_shared<NQFaceBasicNavigationController>(screen);
    window = env.host->makeWindow();
    window->setRootViewController(nav);
    window->hidden = false;
    env.settle();
  }
  std::string state() const { return screen->currentState(); }
  // Frames every 1/30 s (as whole milliseconds) for `d` of loop time.
  void run(Duration d) {
    // The end is fixed first and the last step is cut to fit, so the loop stops exactly there.
    // run(100ms) sends frames at 0, 33 and 66 ms; run(50ms) steps 33 and then 17. A zero or
    // negative duration sends no frame.
    const Duration end = env.loop.now() + d;
    int i = 0;
    while (env.loop.now() < end) {
      (screen ? screen.get() : unheld)->didOutputFrame(frame_);
      // Work the frame posted to the main loop runs before time moves on, so it is stamped with
      // the time of its own frame.
      env.loop.drain();
      // Steps of 33, 33 and 34 ms make three frames last exactly 100 ms, so long runs do not
      // drift.
      Duration step = (++i % 3 == 0) ? 34ms : 33ms;
      env.loop.advance(std::min(step, end - env.loop.now()));
    }
  }
  void endOpeningPrompt() {
    // The scripted sounds do not end by themselves. Finishing the prompt queues its completion,
    // and draining the loop delivers it to the screen.
    env.sounds.finishPlaying();
    env.loop.drain();
  }
  // Framed, eye animation over: the actions have begun.
  void toActions(const std::string& activeType = "231") {
    start(activeType);
    endOpeningPrompt();
    run(1600ms);
    // A failing ASSERT here leaves only this helper; the calling test carries on, so its own state
    // checks still matter.
    ASSERT_EQ(state(), NQFaceMiddleStateManager_ProcessingState);
  }
  // Every action performed: the upload and what follows.
  void performAll() {
    // The pass flag stays on, so each action passes on the first frame after it is selected. Four
    // seconds cover a sequence of three, and settling lets the upload and its reply come through.
    // A test that needs an action to stay open must clear the flag again.
    scene.pass = true;
    run(4000ms);
    env.settle();
  }
  // A fresh screen on a fresh scene, as a table row needs.
  void restart() {
    // Starts a table row afresh, but only in what is listed here. The sound record, the URLs, the
    // transport's requests and both scripted replies carry over, so rows set their own reply and
    // compare request counts with one taken beforehand.
    TearDown();
    results->got.clear();
    selected.clear();
    scene = Scene();
    recordingBytes = 200000;
    env.capture->setAccessGranted(true);
    // Back to not yet asked, because a row that had access refused would otherwise leave its
    // answer to the next one.
    env.capture->setAuthorizationStatus(platform::MediaType::Video, platform::AuthorizationStatus::NotDetermined);
    env.reachability.set({platform::NetworkKind::WiFi, platform::RadioTechnology::Unknown});
    env.host->clearEvents();
  }
  // When the actions began: the first prompt of the first action.
  Duration actionsBegan() const {
    // Searches from the first sound of the test, and restart does not clear that record, so this
    // suits tests with a single attempt. If no action prompt has played it gives a negative time.
    for (const auto& p : sink.plays)
      if (p.name == "eye" || p.name == "mouth" || p.name == "head") return p.at;
    return Duration(-1);
  }
  void runUntil(Duration at) { run(at - env.loop.now()); }
  // Counts the host's events instead of looking at the current alert, so an alert that was
  // replaced or closed is counted as well.
  int alertsShown() const {
    int n = 0;
    for (const auto& e : env.host->events())
      if (e.kind == ui::UiEventKind::AlertShown) ++n;
    return n;
  }
  // Dereferences the current alert, so callers first make sure there is one.
  Screen::AlertText shown() const {
    auto& a = *screen->currentAlertView;
    return {a.title(), a.message(), a.buttonTitles(), a.tag};
  }
  void tap(long index) {
    ASSERT_TRUE(screen->currentAlertView);
    // Taken into a local first, because handling the tap clears currentAlertView. Index 0 is the
    // first button title and 1 the second.
    auto alert = screen->currentAlertView;
    screen->customDialogButtonTouchUpInside(*alert, index);
    env.settle();
  }
  // The stack is three deep once the result page is on top, with the screen itself at the bottom.
  // A retry brings it back to one.
  bool pushedResultPage() const { return nav->viewControllers().size() == 3; }
  // A screen only the library holds, for the tests that must not keep it alive.
  Screen* unheld = nullptr;

  // One grey frame serves for all: the scripted detector ignores the pixels and answers from the
  // scene.
  platform::CameraFramePtr frame_ =
      std::make_shared<platform::CameraFrame>(platform::CameraFrame::gray(480, 640, Bytes(480 * 640, 90)));
};

// --- a whole verification -------------------------------------------------------------------

TEST_F(ActionScreen, RunsFramingActionsRecordingAndUploadToTheResultPage) {
  // Service digits and engine types differ: 2 selects type 1, 3 selects type 2 and 1 selects type
  // 3. The sequence "231" therefore appears as 1, 2, 3 in the list checked below.
  toActions("231");
  EXPECT_TRUE(env.host->idleTimerDisabled());
  EXPECT_TRUE(capture->running);
  EXPECT_TRUE(screen->isRecording);
  performAll();
  EXPECT_EQ(selected, (std::vector<LivenessDetectionType>{1, 2, 3}));
  EXPECT_EQ(state(), NQFaceMiddleStateManager_ResultViewState);
  EXPECT_FALSE(env.host->idleTimerDisabled());
  ASSERT_FALSE(urls.empty());
  EXPECT_EQ(urls.back(), "https://face.test/api/middle/facecompare");
  // The upload is the last request sent. Its form must carry both the picture and the recording;
  // the other fields are not checked.
  const auto upload = transport.requests().back();
  std::vector<std::string> names;
  for (const auto& p : upload.form) names.push_back(p.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "photoFile"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "videoFile"), names.end());
  EXPECT_TRUE(pushedResultPage());
  EXPECT_EQ(ending(screen->resultDataModel), "0|0|ok|s1");
  EXPECT_EQ(sink.count("verygood"), 3);
  // The page's own button ends it with the page's codes, once.
  auto* page = dynamic_cast<NQFaceResultViewController*>(nav->topViewController());
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->isSuccess);
  page->dismissAction();
  env.settle();
  // The host hears nothing while the result page is up. The result is handed over when the page is
  // dismissed.
  ASSERT_EQ(results->got.size(), 1u);
  EXPECT_EQ(ending(results->got[0]), "0|0|ok|s1");
  EXPECT_FALSE(screen->captureService);  // the camera was released
}

TEST_F(ActionScreen, EachEndingOfTheResultTableReachesTheHost) {
  struct Row {
    std::optional<platform::HttpResult> reply;
    std::string ending;
  };
  platform::HttpResult transportFailure;
  transportFailure.outcome = platform::HttpOutcome::Failed;
  // A passing comparison gives result code 0 and error code 0. A failed one gives result code 1
  // with the faceCode, the service's own code or -2 for a failed transport as error code. Rows
  // that omit the message show the default text taking its place, and a missing sign stays empty.
  const Row rows[] = {
      {reply(R"({"code":"0","faceCode":"1","faceMsg":"通过","sign":"c2ln"})"), "0|0|通过|c2ln"},
      {reply(R"({"code":"0","faceCode":"1"})"), "0|0|人脸验证成功|"},
      {reply(R"({"code":"0","faceCode":"2","faceMsg":"不是本人","sign":"x"})"), "1|2|不是本人|x"},
      {reply(R"({"code":"0","faceCode":"2"})"), "1|2|1.请确保光线充足;2.请确保人脸正对框内;3.请确保脸部无遮挡|"},
      {reply(R"({"code":"5","msg":"比对失败","sign":"s"})"), "1|5|比对失败|s"},
      {reply(R"({"code":"5"})"), "1|5|服务处理失败,请稍候再试|"},
      {transportFailure, "1|-2|网络异常,请检查|"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ending);
    restart();
    uploadReply = row.reply;
    // Without pages the screen ends as soon as the comparison is known.
    start("231", false, false);
    // Spelled out instead of calling toActions, which starts the screen with both result pages
    // switched on.
    endOpeningPrompt();
    run(1600ms);
    performAll();
    ASSERT_EQ(results->got.size(), 1u);
    EXPECT_EQ(ending(results->got[0]), row.ending);
  }
}

TEST_F(ActionScreen, PageFlagsDecideBetweenTheResultPageAndEndingAtOnce) {
  struct Row {
    bool successPage, failurePage, passed, page;
  };
  // All eight combinations. Only the flag belonging to the outcome counts: {true, false, true}
  // shows a page because the success flag is on, while {true, false, false} ends at once because
  // the failure flag is off.
  const Row rows[] = {
      {true, true, true, true},    {true, true, false, true},  {true, false, true, true},  {true, false, false, false},
      {false, true, true, false},  {false, true, false, true}, {false, false, true, false}, {false, false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.successPage << row.failurePage << row.passed);
    restart();
    uploadReply = reply(row.passed ? R"({"code":"0","faceCode":"1"})" : R"({"code":"0","faceCode":"3"})");
    start("2", row.successPage, row.failurePage);
    endOpeningPrompt();
    run(1600ms);
    performAll();
    EXPECT_EQ(pushedResultPage(), row.page);
    // With a page up the host has not been told yet; without one it has its single result already.
    EXPECT_EQ(results->got.size(), row.page ? 0u : 1u);
    // The list is empty while a page is showing, so the first entry may be read only in the other
    // case.
    if (!row.page) {
      EXPECT_EQ(results->got[0].resultCode, row.passed ? 0 : 1);
    }
  }
}

TEST_F(ActionScreen, TheResultPagesTryAgainStartsANewAttemptWithAFreshSequence) {
  uploadReply = reply(R"({"code":"0","faceCode":"2","retry":"1"})");
  toActions("2");
  performAll();
  ASSERT_EQ(state(), NQFaceMiddleStateManager_ResultViewState);
  auto* page = dynamic_cast<NQFaceResultViewController*>(nav->topViewController());
  ASSERT_NE(page, nullptr);
  page->retryAction();  // "再试一次": back to the screen, which starts over
  env.settle();
  EXPECT_EQ(nav->viewControllers().size(), 1u);
  EXPECT_EQ(state(), NQFaceMiddleStateManager_PreProcessState);
  // The retry asks the service for a new sequence, so the "2" this test began with gives way to
  // the scripted "312".
  EXPECT_EQ(screen->activeType, "312");
  endOpeningPrompt();
  run(1600ms);
  scene.pass = true;
  run(3000ms);
  // The first 1 is the earlier attempt with "2". The retry with "312" then adds 2, 3 and 1.
  EXPECT_EQ(selected, (std::vector<LivenessDetectionType>{1, 2, 3, 1}));
}

// --- alerts ---------------------------------------------------------------------------------

TEST_F(ActionScreen, EachAlertHasItsTextsButtonsAndTag) {
  const std::vector<std::string> retry{"不试了", "再试一次"};
  struct Row {
    const char* name;
    std::function<void(ActionScreen&)> cause;
    Screen::AlertText text;
  };
  // Each row drives the screen into one alert by its real cause. The two-button retry alerts share
  // tag 6678, the camera refusal has 6666, and the alerts with a single button have 0.
  const Row rows[] = {
      {"no face while framing",
       [](ActionScreen& t) {
         t.start();
         t.endOpeningPrompt();
         t.scene.face = false;
         t.run(15100ms);
       },
       {"未检测到人脸", "请保持正脸对框且光线充足", retry, 6678}},
      {"action time-out", [](ActionScreen& t) { t.toActions(); t.run(15100ms); },
       {"验证超时", "亲，请按照屏幕提示做动作", retry, 6678}},
      {"capture",
       [](ActionScreen& t) {
         t.scene.haveBest = false;
         t.toActions();
         t.performAll();
       },
       {"验证异常", "人脸采集异常，请重试", retry, 6678}},
      {"video",
       [](ActionScreen& t) {
         // One byte under the minimum. It must be set before the screen starts, because the
         // capture takes a copy of it.
         t.recordingBytes = 93183;
         t.toActions();
         t.performAll();
       },
       {"验证异常", "视频录制异常，请重试", retry, 6678}},
      {"camera refused",
       [](ActionScreen& t) {
         t.env.capture->setAccessGranted(false);
         t.start();
       },
       {"无法使用相机", "请在iPhone的设置-隐私-相机中允许访问相机", {"取消", "设置"}, 6666}},
      {"network",
       [](ActionScreen& t) {
         t.env.reachability.set({platform::NetworkKind::Cellular, platform::RadioTechnology::Edge});
         t.start();
       },
       {"提示", "仅支持3G/4G或WiFi环境下进行人脸验证", {"我知道了"}, 0}},
      {"camera failure",
       [](ActionScreen& t) {
         t.toActions();
         t.screen->didStopRunning();
         t.env.settle();
       },
       {"相机运行异常", "请退出重试", {"退出"}, 0}},
      {"recording failure",
       [](ActionScreen& t) {
         t.toActions();
         t.screen->recordingDidFail();
         t.env.settle();
       },
       {"视频采集异常", "请退出重试", {"退出"}, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows change the camera access, the network and the recording size, so the defaults have to
    // come back before each one.
    restart();
    row.cause(*this);
    EXPECT_EQ(state(), NQFaceMiddleStateManager_AlertState);
    ASSERT_TRUE(screen->currentAlertView);
    EXPECT_TRUE(screen->currentAlertView->isShown());
    EXPECT_EQ(shown(), row.text);
    // No row causes the service alert, so its text is compared directly; a failed retry reaches it
    // in the test of the alert buttons.
    EXPECT_EQ(Screen::alertText(Screen::Alert::Service),
              (Screen::AlertText{"网络异常", "获取服务信息失败", retry, 6678}));
  }
}

TEST_F(ActionScreen, NoFaceAlertComesFifteenSecondsAfterFramingBegan) {
  start();
  endOpeningPrompt();
  scene.face = false;
  // The limit is 15 s, so 14.9 s is still framing and the next 200 ms cross it. The red mask shows
  // that the missing face was noticed long before the alert.
  run(14900ms);
  EXPECT_EQ(state(), NQFaceMiddleStateManager_PreProcessState);
  EXPECT_EQ(screen->maskFrameView->image, screen->redImage);
  run(200ms);
  EXPECT_EQ(state(), NQFaceMiddleStateManager_AlertState);
  EXPECT_EQ(alertsShown(), 1);
}

TEST_F(ActionScreen, AFaceLostDuringTheActionsGivesOneAlert) {
  toActions();
  scene.face = false;
  // The tip and the red mask come first. The alert follows within about three seconds, so a face
  // lost for a moment does not end the attempt.
  run(100ms);
  EXPECT_FALSE(screen->keepfaceTips->hidden);
  EXPECT_EQ(screen->maskFrameView->image, screen->redImage);
  run(3000ms);
  EXPECT_EQ(state(), NQFaceMiddleStateManager_AlertState);
  // Frames without a face keep arriving after the alert, and they must not raise a second one.
  EXPECT_EQ(alertsShown(), 1);
  EXPECT_EQ(shown().title, "未检测到人脸");
  // The alert stopped the recording and the prompts.
  EXPECT_FALSE(capture->recording);
  EXPECT_FALSE(screen->detectingTimer);
}

TEST_F(ActionScreen, AlertButtonsRetryCancelOrOpenTheSettings) {
  // "再试一次" starts over with a sequence fetched anew.
  toActions();
  run(15100ms);
  ASSERT_EQ(shown().title, "验证超时");
  tap(1);
  EXPECT_FALSE(screen->currentAlertView);
  EXPECT_EQ(state(), NQFaceMiddleStateManager_PreProcessState);
  EXPECT_EQ(urls.back(), "https://face.test/api/middle/getactivetype?version=1.0.0&csrfToken=token-1");
  // The manager's copy of the sequence ends in a 0 after the three digits the service sent.
  EXPECT_EQ(screen->detectManager->activeType, "3120");

  screen->leftBarButtonItemDidClick();
  env.settle();
  ASSERT_EQ(results->got.size(), 1u);

  // A failed fetch gives the service alert.
  restart();
  // A fetched "9" holds no usable digit and counts as a failed fetch. The same value given at the
  // start falls back to the default order instead.
  activeReply = reply(R"({"code":"0","activeType":"9"})");
  toActions();
  run(15100ms);
  tap(1);
  EXPECT_EQ(shown(), Screen::alertText(Screen::Alert::Service));
  EXPECT_EQ(screen->currentAlertView->title(), "网络异常");

  // "设置" opens the settings and leaves the flow in the alert; going to the background ends it.
  restart();
  env.capture->setAccessGranted(false);
  start();
  tap(1);
  int settings = 0;
  // The comparison binds tighter than the addition, so each matching event adds one.
  for (const auto& e : env.host->events()) settings += e.kind == ui::UiEventKind::OpenSettings;
  EXPECT_EQ(settings, 1);
  EXPECT_EQ(state(), NQFaceMiddleStateManager_AlertState);
  EXPECT_TRUE(results->got.empty());
  env.host->enterBackground();
  env.settle();
  ASSERT_EQ(results->got.size(), 1u);
  EXPECT_EQ(ending(results->got[0]), kCancelled);
}

// The host starts the verification and the user gives up on the time-out alert, tapping
// "不试了" as a person does. Only the entry service holds the screen, so its window goes at the
// hand-back, inside the tap: the screen must see its own event through, and the host hears one
// cancel.
TEST_F(ActionScreen, GivingUpOnTheAlertWithOnlyTheEntryServiceHoldingTheScreen) {
  struct Host : NQFaceVerifyCustomerServiceDelegate {
    std::vector<std::string> finished;
    void nqfaceVerifyCustomerServiceDidFinished(long code, const std::string& faceCode, const std::string& faceMsg,
                                                const std::string& sign) override {
      finished.push_back(std::to_string(code) + "|" + faceCode + "|" + faceMsg + "|" + sign);
    }
  };
  auto host = std::make_shared<Host>();
  auto& service = NQFaceVerifyCustomerService::sharedInstance();
  service.setDelegate(host);
  // The service builds its screen through this factory, so the scripted parts are used although
  // the test never holds the screen itself.
  NQFaceVerifyCustomerService::setVerifyScreenFactory(
      [this](long, std::weak_ptr<NQFaceVerifyViewControllerDelegate> d, const std::string& activeType,
             const std::string&) -> std::shared_ptr<NQFaceBasicController> { return make(std::move(d), activeType); });
  service.startFaceVerifyWithType(0, "231", "");
  env.settle();
  ASSERT_TRUE(service.window);
  auto* shown = dynamic_cast<NQFaceBasicNavigationController*>(service.window->rootViewController().get());
  ASSERT_NE(shown, nullptr);
  // Deliberately a raw pointer: a shared one would keep the screen alive and hide the case under
  // test. The frames from run go to it because the fixture's own screen is empty.
  unheld = dynamic_cast<Screen*>(shown->viewControllers().front().get());
  ASSERT_NE(unheld, nullptr);
  // Watches the lifetime without extending it, to show at the end that nothing kept the screen.
  std::weak_ptr<Screen> weak = std::static_pointer_cast<Screen>(unheld->shared_from_this());
  endOpeningPrompt();
  run(1600ms + 15100ms);
  ASSERT_TRUE(ui::UiDriver(*env.host).tapText("不试了"));
  // The tap may already have destroyed the screen, so the raw pointer is dropped before anything
  // can use it.
  unheld = nullptr;
  env.settle();
  EXPECT_EQ(host->finished, std::vector<std::string>{kCancelled});
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(service.window);
  // The service is a single shared instance, so the factory and the delegate are taken out again;
  // the factory refers to this fixture, which is about to go.
  NQFaceVerifyCustomerService::setVerifyScreenFactory(nullptr);
  service.setDelegate({});
  NQFaceVerifyCustomerService::waitForBackgroundWork();
}

TEST_F(ActionScreen, EveryCancelSourceEndsWithTheCancelRecord) {
  struct Row {
    const char* name;
    std::function<void(ActionScreen&)> cancel;
  };
  const Row rows[] = {
      {"back button", [](ActionScreen& t) { t.toActions(); t.screen->leftBarButtonItem->customView->handleTap({1, 1}); }},
      {"background", [](ActionScreen& t) { t.toActions(); t.env.host->enterBackground(); }},
      {"不试了", [](ActionScreen& t) { t.toActions(); t.run(15100ms); t.tap(0); }},
      {"取消", [](ActionScreen& t) { t.env.capture->setAccessGranted(false); t.start(); t.tap(0); }},
      {"我知道了",
       [](ActionScreen& t) {
         t.env.reachability.set({platform::NetworkKind::NotReachable, platform::RadioTechnology::Unknown});
         t.start();
         t.tap(0);
       }},
      {"退出", [](ActionScreen& t) { t.toActions(); t.screen->didStopRunning(); t.env.settle(); t.tap(0); }},
      {"progress cancel",
       [](ActionScreen& t) {
         // Without an answer the screen stays in its upload state, the only one in which the
         // progress page can be cancelled. The loop below sets a reply before each row, so this
         // row has to clear it itself.
         t.uploadReply.reset();  // the upload stays open
         t.toActions();
         t.performAll();
         ASSERT_EQ(t.state(), NQFaceMiddleStateManager_UploadState);
         t.screen->progressViewUserChooseCancel(*t.nav->topViewController());
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    restart();
    uploadReply = reply(R"({"code":"0","faceCode":"1"})");
    row.cancel(*this);
    env.settle();
    // Whatever the source, a cancel brings the state back to the initial one, closes any alert and
    // reports once with the same record.
    EXPECT_EQ(state(), NQFaceMiddleStateManager_InitState);
    ASSERT_EQ(results->got.size(), 1u);
    EXPECT_EQ(ending(results->got[0]), kCancelled);
    EXPECT_FALSE(screen->currentAlertView);
  }
}

// --- timing -----------------------------------------------------------------------------------

TEST_F(ActionScreen, PromptsEveryThreeSecondsAndTimesOutAtFifteen) {
  toActions("1");
  const Duration began = actionsBegan();
  // Measured from the first prompt and not from the end of toActions, since the actions begin
  // somewhere inside its last 1600 ms.
  runUntil(began + 14900ms);
  EXPECT_EQ(state(), NQFaceMiddleStateManager_ProcessingState);
  std::vector<Duration> offsets;
  for (Duration t : sink.times("head")) offsets.push_back(t - began);
  // The first prompt plays at once and repeats come every 3 s, so five fit before the limit. At 15
  // s the alert comes in place of a sixth.
  EXPECT_EQ(offsets, (std::vector<Duration>{0ms, 3000ms, 6000ms, 9000ms, 12000ms}));
  run(150ms);
  EXPECT_EQ(state(), NQFaceMiddleStateManager_AlertState);
  EXPECT_EQ(shown().title, "验证超时");
}

TEST_F(ActionScreen, MutingSilencesTheRepeatsAndTheTimeOutStillComes) {
  toActions("1");
  const Duration began = sink.times("head").at(0);
  run(1000ms);
  // Through the button in the navigation bar, as the person taps it.
  ASSERT_TRUE(ui::UiDriver(*env.host).tap(*screen->muteButton));
  EXPECT_TRUE(screen->isMuting());
  EXPECT_TRUE(screen->muteButton->selected);
  // Subtracts the time already spent, so this ends 14 s after the first prompt however long the
  // tap took: with 1000 ms gone it runs 13000 more.
  run(14000ms - (env.loop.now() - began));
  for (const auto& p : sink.plays)
    if (p.name == "head" && p.at > began) {
      EXPECT_EQ(p.volume, 0) << (p.at - began).count();
    }
  // Muting sets the volume to zero and does not skip the prompt, so the starts at 0, 3, 6, 9 and
  // 12 s are all recorded.
  EXPECT_EQ(sink.count("head"), 5);
  run(1100ms);
  EXPECT_EQ(state(), NQFaceMiddleStateManager_AlertState);
  EXPECT_EQ(env.loop.now() - began >= 15000ms, true);
  // The alert's reset restores the sound for the next attempt.
  EXPECT_FALSE(screen->isMuting());
}

TEST_F(ActionScreen, SequenceOrderFollowsTheServiceOrTheDefault) {
  // Unknown characters are skipped, so "3x1" leaves digits 3 and 1, which select types 2 and 3.
  // With no usable digit left, the default order 3, 1, 2 applies.
  for (auto [sequence, expected] : {std::pair<std::string, std::vector<LivenessDetectionType>>{"3x1", {2, 3}},
                                    {"", {3, 1, 2}}, {"9", {3, 1, 2}}}) {
    SCOPED_TRACE(sequence);
    restart();
    toActions(sequence);
    performAll();
    EXPECT_EQ(selected, expected);
    EXPECT_EQ(state(), NQFaceMiddleStateManager_ResultViewState);
  }
}

TEST_F(ActionScreen, UploadFollowsTheLastActionByAFifthOfASecondWhenTheRecordingEndedFirst) {
  toActions("21");
  const Duration began = actionsBegan();
  scene.pass = true;
  run(1000ms);  // the first action passes
  // Cleared before going on, so the second action cannot pass as soon as it is selected and is
  // still open when the recording limit is reached.
  scene.pass = false;
  run(700ms);  // the second has begun
  ASSERT_EQ(selected.size(), 2u);
  // The action limit runs separately for each action. The second one began later, so it is still
  // open when the recording, which started with the first, reaches its 15 s.
  runUntil(began + 15100ms);  // the 15 s recording limit has passed; the second action has not
  ASSERT_EQ(state(), NQFaceMiddleStateManager_ProcessingState);
  EXPECT_FALSE(capture->recording);
  EXPECT_FALSE(screen->isRecording);
  scene.pass = true;
  const size_t before = transport.requests().size();
  // The pass lands on the next frame; the 0.2 s pause then runs before the upload.
  screen->didOutputFrame(frame_);
  // Lets the pass reach the main loop without moving time, so the moment noted next is exactly
  // when the pause starts.
  env.loop.drain();
  const Duration passedAt = env.loop.now();
  scene.pass = false;
  // Two delays in a row, 500 ms until the driver ends the sequence and then 200 ms before the
  // upload. Each is tested one millisecond short and then exactly, which adds up to the 700 ms
  // below.
  env.loop.advance(499ms);
  EXPECT_EQ(state(), NQFaceMiddleStateManager_ProcessingState);
  env.loop.advance(1ms);  // the driver ends the sequence
  env.loop.advance(199ms);
  EXPECT_EQ(state(), NQFaceMiddleStateManager_ProcessingState);
  env.loop.advance(1ms);
  EXPECT_EQ(state(), NQFaceMiddleStateManager_UploadState);
  EXPECT_EQ(env.loop.now() - passedAt, 700ms);
  env.loop.advance(100ms);
  env.settle();
  EXPECT_EQ(transport.requests().size(), before + 1);
}

TEST_F(ActionScreen, RecordingOfLessThanTheMinimumIsNotUploaded) {
  // Both sides of the limit: 93184 bytes, or 91 times 1024, is just enough, and one byte less
  // gives the alert.
  for (uintmax_t bytes : {uintmax_t{93183}, uintmax_t{93184}}) {
    SCOPED_TRACE(bytes);
    restart();
    recordingBytes = bytes;
    // The transport's list keeps the requests of earlier rows, so only the growth during this row
    // tells whether an upload was sent.
    const size_t before = transport.requests().size();
    toActions("2");
    performAll();
    const bool uploaded = transport.requests().size() > before;
    EXPECT_EQ(uploaded, bytes >= 93184);
    EXPECT_EQ(state(), uploaded ? NQFaceMiddleStateManager_ResultViewState : NQFaceMiddleStateManager_AlertState);
  }
}

TEST_F(ActionScreen, APassReportedOnTheFrameThreadReachesTheTimerOnlyOnTheMainLoop) {
  toActions("2");
  env.loop.advance(500ms);  // the driver has selected the action
  // Keeps the timer at hand after the screen lets go of it, so its validity can still be checked
  // at the end.
  auto timer = screen->detectingTimer;
  ASSERT_TRUE(timer);
  scene.pass = true;
  // Joined before anything is checked, so the test never reads the screen while the frame thread
  // is using it.
  std::thread frames([&] { screen->didOutputFrame(frame_); });
  frames.join();
  // Nothing of the timer changed on the frame thread.
  EXPECT_EQ(screen->detectingTimer, timer);
  EXPECT_TRUE(timer->isValid());
  // The pass was only posted by the frame thread. Running the main loop is what stops the timer
  // and plays the praise sound.
  env.loop.drain();
  EXPECT_FALSE(screen->detectingTimer);
  EXPECT_FALSE(timer->isValid());
  EXPECT_EQ(sink.count("verygood"), 1);
}

// --- sounds and views ---------------------------------------------------------------------------

TEST_F(ActionScreen, KeepLightAndDidiSoundOncePerAttempt) {
  start();
  scene.light = 0.5;
  run(2000ms);
  EXPECT_EQ(sink.count("keeplight"), 0);  // the opening prompt is still playing
  endOpeningPrompt();
  run(1000ms);
  EXPECT_FALSE(screen->lightTips->hidden);
  // Dim light gives a tip but does not hold up framing: the eye animation runs as long as the face
  // and the pupils are there.
  EXPECT_FALSE(screen->animationEye->hidden);
  run(10000ms);
  EXPECT_EQ(sink.count("keeplight"), 1);
  EXPECT_EQ(sink.count("didi"), 1);
  EXPECT_EQ(sink.count("keepfaceinrect"), 1);
  // Framing ended by the no-face rule? No: light was low but the face was there, so the actions
  // began after the eye animation; fail them to retry.
  run(15000ms);
  ASSERT_EQ(state(), NQFaceMiddleStateManager_AlertState);
  tap(1);
  endOpeningPrompt();
  run(2000ms);
  // The counts cover the whole test, so 2 means once in each attempt: a retry arms the sounds
  // again, while repeated dim frames within one attempt do not.
  EXPECT_EQ(sink.count("keeplight"), 2);
  EXPECT_EQ(sink.count("didi"), 2);
  EXPECT_EQ(sink.count("keepfaceinrect"), 2);
}

TEST_F(ActionScreen, LightTipHidesTwoSecondsAfterTheLastDimFrame) {
  start();
  endOpeningPrompt();
  scene.light = 0.5;
  scene.pupils = false;  // keep the framing stage going
  run(3000ms);
  EXPECT_FALSE(screen->lightTips->hidden);
  scene.light = 0.95;
  // The tip stays for 2 s after the last dim frame, so it still shows at 1.9 s and is gone after
  // another 200 ms.
  run(1900ms);
  EXPECT_FALSE(screen->lightTips->hidden);
  run(200ms);
  EXPECT_TRUE(screen->lightTips->hidden);
  scene.light = 0.5;
  run(500ms);
  // Dim light returning in the same attempt brings back neither the tip nor its sound.
  EXPECT_TRUE(screen->lightTips->hidden);
  EXPECT_EQ(sink.count("keeplight"), 1);
}

TEST_F(ActionScreen, MaskTurnsBlueWithAFaceAndTheKeepFaceTipFollowsTheFace) {
  start();
  EXPECT_EQ(screen->maskFrameView->backgroundColor, ui::Color::clear());
  EXPECT_EQ(screen->guideWord->currentTitle(), "保持正脸对准框内");
  endOpeningPrompt();
  run(300ms);
  EXPECT_EQ(screen->maskFrameView->image, screen->blueImage);
  run(1500ms);
  ASSERT_EQ(state(), NQFaceMiddleStateManager_ProcessingState);
  // The default sequence "231" begins with digit 2, the blink, so its text replaces the framing
  // hint.
  EXPECT_EQ(screen->guideWord->currentTitle(), "眨眨眼");
  scene.face = false;
  screen->didOutputFrame(frame_);
  env.loop.drain();
  EXPECT_FALSE(screen->keepfaceTips->hidden);
  EXPECT_EQ(screen->guideWord->currentTitleColor(), *NQFaceUIColorWithHexString("e94b2c"));
}

// Without camera frames (access refused, or the camera gone while framing) the screen soon
// stops changing: once what was showing has played out (the eye animation on the last face
// seen), its window renders nothing over seconds of loop time, though the eye animation waits
// on the preview, hidden, running for ever.
TEST_F(ActionScreen, AScreenWithoutCameraFramesRendersNothing) {
  test::qtApp();
  struct Case {
    const char* what;
    std::function<void()> reach;
  } cases[] = {
      {"access refused",
       [this] {
         env.capture->setAccessGranted(false);
         start();
       }},
      {"the camera gone while framing",
       [this] {
         start();
         endOpeningPrompt();
         // Long enough for the eye animation to begin and too short for framing to finish, so the
         // frames stop in the middle of it.
         run(600ms);
       }},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // exchange hands back the old value, so the first row uses the fixture as it was set up and
    // only later rows restart it.
    if (!std::exchange(first, false)) restart();
    c.reach();
    ui::qt::ScreenWidget widget(*env.host);
    widget.show();
    // Three seconds of loop time without a frame let any running animation play out, before
    // rendering is expected to stop.
    for (int i = 0; i < 30; ++i) {
      env.loop.advance(100ms);
      QCoreApplication::processEvents();
    }
    auto idle = [&] { return test::runUntil([&] { return !widget.frameScheduled(); }, 2s); };
    ASSERT_TRUE(idle()) << "the window keeps rendering";
    // Read only once the window is idle. The idle check alone could miss a single frame drawn
    // between two looks, so the counter must also be the same at the end.
    const long long rendered = widget.framesRendered();
    for (int i = 0; i < 30; ++i) {
      env.loop.advance(100ms);
      ASSERT_TRUE(idle()) << "the window renders again " << i * 100 << " ms on";
    }
    EXPECT_EQ(widget.framesRendered(), rendered);
  }
}

TEST_F(ActionScreen, LayoutScalesWithTheScreen) {
  struct Row {
    double w, h, s;
  };
  // The first two rows scale by height over 568. The third is narrower and keeps a scale of 1,
  // where its height would have given about 1.127.
  for (auto row : {Row{320, 480, 480.0 / 568}, Row{375, 667, 667.0 / 568}, Row{300, 640, 1}}) {
    SCOPED_TRACE(row.w);
    restart();
    // Set before the screen starts, so that its views are laid out for these metrics.
    env.device.metrics = {row.w, row.h, 20, 0};
    start();
    EXPECT_NEAR(Screen::layoutScale(row.w, row.h), row.s, 1e-9);
    // The guide text keeps its size of 20 on every screen and only its position scales, while the
    // tip's font scales as well. That is why the two heights are measured differently.
    const double guideHeight = ui::textMeasurer().measure("保持正脸对准框内", ui::Font::system(20), 0).height;
    const double tipHeight = ui::textMeasurer().measure("保持正脸对准框内", ui::Font::system(16 * row.s), 0).height;
    EXPECT_EQ(screen->guideWord->frame(), (ui::Rect{0, 70 * row.s, row.w, guideHeight}));
    // The tips hang from their lower edge, 70 scaled points above the bottom, so a taller text
    // grows upwards. On the 667-point screen that distance is about 82.2.
    EXPECT_EQ(screen->keepfaceTips->frame(), (ui::Rect{0, row.h - 70 * row.s - tipHeight, row.w, tipHeight}));
    EXPECT_EQ(screen->lightTips->frame().y + screen->lightTips->frame().height, row.h - 70 * row.s);
    EXPECT_EQ(screen->animationEye->frame().width, 45);
    EXPECT_EQ(screen->preView->frame(), (ui::Rect{0, 0, row.w, row.h}));
  }
  EXPECT_NEAR(Screen::layoutScale(320, 480), 0.845, 0.001);
  EXPECT_NEAR(Screen::layoutScale(375, 667), 1.174, 0.001);
}

// Uses no fixture, so the service builds the screen through its own default factory and not with
// the scripted parts.
TEST(ActionScreenFactory, TheEntryServiceShowsTheActionScreenForTypeZero) {
  test::FaceEnv env;
  auto& service = NQFaceVerifyCustomerService::sharedInstance();
  service.startFaceVerifyWithType(0, "12", "");
  env.settle();
  ASSERT_TRUE(service.window);
  auto* nav = dynamic_cast<NQFaceBasicNavigationController*>(service.window->rootViewController().get());
  ASSERT_NE(nav, nullptr);
  auto* middle = dynamic_cast<Screen*>(nav->viewControllers().front().get());
  ASSERT_NE(middle, nullptr);
  EXPECT_EQ(middle->activeType, "12");
  EXPECT_TRUE(middle->detectManager->shouldDetectLiveness);
  // Cancelling ends the verification, so the shared service does not carry an open window into
  // later tests.
  middle->leftBarButtonItemDidClick();
  env.settle();
  NQFaceVerifyCustomerService::waitForBackgroundWork();
}

}  // namespace
}  // namespace mvs
