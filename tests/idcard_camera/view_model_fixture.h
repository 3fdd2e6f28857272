// Shared by the frame-analysis suites: a delegate that records every report, and a view model
// set up for a 375-point screen with the camera guide of the card screen.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "idcard_camera/mv_card_camera_view_model.h"
#include "idcard_camera/yunmai_manager.h"
#include "testsupport/idcard/scripted_id_card.h"

namespace mvs::test {

class RecordingDelegate : public MV_CardCameraViewModelProtocol {
 public:
  void cameraUndetectableIdCard() override { add("undetectable"); }
  void cameraDetectableButNotPast() override { add("notPast"); }
  void cameraPhotoPast(std::shared_ptr<MV_idCardInfo> info) override {
    std::lock_guard lock(mutex_);
    reports_.push_back("past");
    past_.push_back(std::move(info));
  }
  void cameraSavePhotoCache() override { add("saved"); }

  std::vector<std::string> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  std::vector<std::shared_ptr<MV_idCardInfo>> past() const {
    std::lock_guard lock(mutex_);
    return past_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    reports_.clear();
    past_.clear();
  }

 private:
  void add(const char* r) {
    std::lock_guard lock(mutex_);
    reports_.push_back(r);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> reports_;
  std::vector<std::shared_ptr<MV_idCardInfo>> past_;
};

// The guide of the card screen: 262 × 413 points scaled by the screen width over 375.
inline platform::Rect guideFor(double screenWidth) {
  double k = screenWidth / 375;
  return {56 * k, 120 * k, 262 * k, 413 * k};
}

// Installs `engine` as the OCR engine of a fresh manager; restores the placeholder when done.
struct EngineInstall {
  explicit EngineInstall(std::shared_ptr<ScriptedIdCardEngine> e) : engine(std::move(e)) {
    YunMaiManager::setEngineFactory(engine->factory());
    YunMaiManager::resetSharedInstanceForTesting();
  }
  ~EngineInstall() {
    YunMaiManager::setEngineFactory(&YMIDCardPlaceholderEngine::create);
    YunMaiManager::resetSharedInstanceForTesting();
  }
  std::shared_ptr<ScriptedIdCardEngine> engine;
};

inline const std::string kPortraitText =
    "Name:\"韩明远\",Sex:\"男\",Folk:\"汉\",Birthday:\"1990-03-07\",Address:\"虚构省示例市\","
    "CardNo:\"99000019900307123X\"";
inline const std::string kEmblemText =
    "IssueAuthority:\"示例市公安局\",ValidPeriod:\"2015.01.01-2035.01.01\"";

}  // namespace mvs::test
