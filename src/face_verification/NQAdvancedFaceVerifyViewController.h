// The digit-reading verification screen: the camera preview behind a face frame, a guide
// prompt, then the prompter that shows four digits while the camera and microphone record; the
// recording must hold a voice before it is uploaded for comparison. Every step is an action of
// the advanced flow machine; the screen only fires its events.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "face_verification/NQFaceBasicController.h"
#include "face_verification/NQFaceCaptureService.h"
#include "face_verification/NQFaceDetectManager.h"
#include "face_verification/NQFaceKalaokViewController.h"
#include "face_verification/NQFacePreviewView.h"
#include "face_verification/NQFaceResultViewController.h"
#include "platform/dispatch_queue.h"
#include "platform/loop_timer.h"
#include "platform/main_loop.h"
#include "platform/media/prompt_player.h"


namespace mvs {

class NQAdvancedFaceVerifyViewController : public NQFaceBasicController,
                                           public NQFaceCaptureServiceDelegate,
                                           public NQFaceKalaokViewControllerDelegate,
                                           public NQFaceResultViewControllerDelegate {
 public:
  static constexpr long kRetryAlertTag = 6678;
  static constexpr long kPermissionAlertTag = 6666;

  // Without a detector the face engine's is used.
  static std::shared_ptr<NQAdvancedFaceVerifyViewController> create(
      std::weak_ptr<NQFaceVerifyViewControllerDelegate> delegate,
      std::unique_ptr<NQFaceLiveDetectorPort> detector = nullptr);
  ~NQAdvancedFaceVerifyViewController() override;

  // The four digits; nothing after a failed fetch.
  std::optional<std::string> lips;
  bool isFirstGetActiveType = true;
  std::optional<std::string> captureVideo;  // main loop only
  std::atomic<bool> isRecording{false};
  std::atomic<bool> enablePreStageDetect{false};
  std::atomic<bool> enableRecording{false};
  std::atomic<bool> enableDetectFace{false};
  std::atomic<bool> isFaceAnimationToIn{false};
  std::atomic<bool> isFaceAnimationToOut{false};
  bool isMuting() const { return isMuting_; }
  void setIsMuting(bool muting);

  // The sound of the current recording, copied under its lock.
  Bytes audioDataBuffer() const;

  std::shared_ptr<NQFaceCaptureService> captureService;
  std::shared_ptr<NQFaceDetectManager> detectManager;
  std::shared_ptr<NQFacePreviewView> preView;
  std::shared_ptr<ui::ImageView> maskFrameView;
  std::shared_ptr<ui::Button> guideWord;
  std::shared_ptr<NQFaceLightTipsView> lightTips;
  std::shared_ptr<NQFaceAnimationEyeView> animationEye;
  std::shared_ptr<NQFaceKalaokViewController> kalaokViewController;
  std::shared_ptr<ui::BarButtonItem> muteItem;
  ui::ImagePtr whiteImage, blueImage, redImage;
  // Runs on each capture service the screen makes, before it starts (a host's or a test's
  // microphone and camera choices).
  std::function<void(NQFaceCaptureService&)> captureServiceConfigurator;
  bool preProcessingTimerRunning() const { return preProcessingTimer_.pending(); }
  // The serial queue of the recording callbacks.
  const std::shared_ptr<platform::DispatchQueue>& callbackQueue() const { return callbackQueue_; }

  // --- base hooks ---
  void viewDidLoad() override;
  void viewDidLayoutSubviews();
  void viewWillDisappear(bool animated) override;
  void enterPreFaceVerifyView() override {}
  void setupBaseStateMachine() override;
  void leftBarButtonItemDidClick() override { userCancel(); }
  void applicationDidEnterBackground() override { userCancel(); }
  void customDialogButtonTouchUpInside(NQFaceCustomAlertView& alertView, long buttonIndex) override;
  void progressViewUserChooseCancel(ui::ViewController&) override { userCancel(); }
  void progressViewControllerDidStartProgress(ui::ViewController& progressViewController) override;
  void setupVolume();

  // --- capture service ---
  void captureServiceDidOutputSampleBuffer(NQFaceCaptureService& service, const platform::CameraFramePtr& frame) override;
  bool answersDidGetAudioData() const override { return true; }
  void captureServiceDidGetAudioData(NQFaceCaptureService& service, const Bytes& data) override;
  void captureServiceRecordingDidStart(NQFaceCaptureService& service) override;
  void captureServiceRecordingDidStop(NQFaceCaptureService& service) override;
  void captureServiceRecordingDidFailWithError(NQFaceCaptureService& service, const NQFaceMediaError& error) override;
  void captureServiceDidStopRunningWithError(NQFaceCaptureService& service, const NQFaceMediaError& error) override;

  // --- prompter ---
  void kalaokViewControllerDidStopKalaokWith(NQFaceKalaokViewController& controller,
                                             const std::optional<std::string>& readLips) override;
  void kalaokViewControllerDidStopUpdateNumberWith(NQFaceKalaokViewController& controller, float terminaTime) override;

  // --- result screen ---
  void faceResultViewControllerDidDismissToRootVC() override;
  void faceResultViewControllerDidDismissOut(bool isSuccess, const std::optional<std::string>& faceCode,
                                             const std::optional<std::string>& faceMsg,
                                             const std::optional<std::string>& sign) override;

  void pushResultViewController(const nlohmann::json& parameters);
  // Whether the recording holds a voice.
  bool detectedAudio();

  const char* kind() const override { return "NQAdvancedFaceVerifyViewController"; }

 protected:
  void setupUI() override;

 private:
  explicit NQAdvancedFaceVerifyViewController(std::weak_ptr<NQFaceVerifyViewControllerDelegate> delegate);
  std::shared_ptr<NQAdvancedFaceVerifyViewController> self();
  std::string state() const;
  bool inState(const char* name) const { return state() == name; }
  void fire(const char* event, const std::function<void()>& then = {});
  void fireAlert(const std::string& title, const std::string& message, std::vector<std::string> buttons, long tag);
  void onMain(std::function<void(NQAdvancedFaceVerifyViewController&)> work);
  void userCancel();

  void resetStatus();
  void stopAllTimers();
  void stopAllSounds();
  void stopDidiAudio();
  void playDidiAudio();
  void playPrompt(const std::string& name, platform::PromptPlayer::Completion completion = {});
  void stopCaptureService();
  void createCaptureService();
  void startPreProcessing();
  void getReadLipsStringWithCompletionBlock(std::function<void(bool)> completion);
  void digitsAtHand();
  void didDetectFaceInFrame(bool found);
  void beginCaptureRecordVideo();
  void captureServiceNeedToStopRecording();
  void pushProgressViewController();

  bool isMuting_ = false;
  mutable std::mutex audioMutex_;
  Bytes audioDataBuffer_;
  platform::LoopTimer preProcessingTimer_;
  std::unique_ptr<platform::AudioPlayer> didiAudioPlayer_;
  std::shared_ptr<platform::DispatchQueue> callbackQueue_, faceDetectQueue_;
};

}  // namespace mvs
