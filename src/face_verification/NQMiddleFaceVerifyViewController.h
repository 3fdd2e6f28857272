// The action liveness screen (verification type 0): the person frames the face, then performs
// the actions the face service chose while the front camera records without sound; the best face
// image and the video are uploaded for comparison, a result page may follow, and the screen hands
// its result record back to the entry service. Its flow is the middle state machine; the views,
// mask feedback, tips, eye animation, voice prompts and mute button live here too.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "face_verification/NQFaceBasicController.h"
#include "face_verification/NQFaceCaptureService.h"
#include "face_verification/NQFaceDetectManager.h"
#include "face_verification/NQFacePreviewView.h"
#include "face_verification/NQFaceResultViewController.h"
#include "face_verification/NQFaceWeakTimer.h"
#include "platform/dispatch_queue.h"
#include "platform/loop_timer.h"
#include "platform/media/prompt_player.h"

namespace mvs {

// What the screen uses of its camera and recorder. The real one is the capture service; flow
// tests put a scripted one in its place and send the service's callbacks themselves.
class NQFaceMiddleCapture {
 public:
  virtual ~NQFaceMiddleCapture() = default;
  virtual void startRunning() = 0;
  virtual void stopRunning() = 0;
  virtual void startRecording() = 0;
  virtual void stopRecording() = 0;
  virtual bool isRecording() const = 0;
  virtual std::string recordingURL() const = 0;
};

// Alerts of the screen, with their tags.
inline constexpr int NQFaceRetryAlertTag = 6678;
inline constexpr int NQFacePermissionAlertTag = 6666;
// A recording below this size did not capture the actions.
inline constexpr uintmax_t NQFaceMinimumVideoBytes = 93184;

class NQMiddleFaceVerifyViewController : public NQFaceBasicController,
                                         public NQFaceCaptureServiceDelegate,
                                         public NQFaceDetectManagerDelegate,
                                         public NQFaceResultViewControllerDelegate {
 public:
  enum class Alert { NoFace, ActionTimeout, Service, Capture, Video, CameraRefused, Network, CameraFailure, RecordingFailure };
  using DetectorFactory = std::function<std::unique_ptr<NQFaceLiveDetectorPort>()>;
  using CaptureFactory = std::function<std::shared_ptr<NQFaceMiddleCapture>(NQMiddleFaceVerifyViewController& screen)>;

  // The entry service's screen for a sequence from the login. Without factories the engine's
  // detector and the capture service are used.
  static std::shared_ptr<NQMiddleFaceVerifyViewController> create(std::weak_ptr<NQFaceVerifyViewControllerDelegate> delegate,
                                                                   const std::string& activeType = {},
                                                                   DetectorFactory detector = {}, CaptureFactory capture = {});
  ~NQMiddleFaceVerifyViewController() override;

  // The title, message, buttons and tag (0: none) of an alert.
  struct AlertText {
    std::string title, message;
    std::vector<std::string> buttons;
    int tag;
    bool operator==(const AlertText&) const = default;
  };
  static AlertText alertText(Alert alert);
  // The layout scale for a main screen.
  static double layoutScale(double width, double height);

  std::string activeType;
  std::shared_ptr<NQFaceDetectManager> detectManager;
  std::shared_ptr<NQFaceMiddleCapture> captureService;
  std::shared_ptr<NQFacePreviewView> preView;
  std::shared_ptr<ui::ImageView> maskFrameView;
  std::shared_ptr<ui::Button> guideWord;
  std::shared_ptr<NQFaceLightTipsView> lightTips;
  std::shared_ptr<ui::Button> keepfaceTips;
  std::shared_ptr<NQFaceAnimationEyeView> animationEye;
  ui::ImagePtr whiteImage, blueImage, redImage;
  std::shared_ptr<ui::Button> muteButton;

  // Read on the frame queue, written elsewhere.
  std::atomic<bool> enablePreStageDetect{false}, enableDetectFace{false}, enableRecording{false}, isRecording{false};
  std::atomic<bool> isFaceAnimationToIn{false}, isFaceAnimationToOut{false};
  bool isFirstGetActiveType = true;
  bool isMuting() const { return isMuting_; }
  void setIsMuting(bool muting);

  // Main loop only: the timers live there.
  std::shared_ptr<NQFaceWeakTimer> recordingTimer, detectingTimer;
  platform::LoopTimer preProcessingTimer;
  std::string captureVideo;
  std::shared_ptr<const platform::Image> captureImage;

  void viewDidLoad() override;
  void viewDidDisappear(bool animated) override;

  // Flow.
  void enterPreFaceVerifyView() override;
  void setupBaseStateMachine() override;
  void getActiveType();
  void startPreProcessingTimer();
  void preProcessingTimeOutFired();
  void beginCaptureRecordVideo(double seconds);
  void recordingTimerDidFired(NQFaceWeakTimer& timer);
  void livenessDetectTimeout(NQFaceWeakTimer& timer);
  void captuerServiceNeedToStartRunning();
  void initVideoCapture();
  void captuerServiceNeedToStopRunning();
  void captureServiceNeedToStopRecording();
  void needToDismissViewController();
  void resetAllStatus();
  void resetAllTimers();
  void resetAllAudioPlayer();
  bool isAvailabeRecordingVideo() const;
  void pushProgressViewController();
  void pushResultViewController(const std::map<std::string, std::string>& parameters, bool isSuccess);
  void retryFaceVerify();
  // Fires the alert event and, when it was allowed, shows the alert.
  void showAlert(Alert alert);

  // Cancels and alert buttons.
  void leftBarButtonItemDidClick() override;
  void applicationDidEnterBackground() override;
  void customDialogButtonTouchUpInside(NQFaceCustomAlertView& alertView, long buttonIndex) override;
  void progressViewUserChooseCancel(ui::ViewController& progressViewController) override;
  void progressViewControllerDidStartProgress(ui::ViewController& progressViewController) override;

  // The result page's answers.
  void faceResultViewControllerDidDismissToRootVC() override;
  void faceResultViewControllerDidDismissOut(bool passed, const std::optional<std::string>& faceCode,
                                             const std::optional<std::string>& faceMsg,
                                             const std::optional<std::string>& sign) override;

  // Capture service (frame queue and callback queue).
  void captureServiceDidOutputSampleBuffer(NQFaceCaptureService& service, const platform::CameraFramePtr& frame) override;
  void captureServiceRecordingDidStart(NQFaceCaptureService& service) override;
  void captureServiceRecordingDidStop(NQFaceCaptureService& service) override;
  void captureServiceRecordingDidFailWithError(NQFaceCaptureService& service, const NQFaceMediaError& error) override;
  void captureServiceDidStopRunningWithError(NQFaceCaptureService& service, const NQFaceMediaError& error) override;
  // The same without a service object, for the scripted capture.
  void didOutputFrame(const platform::CameraFramePtr& frame);
  void recordingDidStart();
  void recordingDidStop();
  void recordingDidFail();
  void didStopRunning();

  // Detection driver.
  void faceDetectManagerWillDetectFrameOnType(NQFaceDetectManager&, NQLivenessDetectingType type) override;
  void faceDetectManagerDidDetectSuccessOnType(NQFaceDetectManager&, NQLivenessDetectingType type) override;
  void faceDetectManagerDidFinishedDetectOnType(NQFaceDetectManager&, NQLivenessDetectingType type) override;

  // Views and prompts.
  void didDetectFaceInFrame(bool hasFace, const std::string& currentState);
  void setupVolume();
  void playFirstGuideAudio();
  void playDidiAudio();
  void stopDidiAudio();
  void playPrompt(const std::string& name, bool fadeIn, platform::PromptPlayer::Completion completion = {});

  std::string currentState() const;
  const char* kind() const override { return "NQMiddleFaceVerifyViewController"; }

 protected:
  NQMiddleFaceVerifyViewController(std::weak_ptr<NQFaceVerifyViewControllerDelegate> delegate, DetectorFactory detector,
                                   CaptureFactory capture);
  void setupUI() override;

 private:
  std::shared_ptr<NQMiddleFaceVerifyViewController> self();
  std::weak_ptr<NQMiddleFaceVerifyViewController> weakSelf();
  // Runs on the main loop: at once when already there.
  void onMain(std::function<void()> task);
  void animate(double seconds, std::function<void()> changes, std::function<void()> completion = {});
  void fire(const char* event);
  void afterActionPassed(NQLivenessDetectingType type);
  void uploadFinished(std::map<std::string, std::string> parameters, bool isSuccess, ui::ViewController* progress);

  CaptureFactory makeCapture_;
  bool isMuting_ = false;
  // Counts attempts, so an old attempt's prompt ending does not open the new one's frames.
  int attempt_ = 0;
  std::unique_ptr<platform::AudioPlayer> didiAudioPlayer_;
  std::weak_ptr<ui::ViewController> progress_;
};

}  // namespace mvs
