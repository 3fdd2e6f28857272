#include "testsupport/liveness/liveness_driver.h"

namespace mvs::test {

using namespace std::chrono_literals;

platform::MediaSample livenessVideoSample() {
  static auto frame =
      std::make_shared<const platform::CameraFrame>(platform::CameraFrame::bgra(8, 8, Bytes(8 * 8 * 4, 128)));
  return platform::MediaSample::of(frame);
}

platform::MediaSample livenessAudioSample() {
  auto a = std::make_shared<platform::AudioBuffer>();
  a->sampleRate = 44100;
  a->channels = 1;
  a->samples.assign(1024, 0);
  return platform::MediaSample::of(platform::AudioBufferPtr(a));
}

bool stepUntilArmed(UiTestBed& bed, MV_LivingCheckViewModel& vm, const ScriptedDetector& detector,
                    LivenessActionType type) {
  for (int i = 0; i < 400; ++i) {
    if (detector.flag && detector.type == type && vm.isStartCheck) return true;
    bed.advance(50ms);
  }
  return false;
}

bool stepUntilChecking(UiTestBed& bed, MV_LivingCheckViewModel& vm) {
  for (int i = 0; i < 400 && !vm.isStartCheck; ++i) bed.advance(50ms);
  return vm.isStartCheck;
}

void feedBuffers(UiTestBed& bed, MV_LivingCheckViewModel& vm, int n, const platform::MediaSample& sample) {
  for (int i = 0; i < n; ++i) vm.facecaptureOutput(sample);
  bed.settle();
}

bool passAllActions(UiTestBed& bed, MV_LivingCheckViewModel& vm, ScriptedDetector& detector) {
  for (auto t : vm.faceTypeArr()) {
    if (!stepUntilArmed(bed, vm, detector, t)) return false;
    detector.pass = true;
    feedBuffers(bed, vm, 1);
  }
  if (auto r = vm.cameraManager()->writeManager()) r->waitForWriteQueueForTesting();
  bed.advance(100ms);
  return vm.isCompleteCheck;
}

}  // namespace mvs::test
