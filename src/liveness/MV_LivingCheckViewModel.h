// The liveness check behind the screen: a random order of the three actions, the voice prompts
// between them, the detector's verdict on every buffer, prompt repeats and pauses when an action
// is slow or the face is lost, and the hand-over of the best frame and the finished video.
// Flags and counters are single atomics shared by the main loop and the capture queue.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "liveness/LivenessDetector.h"
#include "liveness/LivenessEnvironment.h"
#include "liveness/MV_LivingCheckCameraManger.h"
#include "platform/ui/alert.h"
#include "platform/ui/controls.h"

namespace mvs {

// What the check updates on its screen; main loop only.
class MV_LivingCheckViewModelProtocol {
 public:
  virtual ~MV_LivingCheckViewModelProtocol() = default;
  virtual ui::Label* statusLabel() = 0;
  virtual ui::ImageView* animateIMG() = 0;
  virtual ui::ImageView* maskImageView() = 0;
  virtual void viewModelFaceCheckNetWorkHandler(const std::optional<std::string>& base64Image,
                                                const std::optional<std::string>& videoUrl) = 0;
  // Leaves the screen; the caller hears 22001 once it has gone.
  virtual void backClick() = 0;
};

// One action's row: what the screen says, the prompt and when the check repeats or pauses.
struct LivenessActionRow {
  LivenessActionType type;
  const char* statusText;
  const char* prompt;
  std::vector<int> repeatAt;
  int pauseAt;
  const char* alertTitle;
};
const std::array<LivenessActionRow, 3>& livenessActions();

struct LivenessPromptRow {
  const char* name;
  double afterDelay;
};
const std::array<LivenessPromptRow, 6>& livenessPrompts();

// A hand-over's video while the caller uploads it: kept until the caller has answered, then
// removed when the screen has gone.
struct LivenessUpload {
  std::mutex mutex;
  bool answered = false;
  bool screenGone = false;
  std::optional<std::string> url;
  // The caller answered (first call only matters).
  static void finish(const std::shared_ptr<LivenessUpload>& upload);
};

class MV_LivingCheckViewModel : public LivenessDetectorDelegate,
                                public MV_LivingCheckCameraMangerProtocol,
                                public std::enable_shared_from_this<MV_LivingCheckViewModel> {
 public:
  // `env` resolved.
  static std::shared_ptr<MV_LivingCheckViewModel> create(const LivenessEnvironment& env);
  ~MV_LivingCheckViewModel() override;

  std::weak_ptr<MV_LivingCheckViewModelProtocol> delegate;

  // Main loop.
  void setCameraManger(ui::View& view);
  void reStart();
  void resetData();
  void destoryManager();
  // The hand-over the screen passes to the caller; its video stays until the caller answers.
  std::shared_ptr<LivenessUpload> beginUpload(const std::optional<std::string>& url);

  // Capture queue.
  void facecaptureOutput(const std::optional<platform::MediaSample>& sampleBuffer) override;
  void onDetectionFailed(LivenessActionType detectType, std::size_t type) override;
  void onDetectionSuccess(LivenessActionType detectType) override;
  void onFrameDetected(LivenessActionType detectType, const std::string& errmsg) override;

  std::atomic<bool> isCompleteCheck{false};
  std::atomic<bool> isStartCheck{false};
  std::atomic<bool> isCouseCheck{false};
  std::atomic<int> eyeCount{0}, headCount{0}, mouthCount{0};
  std::atomic<bool> eyeCheck{false}, headCheck{false}, mouthCheck{false};

  std::vector<LivenessActionType> faceTypeArr() const;
  // An order of the three actions, each of the six equally likely.
  static std::vector<LivenessActionType> drawOrder(platform::Rng& rng);
  const std::shared_ptr<MV_LivingCheckCameraManger>& cameraManager() const { return cameraManager_; }
  LivenessDetector& liveDetelctor() { return *liveDetelctor_; }

 private:
  explicit MV_LivingCheckViewModel(const LivenessEnvironment& env);
  void randomFaceTypeArr();
  void nextCheckByType(LivenessActionType type);
  void recheck(const std::string& message);
  void uploadCheckImage(const std::optional<std::string>& videoUrl);
  void showAlertView(const std::string& title, const std::string& message, const std::string& cancelBtnTitle,
                     std::function<void(const ui::AlertAction&)> aCancelAction, const std::string& confirmBtnTitle,
                     std::function<void(const ui::AlertAction&)> aConfirmAction);
  void armDetector(LivenessActionType type);
  void recordingEnded(HJRecordOutcome outcome, const std::string& url);
  void discardVideos();
  std::atomic<int>* counterOf(LivenessActionType type);
  std::atomic<bool>* passedOf(LivenessActionType type);
  // Runs `task` on the main loop while this view model and the loop live.
  void onMain(std::function<void(MV_LivingCheckViewModel&)> task);

  LivenessEnvironment env_;
  // The capture and detection threads may outlive the loop: they reach it through its link.
  std::shared_ptr<platform::LoopLink> loopLink_;
  ui::WeakHost uiHost_;
  std::shared_ptr<MV_LivingCheckCameraManger> cameraManager_;
  std::shared_ptr<LivenessDetector> liveDetelctor_;
  ui::ImagePtr blueFrame_, redFrame_;
  std::atomic<int> shownMask_{-1};  // 1 blue, 0 red, -1 not set by this run

  mutable std::mutex mutex_;  // guards what follows
  std::vector<LivenessActionType> faceTypeArr_;
  std::optional<std::string> handOverUrl_;  // the completed run's video, until its recording ends
  bool awaitingHandOver_ = false;
  std::shared_ptr<LivenessUpload> upload_;
  bool tornDown_ = false;
};

}  // namespace mvs
