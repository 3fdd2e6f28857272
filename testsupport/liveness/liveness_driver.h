// Steps a liveness check on a test bed as a person in front of the camera would, with the
// scripted detector judging.
#pragma once

#include "liveness/MV_LivingCheckViewModel.h"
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
// Passes the actions in their order, then waits for the recording to end and the hand-over.
bool passAllActions(UiTestBed& bed, MV_LivingCheckViewModel& vm, ScriptedDetector& detector);

}  // namespace mvs::test
