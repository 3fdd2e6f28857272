/*
 * Runs the screen of a face check in which the user reads digits aloud while being filmed. A state
 * machine drives it: ReadyGo checks network and permissions, PreProcess starts the camera, gets
 * the digits and looks for a face, Processing prompts and records, Upload checks sound and video
 * and opens the progress page, whose answer leads to the result. Alerts interrupt this path and
 * offer a retry or an end. The state actions do most of the work, while camera callbacks arrive on
 * their own queue and post to the main loop before they touch views or fire events.
 */
#include "face_verification/NQAdvancedFaceVerifyViewController.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "face_verification/NQFaceDataHelper.h"
#include "face_verification/NQFaceEnvironment.h"
#include "face_verification/NQFaceProgressViewController.h"
#include "face_verification/NQFaceReadLipView.h"
#include "face_verification/NQFaceThemeManager.h"
#include "face_verification/NQFaceVolumnDetect.h"
#include "platform/ui/text_metrics.h"
#include "platform/ui/ui_host.h"

namespace mvs {
namespace {

constexpr const char* kMachineName = "NQFaceAdvancedStateMachine";
constexpr const char* kKeepFaceInRect = "保持正脸对准框内";
constexpr const char* kCancelMessage = "用户取消验证";
// The order matters: customDialogButtonTouchUpInside takes index 0 as cancel and index 1 as retry.
const std::vector<std::string> kRetryButtons{"不试了", "再试一次"};

ui::UiHost* uiHost() { return NQFaceEnvironment::shared().uiHost; }
// Rounds to whole milliseconds: 0.1 becomes 100 and 15 becomes 15000.
std::chrono::milliseconds ms(double seconds) { return std::chrono::milliseconds(std::lround(seconds * 1000)); }

void setIdleTimerDisabled(bool disabled) {
  if (auto* host = uiHost()) host->setIdleTimerDisabled(disabled);
}

// The screen's own scale: a 320-wide screen by its height against 568, a 375-or-wider one
// against 667, anything else unscaled.
float screenScale() {
  ui::Size screen = NQFaceMainScreenSize();
  // Taking the shorter side as width makes the result the same in portrait and landscape. A 414 x
  // 736 screen gives 736 / 667, about 1.10; a 360-wide one stays at 1.
  const double w = std::min(screen.width, screen.height), h = std::max(screen.width, screen.height);
  if (w == 320) return static_cast<float>(h / 568);
  return w >= 375 ? static_cast<float>(h / 667) : 1.0f;
}

}  // namespace

std::shared_ptr<NQAdvancedFaceVerifyViewController> NQAdvancedFaceVerifyViewController::create(
    std::weak_ptr<NQFaceVerifyViewControllerDelegate> delegate, std::unique_ptr<NQFaceLiveDetectorPort> detector) {
  // The screen must be owned by a shared_ptr before it is used, because self() and the weak
  // callbacks rest on that ownership.
  auto c = std::shared_ptr<NQAdvancedFaceVerifyViewController>(new NQAdvancedFaceVerifyViewController(std::move(delegate)));
  c->detectManager = NQFaceDetectManager::create(c->loop(), std::move(detector));
  // This flow asks the manager for the face, the light score and the pupils, and takes no liveness
  // action from it.
  c->detectManager->shouldDetectLiveness = false;
  return c;
}

NQAdvancedFaceVerifyViewController::NQAdvancedFaceVerifyViewController(
    std::weak_ptr<NQFaceVerifyViewControllerDelegate> delegate)
    : NQFaceBasicController(std::move(delegate)) {
  whiteImage = NQFaceThemeImage("faceframewhite");
  blueImage = NQFaceThemeImage("faceframeblue");
  redImage = NQFaceThemeImage("faceframered");
}

NQAdvancedFaceVerifyViewController::~NQAdvancedFaceVerifyViewController() {
  // Covers a screen that is destroyed while a timer, sound or camera still runs. No shared owner
  // is left here, so self() and onMain cannot be used.
  preProcessingTimer_.cancel();
  if (didiAudioPlayer_) didiAudioPlayer_->stop();
  if (captureService) captureService->stopRunning();
}

std::shared_ptr<NQAdvancedFaceVerifyViewController> NQAdvancedFaceVerifyViewController::self() {
  // Throws std::bad_weak_ptr when no shared_ptr owns the screen, so it must not be called from the
  // constructor or destructor.
  return std::static_pointer_cast<NQAdvancedFaceVerifyViewController>(shared_from_this());
}

std::string NQAdvancedFaceVerifyViewController::state() const {
  // Without a machine or a current state the answer is an empty string, which equals no state
  // name.
  if (!stateManager) return {};
  return stateManager->currentStateName().value_or("");
}

void NQAdvancedFaceVerifyViewController::fire(const char* event, const std::function<void()>& then) {
  // An event's action may hand the screen back and so release its last owner: the screen and
  // its state machine stay until the event is through.
  auto keep = weak_from_this().lock();
  if (stateManager) stateManager->fireEvent(event, then);
}

void NQAdvancedFaceVerifyViewController::onMain(std::function<void(NQAdvancedFaceVerifyViewController&)> work) {
  // Holding the screen weakly means that work still queued does not keep it alive. If the screen
  // is gone when the loop gets there, the work is dropped; otherwise the lock keeps it alive while
  // the work runs.
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  loop().post([weak, work = std::move(work)] {
    if (auto s = weak.lock()) work(static_cast<NQAdvancedFaceVerifyViewController&>(*s));
  });
}

// Shown only when the alert event took effect, so a second failure over an alert stays unseen.
void NQAdvancedFaceVerifyViewController::fireAlert(const std::string& title, const std::string& message,
                                                   std::vector<std::string> buttons, long tag) {
  // The block is stored with the event, so it holds the screen weakly and looks it up again before
  // building the alert.
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  fire(NQFaceAdvancedStateManager_AlertEvent, [weak, title, message, buttons = std::move(buttons), tag] {
    auto s = std::static_pointer_cast<NQAdvancedFaceVerifyViewController>(weak.lock());
    if (!s) return;
    auto alert = NQFaceCustomAlertView::create(std::nullopt, title, message, buttons,
                                               std::static_pointer_cast<NQFaceCustomAlertViewDelegate>(s));
    alert->tag = static_cast<int>(tag);
    // Remembered so that customDialogButtonTouchUpInside can let go of it when it closes.
    s->currentAlertView = alert;
    alert->showToView(s->viewPointer());
  });
}

void NQAdvancedFaceVerifyViewController::userCancel() {
  // Result code 2 marks the user's cancel, beside 0 for success and 1 for failure elsewhere. It is
  // set before the event, since the event's action may hand the screen back and the outcome has to
  // be in place by then.
  resultDataModel = NQFaceDataResultModel(2, "0", kCancelMessage, "");
  fire(NQFaceAdvancedStateManager_ComeBackEvent);
}

// --- building ------------------------------------------------------------------------------

void NQAdvancedFaceVerifyViewController::viewDidLoad() {
  NQFaceBasicController::viewDidLoad();
  {
    // The capture callback may append from its own queue, so even this clearing takes the lock.
    std::lock_guard lock(audioMutex_);
    audioDataBuffer_.clear();
  }
  // setupBaseStateMachine and setupUI must both have run by now: the machine is used here without
  // a null check, and its actions use guideWord, maskFrameView and kalaokViewController the same
  // way.
  if (!stateManager->isActive()) stateManager->activeStateMachine();
}

void NQAdvancedFaceVerifyViewController::setupUI() {
  NQFaceBasicController::setupUI();
  auto& theme = NQFaceThemeManager::sharedManager();
  const float s = screenScale();
  const ui::Rect bounds{0, 0, view().frame().width, view().frame().height};

  // Views are stacked in the order they are added: the preview lies at the bottom, the frame mask
  // over it, and the texts on top.
  preView = std::make_shared<NQFacePreviewView>(bounds);
  view().addSubview(preView);
  view().bringSubviewToFront(preView.get());

  maskFrameView = std::make_shared<ui::ImageView>(bounds, whiteImage);
  // The black backdrop hides the camera picture until a ReadyGo action fades it to clear.
  maskFrameView->backgroundColor = ui::Color::black();
  maskFrameView->contentMode = ui::ContentMode::AspectFill;
  view().addSubview(maskFrameView);
  view().bringSubviewToFront(maskFrameView.get());

  guideWord = std::make_shared<ui::Button>();
  guideWord->backgroundColor = ui::Color::clear();
  guideWord->setTitleColor(theme.blueColor());
  guideWord->setTitle(kKeepFaceInRect);
  guideWord->font = ui::Font::system(20);
  guideWord->userInteractionEnabled = false;
  const double guideH = ui::textMeasurer().measure(kKeepFaceInRect, guideWord->font, 0).height;
  // The 70-point margin grows with the screen: at a scale of 1.1 the text starts at 77.
  guideWord->setFrame({0, 70 * s, bounds.width, guideH});
  view().addSubview(guideWord);
  view().bringSubviewToFront(guideWord.get());

  lightTips = NQFaceLightTipsView::create();
  lightTips->setTipsFont(ui::Font::system(16 * s));
  // The label must have its font and default text before the measurement below, because the height
  // is taken from both.
  lightTips->resetTipsLabel();
  const double tipsH = ui::textMeasurer().measure(lightTips->currentTitle(), lightTips->tipsFont(), 0).height;
  // Leaves the same scaled margin under the tips as above the guide text. On a 667-high screen
  // with scale 1 and tips 20 high, the top is at 667 - 70 - 20 = 577.
  lightTips->setFrame({0, bounds.height - 70 * s - tipsH, bounds.width, tipsH});
  view().addSubview(lightTips);
  view().bringSubviewToFront(lightTips.get());

  animationEye = NQFaceAnimationEyeView::initWithSuperView(view());
  // A layout pass that came before animationEye existed did nothing, so the eye is centred here by
  // hand.
  viewDidLayoutSubviews();

  kalaokViewController = NQFaceKalaokViewController::create();
  kalaokViewController->delegate = std::static_pointer_cast<NQFaceKalaokViewControllerDelegate>(self());
  kalaokViewController->view().setFrame(bounds);
  kalaokViewController->view().backgroundColor = ui::Color::clear();
  // The digit view gets its place on screen from the Processing action, and startPreProcessing
  // takes it off again for a new round.
  addChildViewController(kalaokViewController);
}

void NQAdvancedFaceVerifyViewController::viewDidLayoutSubviews() {
  if (!animationEye) return;
  const ui::Rect f = animationEye->frame();
  const ui::Rect b = view().frame();
  // Centres the eye and keeps its size: a 100 x 50 eye on a 375 x 667 view goes to x 137.5, y
  // 308.5.
  animationEye->setFrame({b.width / 2 - f.width / 2, b.height / 2 - f.height / 2, f.width, f.height});
}

void NQAdvancedFaceVerifyViewController::viewWillDisappear(bool animated) {
  NQFaceBasicController::viewWillDisappear(animated);
  // Leaving the screen also drops the service, so a later PreProcess builds a new one in
  // createCaptureService.
  stopCaptureService();
}

void NQAdvancedFaceVerifyViewController::setupVolume() {
  if (!muteItem || !muteItem->customView) return;
  auto* button = dynamic_cast<ui::Button*>(muteItem->customView.get());
  if (!button) return;
  // The button's selected look is the mute state, so a tap flips it and passes the new value on.
  button->selected = !button->selected;
  setIsMuting(button->selected);
}

void NQAdvancedFaceVerifyViewController::setIsMuting(bool muting) {
  isMuting_ = muting;
  if (muting) {
    // The didi player is separate from the audio manager and is not reached by its volume, so it
    // is stopped here and kept quiet by the isMuting_ test in playDidiAudio.
    stopDidiAudio();
    audioManager().setVolume(0.0);
    // Stopping a running prompt also ends it for its caller, so muting during the opening prompt
    // does not hold up startPreProcessing.
    audioManager().stop(false);
  } else {
    audioManager().setVolume(1.0);
  }
}

// --- flow machine ----------------------------------------------------------------------------

void NQAdvancedFaceVerifyViewController::setupBaseStateMachine() {
  stateManager = NQFaceAdvancedStateManager::create(kMachineName);
  // The screen owns the machine and the machine stores these actions, so a strong reference here
  // would form a cycle and neither would be freed.
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  // Each action runs on a live screen only.
  auto act = [weak](void (*f)(NQAdvancedFaceVerifyViewController&)) -> NQFaceStateManager::StateBlock {
    // f is a plain function pointer, so the lambdas given to act cannot capture anything and get
    // all they need from the screen argument.
    return [weak, f](const std::string&, const NQFaceStateManager::Transition*) {
      if (auto s = weak.lock()) f(static_cast<NQAdvancedFaceVerifyViewController&>(*s));
    };
  };
  auto& m = *stateManager;

  m.addStateCallbacksWithStateName(NQFaceAdvancedStateManager_InitState, nullptr, act([](auto& s) {
                                     s.stopAllTimers();
                                     s.stopAllSounds();
                                     NQFaceDataHelper::sharedManager().cancelALLRequest();
                                     s.stopCaptureService();
                                     // Comes last because it may release the screen; timers,
                                     // sounds, requests and the camera are stopped by then.
                                     s.nqFaceVerifyViewControllerNeedToDismiss();
                                   }),
                                   nullptr, nullptr);

  m.addStateCallbacksWithStateName(
      NQFaceAdvancedStateManager_ReadyGoState, act([](auto& s) {
        // Every attempt starts from cleared flags, no video and sound switched on, whatever the
        // previous one left behind.
        s.resetStatus();
        s.stopAllSounds();
        s.stopAllTimers();
        // Keeps the display awake while the user follows the prompts; the Upload and Alert actions
        // allow it to sleep again.
        setIdleTimerDisabled(true);
      }),
      act([](auto& s) {
        std::weak_ptr<ui::ViewController> w = s.weak_from_this();
        s.checkNetworkStatusAndPermission(
            1,
            [w] {
              auto me = std::static_pointer_cast<NQAdvancedFaceVerifyViewController>(w.lock());
              // The answer can come after the user has left this state, so the event is fired only
              // if the flow still waits here.
              if (me && me->inState(NQFaceAdvancedStateManager_ReadyGoState))
                me->fire(NQFaceAdvancedStateManager_PreProcessEvent);
            },
            [w](long reason) {
              auto me = std::static_pointer_cast<NQAdvancedFaceVerifyViewController>(w.lock());
              if (!me) return;
              // Every reason other than a missing network is shown as a camera or microphone
              // permission problem, with a second button that opens the settings.
              if (reason != kNoNetwork) {
                me->fireAlert("无法使用相机或录音机", "请在iPhone的设置-隐私中允许访问相机或录音机", {"取消", "设置"},
                              kPermissionAlertTag);
              } else {
                // With a single button the index is 0, which customDialogButtonTouchUpInside turns
                // into a cancel.
                me->fireAlert("提示", "仅支持3G/4G或WiFi环境下进行人脸验证", {"我知道了"}, 0);
              }
            });
      }),
      nullptr, act([](auto& s) {
        auto& theme = NQFaceThemeManager::sharedManager();
        s.guideWord->setTitle(kKeepFaceInRect);
        std::string on = theme.imagePathWithImageName("unMuting.png"), off = theme.imagePathWithImageName("muting.png");
        std::weak_ptr<ui::ViewController> w = s.weak_from_this();
        s.muteItem = NQFaceUIBarButtonItemWithImage(on, off, [w] {
          if (auto me = w.lock()) static_cast<NQAdvancedFaceVerifyViewController&>(*me).setupVolume();
        });
        s.rightBarButtonItem = s.muteItem;
        // The mute button was only stored in the item above; the bar has to be told to show it.
        if (auto* nav = s.navigationController()) nav->updateNavigationBar();
        s.guideWord->setTitleColor(theme.blueColor());
        s.maskFrameView->image = s.whiteImage;
        // The animation holds its own reference to the mask, so the view outlives the screen if
        // need be. Fading to clear uncovers the preview below.
        auto mask = s.maskFrameView;
        NQFaceAnimate(0.2, [mask] { mask->backgroundColor = ui::Color::clear(); });
      }));

  m.addStateCallbacksWithStateName(NQFaceAdvancedStateManager_PreProcessState, act([](auto& s) {
                                     s.resetStatus();
                                     s.stopAllSounds();
                                     s.stopAllTimers();
                                     // resetStatus has cleared enablePreStageDetect, so frames
                                     // from the new service feed the detector but are not judged
                                     // until the opening prompt ends.
                                     s.createCaptureService();
                                   }),
                                   act([](auto& s) { s.startPreProcessing(); }), nullptr, nullptr);

  m.addStateCallbacksWithStateName(NQFaceAdvancedStateManager_ProcessingState, act([](auto& s) {
                                     // The flow has moved on, so the timeout started by
                                     // digitsAtHand must not raise its no-face alert during the
                                     // reading.
                                     s.preProcessingTimer_.cancel();
                                   }),
                                   act([](auto& s) {
                                     auto kalaok = s.kalaokViewController;
                                     // startPreProcessing took this view off the screen, so it is
                                     // put back before the prompter starts.
                                     s.view().addSubview(kalaok->viewPointer());
                                     // The recording starts later, when the prompter reports its
                                     // end through kalaokViewControllerDidStopKalaokWith.
                                     kalaok->startKalaok();
                                     s.stopDidiAudio();
                                     s.playPrompt("readnum");
                                     s.guideWord->setTitle("");
                                   }),
                                   act([](auto& s) { s.stopAllTimers(); }), nullptr);

  m.addStateCallbacksWithStateName(NQFaceAdvancedStateManager_UploadState, nullptr, act([](auto& s) {
                                     // detectedAudio raises its own alert for a silent recording,
                                     // so there is nothing more to do here.
                                     if (!s.detectedAudio()) return;
                                     // captureServiceRecordingDidStop sets the path before it
                                     // fires the upload event; it is empty when no file was
                                     // written.
                                     if (s.captureVideo) {
                                       setIdleTimerDisabled(false);
                                       std::weak_ptr<ui::ViewController> w = s.weak_from_this();
                                       // The page is pushed 100 ms later, from the loop and not
                                       // from inside this state action, and only if the screen
                                       // still exists.
                                       s.loop().postAfter(ms(0.1), [w] {
                                         if (auto me = w.lock())
                                           static_cast<NQAdvancedFaceVerifyViewController&>(*me).pushProgressViewController();
                                       });
                                     } else {
                                       s.fireAlert("录像过程中出错", "录像内容为空", kRetryButtons, kRetryAlertTag);
                                     }
                                   }),
                                   nullptr, nullptr);

  m.addStateCallbacksWithStateName(NQFaceAdvancedStateManager_AlertState, act([](auto& s) {
                                     // Needs isRecording as it was during the recording;
                                     // resetStatus in the other action clears it.
                                     if (s.isRecording && s.captureService) s.captureService->stopRecording();
                                     // A pending digits or upload request belongs to the attempt
                                     // that has just failed, so it is dropped with it.
                                     NQFaceDataHelper::sharedManager().cancelALLRequest();
                                   }),
                                   act([](auto& s) {
                                     setIdleTimerDisabled(false);
                                     s.resetStatus();
                                     s.stopAllTimers();
                                     s.stopAllSounds();
                                   }),
                                   nullptr, nullptr);
}

void NQAdvancedFaceVerifyViewController::resetStatus() {
  // These three flags gate captureServiceDidOutputSampleBuffer. The end of the opening prompt, the
  // arrival of the digits and the end of the eye animation raise enablePreStageDetect,
  // enableRecording and enableDetectFace in turn or in another order. Clearing them makes a new
  // attempt wait for all three again.
  enablePreStageDetect = false;
  enableRecording = false;
  enableDetectFace = false;
  setIsMuting(false);
  isRecording = false;
  captureVideo.reset();
  // These views exist only after setupUI, hence the null checks.
  if (lightTips) lightTips->resetTipsLabel();
  if (animationEye) animationEye->resetAnimationEye();
}

void NQAdvancedFaceVerifyViewController::stopAllTimers() {
  preProcessingTimer_.cancel();
}

void NQAdvancedFaceVerifyViewController::stopAllSounds() {
  stopDidiAudio();
  audioManager().stop(true);
}

void NQAdvancedFaceVerifyViewController::stopDidiAudio() {
  if (didiAudioPlayer_) didiAudioPlayer_->stop();
}

void NQAdvancedFaceVerifyViewController::playDidiAudio() {
  if (isMuting_) return;
  // The player is made at the first sound and then reused. A theme without the didi file plays
  // nothing.
  if (!didiAudioPlayer_)
    didiAudioPlayer_ = std::make_unique<platform::AudioPlayer>(NQFaceEnvironment::shared().resolvedSoundSink());
  if (auto path = NQFaceThemeManager::sharedManager().voicePathWithVoiceName("didi")) didiAudioPlayer_->playFile(*path);
}

void NQAdvancedFaceVerifyViewController::playPrompt(const std::string& name, platform::PromptPlayer::Completion completion) {
  auto path = NQFaceThemeManager::sharedManager().voicePathWithVoiceName(name);
  // A missing voice file becomes an empty path, and the completion is still handed over, because
  // startPreProcessing depends on it to go on.
  audioManager().play(path.value_or(""), false, std::move(completion));
}

// --- from ReadyGo to reading -----------------------------------------------------------------

void NQAdvancedFaceVerifyViewController::createCaptureService() {
  // A service that is already there is kept, so entering PreProcess twice does not start a second
  // camera session.
  if (captureService) return;
  // Both queues are serial: samples and recording events reach this screen one at a time on the
  // first, while the preview gets its face detection on the second. Neither is the main loop,
  // which is why the callbacks below go through onMain.
  callbackQueue_ = platform::DispatchQueue::serial("com.ostbank.CaptureService.service.delegate.simpletype");
  faceDetectQueue_ = platform::DispatchQueue::serial("com.ostbank.CaptureService.facedetectservice");
  auto& env = NQFaceEnvironment::shared();
  captureService = NQFaceCaptureService::create(&env.resolvedNotifications(), &loop());
  captureService->setDelegate(std::static_pointer_cast<NQFaceCaptureServiceDelegate>(self()), callbackQueue_);
  captureService->setFaceDetectDelegate(std::static_pointer_cast<NQcaptureServiceFaceDetectDelegate>(preView),
                                        faceDetectQueue_);
  captureService->setShouldRecordAudio(true);
  // The hook runs before startRunning, so its settings are in place when the session begins.
  if (captureServiceConfigurator) captureServiceConfigurator(*captureService);
  captureService->startRunning();
}

void NQAdvancedFaceVerifyViewController::stopCaptureService() {
  if (!captureService) return;
  // The member is emptied before the stop, so code reached while the service shuts down already
  // finds no service to use.
  auto service = std::move(captureService);
  captureService = nullptr;
  service->stopRunning();
}

void NQAdvancedFaceVerifyViewController::startPreProcessing() {
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  // The prompt's end, or its stop (muting), lets frames be judged and tries to move on.
  playPrompt("keepfaceinrect", [weak](bool) {
    auto s = std::static_pointer_cast<NQAdvancedFaceVerifyViewController>(weak.lock());
    if (!s) return;
    s->enablePreStageDetect = true;
    s->onMain([](auto& me) { me.fire(NQFaceAdvancedStateManager_ProcessingEvent); });
  });
  // Takes the previous attempt's digits off the screen and resets the prompter before new ones
  // arrive.
  kalaokViewController->view().removeFromSuperview();
  kalaokViewController->initState();
  getReadLipsStringWithCompletionBlock([weak](bool ok) {
    auto s = std::static_pointer_cast<NQAdvancedFaceVerifyViewController>(weak.lock());
    // A failed request needs nothing here, since its own handler raises the alert.
    if (s && ok) s->digitsAtHand();
  });
}

void NQAdvancedFaceVerifyViewController::getReadLipsStringWithCompletionBlock(std::function<void(bool)> completion) {
  // While this flag stands, the digits already held in lips are used and completion runs at once,
  // inside this call. Later attempts ask the server for new digits.
  if (isFirstGetActiveType) {
    isFirstGetActiveType = false;
    completion(true);
    return;
  }
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  NQFaceDataHelper::sharedManager().getReadlipsType(
      1,
      [weak, completion](const std::string& digits) {
        auto s = std::static_pointer_cast<NQAdvancedFaceVerifyViewController>(weak.lock());
        if (!s) return;
        // Must be stored before completion runs, because digitsAtHand passes lips to the prompter.
        s->lips = digits;
        completion(true);
      },
      [weak, completion](const std::string&, const std::string&) {
        auto s = std::static_pointer_cast<NQAdvancedFaceVerifyViewController>(weak.lock());
        if (!s) return;
        s->onMain([](auto& me) {
          me.fireAlert("网络异常", "获取服务信息失败", kRetryButtons, kRetryAlertTag);
        });
        // Drops the old digits, so that a later upload cannot pair them with a new video.
        s->lips.reset();
        completion(false);
      });
}

void NQAdvancedFaceVerifyViewController::digitsAtHand() {
  kalaokViewController->setReadLips(lips);
  enableRecording = true;
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  // The user has 15 seconds from the arrival of the digits, not from the start of the camera.
  // Entering Processing or raising an alert cancels the timer.
  preProcessingTimer_.set(loop(), ms(15), [weak] {
    auto s = std::static_pointer_cast<NQAdvancedFaceVerifyViewController>(weak.lock());
    if (!s) return;
    s->preProcessingTimer_.fired();
    s->onMain([](auto& me) {
      me.fireAlert("未检测到人脸", "请保持正脸对框且光线充足", kRetryButtons, kRetryAlertTag);
    });
  });
  // Starts the detector stage whose flag the frame callback reads through getPrepareStageFlag.
  detectManager->startPrepareStage();
}

// --- frames ----------------------------------------------------------------------------------

void NQAdvancedFaceVerifyViewController::captureServiceDidOutputSampleBuffer(NQFaceCaptureService&,
                                                                             const platform::CameraFramePtr& frame) {
  if (!frame) return;
  // Read once, so that the whole frame is judged against one state even if the main loop changes
  // it meanwhile.
  const std::string current = state();
  // The detector gets each frame, even before the prompt has ended, and only the judgement below
  // waits for the flag.
  detectManager->doDetectFace(*frame);
  if (!enablePreStageDetect) return;
  const bool preProcess = current == NQFaceAdvancedStateManager_PreProcessState;
  if (detectManager->isFaceDetected()) {
    didDetectFaceInFrame(true);
    if (preProcess && detectManager->getPrepareStageFlag() && enablePreStageDetect) {
      // A score of 0.80 shows the tip for 2 seconds with its spoken prompt, while 0.85 does not.
      // Poor light only warns; the steps below go on.
      if (detectManager->getIlluminationScore() < 0.85) {
        std::weak_ptr<ui::ViewController> weak = weak_from_this();
        lightTips->showLightTipsWithTime(2.0, std::nullopt, [weak] {
          if (auto s = weak.lock()) static_cast<NQAdvancedFaceVerifyViewController&>(*s).playPrompt("keeplight");
        });
      }
      auto pupils = detectManager->getPupils();
      // Needs exactly four values and uses the first two as the point to animate on. With any
      // other count no animation starts from this frame, so enableDetectFace is not raised by it.
      if (pupils.size() == 4) {
        const ui::Point point{pupils[0], pupils[1]};
        const ui::Size imageSize{static_cast<double>(frame->width), static_cast<double>(frame->height)};
        // The point is in image coordinates, and turning it into view coordinates needs the
        // preview, so the work moves to the main loop.
        onMain([point, imageSize](auto& me) {
          ui::Point center = me.preView->convertViewPointFromSourceImagePoint(point, imageSize);
          std::weak_ptr<ui::ViewController> w = me.weak_from_this();
          me.animationEye->showAnimationEyeWithTime(
              1.5, center,
              [w] {
                if (auto s = w.lock()) static_cast<NQAdvancedFaceVerifyViewController&>(*s).playDidiAudio();
              },
              [w] {
                auto s = std::static_pointer_cast<NQAdvancedFaceVerifyViewController>(w.lock());
                if (!s) return;
                s->stopDidiAudio();
                // Only the end of the animation lets a frame move the flow on, so the user sees it
                // in full first.
                s->enableDetectFace = true;
              });
        });
      }
    }
    // Moving on takes a face in this very frame, digits at hand and a finished eye animation.
    if (preProcess && enableRecording && enableDetectFace)
      onMain([](auto& me) { me.fire(NQFaceAdvancedStateManager_ProcessingEvent); });
  } else {
    // Losing the face ends the attempt only while recording. Before that it just turns the frame
    // red.
    if (current == NQFaceAdvancedStateManager_ProcessingState && isRecording) {
      onMain([](auto& me) {
        // The prompter is reset first, so that no digits go on running behind the alert.
        me.kalaokViewController->initState();
        me.fireAlert("未检测到人脸", "请保持正脸对框且光线充足", kRetryButtons, kRetryAlertTag);
      });
    }
    didDetectFaceInFrame(false);
  }
}

void NQAdvancedFaceVerifyViewController::didDetectFaceInFrame(bool found) {
  // Each direction has its own flag, so a change to red can be queued while one to blue is still
  // running.
  std::atomic<bool>& inFlight = found ? isFaceAnimationToIn : isFaceAnimationToOut;
  // exchange sets the flag and returns its old value in one step. With frames 33 ms apart, about
  // six fall into one 0.2-second animation: the first starts it and the others return here.
  if (inFlight.exchange(true)) return;
  onMain([found](auto& me) {
    const ui::Color color = found ? NQFaceThemeManager::sharedManager().blueColor()
                                  : NQFaceUIColorWithHexString("e94b2c").value_or(ui::Color::black());
    auto guide = me.guideWord;
    auto mask = me.maskFrameView;
    ui::ImagePtr image = found ? me.blueImage : me.redImage;
    NQFaceAnimate(0.2, [guide, color] { guide->setTitleColor(color); });
    std::weak_ptr<ui::ViewController> w = me.weak_from_this();
    NQFaceAnimate(
        0.2, [mask, image] { mask->image = image; },
        [w, found](bool) {
          // The flag is lowered only when the image change has finished, which opens the way for
          // the next animation in this direction.
          if (auto s = w.lock()) {
            auto& me2 = static_cast<NQAdvancedFaceVerifyViewController&>(*s);
            (found ? me2.isFaceAnimationToIn : me2.isFaceAnimationToOut) = false;
          }
        });
  });
}

// --- recording -------------------------------------------------------------------------------

void NQAdvancedFaceVerifyViewController::captureServiceDidGetAudioData(NQFaceCaptureService&, const Bytes& data) {
  // Sound from outside Processing is not kept, so the buffer does not grow while the user is still
  // finding the frame.
  if (!inState(NQFaceAdvancedStateManager_ProcessingState)) return;
  std::lock_guard lock(audioMutex_);
  audioDataBuffer_.insert(audioDataBuffer_.end(), data.begin(), data.end());
}

Bytes NQAdvancedFaceVerifyViewController::audioDataBuffer() const {
  std::lock_guard lock(audioMutex_);
  // Returns a copy made under the lock, so the caller can examine it while new sound is being
  // appended.
  return audioDataBuffer_;
}

void NQAdvancedFaceVerifyViewController::kalaokViewControllerDidStopKalaokWith(NQFaceKalaokViewController&,
                                                                               const std::optional<std::string>&) {
  // The reading is a chain of callbacks: the prompter's end starts the recording, the recording's
  // start makes the digits run, the end of the digits stops the recording, and its stop fires the
  // upload. A prompter that ends after an alert must not begin this chain.
  if (!inState(NQFaceAdvancedStateManager_ProcessingState)) return;
  beginCaptureRecordVideo();
}

void NQAdvancedFaceVerifyViewController::beginCaptureRecordVideo() {
  {
    std::lock_guard lock(audioMutex_);
    // Sound collected since Processing began, which may include the readnum prompt, is thrown
    // away, so detectedAudio judges only what came after this point.
    audioDataBuffer_ = Bytes();
  }
  if (captureService) captureService->startRecording();
}

void NQAdvancedFaceVerifyViewController::kalaokViewControllerDidStopUpdateNumberWith(NQFaceKalaokViewController&, float) {
  captureServiceNeedToStopRecording();
}

void NQAdvancedFaceVerifyViewController::captureServiceNeedToStopRecording() {
  // The upload is not started here; it waits for captureServiceRecordingDidStop.
  if (captureService) captureService->stopRecording();
}

void NQAdvancedFaceVerifyViewController::captureServiceRecordingDidStart(NQFaceCaptureService& service) {
  isRecording = true;
  // Refers to the very service that started, because captureService may be empty or replaced by
  // the time the main loop runs this.
  std::weak_ptr<NQFaceCaptureService> started = service.weak_from_this();
  onMain([started](auto& me) {
    // A recording that comes up after the flow left Processing would be fed digits over an
    // alert: it ends here, unseen by the prompter.
    if (!me.inState(NQFaceAdvancedStateManager_ProcessingState)) {
      if (auto s = started.lock()) s->stopRecording();
      return;
    }
    // The digits begin to change only once the recording runs, so the first one is on the video
    // too.
    me.kalaokViewController->changeToCaptureVideoState();
  });
}

void NQAdvancedFaceVerifyViewController::captureServiceRecordingDidStop(NQFaceCaptureService& service) {
  isRecording = false;
  // A recording without a file counts as no video. The main loop owns captureVideo (an alert
  // resets it while the recording stops), so it is set there.
  std::optional<std::string> video;
  std::error_code ec;
  // With the error code argument exists does not throw, and a failed lookup counts as no file.
  if (std::filesystem::exists(service.recordingURL(), ec)) video = service.recordingURL();
  onMain([video = std::move(video)](auto& me) {
    // Set before the event, because the Upload action decides by it. A recording stopped by an
    // alert also lands here, but the state test keeps it from being uploaded, and resetStatus
    // clears its path at the next attempt.
    me.captureVideo = video;
    if (me.inState(NQFaceAdvancedStateManager_ProcessingState)) me.fire(NQFaceAdvancedStateManager_UploadEvent);
  });
}

void NQAdvancedFaceVerifyViewController::captureServiceRecordingDidFailWithError(NQFaceCaptureService&,
                                                                                 const NQFaceMediaError&) {
  isRecording = false;
  // The alert's single button has index 0 and so ends the flow as a cancel.
  onMain([](auto& me) { me.fireAlert("视频验证中出错", "请退出重试", {"退出"}, 0); });
}

void NQAdvancedFaceVerifyViewController::captureServiceDidStopRunningWithError(NQFaceCaptureService&,
                                                                               const NQFaceMediaError&) {
  isRecording = false;
  onMain([](auto& me) { me.fireAlert("视频验证中出错", "请退出重试", {"退出"}, 0); });
}

bool NQAdvancedFaceVerifyViewController::detectedAudio() {
  Bytes sound = audioDataBuffer();
  // The bytes are read as 16-bit samples. An empty buffer counts as silence without asking the
  // detector.
  const bool voice = !sound.empty() && NQFaceVolumnDetectProcess(reinterpret_cast<const int16_t*>(sound.data()),
                                                                 static_cast<int32_t>(sound.size())) == 1;
  if (!voice) {
    // Posted and not fired directly, because this runs inside the upload event's own action and
    // the alert event has to come after it.
    onMain([](auto& me) {
      me.kalaokViewController->initState();
      me.fireAlert("没有发出声音", "别闹噢，您没有发出声音读数字", kRetryButtons, kRetryAlertTag);
    });
  }
  return voice;
}

// --- upload and result -----------------------------------------------------------------------

namespace {
void pushWithoutAnimation(ui::ViewController& from, std::shared_ptr<ui::ViewController> page) {
  auto* nav = from.navigationController();
  // Without a navigation controller the page is dropped and nothing is shown.
  if (!nav) return;
  // The cast makes sure that the flow's own navigation class handles the push with its own method.
  if (auto* own = dynamic_cast<NQFaceBasicNavigationController*>(nav)) {
    own->pushViewController(std::move(page), false);
  } else {
    nav->pushViewController(std::move(page), false);
  }
}
}  // namespace

void NQAdvancedFaceVerifyViewController::pushProgressViewController() {
  // Covers the camera picture again; the ReadyGo action fades the mask out if the user retries.
  maskFrameView->backgroundColor = ui::Color::black();
  // The page gets only a weak link back to this screen, so the two do not keep each other alive.
  auto progress = std::make_shared<NQFaceProgressViewController>(
      std::weak_ptr<NQFaceProgressOptionProtocol>(std::static_pointer_cast<NQFaceBasicController>(self())));
  pushWithoutAnimation(*this, progress);
}

void NQAdvancedFaceVerifyViewController::progressViewControllerDidStartProgress(ui::ViewController& controller) {
  std::weak_ptr<ui::ViewController> weakProgress = controller.weak_from_this();
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  // Points into this screen's own sourceImage, with no copy made; it is null when no source image
  // is in use.
  const platform::Image* source = isUsingSourceImage && sourceImage ? &*sourceImage : nullptr;
  // Either answer reaches the result through the bar's end.
  auto finish = [weak, weakProgress](nlohmann::json parameters) {
    auto s = std::static_pointer_cast<NQAdvancedFaceVerifyViewController>(weak.lock());
    if (!s) return;
    // The state changes before the bar has filled, because the result page's callbacks are
    // accepted only in ResultView.
    s->fire(NQFaceAdvancedStateManager_ResultViewEvent);
    auto toResult = [weak, parameters] {
      if (auto me = weak.lock()) static_cast<NQAdvancedFaceVerifyViewController&>(*me).pushResultViewController(parameters);
    };
    auto p = std::dynamic_pointer_cast<NQFaceProgressViewController>(weakProgress.lock());
    // If the progress page is already gone, no result page follows from this answer.
    if (!p) return;
    // The block must be set before the bar is sent to its end, since that end is what calls it.
    p->setFinishedBlock(toResult);
    p->setFakeprogressToFinished();
  };
  // Without a source image the HD argument is simply true. Missing digits or a missing video go
  // out as empty strings.
  NQFaceDataHelper::sharedManager().uploadImage(
      nullptr, isUsingSourceImage, source, source ? isUsingHDImage : true, 1, "", lips.value_or(""),
      captureVideo.value_or(""),
      [finish](const std::string& faceCode, const std::string& faceMsg, const std::string& sign, const std::string& retry) {
        const bool ok = faceCode == "1";
        // The server's success code "1" is turned into "0", the code used for success in the
        // result; a code such as "3" passes through unchanged with isSuccess false.
        finish({{"isSuccess", ok}, {"faceCode", ok ? "0" : faceCode}, {"msg", faceMsg}, {"sign", sign}, {"retry", retry}});
      },
      [finish](const std::string& code, const std::string& msg, const std::string& sign, const std::string& retry) {
        finish({{"isSuccess", false}, {"msg", msg}, {"faceCode", code}, {"sign", sign}, {"retry", retry}});
      });
}

void NQAdvancedFaceVerifyViewController::pushResultViewController(const nlohmann::json& parameters) {
  // A missing isSuccess counts as failure, and the texts below fall back to empty strings.
  const bool success = parameters.value("isSuccess", false);
  auto result = std::make_shared<NQFaceResultViewController>(
      std::static_pointer_cast<NQFaceResultViewControllerDelegate>(self()), parameters);
  // Stored before the choice below, so the outcome is in place whether or not a result page is
  // shown.
  resultDataModel = NQFaceDataResultModel(success ? 0 : 1, parameters.value("faceCode", ""),
                                          parameters.value("msg", ""), parameters.value("sign", ""));
  // Success and failure pages are switched on separately. If the one that applies is off, the flow
  // goes straight back.
  if (!(success ? isShownSuccessPage : isShownFailurePage)) {
    fire(NQFaceAdvancedStateManager_ComeBackEvent);
    return;
  }
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  loop().postAfter(ms(0.1), [weak, result] {
    if (auto s = weak.lock()) pushWithoutAnimation(*s, result);
  });
}

void NQAdvancedFaceVerifyViewController::faceResultViewControllerDidDismissToRootVC() {
  // The retry is accepted only while the result is showing, so a repeated or late dismissal does
  // nothing.
  if (inState(NQFaceAdvancedStateManager_ResultViewState)) fire(NQFaceAdvancedStateManager_RetryVerifyEvent);
}

void NQAdvancedFaceVerifyViewController::faceResultViewControllerDidDismissOut(
    bool isSuccess, const std::optional<std::string>& faceCode, const std::optional<std::string>& faceMsg,
    const std::optional<std::string>& sign) {
  if (!inState(NQFaceAdvancedStateManager_ResultViewState)) return;
  // The page's own values replace those set in pushResultViewController, and they must be stored
  // before the event hands the screen back.
  resultDataModel =
      NQFaceDataResultModel(isSuccess ? 0 : 1, faceCode.value_or(""), faceMsg.value_or(""), sign.value_or(""));
  fire(NQFaceAdvancedStateManager_ComeBackEvent);
}

// --- alerts ----------------------------------------------------------------------------------

void NQAdvancedFaceVerifyViewController::customDialogButtonTouchUpInside(NQFaceCustomAlertView& alertView,
                                                                          long buttonIndex) {
  auto alert = alertView.shared_from_this();  // the close below may drop the last other holder
  // Read at the start, before the events below can change anything about the alert.
  const long tag = alertView.tag;
  if (tag == kRetryAlertTag) {
    if (buttonIndex == 1) {
      fire(NQFaceAdvancedStateManager_RetryVerifyEvent);
    } else if (buttonIndex == 0) {
      userCancel();
    }
  } else if (tag == kPermissionAlertTag && buttonIndex == 1) {
    if (auto* host = uiHost()) host->openSettings();
  } else {
    userCancel();
  }
  alertView.close();
  // The events above may already have led to another alert, so the member is cleared only if it
  // still holds this one.
  if (currentAlertView.get() == &alertView) currentAlertView = nullptr;
}

}  // namespace mvs
