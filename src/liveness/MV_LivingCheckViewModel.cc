/*
 * Runs one liveness attempt from start to hand-over. reStart draws an order and chains voice
 * prompts whose completions arm the detector. Capture buffers then enter through
 * facecaptureOutput, and the detector's callbacks count frames, advance the order or pause the run
 * through recheck. Work for the screen or the player is posted with onMain, while the atomics
 * carry run state between threads and mutex_ guards the order, the awaited video and teardown.
 * When all three actions have passed, the recorder is stopped and recordingEnded or a posted task
 * hands the image and video over. setCameraManger must come before reStart, which uses the camera
 * manager's recorder.
 */
#include "liveness/MV_LivingCheckViewModel.h"

#include "liveness/MERQ_FaceUtils.h"
#include "liveness/PlayCenter.h"
#include "liveness/RZFileManager.h"
#include "platform/base64.h"
#include "platform/log.h"
#include "platform/ui/ui_host.h"

namespace mvs {
namespace {
constexpr const char* kLivingViewModelLogTag = "liveness";

// Looks up the pause after a prompt. A name outside the table gets 0, which PlayCenter takes as no
// pause, so its completion runs as soon as the sound's time is up.
double delayOf(const std::string& prompt) {
  for (const auto& p : livenessPrompts()) {
    if (prompt == p.name) return p.afterDelay;
  }
  return 0;
}

void play(const std::string& prompt, std::function<void()> complete = {}) {
  PlayCenter::share().playSound(prompt, delayOf(prompt), std::move(complete));
}

// Answers null for a type outside the table. That includes 0, which reStart arms before the first
// action, so callers test the result before using counterOf or passedOf.
const LivenessActionRow* rowOf(LivenessActionType type) {
  for (const auto& r : livenessActions()) {
    if (r.type == type) return &r;
  }
  return nullptr;
}
}  // namespace

// The numbers count onFrameDetected calls for one action. For type 1 the prompt is played again at
// calls 30 and 60, and call 80 pauses the run with the alert title. Each pauseAt lies above its
// repeats, so the user hears them all first. The rows are static, which lets posted tasks keep
// plain pointers to them.
const std::array<LivenessActionRow, 3>& livenessActions() {
  static const std::array<LivenessActionRow, 3> rows{{
      {1, "眨眨眼", "eye", {30, 60}, 80, "没有检测到眨眼"},
      {2, "张张嘴", "mouth", {120}, 240, "没有检测到张嘴"},
      {3, "摇摇头", "head", {160}, 300, "没有检测到摇头"},
  }};
  return rows;
}

const std::array<LivenessPromptRow, 6>& livenessPrompts() {
  static const std::array<LivenessPromptRow, 6> rows{{
      {"keepfaceinrect", 2.0}, {"didi", 0}, {"verygood", 0}, {"eye", 0}, {"mouth", 0}, {"head", 0},
  }};
  return rows;
}

// One half of an agreement with discardVideos: each side sets its own flag under upload->mutex and
// then looks at the other's. Whichever comes second removes the video, so it is not deleted while
// the caller still needs it. Later calls return at the answered flag, and an upload without a url
// has nothing to remove.
void LivenessUpload::finish(const std::shared_ptr<LivenessUpload>& upload) {
  if (!upload) return;
  std::lock_guard lock(upload->mutex);
  if (upload->answered) return;
  upload->answered = true;
  if (upload->screenGone && upload->url) RZFileManager::removeItemAtPath(*upload->url);
}

std::shared_ptr<MV_LivingCheckViewModel> MV_LivingCheckViewModel::create(const LivenessEnvironment& env) {
  return std::shared_ptr<MV_LivingCheckViewModel>(new MV_LivingCheckViewModel(env));
}

// The link and the weak handle are taken from the parameter `env` in the initializer list, before
// the body clears the raw pointers in the env_ copy. Without a makeDetector factory the engine's
// own detector is used.
MV_LivingCheckViewModel::MV_LivingCheckViewModel(const LivenessEnvironment& env)
    : env_(env),
      loopLink_(env.mainLoop ? env.mainLoop->link() : nullptr),
      uiHost_(env.uiHost ? env.uiHost->weak() : ui::WeakHost()),
      liveDetelctor_(env.makeDetector ? env.makeDetector() : makeEngineLivenessDetector()) {
  // The loop and the screen host are reached through the link and the weak handle only.
  env_.mainLoop = nullptr;
  env_.uiHost = nullptr;
  LivingCheckCaptureEnvironment capture;
  capture.loop = loopLink_;
  capture.uuids = env_.uuids;
  capture.system = env_.captureSystem;
  capture.screen = env_.deviceInfo ? env_.deviceInfo->screen() : platform::ScreenMetrics{};
  capture.makeMicrophone = env_.makeMicrophone;
  cameraManager_ = MV_LivingCheckCameraManger::create(std::move(capture));
}

// destoryManager may have stopped the camera already, and tornDown_ tells so. The camera manager
// is released before discardVideos, so the recorder's file is closed before its folder is removed.
MV_LivingCheckViewModel::~MV_LivingCheckViewModel() {
  bool torn;
  {
    std::lock_guard lock(mutex_);
    torn = tornDown_;
  }
  if (!torn) cameraManager_->stopRunning();
  cameraManager_.reset();  // closes whatever the recorder still had open
  discardVideos();
}

std::vector<LivenessActionType> MV_LivingCheckViewModel::faceTypeArr() const {
  std::lock_guard lock(mutex_);
  return faceTypeArr_;
}

// The task holds only a weak reference, so a queued task does not keep the view model alive and is
// skipped once it has gone. Without a loop link the task is dropped.
void MV_LivingCheckViewModel::onMain(std::function<void(MV_LivingCheckViewModel&)> task) {
  std::weak_ptr<MV_LivingCheckViewModel> weak = weak_from_this();
  if (!loopLink_) return;
  loopLink_->post([weak, task = std::move(task)] {
    if (auto self = weak.lock()) task(*self);
  });
}

// Needs the object to be owned by a shared_ptr already, because weak_from_this supplies the
// delegates. The delegate and the end-of-recording callback are set before startRunning, so they
// are in place when the first buffers arrive.
void MV_LivingCheckViewModel::setCameraManger(ui::View& view) {
  cameraManager_->setDelegate(weak_from_this());
  std::weak_ptr<MV_LivingCheckViewModel> weak = weak_from_this();
  cameraManager_->onRecordingEnded = [weak](HJRecordOutcome outcome, const std::string& url) {
    if (auto self = weak.lock()) self->recordingEnded(outcome, url);
  };
  cameraManager_->setManager(view);
  cameraManager_->videoOutPut()->setSampleBufferDelegate(cameraManager_, cameraManager_->queue());
  cameraManager_->startRunning();
  cameraManager_->setUpWriter();
  liveDetelctor_->setDelegate(weak_from_this());
  liveDetelctor_->setIlluminationScoreThreshold(0.6f);
  liveDetelctor_->setOptions({{"enableLightDetection", 1}, {"lightDetectionFrequence", 1}});
  blueFrame_ = MERQ_FaceUtils::pngNamed("faceframeblue@2x", "lightness");
  redFrame_ = MERQ_FaceUtils::pngNamed("faceframered@2x", "lightness");
}

// Draws without replacement from a shrinking pool. With n = 3, 2^32 leaves a remainder of 1, so
// only the value 4294967295 is drawn again; with n = 2 nothing is. For example, draws 4 and 3 give
// index 1 of {1, 2, 3}, which is 2, then index 1 of {1, 3}, which is 3, and the last one left is
// 1: the order is 2, 3, 1.
std::vector<LivenessActionType> MV_LivingCheckViewModel::drawOrder(platform::Rng& rng) {
  // Draws past the last whole multiple of n are thrown back, so no index is favoured.
  auto below = [&rng](uint32_t n) {
    const uint64_t range = uint64_t(1) << 32;
    const uint64_t limit = range - range % n;
    for (;;) {
      uint32_t v = rng.next32();
      if (v < limit) return v % n;
    }
  };
  std::vector<LivenessActionType> pool{1, 2, 3}, order;
  for (uint32_t left = 3; left > 0; --left) {
    // The last action needs no draw, so an order uses two accepted random numbers.
    uint32_t i = left > 1 ? below(left) : 0;
    order.push_back(pool[i]);
    pool.erase(pool.begin() + i);
  }
  return order;
}

void MV_LivingCheckViewModel::randomFaceTypeArr() {
  auto order = drawOrder(*env_.rng);
  std::lock_guard lock(mutex_);
  faceTypeArr_ = std::move(order);
}

// Detection is switched off while the type changes and comes back on only after the new check has
// started, so no buffer is judged halfway between two actions. Type 0 matches no action row, so
// its reports move neither counters nor the order.
void MV_LivingCheckViewModel::armDetector(LivenessActionType type) {
  liveDetelctor_->setDetectFlag(false);
  liveDetelctor_->endLiveCheck();
  liveDetelctor_->setNextType(type);
  liveDetelctor_->startLiveCheck();
  liveDetelctor_->setDetectFlag(true);
}

// Begins a run from nothing: the old recording is stopped before its folder is deleted, and a new
// writer is set up afterwards. The rest is a chain of prompt completions: keepfaceinrect, a 2 s
// pause, didi, then recording and the first action. PlayCenter::isStop drops the pending
// completion, which is how recheck and destoryManager break the chain.
void MV_LivingCheckViewModel::reStart() {
  if (auto recorder = cameraManager_->writeManager()) recorder->stopWrite();
  RZFileManager::removeItemAtPath(cameraManager_->videoFolder());
  cameraManager_->setUpWriter();
  {
    std::lock_guard lock(mutex_);
    // A late report from the recording just stopped must not count as this run's hand-over.
    awaitingHandOver_ = false;
    handOverUrl_.reset();
  }
  // -1 equals neither face state, so the next buffer that gets as far as the mask check sets the
  // frame image again.
  shownMask_ = -1;
  // recheck leaves prompts off, and playSound ignores requests in that state, so they are switched
  // on before the first one.
  PlayCenter::share().isPlay();
  randomFaceTypeArr();
  std::weak_ptr<MV_LivingCheckViewModel> weak = weak_from_this();
  play("keepfaceinrect", [weak] {
    auto self = weak.lock();
    if (!self) return;
    auto host = self->uiHost_.lock();
    if (auto screen = self->delegate.lock())
      screen->animateIMG()->startAnimating(host ? host->now() : platform::Duration{0});
    self->armDetector(0);
    // From here a lost face pauses the run, even though recording and the first action start only
    // after didi.
    self->isStartCheck = true;
    play("didi", [weak] {
      auto self = weak.lock();
      if (!self) return;
      if (auto screen = self->delegate.lock()) screen->animateIMG()->stopAnimating();
      if (auto recorder = self->cameraManager_->writeManager()) recorder->startWrite();
      auto order = self->faceTypeArr();
      if (!order.empty()) self->nextCheckByType(order.front());
    });
  });
}

// Clears the progress of a run but leaves isCouseCheck alone; the retry action lifts that pause
// itself.
void MV_LivingCheckViewModel::resetData() {
  eyeCount = headCount = mouthCount = 0;
  eyeCheck = headCheck = mouthCheck = false;
  isStartCheck = false;
  isCompleteCheck = false;
}

// Reached from the capture queue after a success and from the prompt chain at the start, hence the
// post to the main loop. The detector is armed for the new type only when both prompts have been
// heard, so the user knows the action before it is judged.
void MV_LivingCheckViewModel::nextCheckByType(LivenessActionType type) {
  const LivenessActionRow* row = rowOf(type);
  if (!row) return;
  onMain([row](MV_LivingCheckViewModel& self) {
    if (auto screen = self.delegate.lock()) screen->statusLabel()->text = row->statusText;
    std::weak_ptr<MV_LivingCheckViewModel> weak = self.weak_from_this();
    play("verygood", [weak, row] {
      play(row->prompt, [weak, row] {
        auto self = weak.lock();
        if (!self) return;
        self->armDetector(row->type);
        self->isStartCheck = true;
      });
    });
  });
}

// Gives null for types outside 1 to 3, so callers dereference it only after rowOf has found a row.
std::atomic<int>* MV_LivingCheckViewModel::counterOf(LivenessActionType type) {
  return type == 1 ? &eyeCount : type == 2 ? &mouthCount : type == 3 ? &headCount : nullptr;
}

std::atomic<bool>* MV_LivingCheckViewModel::passedOf(LivenessActionType type) {
  return type == 1 ? &eyeCheck : type == 2 ? &mouthCheck : type == 3 ? &headCheck : nullptr;
}

// Every buffer present goes to the detector first, even in a paused or completed run; only the
// mask and the lost-face check stop then. Without a buffer the detector's last face state is still
// read.
void MV_LivingCheckViewModel::facecaptureOutput(const std::optional<platform::MediaSample>& sampleBuffer) {
  if (sampleBuffer) liveDetelctor_->detectWithBuffer(*sampleBuffer);
  if (isCompleteCheck || isCouseCheck) return;
  bool face = liveDetelctor_->faceDetected();
  // The exchange stores the new state and yields the old one, so a task is posted only when the
  // face appears or disappears, not for each buffer.
  if (shownMask_.exchange(face ? 1 : 0) != (face ? 1 : 0)) {
    onMain([face](MV_LivingCheckViewModel& self) {
      if (auto screen = self.delegate.lock()) screen->maskImageView()->image = face ? self.blueFrame_ : self.redFrame_;
    });
  }
  if (face) return;
  if (isStartCheck) recheck("未检测到人脸");
}

// Counts the frames spent on an action. Thresholds are compared for equality, so each fires once
// as the counter climbs; a skipped value would miss its prompt or pause. Once the action has
// passed, no more prompts or pauses come from it.
void MV_LivingCheckViewModel::onFrameDetected(LivenessActionType detectType, const std::string&) {
  if (!isStartCheck || isCouseCheck) return;
  const LivenessActionRow* row = rowOf(detectType);
  if (!row) return;
  int count = ++*counterOf(detectType);
  if (*passedOf(detectType)) return;
  for (int at : row->repeatAt) {
    if (count == at) {
      onMain([row](MV_LivingCheckViewModel&) { play(row->prompt); });
    }
  }
  if (count == row->pauseAt) recheck(row->alertTitle);
}

// A success removes the front of the order and starts the next action, or praises the user after
// the last. Types without a row skip that step but still reach the completion test, which
// isCompleteCheck limits to one hand-over per run.
void MV_LivingCheckViewModel::onDetectionSuccess(LivenessActionType detectType) {
  if (isCouseCheck) return;
  if (rowOf(detectType)) {
    *passedOf(detectType) = true;
    *counterOf(detectType) = 0;
    std::optional<LivenessActionType> next;
    {
      std::lock_guard lock(mutex_);
      if (!faceTypeArr_.empty()) faceTypeArr_.erase(faceTypeArr_.begin());
      if (!faceTypeArr_.empty()) next = faceTypeArr_.front();
    }
    if (next) {
      nextCheckByType(*next);
    } else {
      onMain([](MV_LivingCheckViewModel&) { play("verygood"); });
    }
  }
  if (eyeCheck && mouthCheck && headCheck && !isCompleteCheck) {
    auto recorder = cameraManager_->writeManager();
    bool finishing;
    {
      // Under the lock, so the report of the end that this stop starts finds the hand-over
      // awaited.
      std::lock_guard lock(mutex_);
      // recordingEnded takes this same non-recursive mutex, so stopWrite must not deliver its
      // report on this thread before returning.
      finishing = recorder && recorder->stopWrite();
      awaitingHandOver_ = finishing;
      handOverUrl_ = cameraManager_->videoUrl();
    }
    isCompleteCheck = true;
    // The hand-over waits for the file to be finished (recordingEnded). A recording that ended
    // before (the writer could not be made, a write failed, the 60 s limit) has been reported
    // already: nothing is recorded and the run goes on, handing over at once without a video.
    if (!finishing) {
      if (recorder) logWarn(kLivingViewModelLogTag, "the recording ended before the check; handed over without it");
      onMain([](MV_LivingCheckViewModel& self) { self.uploadCheckImage(std::nullopt); });
    }
  }
}

void MV_LivingCheckViewModel::onDetectionFailed(LivenessActionType, std::size_t) {}

// Accepts one report per run: the url must match the awaited video, which rejects a recording from
// an earlier run, and clearing awaitingHandOver_ turns away a repeat. Any outcome but Finished
// still hands over the image, without a video.
void MV_LivingCheckViewModel::recordingEnded(HJRecordOutcome outcome, const std::string& url) {
  {
    std::lock_guard lock(mutex_);
    // Nothing is handed over once the screen is going.
    if (tornDown_ || !awaitingHandOver_ || !handOverUrl_ || *handOverUrl_ != url) return;
    awaitingHandOver_ = false;
  }
  if (outcome != HJRecordOutcome::Finished) {
    logWarn(kLivingViewModelLogTag, "the run's video was not finished; handed over without it");
  }
  uploadCheckImage(outcome == HJRecordOutcome::Finished ? std::optional<std::string>(url) : std::nullopt);
}

// Either part may be absent: the text stays empty when the detector has no image or its JPEG
// encoding yields no bytes. The screen is told all the same, so the run still ends in a hand-over.
void MV_LivingCheckViewModel::uploadCheckImage(const std::optional<std::string>& videoUrl) {
  std::optional<std::string> text;
  if (auto image = liveDetelctor_->getResultLiveCheckImage()) {
    Bytes jpeg = image->jpegData(0.6);
    if (!jpeg.empty()) text = platform::base64Encode(jpeg);
  }
  if (auto screen = delegate.lock()) screen->viewModelFaceCheckNetWorkHandler(text, videoUrl);
}

// Pauses the run and asks whether to try again. isCouseCheck is raised before the alert is posted,
// so buffers arriving meanwhile cannot ask a second time. Leaving keeps it raised; only a retry
// lowers it, before clearing the progress and calling reStart.
void MV_LivingCheckViewModel::recheck(const std::string& message) {
  liveDetelctor_->setDetectFlag(false);
  liveDetelctor_->endLiveCheck();
  liveDetelctor_->reset();
  eyeCount = headCount = mouthCount = 0;
  eyeCheck = headCheck = mouthCheck = false;
  isStartCheck = false;
  isCompleteCheck = false;
  isCouseCheck = true;
  onMain([message](MV_LivingCheckViewModel& self) {
    PlayCenter::share().isStop();
    if (auto screen = self.delegate.lock()) screen->animateIMG()->stopAnimating();
    std::weak_ptr<MV_LivingCheckViewModel> weak = self.weak_from_this();
    self.showAlertView(
        message, "", "不试了",
        [weak](const ui::AlertAction&) {
          auto self = weak.lock();
          if (!self) return;
          self->isStartCheck = false;
          if (auto screen = self->delegate.lock()) screen->backClick();
        },
        "重试",
        [weak](const ui::AlertAction&) {
          auto self = weak.lock();
          if (!self) return;
          if (auto screen = self->delegate.lock()) screen->statusLabel()->text = "";
          self->isCouseCheck = false;
          self->resetData();
          self->reStart();
        });
  });
}

void MV_LivingCheckViewModel::showAlertView(const std::string& title, const std::string& message,
                                            const std::string& cancelBtnTitle,
                                            std::function<void(const ui::AlertAction&)> aCancelAction,
                                            const std::string& confirmBtnTitle,
                                            std::function<void(const ui::AlertAction&)> aConfirmAction) {
  auto alert = ui::AlertController::create(title, message);
  alert->id = "liveness.recheck";
  alert->addAction({cancelBtnTitle, ui::AlertActionStyle::Cancel, std::move(aCancelAction)});
  alert->addAction({confirmBtnTitle, ui::AlertActionStyle::Default, std::move(aConfirmAction)});
  MERQ_FaceUtils::currentViewControllerPresent(alert, true);
}

// The returned object is shared: the caller's side passes it to finish, while upload_ lets
// discardVideos see whether an answer has come.
std::shared_ptr<LivenessUpload> MV_LivingCheckViewModel::beginUpload(const std::optional<std::string>& url) {
  auto upload = std::make_shared<LivenessUpload>();
  upload->url = url;
  std::lock_guard lock(mutex_);
  upload_ = upload;
  return upload;
}

// The delegate is removed first so that buffers stop reaching this object while it shuts down.
// tornDown_ then makes recordingEnded ignore late reports and spares the destructor a second
// stopRunning.
void MV_LivingCheckViewModel::destoryManager() {
  cameraManager_->setDelegate({});
  cameraManager_->stopRunning();
  liveDetelctor_->endLiveCheck();
  PlayCenter::share().isStop();
  {
    std::lock_guard lock(mutex_);
    tornDown_ = true;
  }
  discardVideos();
}

// The pointer is copied under mutex_ and that lock released before upload->mutex is taken, so the
// two are not held together. With no upload, or one already answered, the whole video folder goes;
// otherwise finish removes the file later. Running again from the destructor finds nothing at the
// path, and removeItemAtPath just answers false.
void MV_LivingCheckViewModel::discardVideos() {
  std::shared_ptr<LivenessUpload> upload;
  {
    std::lock_guard lock(mutex_);
    upload = upload_;
  }
  if (upload) {
    std::lock_guard lock(upload->mutex);
    upload->screenGone = true;
    // The caller still uploads this run's video: it goes when the caller answers.
    if (!upload->answered) return;
  }
  std::string caches = RZFileManager::cachesDir();
  if (!caches.empty()) RZFileManager::removeItemAtPath(caches + "/videoFolder");
}

}  // namespace mvs
