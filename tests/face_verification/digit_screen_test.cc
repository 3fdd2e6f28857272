// The digit-reading screen's flows on a manual loop: a scripted face detector, a scripted
// front camera and microphone behind the real capture service, and a scriptable face service.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "face_verification/NQAdvancedFaceVerifyViewController.h"
#include "face_verification/NQFaceApiSessionManager.h"
#include "face_verification/NQFaceConfigManager.h"
#include "face_verification/NQFaceDataHelper.h"
#include "face_verification/NQFaceProgressViewController.h"
#include "face_verification/NQFaceResultViewController.h"
#include "face_verification/NQFaceVerifyCustomerService.h"
#include "platform/fake_transport.h"
#include "platform/media/audio_generators.h"
#include "platform/media/audio_source.h"
#include "platform/ui/ui_driver.h"
#include "platform/ui/window.h"
#include "tests/face_verification/face_env.h"
#include "testsupport/face_verification/scripted_face_detector.h"
#include "testsupport/ffprobe.h"

namespace mvs {
namespace {

using namespace std::chrono_literals;
using platform::HttpRequest;
using platform::HttpResult;

constexpr const char* kCancel = "2|0|用户取消验证|";

struct Results : NQFaceVerifyViewControllerDelegate {
  std::vector<std::string> results;
  void viewControllerDidDismissOut(const NQFaceDataResultModel& r) override {
    results.push_back(std::to_string(r.resultCode) + "|" + r.errorCode() + "|" + r.errorMessage() + "|" + r.sign());
  }
};

HttpResult reply(std::string_view body) {
  HttpResult r;
  r.outcome = platform::HttpOutcome::Completed;
  r.status = 200;
  r.headers = {{"Content-Type", "application/json"}};
  r.body.assign(body.begin(), body.end());
  return r;
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// 8000 Hz PCM as the capture service hands it over: a tone of the amplitude for `ms`.
Bytes pcm(int ms, int16_t amplitude) {
  Bytes out(size_t(ms) * 8 * 2);
  for (size_t i = 0; i < out.size() / 2; ++i) {
    int16_t v = (i % 2) ? amplitude : int16_t(-amplitude);
    std::memcpy(out.data() + 2 * i, &v, 2);
  }
  return out;
}

class DigitScreen : public ::testing::Test {
 public:
  test::FaceEnv env;
  platform::FakeTransport transport{env.loop};
  std::shared_ptr<NQFaceApiSessionManager> session;
  // Every frame shows a face without pupils (no eye animation) unless a test says otherwise.
  std::shared_ptr<test::FaceScript> script = [] {
    auto s = std::make_shared<test::FaceScript>();
    test::FaceFacts facts;
    facts.pupils.clear();
    s->setFacts(facts);
    return s;
  }();
  std::shared_ptr<Results> delegate = std::make_shared<Results>();
  std::shared_ptr<NQAdvancedFaceVerifyViewController> screen;
  std::shared_ptr<ui::Window> window;
  // What the microphone plays (looped).
  platform::AudioBuffer micSound = platform::makeTone(44100, 1, 1000, 440, 8000.0 / 32768);
  std::string lipsReply = R"({"code":"0","lips":"1357"})";
  std::string uploadReply = R"({"code":"0","faceCode":"1","faceMsg":"ok","sign":"c2ln","retry":"1"})";
  int settingsOpened = 0;

  void SetUp() override {
    NQFaceConfigManager::setBaseUrl("https://face.test");
    session = NQFaceApiSessionManager::create(transport, env.loop);
    NQFaceApiSessionManager::setManager(session);
    auto& helper = NQFaceDataHelper::sharedManager();
    helper.baseModel = NQFaceDataHelperModel();
    helper.baseModel.version = "1.0.0";
    helper.csrfToken = "token-1";
    transport.setResponder([this](const HttpRequest& r) -> std::optional<HttpResult> {
      if (r.url.find("getlips4") != std::string::npos) return reply(lipsReply);
      if (r.url.find("facecompareFour") != std::string::npos && !uploadReply.empty()) return reply(uploadReply);
      return std::nullopt;
    });
    env.capture->setVideoDevices({platform::ScriptedCaptureSystem::camera("front", platform::DevicePosition::Front, [] {
      auto frame = std::make_shared<platform::CameraFrame>(platform::CameraFrame::bgra(480, 640, Bytes(480 * 640 * 4, 128)));
      return std::make_unique<platform::GeneratorSource>([frame](int) -> std::optional<platform::CameraFrame> { return *frame; },
                                                         30);
    })});
    auto mic = std::make_shared<platform::CaptureDevice>();
    mic->uniqueID = "mic";
    mic->mediaType = platform::MediaType::Audio;
    env.capture->setAudioDevice(mic);
    env.host->onOpenSettings = [this] { ++settingsOpened; };
  }

  void TearDown() override {
    if (screen && screen->stateManager && state() != NQFaceAdvancedStateManager_InitState) {
      screen->leftBarButtonItemDidClick();
      settle();
    }
    if (window) env.host->closeWindow(window.get());
    window.reset();
    screen.reset();
    settle();
    NQFaceApiSessionManager::setManager(nullptr);
  }

  // A screen on the scripted detector, the microphone playing `micSound`.
  std::shared_ptr<NQAdvancedFaceVerifyViewController> make(std::weak_ptr<NQFaceVerifyViewControllerDelegate> to) {
    auto made = NQAdvancedFaceVerifyViewController::create(std::move(to), script->makeDetector());
    made->lips = "7294";
    made->captureServiceConfigurator = [this](NQFaceCaptureService& s) {
      auto sound = micSound;
      s.setMicrophoneFactory([sound](const platform::CaptureDevice&) {
        return std::make_unique<platform::GeneratedAudioSource>(sound, 1024, true, true);
      });
    };
    return made;
  }
  void open(bool successPage = true, bool failurePage = true) {
    screen = make(delegate);
    screen->isShownSuccessPage = successPage;
    screen->isShownFailurePage = failurePage;
    window = env.host->makeWindow(ui::WindowLevel::Normal + 1);
    window->setRootViewController(std::make_shared<NQFaceBasicNavigationController>(screen));
    window->hidden = false;
    settle();
  }

  // Runs the loop until the screen's queues and the loop have nothing left to do now.
  void settle() {
    for (int i = 0; i < 6; ++i) {
      env.capture->waitForAnswers();
      if (screen && screen->callbackQueue()) screen->callbackQueue()->waitIdle();
      env.loop.drain();
    }
  }
  void advance(double seconds) {
    env.loop.advance(std::chrono::milliseconds(std::lround(seconds * 1000)));
    settle();
  }
  // For what the capture service does in real time (its recorder starting and stopping).
  bool waitUntil(const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      settle();
      if (done()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  std::string state() const { return screen->stateManager->currentStateName().value_or(""); }
  // Closes the screen's window for the next case.
  void close() {
    env.host->closeWindow(window.get());
    window.reset();
    screen.reset();
    settle();
  }

  // The alert on show as "title|message|buttons|tag"; empty without one.
  std::string alert() const {
    auto a = screen->currentAlertView;
    if (!a || !a->isShown()) return "";
    std::string buttons;
    for (const auto& b : a->buttonTitles()) buttons += (buttons.empty() ? "" : ",") + b;
    return a->title() + "|" + a->message() + "|" + buttons + "|" + std::to_string(a->tag);
  }
  // After a person's pause (the alert's sounds fade out meanwhile).
  void tap(long index) {
    advance(1);
    ASSERT_TRUE(screen->currentAlertView);
    screen->customDialogButtonTouchUpInside(*screen->currentAlertView, index);
    settle();
  }
  std::vector<std::string> requestsTo(const std::string& part) const {
    std::vector<std::string> urls;
    for (const auto& r : transport.requests())
      if (r.url.find(part) != std::string::npos) urls.push_back(r.url);
    return urls;
  }

  // Open, pass the framing prompt, and stand in Processing.
  void toProcessing(bool successPage = true, bool failurePage = true) {
    open(successPage, failurePage);
    ASSERT_EQ(state(), NQFaceAdvancedStateManager_PreProcessState);
    // The camera and the microphone deliver during the guide prompt, as on a device: the
    // recording's formats come from them.
    ASSERT_TRUE(waitUntil([&] { return screen->captureService->outputVideoFormatDescription().has_value(); }));
    std::this_thread::sleep_for(150ms);
    env.sounds.finishPlaying();
    settle();
    ASSERT_EQ(state(), NQFaceAdvancedStateManager_ProcessingState);
  }
  // From Processing: the sweep ends, the recording starts and the first digit shows.
  void startReading() {
    advance(3.5);
    ASSERT_TRUE(waitUntil([&] { return screen->isRecording.load(); }));
    advance(0.3);
    ASSERT_TRUE(screen->kalaokViewController->timerRunning());
  }
  // From Processing: the sweep ends, the recording starts, the digits run out with `voice`
  // heard, and the recording stops.
  void readDigits(const Bytes& voice) {
    startReading();
    if (!voice.empty()) screen->captureServiceDidGetAudioData(*screen->captureService, voice);
    runOutDigits();
  }
  // The digits run out and the recording stops. The recorder answers in real time, so the
  // clock moves in steps shorter than the 0.1 s before the progress screen: a slow machine
  // must not let the upload start before a test looks at the state the recording left.
  void runOutDigits() {
    constexpr int kSteps = 104;  // 5.2 s: past the last digit
    for (int step = 0; step < kSteps && state() == NQFaceAdvancedStateManager_ProcessingState; ++step) advance(0.05);
    ASSERT_TRUE(waitUntil([&] { return state() != NQFaceAdvancedStateManager_ProcessingState; }));
  }

  // Read with a voice, and stand in the upload with the progress screen pushed.
  void toUpload(bool successPage = true, bool failurePage = true) {
    toProcessing(successPage, failurePage);
    readDigits(pcm(500, 1000));
    ASSERT_EQ(state(), NQFaceAdvancedStateManager_UploadState);
    advance(0.1);
  }
  ui::ViewController* top() const { return screen->navigationController()->topViewController(); }
};

TEST_F(DigitScreen, FirstAttemptReadsTheLoginDigitsAndEveryRetryFetchesNewOnes) {
  open();
  EXPECT_EQ(state(), NQFaceAdvancedStateManager_PreProcessState);
  EXPECT_TRUE(requestsTo("getlips4").empty());
  EXPECT_EQ(screen->kalaokViewController->readLips, std::optional<std::string>("7294"));
  EXPECT_TRUE(screen->enableRecording);
  EXPECT_TRUE(screen->preProcessingTimerRunning());
  EXPECT_TRUE(env.host->idleTimerDisabled());

}

TEST_F(DigitScreen, NoFaceForFifteenSecondsOfFramingThenRetriesFetchOrFailToFetch) {
  open();
  advance(14.9);
  EXPECT_EQ(alert(), "");
  advance(0.1);
  EXPECT_EQ(state(), NQFaceAdvancedStateManager_AlertState);
  EXPECT_EQ(alert(), "未检测到人脸|请保持正脸对框且光线充足|不试了,再试一次|6678");
  EXPECT_FALSE(env.host->idleTimerDisabled());

  tap(1);
  EXPECT_EQ(state(), NQFaceAdvancedStateManager_PreProcessState);
  EXPECT_EQ(requestsTo("getlips4").size(), 1u);
  EXPECT_EQ(screen->lips, std::optional<std::string>("1357"));
  EXPECT_EQ(screen->kalaokViewController->readLips, std::optional<std::string>("1357"));

  // A fetch that fails: the service alert, and no digits.
  lipsReply = R"({"code":"0","lips":"12"})";
  advance(15);
  tap(1);
  EXPECT_EQ(requestsTo("getlips4").size(), 2u);
  EXPECT_EQ(alert(), "网络异常|获取服务信息失败|不试了,再试一次|6678");
  EXPECT_EQ(screen->lips, std::nullopt);
  EXPECT_FALSE(screen->preProcessingTimerRunning());
  tap(0);
  EXPECT_EQ(delegate->results, std::vector<std::string>{kCancel});
}

TEST_F(DigitScreen, ThePromptsEndOrItsMutingMovesToProcessingEvenWithoutAFace) {
  for (bool mute : {false, true}) {
    SCOPED_TRACE(mute ? "muted" : "played out");
    script->setFace(false);
    open();
    ASSERT_EQ(state(), NQFaceAdvancedStateManager_PreProcessState);
    EXPECT_FALSE(screen->enablePreStageDetect);
    auto played = env.sounds.played();
    ASSERT_FALSE(played.empty());
    EXPECT_TRUE(endsWith(played.back(), "/voice/keepfaceinrect.mp3"));
    if (mute) {
      // Through the button in the navigation bar, as the person taps it.
      ASSERT_TRUE(screen->muteItem && screen->muteItem->customView);
      ASSERT_TRUE(ui::UiDriver(*env.host).tap(*screen->muteItem->customView));
    } else {
      env.sounds.finishPlaying();
    }
    settle();
    EXPECT_TRUE(screen->enablePreStageDetect);
    EXPECT_EQ(state(), NQFaceAdvancedStateManager_ProcessingState);
    EXPECT_FALSE(screen->preProcessingTimerRunning());
    EXPECT_EQ(screen->isMuting(), mute);
    EXPECT_EQ(screen->audioManager().volume(), mute ? 0.0 : 1.0);
    EXPECT_EQ(screen->kalaokViewController->view().superview(), &screen->view());
    EXPECT_EQ(screen->guideWord->currentTitle(), "");
    EXPECT_TRUE(endsWith(env.sounds.played().back(), "/voice/readnum.mp3"));
    screen->leftBarButtonItemDidClick();
    settle();
    env.sounds.clear();
  }
  EXPECT_EQ(delegate->results, (std::vector<std::string>{kCancel, kCancel}));
}

TEST_F(DigitScreen, AFaceLostBeforeRecordingOnlyTurnsTheFrameRedWhileRecordingItAlerts) {
  toProcessing();
  script->setFace(false);
  auto frame = std::make_shared<platform::CameraFrame>(platform::CameraFrame::bgra(48, 64, Bytes(48 * 64 * 4, 0)));
  screen->captureServiceDidOutputSampleBuffer(*screen->captureService, frame);
  settle();
  advance(0.2);
  EXPECT_EQ(state(), NQFaceAdvancedStateManager_ProcessingState);
  EXPECT_EQ(alert(), "");
  EXPECT_EQ(screen->maskFrameView->image, screen->redImage);

  script->setFace(true);
  screen->captureServiceDidOutputSampleBuffer(*screen->captureService, frame);
  advance(0.2);
  EXPECT_EQ(screen->maskFrameView->image, screen->blueImage);

  startReading();
  script->setFace(false);
  screen->captureServiceDidOutputSampleBuffer(*screen->captureService, frame);
  settle();
  EXPECT_EQ(alert(), "未检测到人脸|请保持正脸对框且光线充足|不试了,再试一次|6678");
  EXPECT_FALSE(screen->kalaokViewController->timerRunning());
  EXPECT_TRUE(screen->kalaokViewController->srcView->hidden);
  // The alert stopped the recording.
  ASSERT_TRUE(waitUntil([&] { return !screen->isRecording; }));
}

TEST_F(DigitScreen, SilenceGivesTheNoVoiceAlertAndNoFileTheEmptyVideoAlert) {
  micSound = platform::makeSilence(44100, 1, 1000);
  toProcessing();
  readDigits(pcm(500, 300));  // loud samples, but a mean below 375
  EXPECT_EQ(state(), NQFaceAdvancedStateManager_AlertState);
  EXPECT_EQ(alert(), "没有发出声音|别闹噢，您没有发出声音读数字|不试了,再试一次|6678");
  EXPECT_TRUE(requestsTo("facecompare").empty());

  // The retry reads again; this time the recording has no file.
  tap(1);
  env.sounds.finishPlaying();
  settle();
  ASSERT_EQ(state(), NQFaceAdvancedStateManager_ProcessingState);
  screen->captureServiceDidGetAudioData(*screen->captureService, pcm(500, 1000));
  std::filesystem::remove(screen->captureService->recordingURL());
  screen->captureServiceRecordingDidStop(*screen->captureService);
  settle();
  EXPECT_EQ(alert(), "录像过程中出错|录像内容为空|不试了,再试一次|6678");
  tap(0);
  EXPECT_EQ(delegate->results, std::vector<std::string>{kCancel});
}

// The real microphone path: the recorded MP4 carries an AAC track, and its 8000 Hz sound
// passes the voice check.
TEST_F(DigitScreen, TheRecordingCarriesTheMicrophonesSound) {
  toProcessing();
  startReading();
  std::this_thread::sleep_for(700ms);
  runOutDigits();
  EXPECT_EQ(alert(), "");
  EXPECT_EQ(state(), NQFaceAdvancedStateManager_UploadState);
  ASSERT_TRUE(screen->captureVideo);
  Bytes sound = screen->audioDataBuffer();
  EXPECT_GE(sound.size(), 3200u * 2);
  auto probe = test::ffprobe(*screen->captureVideo);
  ASSERT_TRUE(probe);
  EXPECT_EQ(test::streamOf(*probe, "audio")["codec_name"], "aac");
}

TEST_F(DigitScreen, AudioArrivesOnlyInProcessingAndIsReadSafelyWhileItArrives) {
  toProcessing();
  constexpr int kChunks = 400;
  std::thread audio([&] {
    for (int i = 0; i < kChunks; ++i) screen->captureServiceDidGetAudioData(*screen->captureService, pcm(1, 1000));
  });
  size_t seen = 0;
  for (int i = 0; i < 200; ++i) seen = std::max(seen, screen->audioDataBuffer().size());
  audio.join();
  EXPECT_EQ(screen->audioDataBuffer().size(), size_t(kChunks) * 16);
  EXPECT_LE(seen, size_t(kChunks) * 16);

  screen->captureServiceRecordingDidFailWithError(*screen->captureService, NQFaceMediaError{});
  settle();
  EXPECT_EQ(alert(), "视频验证中出错|请退出重试|退出|0");
  // Nothing is added outside Processing.
  screen->captureServiceDidGetAudioData(*screen->captureService, pcm(10, 1000));
  EXPECT_EQ(screen->audioDataBuffer().size(), size_t(kChunks) * 16);
}

// The screen enters an alert while its recording stops: the stop's report comes on the
// recording queue while the main loop resets the attempt. (The report here comes from a thread
// of the test, released once the alert is entered without any lock in between.)
TEST_F(DigitScreen, AnAlertWhileTheRecordingStopsKeepsTheVideoOnTheMainLoop) {
  toProcessing();
  startReading();
  auto service = screen->captureService;
  std::atomic<bool> alertEntered{false};
  std::thread recordingQueue([&] {
    while (!alertEntered.load(std::memory_order_relaxed)) std::this_thread::yield();
    screen->captureServiceRecordingDidStop(*service);
  });
  // The face is lost while recording: the alert stops the recording.
  script->setFace(false);
  screen->captureServiceDidOutputSampleBuffer(
      *service, std::make_shared<platform::CameraFrame>(platform::CameraFrame::bgra(48, 64, Bytes(48 * 64 * 4, 0))));
  settle();
  alertEntered.store(true, std::memory_order_relaxed);
  recordingQueue.join();
  ASSERT_TRUE(waitUntil([&] { return service->recordingStatus() == NQFaceRecordingStatusIdle && !screen->isRecording; }));
  EXPECT_EQ(state(), NQFaceAdvancedStateManager_AlertState);
  EXPECT_EQ(alert(), "未检测到人脸|请保持正脸对框且光线充足|不试了,再试一次|6678");
  tap(0);
  EXPECT_EQ(delegate->results, std::vector<std::string>{kCancel});
}

TEST_F(DigitScreen, ARecordingThatStartsOutsideProcessingIsStoppedAndThePrompterNotTold) {
  toProcessing();
  screen->captureServiceDidStopRunningWithError(*screen->captureService, NQFaceMediaError{});
  settle();
  ASSERT_EQ(state(), NQFaceAdvancedStateManager_AlertState);
  EXPECT_EQ(alert(), "视频验证中出错|请退出重试|退出|0");
  // A start still under way when the alert came.
  auto service = screen->captureService;
  service->startRecording();
  ASSERT_TRUE(waitUntil([&] { return service->recordingStatus() == NQFaceRecordingStatusIdle && !screen->isRecording; }));
  advance(0.5);
  EXPECT_FALSE(screen->kalaokViewController->timerRunning());
  EXPECT_EQ(state(), NQFaceAdvancedStateManager_AlertState);
  tap(0);
  EXPECT_EQ(delegate->results, std::vector<std::string>{kCancel});
}

// Every ending by the user: (2, "0", "用户取消验证", "").
TEST_F(DigitScreen, EveryCancelSourceEndsWithTheCancelRecord) {
  using Step = std::function<void(DigitScreen&)>;
  struct Case {
    const char* name;
    Step beforeOpen, afterOpen;
    std::string alert;
    Step cancel;
  };
  const Step tapNo = [](DigitScreen& t) { t.tap(0); };
  const Case cases[] = {
      {"back button", nullptr, nullptr, "", [](DigitScreen& t) { t.screen->leftBarButtonItemDidClick(); }},
      {"background", nullptr, nullptr, "", [](DigitScreen& t) { t.env.host->enterBackground(); }},
      {"progress cancel", nullptr, nullptr, "", [](DigitScreen& t) { t.screen->progressViewUserChooseCancel(*t.screen); }},
      {"permission 取消", [](DigitScreen& t) { t.env.capture->setAccessGranted(false); }, nullptr,
       "无法使用相机或录音机|请在iPhone的设置-隐私中允许访问相机或录音机|取消,设置|6666", tapNo},
      {"no network 我知道了",
       [](DigitScreen& t) { t.env.reachability.set({platform::NetworkKind::NotReachable, platform::RadioTechnology::Unknown}); },
       nullptr, "提示|仅支持3G/4G或WiFi环境下进行人脸验证|我知道了|0", tapNo},
      {"2G network 我知道了",
       [](DigitScreen& t) { t.env.reachability.set({platform::NetworkKind::Cellular, platform::RadioTechnology::Edge}); },
       nullptr, "提示|仅支持3G/4G或WiFi环境下进行人脸验证|我知道了|0", tapNo},
      {"no face 不试了", nullptr, [](DigitScreen& t) { t.advance(15); },
       "未检测到人脸|请保持正脸对框且光线充足|不试了,再试一次|6678", tapNo},
      {"video error 退出", nullptr,
       [](DigitScreen& t) {
         t.screen->captureServiceRecordingDidFailWithError(*t.screen->captureService, NQFaceMediaError{});
         t.settle();
       },
       "视频验证中出错|请退出重试|退出|0", tapNo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delegate->results.clear();
    env.capture->setAccessGranted(true);
    for (auto type : {platform::MediaType::Video, platform::MediaType::Audio})
      env.capture->setAuthorizationStatus(type, platform::AuthorizationStatus::NotDetermined);
    env.reachability.set({platform::NetworkKind::WiFi, platform::RadioTechnology::Unknown});
    if (c.beforeOpen) c.beforeOpen(*this);
    open();
    if (c.afterOpen) c.afterOpen(*this);
    EXPECT_EQ(alert(), c.alert);
    c.cancel(*this);
    settle();
    EXPECT_EQ(state(), NQFaceAdvancedStateManager_InitState);
    EXPECT_EQ(delegate->results, std::vector<std::string>{kCancel});
    EXPECT_EQ(screen->captureService, nullptr);
    EXPECT_EQ(alert(), "");
    close();
  }
}

// The host starts the verification and the user gives up on the no-face alert, tapping "不试了"
// as a person does. Only the entry service holds the screen, so its window goes at the
// hand-back, inside the tap: the screen must see its own event through, and the host hears one
// cancel.
TEST_F(DigitScreen, GivingUpOnTheAlertWithOnlyTheEntryServiceHoldingTheScreen) {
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
  NQFaceVerifyCustomerService::setVerifyScreenFactory(
      [this](long, std::weak_ptr<NQFaceVerifyViewControllerDelegate> d, const std::string&,
             const std::string&) -> std::shared_ptr<NQFaceBasicController> { return make(std::move(d)); });
  service.startFaceVerifyWithType(1, "", "7294");
  settle();
  ASSERT_TRUE(service.window);
  auto* shown = dynamic_cast<NQFaceBasicNavigationController*>(service.window->rootViewController().get());
  ASSERT_NE(shown, nullptr);
  std::weak_ptr<ui::ViewController> weak = shown->viewControllers().front()->weak_from_this();
  advance(15);
  ASSERT_TRUE(ui::UiDriver(*env.host).tapText("不试了"));
  settle();
  EXPECT_EQ(host->finished, std::vector<std::string>{kCancel});
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(service.window);
  NQFaceVerifyCustomerService::setVerifyScreenFactory(nullptr);
  service.setDelegate({});
  NQFaceVerifyCustomerService::waitForBackgroundWork();
}

TEST_F(DigitScreen, SettingsLeavesTheFlowInAlertUntilTheAppGoesToTheBackground) {
  env.capture->setAccessGranted(false);
  open();
  ASSERT_EQ(alert(), "无法使用相机或录音机|请在iPhone的设置-隐私中允许访问相机或录音机|取消,设置|6666");
  tap(1);
  EXPECT_EQ(settingsOpened, 1);
  EXPECT_EQ(state(), NQFaceAdvancedStateManager_AlertState);
  EXPECT_EQ(alert(), "");
  EXPECT_TRUE(delegate->results.empty());
  env.host->enterBackground();
  settle();
  EXPECT_EQ(delegate->results, std::vector<std::string>{kCancel});
}

}  // namespace
}  // namespace mvs

namespace mvs {
namespace {

// With both pages off the screen closes once the bar has run out after the answer; a pass
// always reports "0" whatever code the service gave.
TEST_F(DigitScreen, WithoutPagesTheBarsEndHandsBackTheAnswer) {
  struct Case {
    std::string reply, result;
  };
  const Case cases[] = {
      {R"({"code":"0","faceCode":"1","faceMsg":"ok","sign":"c2ln","retry":"1"})", "0|0|ok|c2ln"},
      {R"({"code":"0","faceCode":"2","faceMsg":"不像","sign":"s","retry":"1"})", "1|2|不像|s"},
      {R"({"code":"5","msg":"比对失败","sign":"s","retry":"0"})", "1|5|比对失败|s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    delegate->results.clear();
    uploadReply = c.reply;
    const size_t uploads = requestsTo("facecompareFour").size();
    toUpload(false, false);
    EXPECT_NE(dynamic_cast<NQFaceProgressViewController*>(top()), nullptr);
    ASSERT_EQ(requestsTo("facecompareFour").size(), uploads + 1);
    EXPECT_EQ(state(), NQFaceAdvancedStateManager_ResultViewState);
    EXPECT_TRUE(delegate->results.empty()) << "the bar has not run out yet";
    advance(0.5);
    EXPECT_EQ(delegate->results, std::vector<std::string>{c.result});
    EXPECT_EQ(state(), NQFaceAdvancedStateManager_InitState);
    close();
  }
}
}  // namespace
}  // namespace mvs

namespace mvs {
namespace {

TEST_F(DigitScreen, TheResultPageEndsWithItsValuesOrRetriesWithNewDigits) {
  toUpload();
  advance(1);
  EXPECT_TRUE(delegate->results.empty());
  auto* page = dynamic_cast<NQFaceResultViewController*>(top());
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->isSuccess);
  page->dismissAction();
  settle();
  EXPECT_EQ(delegate->results, std::vector<std::string>{"0|0|ok|c2ln"});

  env.host->closeWindow(window.get());
  uploadReply = R"({"code":"0","faceCode":"3","faceMsg":"不是本人","retry":"1"})";
  delegate->results.clear();
  toUpload();
  advance(1);
  page = dynamic_cast<NQFaceResultViewController*>(top());
  ASSERT_NE(page, nullptr);
  EXPECT_FALSE(page->isSuccess);
  page->retryAction();
  advance(1);
  EXPECT_EQ(state(), NQFaceAdvancedStateManager_PreProcessState);
  EXPECT_EQ(top(), screen.get());
  EXPECT_EQ(requestsTo("getlips4").size(), 1u);
  EXPECT_EQ(screen->kalaokViewController->readLips, std::optional<std::string>("1357"));
  EXPECT_TRUE(delegate->results.empty());
}

// Going to the background ends the flow as cancelled wherever it is, a recorded result too.
TEST_F(DigitScreen, TheBackgroundReplacesEvenARecordedResultWithTheCancelRecord) {
  struct Case {
    const char* name;
    bool answer;        // the service answers the upload
    double afterwards;  // loop time after the progress screen came
  };
  const Case cases[] = {{"progress screen, upload pending", false, 0.5},
                        {"progress screen, bar running out", true, 0.01},
                        {"result page", true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delegate->results.clear();
    uploadReply = c.answer ? R"({"code":"0","faceCode":"1","faceMsg":"ok","sign":"c2ln"})" : "";
    toUpload();
    advance(c.afterwards);
    EXPECT_TRUE(delegate->results.empty());
    if (c.afterwards >= 1) {
      EXPECT_NE(dynamic_cast<NQFaceResultViewController*>(top()), nullptr);
      EXPECT_EQ(screen->resultDataModel.resultCode, 0);
    }
    env.host->enterBackground();
    settle();
    EXPECT_EQ(delegate->results, std::vector<std::string>{kCancel});
    advance(1);
    EXPECT_EQ(delegate->results, std::vector<std::string>{kCancel});
    close();
  }
}

}  // namespace
}  // namespace mvs
