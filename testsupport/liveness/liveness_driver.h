// Steps a liveness check on a test bed as a person in front of the camera would, with the
// scripted detector judging.
#pragma once

#include <map>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "liveness/MV_LivingCheckViewModel.h"
#include "platform/media/sound_player.h"
#include "testsupport/liveness/face_video.h"
#include "testsupport/liveness/scripted_detector.h"
#include "testsupport/ui/ui_test_bed.h"

namespace mvs::test {

platform::MediaSample livenessVideoSample();
platform::MediaSample livenessAudioSample();

// Steps the loop until the action is armed (its prompts are over); false after 20 s.
bool stepUntilArmed(UiTestBed& bed, MV_LivingCheckViewModel& vm, const ScriptedDetector& detector,
                    LivenessActionType type);
// Steps the loop until the run checks (the opening prompt is over); false after 20 s.
bool stepUntilChecking(UiTestBed& bed, MV_LivingCheckViewModel& vm);
// Hands `n` buffers to the check as the capture queue would, then lets the loop run.
void feedBuffers(UiTestBed& bed, MV_LivingCheckViewModel& vm, int n,
                 const platform::MediaSample& sample = livenessVideoSample());
// Until what waited on the capture queue has reached the recorder and the recorder has written
// it, a stop's finishing of the file included.
void waitForRecorder(MV_LivingCheckCameraManger& manager);
// Passes the actions in their order, then waits for the recording to end and the hand-over.
bool passAllActions(UiTestBed& bed, MV_LivingCheckViewModel& vm, ScriptedDetector& detector);

// What a check saw of a played face video.
struct FaceVideoPlay {
  std::vector<std::string> segmentsPlayed;  // in the order the person acted them
  int recorded = 0;                         // frames the recorder wrote
  int64_t firstRecorded = -1, lastRecorded = -1;
  platform::Duration completedAt{-1};  // loop time the third pass was seen
  std::chrono::steady_clock::time_point wallCompleted;
  std::string error;  // why the video could not be played
};

// The camera's 30 frames a second of which the check sees every kFaceVideoStride-th, as on a
// busy machine (each segment's frames still come in their order).
inline constexpr int kFaceVideoStride = 3;

// Plays `video` to the check of `vm` as the person in front of the camera: looking at it until a
// prompt (the last sound in `prompts`) asks for an action, then that action's segment; eyelids
// shut through `closed` on the blink frames; the loop moves on with the frames. Stops once
// `done` holds or after 900 frames seen (90 s; a pass needs far less).
FaceVideoPlay playFaceVideo(UiTestBed& bed, MV_LivingCheckViewModel& vm, const FaceVideo& video,
                            const platform::RecordingSoundSink& prompts, std::atomic<bool>& closed,
                            const std::function<bool()>& done);

// The same for any clip: `spans` of the video at `path` (`fps` frames a second, of which the check
// sees every `every`th). `onFrame(segment, frame of the span)` runs on the capture queue just
// before the check sees that frame; `afterFrame(segment, frame of the file)` runs on the loop after
// it and stops the play when it answers false.
FaceVideoPlay playVideo(UiTestBed& bed, MV_LivingCheckViewModel& vm, const std::string& path,
                        const std::map<std::string, FaceVideo::Span>& spans, int fps, int every,
                        const platform::RecordingSoundSink& prompts, const std::function<bool()>& done,
                        const std::function<void(const std::string&, int)>& onFrame = {},
                        const std::function<bool(const std::string&, int)>& afterFrame = {});

}  // namespace mvs::test
