/*
 * Drives the face check as a state machine: framing, the actions, upload and result, with alerts
 * and cancels as side exits. Frames arrive on the capture's queue, and didOutputFrame turns what
 * the detector finds in them into tasks on the main loop, which fire the events. Three flags hold
 * the flow back until the guide prompt, the action sequence and the eye animation are through. The
 * best picture goes to captureImage and the film's path to captureVideo; the upload needs both.
 * Posted tasks find the screen through weak pointers, so they do nothing once it is gone.
 */
#include "face_verification/NQMiddleFaceVerifyViewController.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "face_verification/NQFaceDataHelper.h"
#include "face_verification/NQFaceEnvironment.h"
#include "face_verification/NQFaceProgressViewController.h"
#include "face_verification/NQFaceThemeManager.h"
#include "platform/log.h"
#include "platform/ui/text_metrics.h"
#include "platform/ui/ui_host.h"

namespace mvs {

namespace {

constexpr const char* kMiddleVerifyLogTag = "NQMiddleFaceVerifyViewController";
constexpr const char* kGuideText = "保持正脸对准框内";
// Counted from the entry into the pre-process state; when it runs out before the actions begin,
// the no-face alert comes up.
constexpr double kFramingSeconds = 15;
constexpr double kRecordingSeconds = 15;
constexpr double kPromptSeconds = 3;
// Together with kPromptSeconds this gives an action 15 s: the prompt sounds at 0, 3, 6, 9 and 12
// s, and the fifth firing, at 15 s, raises the timeout alert instead.
constexpr int32_t kPromptCount = 5;
constexpr double kLowLight = 0.85;

// The 2 marks a cancel, next to the 0 for a pass and the 1 for a failure that the result models
// further down carry.
NQFaceDataResultModel cancelRecord() { return NQFaceDataResultModel(2, "0", "用户取消验证", ""); }

ui::Color lostColor() { return *NQFaceUIColorWithHexString("e94b2c"); }

// The guide text and voice prompt of an action type.
std::pair<const char*, const char*> actionPrompt(NQLivenessDetectingType type) {
  switch (type) {
    case NQLivenessDetectingTypeBlink: return {"眨眨眼", "eye"};
    case NQLivenessDetectingTypeMouth: return {"张张嘴", "mouth"};
    case NQLivenessDetectingTypeHeadShake: return {"摇摇头", "head"};
    default: return {"", ""};
  }
}

// The capture service behind the screen's capture port.
class ServiceCapture : public NQFaceMiddleCapture {
 public:
  // Must run after setupUI, because it hands over preView, and on a screen that already has a
  // shared owner, because of shared_from_this. initVideoCapture, which makes it, is reached after
  // both. The screen's callbacks and the preview's face callbacks get a serial queue each, so the
  // screen's handlers have to post to the main loop what belongs there.
  explicit ServiceCapture(NQMiddleFaceVerifyViewController& screen) {
    auto& env = NQFaceEnvironment::shared();
    callbackQueue_ = platform::DispatchQueue::serial("com.ostbank.CaptureService.service.delegate.middletype");
    faceDetectQueue_ = platform::DispatchQueue::serial("com.ostbank.CaptureService.facedetectservice");
    service_ = NQFaceCaptureService::create(&env.resolvedNotifications(), &screen.loop());
    service_->setDelegate(std::static_pointer_cast<NQMiddleFaceVerifyViewController>(screen.shared_from_this()),
                          callbackQueue_);
    service_->setFaceDetectDelegate(screen.preView, faceDetectQueue_);
    service_->setShouldRecordAudio(false);
  }
  void startRunning() override { service_->startRunning(); }
  void stopRunning() override { service_->stopRunning(); }
  void startRecording() override { service_->startRecording(); }
  void stopRecording() override { service_->stopRecording(); }
  bool isRecording() const override { return service_->isRecording(); }
  std::string recordingURL() const override { return service_->recordingURL(); }

 private:
  std::shared_ptr<platform::DispatchQueue> callbackQueue_, faceDetectQueue_;
  std::shared_ptr<NQFaceCaptureService> service_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Creation and set-up

NQMiddleFaceVerifyViewController::NQMiddleFaceVerifyViewController(std::weak_ptr<NQFaceVerifyViewControllerDelegate> d,
                                                                   DetectorFactory detector, CaptureFactory capture)
    : NQFaceBasicController(std::move(d)), makeCapture_(std::move(capture)) {
  detectManager = NQFaceDetectManager::create(loop(), detector ? detector() : nullptr);
  detectManager->shouldDetectLiveness = true;
  whiteImage = NQFaceThemeImage("faceframewhite");
  blueImage = NQFaceThemeImage("faceframeblue");
  redImage = NQFaceThemeImage("faceframered");
}

std::shared_ptr<NQMiddleFaceVerifyViewController> NQMiddleFaceVerifyViewController::create(
    std::weak_ptr<NQFaceVerifyViewControllerDelegate> delegate, const std::string& activeType, DetectorFactory detector,
    CaptureFactory capture) {
  std::shared_ptr<NQMiddleFaceVerifyViewController> screen(
      new NQMiddleFaceVerifyViewController(std::move(delegate), std::move(detector), std::move(capture)));
  // The manager gets the screen through its shared pointer, which does not exist until the
  // constructor has returned.
  screen->detectManager->setDelegate(screen);
  screen->activeType = activeType;
  return screen;
}

// Weak pointers to the screen have expired by now, so tasks still waiting on the loop find
// nothing. weakSelf must not be used from here, since shared_from_this throws without a shared
// owner.
NQMiddleFaceVerifyViewController::~NQMiddleFaceVerifyViewController() {
  if (detectingTimer) detectingTimer->invalidate();
  if (recordingTimer) recordingTimer->invalidate();
  preProcessingTimer.cancel();
  stopDidiAudio();
}

std::shared_ptr<NQMiddleFaceVerifyViewController> NQMiddleFaceVerifyViewController::self() {
  return std::static_pointer_cast<NQMiddleFaceVerifyViewController>(shared_from_this());
}

std::weak_ptr<NQMiddleFaceVerifyViewController> NQMiddleFaceVerifyViewController::weakSelf() { return self(); }

// On the loop's thread the task has run by the time this returns; from another thread it has
// merely been queued. Callers must not count on either.
void NQMiddleFaceVerifyViewController::onMain(std::function<void()> task) {
  if (loop().isLoopThread()) {
    task();
  } else {
    loop().post(std::move(task));
  }
}

// Without a UI host the changes are applied at once and the completion still comes after the same
// time. That matters to didDetectFaceInFrame, whose flags are cleared in the completion and would
// otherwise stay set. The host's bool is ignored, so the completion runs whichever value it
// reports.
void NQMiddleFaceVerifyViewController::animate(double seconds, std::function<void()> changes,
                                               std::function<void()> completion) {
  // The 0.5 rounds to the nearest millisecond: 0.2 s becomes 200.5 and is cut to 200, even if the
  // product falls a hair below 200.
  auto duration = platform::Duration(static_cast<int64_t>(seconds * 1000 + 0.5));
  if (auto* host = NQFaceEnvironment::shared().uiHost) {
    host->animate(duration, changes, [completion](bool) {
      if (completion) completion();
    });
    return;
  }
  changes();
  if (completion) loop().postAfter(duration, completion);
}

std::string NQMiddleFaceVerifyViewController::currentState() const {
  return stateManager ? stateManager->currentStateName().value_or("") : "";
}

void NQMiddleFaceVerifyViewController::fire(const char* event) {
  // An event's action may hand the screen back and so release its last owner: the screen and
  // its state machine stay until the event is through.
  auto keep = weak_from_this().lock();
  if (stateManager) stateManager->fireEvent(event);
}

// The layout is drawn for a long side of 568. A 375 x 667 screen gives 667 / 568, about 1.17, so a
// distance of 70 becomes about 82. Where the short side is under 320 the scale stays 1. The order
// of width and height does not matter.
double NQMiddleFaceVerifyViewController::layoutScale(double width, double height) {
  return std::min(width, height) >= 320 ? std::max(width, height) / 568 : 1;
}

// The machine starts after the base class has had its turn, because the state actions use the
// views without checking them. A machine that is already active is left alone, so a second load
// does not restart the flow.
void NQMiddleFaceVerifyViewController::viewDidLoad() {
  NQFaceBasicController::viewDidLoad();
  if (stateManager && !stateManager->isActive()) stateManager->activeStateMachine();
}

// The camera goes with the view: the capture is released here, and the next pass through the ready
// state makes a new one in initVideoCapture.
void NQMiddleFaceVerifyViewController::viewDidDisappear(bool animated) {
  NQFaceBasicController::viewDidDisappear(animated);
  captuerServiceNeedToStopRunning();
}

void NQMiddleFaceVerifyViewController::setupUI() {
  NQFaceBasicController::setupUI();
  auto screen = NQFaceEnvironment::shared().resolvedDeviceInfo().screen();
  const double s = layoutScale(screen.width, screen.height);
  auto& theme = NQFaceThemeManager::sharedManager();
  auto& root = view();
  const ui::Rect bounds = root.bounds();
  const auto& measure = ui::textMeasurer();

  preView = std::make_shared<NQFacePreviewView>(bounds);
  maskFrameView = std::make_shared<ui::ImageView>(bounds, whiteImage);
  // Black hides the camera picture behind the mask until the network and camera checks have
  // passed; enterPreFaceVerifyView then fades it to clear.
  maskFrameView->backgroundColor = ui::Color::black();
  maskFrameView->contentMode = ui::ContentMode::AspectFill;

  guideWord = std::make_shared<ui::Button>();
  const ui::Font guideFont = ui::Font::system(20);
  guideWord->setFrame({0, 70 * s, bounds.width, measure.measure(kGuideText, guideFont, 0).height});
  guideWord->backgroundColor = ui::Color::clear();
  guideWord->setTitle(kGuideText);
  guideWord->setTitleColor(theme.blueColor());
  guideWord->font = guideFont;

  const ui::Font tipFont = ui::Font::system(16 * s);
  lightTips = NQFaceLightTipsView::create();
  lightTips->setTipsFont(tipFont);
  const double lightHeight = measure.measure(lightTips->currentTitle(), tipFont, 0).height;
  lightTips->setFrame({0, bounds.height - 70 * s - lightHeight, bounds.width, lightHeight});
  lightTips->resetTipsLabel();

  keepfaceTips = std::make_shared<ui::Button>();
  const double keepHeight = measure.measure(kGuideText, tipFont, 0).height;
  // Shares the strip at the bottom with lightTips, both ending 70 * s above the edge. They serve
  // different states: the light tip is raised while framing, this one when the face is lost during
  // the actions.
  keepfaceTips->setFrame({0, bounds.height - 70 * s - keepHeight, bounds.width, keepHeight});
  keepfaceTips->backgroundColor = ui::Color::clear();
  keepfaceTips->setTitle(kGuideText);
  keepfaceTips->font = tipFont;
  keepfaceTips->setTitleColor(*NQFaceUIColorWithHexString("ffffff"));
  keepfaceTips->hidden = true;

  // The order is the stacking order: each view is brought to the front as it is added, so the
  // preview ends up at the back and the tips above the mask. The eye animation is added afterwards
  // and lies on top.
  for (const std::shared_ptr<ui::View>& v : std::initializer_list<std::shared_ptr<ui::View>>{
           preView, maskFrameView, guideWord, lightTips, keepfaceTips}) {
    root.addSubview(v);
    root.bringSubviewToFront(v.get());
  }
  animationEye = NQFaceAnimationEyeView::initWithSuperView(root);
  root.bringSubviewToFront(animationEye.get());
  animationEye->hidden = true;
}

// ---------------------------------------------------------------------------------------------
// Flow machine and its entry actions

void NQMiddleFaceVerifyViewController::setupBaseStateMachine() {
  stateManager = NQFaceMiddleStateManager::create("NQFaceMiddleStateMachine");
  auto weak = weakSelf();
  // The machine is a member of the screen, so its callbacks hold the screen weakly; a strong
  // pointer would make a cycle and neither would be released.
  auto on = [&](const char* state, std::function<void(NQMiddleFaceVerifyViewController&)> action) {
    stateManager->addStateCallbacksWithStateName(state, [weak, action](auto&&...) {
      if (auto s = weak.lock()) action(*s);
    });
  };
  on(NQFaceMiddleStateManager_ReadyGoState, [](NQMiddleFaceVerifyViewController& s) {
    // The new number makes a guide prompt of an earlier attempt stale: if its completion arrives
    // late, playFirstGuideAudio sees a different attempt and leaves enablePreStageDetect alone.
    ++s.attempt_;
    s.resetAllStatus();
    s.resetAllAudioPlayer();
    s.resetAllTimers();
    s.detectManager->resetLiveDetecter();
    s.enterPreFaceVerifyView();
  });
  on(NQFaceMiddleStateManager_PreProcessState, [](NQMiddleFaceVerifyViewController& s) {
    if (auto* host = NQFaceEnvironment::shared().uiHost) host->setIdleTimerDisabled(true);
    s.maskFrameView->image = s.whiteImage;
    // A previous attempt may have left an action's text and a coloured frame behind, so both are
    // put back before framing starts.
    s.guideWord->setTitle(kGuideText);
    s.detectManager->startPrepareStage();
    s.getActiveType();
    s.startPreProcessingTimer();
  });
  // Processing: entry, and the driver's check switched off when it is left.
  stateManager->addStateCallbacksWithStateName(
      NQFaceMiddleStateManager_ProcessingState, {},
      [weak](auto&&...) {
        auto s = weak.lock();
        if (!s) return;
        // Framing has succeeded, so its time limit must go first; left running, it would raise the
        // no-face alert in the middle of the actions.
        s->preProcessingTimer.cancel();
        // Recording is requested before the first action is announced, so that the film can cover
        // the actions from their beginning.
        s->beginCaptureRecordVideo(kRecordingSeconds);
        s->detectManager->startNextDetectType();
        s->loop().post([weak] {
          if (auto s2 = weak.lock()) s2->stopDidiAudio();
        });
      },
      [weak](auto&&...) {
        if (auto s = weak.lock()) s->detectManager->stopDetection();
      },
      {});
  // The upload needs a completed film. While one is still being recorded it is just stopped here,
  // and recordingDidStop fires the upload event once it has the path. If the recording had ended
  // earlier, for instance at its time limit, no such callback is to come, so the event is fired
  // directly.
  on(NQFaceMiddleStateManager_DetectFinishedState, [](NQMiddleFaceVerifyViewController& s) {
    if (s.isRecording) {
      s.captureServiceNeedToStopRecording();
    } else {
      s.fire(NQFaceMiddleStateManager_UploadEvent);
    }
  });
  on(NQFaceMiddleStateManager_UploadState, [](NQMiddleFaceVerifyViewController& s) {
    s.resetAllTimers();
    s.pushProgressViewController();
  });
  // An alert throws the attempt away: picture, film path, flags, timers, sounds and requests. The
  // stop asked for here still leads to recordingDidStop, which stores a path again but fires no
  // upload, because the state is no longer the detect-finished one.
  on(NQFaceMiddleStateManager_AlertState, [](NQMiddleFaceVerifyViewController& s) {
    s.resetAllStatus();
    s.resetAllTimers();
    s.resetAllAudioPlayer();
    NQFaceDataHelper::sharedManager().cancelALLRequest();
    if (s.captureService && s.captureService->isRecording()) s.captureService->stopRecording();
  });
  // Hands the screen back. Each place that fires the come-back event stores resultDataModel
  // beforehand, and new callers must keep that order, since the dismissal may follow within the
  // event.
  on(NQFaceMiddleStateManager_InitState, [](NQMiddleFaceVerifyViewController& s) {
    s.resetAllTimers();
    s.resetAllAudioPlayer();
    NQFaceDataHelper::sharedManager().cancelALLRequest();
    s.needToDismissViewController();
  });
}

void NQMiddleFaceVerifyViewController::enterPreFaceVerifyView() {
  auto weak = weakSelf();
  checkNetworkStatusAndPermission(
      0,
      [weak] {
        auto s = weak.lock();
        if (!s) return;
        s->animate(0.2, [s] { s->maskFrameView->backgroundColor = ui::Color::clear(); });
        // The answer to the check may come after a cancel or an alert, so framing is entered just
        // from the ready state.
        if (s->currentState() == NQFaceMiddleStateManager_ReadyGoState) s->fire(NQFaceMiddleStateManager_PreProcessEvent);
        auto& theme = NQFaceThemeManager::sharedManager();
        // The bar item belongs to the screen and keeps this action, so the action may hold the
        // screen only weakly.
        std::weak_ptr<NQMiddleFaceVerifyViewController> w = s;
        s->rightBarButtonItem = NQFaceUIBarButtonItemWithImage(theme.imagePathWithImageName("unMuting.png"),
                                                               theme.imagePathWithImageName("muting.png"), [w] {
                                                                 if (auto s2 = w.lock()) s2->setupVolume();
                                                               });
        s->muteButton = std::dynamic_pointer_cast<ui::Button>(s->rightBarButtonItem->customView);
        if (auto* nav = s->navigationController()) nav->updateNavigationBar();
        s->guideWord->setTitleColor(theme.blueColor());
        s->captuerServiceNeedToStartRunning();
        // Frames are already reaching the detector from here on, but they have no effect on the
        // flow until this prompt has completed and set enablePreStageDetect.
        s->playFirstGuideAudio();
      },
      [weak](long reason) {
        auto s = weak.lock();
        if (!s) return;
        // Any reason other than kNoNetwork is shown as a refused camera, so a new kind of refusal
        // needs its own case here.
        s->showAlert(reason == kNoNetwork ? Alert::Network : Alert::CameraRefused);
      });
}

// The first attempt uses the sequence given to create and goes on at once. Later attempts ask for
// a new one, and enableRecording stays false until it arrives, which keeps didOutputFrame from
// starting the actions without a sequence. The framing time limit runs meanwhile. The new sequence
// is also kept in activeType, because the upload sends it along.
void NQMiddleFaceVerifyViewController::getActiveType() {
  if (isFirstGetActiveType) {
    detectManager->setDetectSequencen(activeType);
    enableRecording = true;
    isFirstGetActiveType = false;
    return;
  }
  auto weak = weakSelf();
  NQFaceDataHelper::sharedManager().getActiveType(
      0,
      [weak](const std::string& sequence) {
        auto s = weak.lock();
        if (!s) return;
        s->detectManager->setDetectSequencen(sequence);
        s->enableRecording = true;
        s->activeType = sequence;
      },
      [weak](const std::string&, const std::string&) {
        auto s = weak.lock();
        if (!s) return;
        s->loop().post([weak] {
          if (auto s2 = weak.lock()) s2->showAlert(Alert::Service);
        });
      });
}

void NQMiddleFaceVerifyViewController::startPreProcessingTimer() {
  auto weak = weakSelf();
  preProcessingTimer.set(loop(), platform::Duration(static_cast<int64_t>(kFramingSeconds * 1000)), [weak] {
    if (auto s = weak.lock()) {
      // The holder is told that its timer has fired before the alert is asked for, since the alert
      // state's action cancels the same holder.
      s->preProcessingTimer.fired();
      s->preProcessingTimeOutFired();
    }
  });
}

void NQMiddleFaceVerifyViewController::preProcessingTimeOutFired() {
  auto weak = weakSelf();
  loop().post([weak] {
    if (auto s = weak.lock()) s->showAlert(Alert::NoFace);
  });
}

// ---------------------------------------------------------------------------------------------
// Frames

void NQMiddleFaceVerifyViewController::captureServiceDidOutputSampleBuffer(NQFaceCaptureService&,
                                                                           const platform::CameraFramePtr& frame) {
  didOutputFrame(frame);
}

void NQMiddleFaceVerifyViewController::didOutputFrame(const platform::CameraFramePtr& frame) {
  if (!frame) return;
  // Read once, so the whole frame is judged under one state even if the main loop changes it
  // meanwhile. The tasks posted from here may therefore run in a later state.
  const std::string state = currentState();
  // The detector gets frames in every state, also before the guide prompt has ended; the flag
  // below just decides whether the flow reacts.
  detectManager->doDetectFace(*frame);
  if (!enablePreStageDetect) return;
  auto weak = weakSelf();
  if (state == NQFaceMiddleStateManager_AlertState) {
    loop().post([weak] {
      auto s = weak.lock();
      if (s && s->captureService && s->captureService->isRecording()) s->captureService->stopRecording();
    });
    return;
  }
  // Losing the face is tolerated while framing, where it merely turns the frame red. During the
  // actions a single frame without a face ends the attempt with an alert.
  if (!detectManager->isFaceDetected()) {
    if (state == NQFaceMiddleStateManager_ProcessingState) {
      loop().post([weak] {
        if (auto s = weak.lock()) s->showAlert(Alert::NoFace);
      });
    }
    didDetectFaceInFrame(false, state);
    return;
  }
  didDetectFaceInFrame(true, state);
  if (state != NQFaceMiddleStateManager_PreProcessState) return;
  if (detectManager->getPrepareStageFlag()) {
    // Poor light brings a tip and a spoken prompt but does not hold the flow up: the eye animation
    // below is started all the same.
    if (detectManager->getIlluminationScore() < kLowLight) {
      lightTips->showLightTipsWithTime(2, std::nullopt, [weak] {
        if (auto s = weak.lock()) s->playPrompt("keeplight", false);
      });
    }
    auto pupils = detectManager->getPupils();
    // Other sizes are passed over. Of the four values the first two are used, as the x and y of
    // the point in the camera image; the preview converts it to view coordinates on the main loop.
    if (pupils.size() == 4) {
      ui::Point point{pupils[0], pupils[1]};
      ui::Size imageSize{static_cast<double>(frame->width), static_cast<double>(frame->height)};
      loop().post([weak, point, imageSize] {
        auto s = weak.lock();
        if (!s) return;
        ui::Point at = s->preView->convertViewPointFromSourceImagePoint(point, imageSize);
        // The first callback starts the ticking sound; the second stops it and sets
        // enableDetectFace. That flag is what the check at the end of didOutputFrame waits for, so
        // the actions cannot begin before the animation is through.
        s->animationEye->showAnimationEyeWithTime(
            1.5, at,
            [weak] {
              if (auto s2 = weak.lock()) s2->playDidiAudio();
            },
            [weak] {
              if (auto s2 = weak.lock()) {
                s2->stopDidiAudio();
                s2->enableDetectFace = true;
              }
            });
      });
    }
  }
  // Needs the action sequence (enableRecording), the finished eye animation (enableDetectFace) and
  // no recording under way. The event itself is posted, because the state's action touches timers
  // and views of the main loop.
  if (enableRecording && enableDetectFace && !isRecording) {
    loop().post([weak] {
      if (auto s = weak.lock()) s->fire(NQFaceMiddleStateManager_ProcessingEvent);
    });
  }
}

// Called for each frame that gets this far, so it has to hold back repeats. Finding and losing a
// face have a flag each: a loss right after a find is shown at once instead of waiting for the
// other animation to end.
void NQMiddleFaceVerifyViewController::didDetectFaceInFrame(bool hasFace, const std::string& state) {
  auto weak = weakSelf();
  const bool processing = state == NQFaceMiddleStateManager_ProcessingState;
  if (hasFace) {
    // The exchange tests and sets in one step. At 30 frames a second about six frames fall into
    // the 0.2 s of the animation; the first posts it and the others return here.
    if (isFaceAnimationToIn.exchange(true)) return;
    loop().post([weak, processing] {
      auto s = weak.lock();
      if (!s) return;
      s->animate(0.1, [s, processing] {
        s->guideWord->setTitleColor(NQFaceThemeManager::sharedManager().blueColor());
        // The keep-your-face tip belongs to the actions, so while framing it is neither shown nor
        // hidden; the guide text already says the same then.
        if (processing) s->keepfaceTips->hidden = true;
      });
      s->animate(0.2, [s] { s->maskFrameView->image = s->blueImage; }, [weak] {
        if (auto s2 = weak.lock()) s2->isFaceAnimationToIn = false;
      });
    });
    return;
  }
  if (isFaceAnimationToOut.exchange(true)) return;
  loop().post([weak, processing] {
    auto s = weak.lock();
    if (!s) return;
    // The animation was placed at the pupil of a face that is gone, so it is hidden without a
    // fade.
    s->animationEye->hidden = true;
    s->animate(0.1, [s, processing] {
      s->guideWord->setTitleColor(lostColor());
      if (processing) s->keepfaceTips->hidden = false;
    });
    s->animate(0.2, [s] { s->maskFrameView->image = s->redImage; }, [weak] {
      if (auto s2 = weak.lock()) s2->isFaceAnimationToOut = false;
    });
  });
}

// ---------------------------------------------------------------------------------------------
// Actions

void NQMiddleFaceVerifyViewController::faceDetectManagerWillDetectFrameOnType(NQFaceDetectManager&,
                                                                              NQLivenessDetectingType type) {
  // Saves the best picture of the action before, ahead of the search being restarted below. If
  // that action gave none, the earlier picture stays in captureImage.
  if (auto best = detectManager->getLivingResultBestImage()) captureImage = best;
  detectManager->endToGetBestImage();
  if (type < NQLivenessDetectingTypeBlink || type > NQLivenessDetectingTypeHeadShake) return;
  detectManager->beginToGetBestImage();
  if (detectingTimer) detectingTimer->invalidate();
  detectingTimer = NQFaceWeakTimer::scheduledTimerWithTimeInterval(
      kPromptSeconds, weakSelf(),
      NQFaceWeakTimer::selector("livenessDetectTimeout:", &NQMiddleFaceVerifyViewController::livenessDetectTimeout),
      std::any(type), true, kPromptCount, &loop());
  // The first prompt is given directly, not through the timer's fire, so it does not use up a
  // firing: this call and the timer's own first firing both see a count of 4.
  livenessDetectTimeout(*detectingTimer);
  auto weak = weakSelf();
  loop().post([weak, type] {
    if (auto s = weak.lock()) s->guideWord->setTitle(actionPrompt(type).first);
  });
}

// Serves both as prompt and as time limit. With five firings the count reads 4, 3, 2 and 1 at 3,
// 6, 9 and 12 s, and each repeats the voice prompt; at 15 s it reads 0 and the action has failed.
void NQMiddleFaceVerifyViewController::livenessDetectTimeout(NQFaceWeakTimer& timer) {
  if (timer.repeatCount() != 0) {
    const auto* type = std::any_cast<NQLivenessDetectingType>(&timer.userInfo());
    if (type) playPrompt(actionPrompt(*type).second, true);
    return;
  }
  // Dropping the member here is fine during a firing, because the loop callback holds its own
  // shared pointer until the firing is done. The timer passed in stays valid to the end of this
  // method.
  if (detectingTimer) detectingTimer->invalidate();
  detectingTimer.reset();
  auto weak = weakSelf();
  loop().post([weak] {
    if (auto s = weak.lock()) s->showAlert(Alert::ActionTimeout);
  });
}

void NQMiddleFaceVerifyViewController::faceDetectManagerDidDetectSuccessOnType(NQFaceDetectManager&,
                                                                              NQLivenessDetectingType type) {
  if (type < NQLivenessDetectingTypeBlink || type > NQLivenessDetectingTypeHeadShake) return;
  // Arrives on the frame queue; the action timer and the prompts belong to the main loop.
  auto weak = weakSelf();
  loop().post([weak, type] {
    if (auto s = weak.lock()) s->afterActionPassed(type);
  });
}

void NQMiddleFaceVerifyViewController::afterActionPassed(NQLivenessDetectingType) {
  // A pass that crossed an alert on its way here starts nothing in the alert.
  if (currentState() != NQFaceMiddleStateManager_ProcessingState) return;
  if (detectingTimer) detectingTimer->invalidate();
  detectingTimer.reset();
  playPrompt("verygood", false);
  auto weak = weakSelf();
  // Half a second leaves room for the praise before the next action is announced. An alert or a
  // cancel can come in that time, so the state is checked again.
  loop().postAfter(platform::Duration(500), [weak] {
    auto s = weak.lock();
    if (s && s->currentState() == NQFaceMiddleStateManager_ProcessingState) s->detectManager->startNextDetectType();
  });
}

void NQMiddleFaceVerifyViewController::faceDetectManagerDidFinishedDetectOnType(NQFaceDetectManager&,
                                                                               NQLivenessDetectingType) {
  // The search is ended before its result is taken, so the picture comes from a closed search. If
  // there is none, the picture saved when an earlier action ended is kept and the upload can still
  // go ahead.
  detectManager->endToGetBestImage();
  if (auto best = detectManager->getLivingResultBestImage()) captureImage = best;
  detectManager->endToGetBestImage();
  audioManager().stop(true);
  if (detectingTimer) detectingTimer->invalidate();
  detectingTimer.reset();
  auto weak = weakSelf();
  // Waits 200 ms before leaving the processing state, with the same second look at the state as
  // after each action, so a cancel in between wins.
  loop().postAfter(platform::Duration(200), [weak] {
    auto s = weak.lock();
    if (s && s->currentState() == NQFaceMiddleStateManager_ProcessingState)
      s->fire(NQFaceMiddleStateManager_DetectFinishedEvent);
  });
}

// ---------------------------------------------------------------------------------------------
// Camera and recording

void NQMiddleFaceVerifyViewController::captuerServiceNeedToStartRunning() { initVideoCapture(); }

void NQMiddleFaceVerifyViewController::initVideoCapture() {
  // One capture at a time: a start while one exists changes nothing.
  // captuerServiceNeedToStopRunning clears the member, which lets the next attempt make a new one.
  if (captureService) return;
  captureService = makeCapture_ ? makeCapture_(*this) : std::make_shared<ServiceCapture>(*this);
  captureService->startRunning();
}

void NQMiddleFaceVerifyViewController::captuerServiceNeedToStopRunning() {
  if (!captureService) return;
  // The member is emptied before the capture is stopped, so a call that comes back in while it
  // stops finds no capture and returns. The local pointer keeps the object until stopRunning is
  // through.
  auto service = std::move(captureService);
  captureService = nullptr;
  service->stopRunning();
}

void NQMiddleFaceVerifyViewController::captureServiceNeedToStopRecording() {
  if (captureService) captureService->stopRecording();
}

// This is just a request: isRecording turns true later, in recordingDidStart. The timer fires once
// and limits the film to 15 s, and a timer left from an earlier recording is ended first so that
// it cannot cut this one short.
void NQMiddleFaceVerifyViewController::beginCaptureRecordVideo(double seconds) {
  if (captureService) captureService->startRecording();
  if (recordingTimer) recordingTimer->invalidate();
  recordingTimer = NQFaceWeakTimer::scheduledTimerWithTimeInterval(
      seconds, weakSelf(),
      NQFaceWeakTimer::selector("recordingTimerDidFired:", &NQMiddleFaceVerifyViewController::recordingTimerDidFired), {},
      false, 0, &loop());
}

void NQMiddleFaceVerifyViewController::recordingTimerDidFired(NQFaceWeakTimer&) {
  // Reaching the limit stops the film but not the actions. The state stays processing,
  // recordingDidStop stores the path, and when the actions are done the detect-finished state sees
  // no recording and goes straight to the upload.
  if (isRecording) captureServiceNeedToStopRecording();
  if (recordingTimer) recordingTimer->invalidate();
  recordingTimer.reset();
}

void NQMiddleFaceVerifyViewController::captureServiceRecordingDidStart(NQFaceCaptureService&) { recordingDidStart(); }
void NQMiddleFaceVerifyViewController::captureServiceRecordingDidStop(NQFaceCaptureService&) { recordingDidStop(); }
void NQMiddleFaceVerifyViewController::captureServiceRecordingDidFailWithError(NQFaceCaptureService&,
                                                                              const NQFaceMediaError&) {
  recordingDidFail();
}
void NQMiddleFaceVerifyViewController::captureServiceDidStopRunningWithError(NQFaceCaptureService&,
                                                                            const NQFaceMediaError&) {
  didStopRunning();
}

void NQMiddleFaceVerifyViewController::recordingDidStart() { isRecording = true; }

// The flag is cleared on the calling thread, while the path is stored on the main loop. The path
// must be stored before the upload event is fired, because the upload state checks captureVideo at
// once.
void NQMiddleFaceVerifyViewController::recordingDidStop() {
  isRecording = false;
  auto weak = weakSelf();
  loop().post([weak] {
    auto s = weak.lock();
    if (!s) return;
    if (s->captureService) s->captureVideo = s->captureService->recordingURL();
    if (s->currentState() == NQFaceMiddleStateManager_DetectFinishedState) s->fire(NQFaceMiddleStateManager_UploadEvent);
  });
}

void NQMiddleFaceVerifyViewController::recordingDidFail() {
  // Cleared before the alert is posted, so that nothing waits for a recording that will not report
  // its stop any more.
  isRecording = false;
  auto weak = weakSelf();
  loop().post([weak] {
    if (auto s = weak.lock()) s->showAlert(Alert::RecordingFailure);
  });
}

void NQMiddleFaceVerifyViewController::didStopRunning() {
  isRecording = false;
  auto weak = weakSelf();
  loop().post([weak] {
    if (auto s = weak.lock()) s->showAlert(Alert::CameraFailure);
  });
}

// The error_code form keeps a missing file from throwing. The error has to be checked before the
// size, because on failure file_size returns the largest possible value, which would pass as big
// enough. A file of exactly NQFaceMinimumVideoBytes is accepted.
bool NQMiddleFaceVerifyViewController::isAvailabeRecordingVideo() const {
  std::error_code ec;
  auto size = std::filesystem::file_size(captureVideo, ec);
  return !ec && size >= NQFaceMinimumVideoBytes;
}

// ---------------------------------------------------------------------------------------------
// Upload and result

void NQMiddleFaceVerifyViewController::pushProgressViewController() {
  // A missing picture or path means that capturing went wrong and gets the capture alert; a path
  // whose file is missing or too small gets the video alert. Both end the attempt before any page
  // is pushed.
  if (!captureImage || captureVideo.empty()) {
    showAlert(Alert::Capture);
    return;
  }
  if (!isAvailabeRecordingVideo()) {
    showAlert(Alert::Video);
    return;
  }
  auto weak = weakSelf();
  onMain([weak] {
    // Undoes what the pre-process state set: the display may go dark again, as the user has no
    // more actions to perform.
    if (auto* host = NQFaceEnvironment::shared().uiHost) host->setIdleTimerDisabled(false);
    auto s = weak.lock();
    if (!s) return;
    s->loop().postAfter(platform::Duration(100), [weak] {
      auto s2 = weak.lock();
      if (!s2) return;
      // The camera picture is covered again, so a retry begins as the first attempt did, with the
      // mask black until the checks have passed.
      s2->maskFrameView->backgroundColor = ui::Color::black();
      auto progress = std::make_shared<NQFaceProgressViewController>(std::weak_ptr<NQFaceProgressOptionProtocol>(s2));
      s2->progress_ = progress;
      if (auto* nav = dynamic_cast<NQFaceBasicNavigationController*>(s2->navigationController())) {
        nav->pushViewController(progress, false);
      } else if (auto* plain = s2->navigationController()) {
        plain->pushViewController(progress, false);
      }
    });
  });
}

void NQMiddleFaceVerifyViewController::progressViewControllerDidStartProgress(ui::ViewController& progress) {
  // Points into the screen's own sourceImage, or is null when the option is off or no image was
  // given. In the null case hd is true whatever isUsingHDImage says.
  const platform::Image* source = isUsingSourceImage && sourceImage ? &*sourceImage : nullptr;
  const bool hd = source ? isUsingHDImage : true;
  auto weak = weakSelf();
  std::weak_ptr<ui::ViewController> weakProgress = progress.shared_from_this();
  NQFaceDataHelper::sharedManager().uploadImage(
      captureImage.get(), isUsingSourceImage, source, hd, 0, activeType, "", captureVideo,
      [weak, weakProgress](const std::string& faceCode, const std::string& faceMsg, const std::string& sign,
                           const std::string& retry) {
        auto s = weak.lock();
        if (!s) return;
        // Fired ahead of the result: the handlers of the result page act in the result-view state
        // alone, so the machine has to be there before the page can call back.
        s->fire(NQFaceMiddleStateManager_ResultViewEvent);
        // The upload answers "1" for a pass, while the result reports a pass as "0". So "1" goes
        // out as "0" with isSuccess true, and any other code goes out unchanged as a failure.
        const bool passed = faceCode == "1";
        // The page may have gone by now, in which case the pointer is null and uploadFinished goes
        // on without it. If it is there, the temporary shared pointer keeps it alive until the
        // call has returned.
        s->uploadFinished({{"faceCode", passed ? "0" : faceCode}, {"msg", faceMsg}, {"sign", sign}, {"retry", retry}},
                          passed, weakProgress.lock().get());
      },
      [weak, weakProgress](const std::string& code, const std::string& msg, const std::string& sign,
                           const std::string& retry) {
        auto s = weak.lock();
        if (!s) return;
        s->fire(NQFaceMiddleStateManager_ResultViewEvent);
        s->uploadFinished({{"msg", msg}, {"faceCode", code}, {"sign", sign}, {"retry", retry}}, false,
                          weakProgress.lock().get());
      });
}

// With a progress page the result waits until the page has run its bar to the end; the block must
// be set before the bar is told to finish. Without one the result follows at once.
void NQMiddleFaceVerifyViewController::uploadFinished(std::map<std::string, std::string> parameters, bool isSuccess,
                                                      ui::ViewController* progress) {
  auto weak = weakSelf();
  auto finished = [weak, parameters, isSuccess] {
    if (auto s = weak.lock()) s->pushResultViewController(parameters, isSuccess);
  };
  if (auto* page = dynamic_cast<NQFaceProgressViewController*>(progress)) {
    page->setFinishedBlock(finished);
    page->setFakeprogressToFinished();
  } else {
    finished();
  }
}

void NQMiddleFaceVerifyViewController::pushResultViewController(const std::map<std::string, std::string>& parameters,
                                                                bool isSuccess) {
  auto value = [&](const char* key) {
    auto it = parameters.find(key);
    return it == parameters.end() ? std::string() : it->second;
  };
  nlohmann::json values = {{"isSuccess", isSuccess}};
  for (const auto& [key, text] : parameters) values[key] = text;
  auto result = std::make_shared<NQFaceResultViewController>(
      std::weak_ptr<NQFaceResultViewControllerDelegate>(self()), values);
  // Stored before the choice below, so the outcome is in place even if no result page is shown and
  // the screen is handed back immediately.
  resultDataModel = NQFaceDataResultModel(isSuccess ? 0 : 1, value("faceCode"), value("msg"), value("sign"));
  // Passing and failing have separate switches. With the page switched off for this outcome, the
  // come-back event ends the flow here.
  const bool show = isSuccess ? isShownSuccessPage : isShownFailurePage;
  if (!show) {
    fire(NQFaceMiddleStateManager_ComeBackEvent);
    return;
  }
  auto weak = weakSelf();
  loop().postAfter(platform::Duration(100), [weak, result] {
    auto s = weak.lock();
    if (!s) return;
    if (auto* nav = dynamic_cast<NQFaceBasicNavigationController*>(s->navigationController())) {
      nav->pushViewController(result, false);
    } else if (auto* plain = s->navigationController()) {
      plain->pushViewController(result, false);
    }
  });
}

void NQMiddleFaceVerifyViewController::faceResultViewControllerDidDismissToRootVC() {
  // A retry counts only while the result is being shown; a late call after a cancel or another
  // event is ignored.
  if (currentState() == NQFaceMiddleStateManager_ResultViewState) fire(NQFaceMiddleStateManager_RetryVerifyEvent);
}

void NQMiddleFaceVerifyViewController::faceResultViewControllerDidDismissOut(bool passed,
                                                                            const std::optional<std::string>& faceCode,
                                                                            const std::optional<std::string>& faceMsg,
                                                                            const std::optional<std::string>& sign) {
  // Without this check a late dismissal could overwrite the result of a cancel that came first. In
  // the right state, the values from the page replace those stored when it was made.
  if (currentState() != NQFaceMiddleStateManager_ResultViewState) return;
  resultDataModel = NQFaceDataResultModel(passed ? 0 : 1, faceCode.value_or(""), faceMsg.value_or(""), sign.value_or(""));
  fire(NQFaceMiddleStateManager_ComeBackEvent);
}

void NQMiddleFaceVerifyViewController::retryFaceVerify() { fire(NQFaceMiddleStateManager_RetryVerifyEvent); }

void NQMiddleFaceVerifyViewController::needToDismissViewController() {
  // The camera is released first, because the dismissal that follows may give up the screen's last
  // owner.
  captuerServiceNeedToStopRunning();
  nqFaceVerifyViewControllerNeedToDismiss();
}

// ---------------------------------------------------------------------------------------------
// Alerts and cancels

NQMiddleFaceVerifyViewController::AlertText NQMiddleFaceVerifyViewController::alertText(Alert alert) {
  // The tag decides what the buttons do in customDialogButtonTouchUpInside: with a retry tag,
  // button 0 gives up and button 1 tries again. Alerts with tag 0 have a single button, which ends
  // the flow as a cancel.
  const std::vector<std::string> retry{"不试了", "再试一次"};
  switch (alert) {
    case Alert::NoFace: return {"未检测到人脸", "请保持正脸对框且光线充足", retry, NQFaceRetryAlertTag};
    case Alert::ActionTimeout: return {"验证超时", "亲，请按照屏幕提示做动作", retry, NQFaceRetryAlertTag};
    case Alert::Service: return {"网络异常", "获取服务信息失败", retry, NQFaceRetryAlertTag};
    case Alert::Capture: return {"验证异常", "人脸采集异常，请重试", retry, NQFaceRetryAlertTag};
    case Alert::Video: return {"验证异常", "视频录制异常，请重试", retry, NQFaceRetryAlertTag};
    case Alert::CameraRefused:
      return {"无法使用相机", "请在iPhone的设置-隐私-相机中允许访问相机", {"取消", "设置"}, NQFacePermissionAlertTag};
    case Alert::Network: return {"提示", "仅支持3G/4G或WiFi环境下进行人脸验证", {"我知道了"}, 0};
    case Alert::CameraFailure: return {"相机运行异常", "请退出重试", {"退出"}, 0};
    case Alert::RecordingFailure: return {"视频采集异常", "请退出重试", {"退出"}, 0};
  }
  return {};
}

void NQMiddleFaceVerifyViewController::showAlert(Alert alert) {
  if (!stateManager) return;
  auto weak = weakSelf();
  // The alert view is made in the block given with the event, so it belongs to the change into the
  // alert state. The tag is set before the view is shown, since a button press is sorted by it.
  stateManager->fireEvent(NQFaceMiddleStateManager_AlertEvent, [weak, alert] {
    auto s = weak.lock();
    if (!s) return;
    AlertText text = alertText(alert);
    auto view = NQFaceCustomAlertView::create(std::nullopt, text.title, text.message, text.buttons,
                                              std::static_pointer_cast<NQFaceCustomAlertViewDelegate>(s));
    view->tag = text.tag;
    s->currentAlertView = view;
    view->showToView(s->viewPointer());
  });
}

void NQMiddleFaceVerifyViewController::customDialogButtonTouchUpInside(NQFaceCustomAlertView& alertView,
                                                                      long buttonIndex) {
  // currentAlertView may be the alert's last owner, and closeAndClear empties it while the alert
  // is still being used.
  auto keep = std::static_pointer_cast<NQFaceCustomAlertView>(alertView.shared_from_this());
  auto closeAndClear = [this, &alertView] {
    alertView.close();
    // Firing the retry event may already have raised a new alert, for instance when the network is
    // gone. The member is therefore cleared just if it still holds the alert that was pressed.
    if (currentAlertView.get() == &alertView) currentAlertView = nullptr;
  };
  if (alertView.tag == NQFaceRetryAlertTag && buttonIndex == 1) {
    fire(NQFaceMiddleStateManager_RetryVerifyEvent);
    closeAndClear();
    return;
  }
  if (alertView.tag == NQFaceRetryAlertTag && buttonIndex != 0) {
    closeAndClear();
    return;
  }
  if (alertView.tag == NQFacePermissionAlertTag && buttonIndex == 1) {
    // Leaving for the settings sends the application to the background, which ends the flow.
    if (auto* host = NQFaceEnvironment::shared().uiHost) host->openSettings();
    closeAndClear();
    return;
  }
  // What is left counts as a cancel: button 0 of the retry and permission alerts, and the single
  // button of the others.
  resultDataModel = cancelRecord();
  fire(NQFaceMiddleStateManager_ComeBackEvent);
  closeAndClear();
}

void NQMiddleFaceVerifyViewController::leftBarButtonItemDidClick() {
  resultDataModel = cancelRecord();
  fire(NQFaceMiddleStateManager_ComeBackEvent);
}

// Going to the background is treated like the back button, so the flow does not resume when the
// application returns.
void NQMiddleFaceVerifyViewController::applicationDidEnterBackground() {
  resultDataModel = cancelRecord();
  fire(NQFaceMiddleStateManager_ComeBackEvent);
}

void NQMiddleFaceVerifyViewController::progressViewUserChooseCancel(ui::ViewController&) {
  resultDataModel = cancelRecord();
  fire(NQFaceMiddleStateManager_ComeBackEvent);
}

// ---------------------------------------------------------------------------------------------
// Resets

void NQMiddleFaceVerifyViewController::resetAllStatus() {
  enablePreStageDetect = false;
  enableRecording = false;
  enableDetectFace = false;
  setIsMuting(false);
  captureImage.reset();
  captureVideo.clear();
  if (keepfaceTips) keepfaceTips->hidden = true;
  if (lightTips) lightTips->resetTipsLabel();
  if (animationEye) animationEye->resetAnimationEye();
}

// Invalidating comes before the release, so a callback already on its way to a timer finds it
// invalid and performs nothing.
void NQMiddleFaceVerifyViewController::resetAllTimers() {
  if (detectingTimer) detectingTimer->invalidate();
  detectingTimer.reset();
  if (recordingTimer) recordingTimer->invalidate();
  recordingTimer.reset();
  preProcessingTimer.cancel();
}

void NQMiddleFaceVerifyViewController::resetAllAudioPlayer() {
  stopDidiAudio();
  audioManager().stop(true);
}

// ---------------------------------------------------------------------------------------------
// Sounds

void NQMiddleFaceVerifyViewController::playPrompt(const std::string& name, bool fadeIn,
                                                  platform::PromptPlayer::Completion completion) {
  auto path = NQFaceThemeManager::sharedManager().voicePathWithVoiceName(name);
  if (!path) {
    // A missing voice file must not stall the flow. The completion is called all the same, with
    // false, and from a posted task, so the caller is not re-entered while it is still running.
    if (completion) loop().post([completion] { completion(false); });
    return;
  }
  audioManager().play(*path, fadeIn, std::move(completion));
}

void NQMiddleFaceVerifyViewController::setupVolume() {
  if (!muteButton) return;
  muteButton->selected = !muteButton->selected;
  setIsMuting(muteButton->selected);
}

// Volume 0 also covers prompts started later, while stop ends the one playing now. The ticking
// sound has a player of its own that the volume does not reach, so it is stopped here and
// playDidiAudio refuses to start it while muted.
void NQMiddleFaceVerifyViewController::setIsMuting(bool muting) {
  isMuting_ = muting;
  if (muting) {
    audioManager().setVolume(0);
    stopDidiAudio();
    audioManager().stop(false);
  } else {
    audioManager().setVolume(1);
  }
}

void NQMiddleFaceVerifyViewController::playFirstGuideAudio() {
  auto weak = weakSelf();
  const int attempt = attempt_;
  playPrompt("keepfaceinrect", false, [weak, attempt](bool) {
    auto s = weak.lock();
    // The result of the playback is ignored: even when the prompt could not be played, frames
    // start to count, otherwise the attempt could not get past framing.
    if (s && s->attempt_ == attempt) s->enablePreStageDetect = true;
  });
}

void NQMiddleFaceVerifyViewController::playDidiAudio() {
  if (isMuting_) return;
  // Made at the first use and kept for later attempts; stopDidiAudio therefore has to allow for a
  // player that does not exist yet.
  if (!didiAudioPlayer_) didiAudioPlayer_ = std::make_unique<platform::AudioPlayer>(NQFaceEnvironment::shared().resolvedSoundSink());
  if (auto path = NQFaceThemeManager::sharedManager().voicePathWithVoiceName("didi")) didiAudioPlayer_->playFile(*path);
}

void NQMiddleFaceVerifyViewController::stopDidiAudio() {
  if (didiAudioPlayer_) didiAudioPlayer_->stop();
}

}  // namespace mvs
