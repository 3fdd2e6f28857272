/*
 * Walks a person through a sequence of liveness actions on top of the engine's detector, reached
 * through a port so that another detector can take its place. Screens set a sequence, set
 * shouldDetectLiveness, call startNextDetectType and feed frames to doDetectFace. A detected
 * action travels from the engine through the forwarder and the success handler to the delegate.
 * The driver does not move on by itself: the next action starts only when startNextDetectType is
 * called again, until the closing "0" reports the end.
 */
#include "face_verification/NQFaceDetectManager.h"

#include <chrono>
#include <mutex>
#include <utility>

namespace mvs {
namespace {

// Adapts the engine's LiveDetector to the port. Calls pass straight through, and of the engine's
// reports only success comes back, by way of the forwarder.
class EngineLiveDetector : public NQFaceLiveDetectorPort {
 public:
  EngineLiveDetector() : forwarder_(std::make_shared<Forwarder>()) { detector_.setDelegate(forwarder_); }
  // Detaches the delegate first, since forwarder_ is declared after detector_ and is therefore
  // destroyed before it.
  ~EngineLiveDetector() override { detector_.setDelegate({}); }

  void setSuccessHandler(std::function<void(LivenessDetectionType)> handler) override {
    forwarder_->onSuccess = std::move(handler);
  }
  void setOptions(const nlohmann::json& options) override { detector_.setOptions(options); }
  void setIlluminationScoreThreshold(float t) override { detector_.setIlluminationScoreThreshold(t); }
  void setDetectFlag(bool on) override { detector_.setDetectFlag(on); }
  void setNextType(LivenessDetectionType type) override { detector_.setNextType(type); }
  void setPrepareStageFlag(bool on) override { detector_.setPrepareStageFlag(on); }
  bool getPrepareStageFlag() const override { return detector_.getPrepareStageFlag(); }
  bool detectWithBuffer(const platform::CameraFrame& frame) override { return detector_.detectWithBuffer(frame); }
  bool faceDetected() const override { return detector_.faceDetected(); }
  double getIlluminationScore() const override { return detector_.getIlluminationScore(); }
  std::vector<float> getPupils() const override { return detector_.getPupils(); }
  std::vector<int> getPoses() const override { return detector_.getPoses(); }
  CGRect getFaceRect() const override { return detector_.getFaceRect(); }
  void startLiveCheck() override { detector_.startLiveCheck(); }
  void endLiveCheck() override { detector_.endLiveCheck(); }
  ImagePtr getResultLiveCheckImage() const override { return detector_.getResultLiveCheckImage(); }
  FaceImage faceImage() const override { return detector_.faceImage(); }
  void reset() override { detector_.reset(); }

 private:
  // Failure and per-frame reports are of no use to the driver.
  struct Forwarder : LiveDetectorDelegate {
    std::function<void(LivenessDetectionType)> onSuccess;
    void onDetectionFailed(LiveDetector&, LivenessDetectionType, LivenessDetectionFailedType) override {}
    void onDetectionSuccess(LiveDetector&, LivenessDetectionType type) override {
      // The handler may be empty, before one is set or after the manager's destructor clears it,
      // and calling an empty std::function throws.
      if (onSuccess) onSuccess(type);
    }
    void onFrameDetected(LiveDetector&, LivenessDetectionType, const std::string&) override {}
  };
  LiveDetector detector_;
  std::shared_ptr<Forwarder> forwarder_;
};

}  // namespace

std::unique_ptr<NQFaceLiveDetectorPort> NQFaceMakeEngineLiveDetector() { return std::make_unique<EngineLiveDetector>(); }

namespace {
// Guards the installed factory, which may be replaced on one thread while another makes a
// detector.
std::mutex factoryMutex;
NQFaceLiveDetectorFactory& installedFactory() {
  static NQFaceLiveDetectorFactory factory;
  return factory;
}
// Copies the factory under the lock but calls it after release. The mutex is not recursive, so a
// factory that itself called NQFaceSetLiveDetectorFactory would otherwise deadlock.
std::unique_ptr<NQFaceLiveDetectorPort> makeDefaultDetector() {
  NQFaceLiveDetectorFactory factory;
  {
    std::lock_guard lock(factoryMutex);
    factory = installedFactory();
  }
  return factory ? factory() : NQFaceMakeEngineLiveDetector();
}
}  // namespace

NQFaceLiveDetectorFactory NQFaceSetLiveDetectorFactory(NQFaceLiveDetectorFactory factory) {
  std::lock_guard lock(factoryMutex);
  // Swaps in one step under the lock, so the caller gets exactly the factory it displaced and can
  // put it back later.
  return std::exchange(installedFactory(), std::move(factory));
}

// An installed factory must return a detector, because the constructor dereferences it at once.
// The handler is attached here and not in the constructor, where no shared_ptr owns the object yet
// and a weak one could not be taken.
std::shared_ptr<NQFaceDetectManager> NQFaceDetectManager::create(platform::MainLoop& loop,
                                                                 std::unique_ptr<NQFaceLiveDetectorPort> detector) {
  auto manager = std::shared_ptr<NQFaceDetectManager>(
      new NQFaceDetectManager(loop, detector ? std::move(detector) : makeDefaultDetector()));
  // The manager owns the detector and the detector holds the handler, so a strong pointer in it
  // would form a cycle and neither would be freed.
  std::weak_ptr<NQFaceDetectManager> weak = manager;
  manager->liveDetector_->setSuccessHandler([weak](LivenessDetectionType type) {
    if (auto m = weak.lock()) m->onDetectionSuccess(type);
  });
  return manager;
}

NQFaceDetectManager::NQFaceDetectManager(platform::MainLoop& loop, std::unique_ptr<NQFaceLiveDetectorPort> detector)
    : loop_(loop.link()), liveDetector_(std::move(detector)) {
  liveDetector_->setOptions({{"enableLightDetection", 1}, {"lightDetectionFrequence", 1}});
  liveDetector_->setIlluminationScoreThreshold(0.7f);
}

// The handler is cleared while the detector still exists, so no success report comes through it
// during teardown.
NQFaceDetectManager::~NQFaceDetectManager() { liveDetector_->setSuccessHandler(nullptr); }

// Keeps order and repeats and drops everything else: "3,1x1" becomes "311".
std::string NQFaceDetectManager::filtrateActiveType(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c == '1' || c == '2' || c == '3') out += c;
  return out;
}

// Restarts from the first action. The added "0" is the end mark that startNextDetectType maps to
// End, so "2 1" becomes "210". Text with no usable digit falls back to the full set, "1230".
void NQFaceDetectManager::setDetectSequencen(const std::string& sequence) {
  activeType.clear();
  std::string filtered = filtrateActiveType(sequence);
  activeType = filtered.empty() ? "1230" : filtered + "0";
  curType = 0;
}

// Each call handles one character of activeType. With "210" the first call starts a blink, the
// second a head shake, and the third reports the end. Does nothing while shouldDetectLiveness is
// false.
void NQFaceDetectManager::startNextDetectType() {
  if (!shouldDetectLiveness) return;
  // A position outside the string yields an empty character, which also maps to End. So a call
  // before any sequence was set finishes at once instead of reading out of range.
  std::string character = curType >= 0 && size_t(curType) < activeType.size() ? activeType.substr(size_t(curType), 1) : "";
  NQLivenessDetectingType type = getNQLivenessDetectingTypeFromNSString(character);
  auto delegate = delegate_.lock();
  if (type != NQLivenessDetectingTypeEnd) {
    // The delegate hears of the action before the pause, so the screen can show its prompt ahead
    // of detection.
    if (delegate) delegate->faceDetectManagerWillDetectFrameOnType(*this, type);
    liveDetector_->setDetectFlag(false);
    // The delayed task must not keep the manager alive; if a screen drops it within the half
    // second, the task finds nothing and does nothing.
    std::weak_ptr<NQFaceDetectManager> weak = weak_from_this();
    loop_->postAfter(std::chrono::milliseconds(500), [weak, type] {
      if (auto m = weak.lock()) {
        // The action is chosen before detection is switched on again, so no frame is judged
        // against the previous one. The type is captured by value because curType has moved on by
        // then.
        m->liveDetector_->setNextType(getLivenessDetectionTypeFrom(type));
        m->liveDetector_->setDetectFlag(true);
      }
    });
    // Advances when the action is started, not when it is detected, so a further call skips to the
    // next action whatever the outcome of this one.
    curType += 1;
    return;
  }
  // curType stays on the end mark, so calling again reports the end again until a new sequence is
  // set.
  liveDetector_->setDetectFlag(false);
  if (delegate) delegate->faceDetectManagerDidFinishedDetectOnType(*this, NQLivenessDetectingTypeEnd);
}

void NQFaceDetectManager::startPrepareStage() {
  liveDetector_->setDetectFlag(true);
  liveDetector_->setPrepareStageFlag(true);
}

void NQFaceDetectManager::stopDetection() { liveDetector_->setDetectFlag(false); }
void NQFaceDetectManager::doDetectFace(const platform::CameraFrame& frame) { liveDetector_->detectWithBuffer(frame); }
bool NQFaceDetectManager::isFaceDetected() const { return liveDetector_->faceDetected(); }
bool NQFaceDetectManager::getPrepareStageFlag() const { return liveDetector_->getPrepareStageFlag(); }
double NQFaceDetectManager::getIlluminationScore() const { return liveDetector_->getIlluminationScore(); }
std::vector<float> NQFaceDetectManager::getPupils() const { return liveDetector_->getPupils(); }
std::vector<int> NQFaceDetectManager::getPoses() const { return liveDetector_->getPoses(); }
CGRect NQFaceDetectManager::getFaceRect() const { return liveDetector_ ? liveDetector_->getFaceRect() : CGRect{}; }
void NQFaceDetectManager::beginToGetBestImage() { liveDetector_->startLiveCheck(); }
void NQFaceDetectManager::endToGetBestImage() { liveDetector_->endLiveCheck(); }
ImagePtr NQFaceDetectManager::getLivingResultBestImage() const { return liveDetector_->getResultLiveCheckImage(); }
ImagePtr NQFaceDetectManager::faceImageAndGetBestImage() const { return liveDetector_->faceImage().getBestImage(); }
void NQFaceDetectManager::resetLiveDetecter() { liveDetector_->reset(); }

// The service's digits are not the enum's values: "1" is a head shake, which is 3 in the enum, and
// "2" is a blink, which is 1. They must go through this mapping and not a cast.
NQLivenessDetectingType NQFaceDetectManager::getNQLivenessDetectingTypeFromNSString(const std::string& character) {
  if (character == "1") return NQLivenessDetectingTypeHeadShake;
  if (character == "2") return NQLivenessDetectingTypeBlink;
  if (character == "3") return NQLivenessDetectingTypeMouth;
  return NQLivenessDetectingTypeEnd;
}

// Values 0 to 3 agree on both sides, but End is 4 in the package and 9 in the engine. Any value
// not listed also becomes 9.
LivenessDetectionType NQFaceDetectManager::getLivenessDetectionTypeFrom(NQLivenessDetectingType type) {
  switch (type) {
    case NQLivenessDetectingTypeNone: return 0;
    case NQLivenessDetectingTypeBlink: return 1;
    case NQLivenessDetectingTypeMouth: return 2;
    case NQLivenessDetectingTypeHeadShake: return 3;
    default: return 9;
  }
}

// The way back: 0 to 3 keep their value, 9 becomes End, and other values above 3, such as 5,
// become None.
NQLivenessDetectingType NQFaceDetectManager::getNQLivenessDetectionTypeFrom(LivenessDetectionType type) {
  if (type <= 3) return NQLivenessDetectingType(type);
  return type == 9 ? NQLivenessDetectingTypeEnd : NQLivenessDetectingTypeNone;
}

// Only reports; the sequence position is untouched. Without a living delegate the success is
// dropped.
void NQFaceDetectManager::onDetectionSuccess(LivenessDetectionType detectType) {
  if (auto d = delegate_.lock()) d->faceDetectManagerDidDetectSuccessOnType(*this, getNQLivenessDetectionTypeFrom(detectType));
}

}  // namespace mvs
