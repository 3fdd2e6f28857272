// A liveness detector for the verify screens' driver that answers each frame from a script: a
// face or none, the pupils, the light, and whether the action the driver armed is seen. While
// installed, every driver made without a detector of its own gets one bound to the same script.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "face_verification/NQFaceDetectManager.h"

namespace mvs::test {

struct FaceFacts {
  bool face = true;
  // Two pupils as x, y pairs in the frame's pixels (a centred face in 480 × 640).
  std::vector<float> pupils{200, 300, 280, 300};
  double illumination = 0.9;
  CGRect faceRect{{140, 200}, {200, 240}};
  // The armed action (blink, mouth or head) is seen on this frame (once per arming).
  bool passArmedAction = false;
};

struct FrameInfo {
  int index = 0;             // frames the detector was given, from 0
  int64_t timestampNs = 0;   // the frame's own stamp (loop time under the stepped capture)
};

// What every detector bound to it answers; its fields may be set from the test thread at any time.
class FaceScript : public std::enable_shared_from_this<FaceScript> {
 public:
  using Script = std::function<FaceFacts(const FrameInfo&)>;
  // Frames answered from `facts` unless a script is set.
  void setFacts(const FaceFacts& facts);
  void setScript(Script script);
  // Shortcuts on the constant facts.
  void setFace(bool face);
  // Sees each action as soon as it is armed (the next frame after).
  void setPassArmedActions(bool pass);

  // What the detectors were told and did.
  struct Log {
    int frames = 0;
    std::vector<LivenessDetectionType> armed;   // each setNextType with the flag then turned on
    std::vector<LivenessDetectionType> passed;  // successes reported
    int resets = 0, liveChecksStarted = 0, liveChecksEnded = 0;
  };
  Log log() const;

  // Installs the detectors' factory until destruction.
  class Installed {
   public:
    explicit Installed(std::shared_ptr<FaceScript> script);
    ~Installed();
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;

   private:
    NQFaceLiveDetectorFactory saved_;
  };

  // A detector bound to this script (make the script with make_shared).
  std::unique_ptr<NQFaceLiveDetectorPort> makeDetector();

 private:
  friend class ScriptedFaceDetector;
  FaceFacts answer(const FrameInfo& frame);

  mutable std::mutex mutex_;
  FaceFacts facts_;
  Script script_;
  Log log_;
};

}  // namespace mvs::test
