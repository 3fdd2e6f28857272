/*
 * Drives a liveness check from a test thread by turns: a sample is handed to the check, then the
 * bed's loop is stepped so that the check can react. The simple helpers push blank samples and let
 * the scripted detector decide, while playVideo reads a real clip, picks the segment from the last
 * prompt heard and passes frames through the capture queue. Loop time moves only when these
 * functions advance it, whereas the capture queue and the recorder run on their own. That is why
 * waits for both stand between the loop steps.
 */
#include "testsupport/liveness/liveness_driver.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <future>

#include "platform/media/media_file_source.h"

namespace mvs::test {

using namespace std::chrono_literals;

platform::MediaSample livenessVideoSample() {
  // Built once and shared by every sample; 8 * 8 * 4 gives 256 bytes of 128, so alpha is 128 as
  // well.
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
  // 400 steps of 50 ms make the 20 s limit. The state is tested before each step, so an action
  // already armed costs no loop time.
  for (int i = 0; i < 400; ++i) {
    // The type is compared too, as a flag raised for another action must not count.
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

void waitForRecorder(MV_LivingCheckCameraManger& manager) {
  // What was queued before has run: a running camera can keep the queue from ever being idle.
  std::promise<void> passed;
  // A marker task: it runs after the tasks queued ahead of it, so its promise tells that they are
  // done. Calling this from the capture queue itself would block on a task waiting behind the
  // caller.
  manager.queue()->async([&passed] { passed.set_value(); });
  passed.get_future().wait();
  // Waited for second, since the capture tasks above may still have given the recorder work.
  // Without a recorder there is nothing to wait for.
  if (auto r = manager.writeManager()) r->waitForWriteQueueForTesting();
}

bool passAllActions(UiTestBed& bed, MV_LivingCheckViewModel& vm, ScriptedDetector& detector) {
  for (auto t : vm.faceTypeArr()) {
    if (!stepUntilArmed(bed, vm, detector, t)) return false;
    detector.pass = true;
    feedBuffers(bed, vm, 1);
  }
  // The file must be finished before the loop steps, or the 100 ms could pass with no hand-over to
  // run.
  waitForRecorder(*vm.cameraManager());
  bed.advance(100ms);
  return vm.isCompleteCheck;
}

namespace {

// The segment of the action the last prompt asked for.
std::string segmentAsked(const platform::RecordingSoundSink& prompts) {
  const auto played = prompts.played();
  const std::string last = played.empty() ? "" : std::filesystem::path(played.back()).stem().string();
  // A sound file "eye" selects the segment "blink"; "mouth" and "head" keep their names. Any other
  // prompt, or none yet, means looking straight ahead.
  return last == "eye" ? "blink" : last == "mouth" || last == "head" ? last : "neutral";
}

}  // namespace

FaceVideoPlay playFaceVideo(UiTestBed& bed, MV_LivingCheckViewModel& vm, const FaceVideo& video,
                            const platform::RecordingSoundSink& prompts, std::atomic<bool>& closed,
                            const std::function<bool()>& done) {
  return playVideo(bed, vm, video.path, video.segments, video.fps, kFaceVideoStride, prompts, done,
                   [&](const std::string& segment, int index) {
                     // Assigned on every frame seen, so the lids open again once the blink segment
                     // is left.
                     closed = segment == "blink" &&
                              std::count(video.blinkClosed.begin(), video.blinkClosed.end(), index) > 0;
                   });
}

FaceVideoPlay playVideo(UiTestBed& bed, MV_LivingCheckViewModel& vm, const std::string& path,
                        const std::map<std::string, FaceVideo::Span>& spans, int fps, int every,
                        const platform::RecordingSoundSink& prompts, const std::function<bool()>& done,
                        const std::function<void(const std::string&, int)>& onFrame,
                        const std::function<bool(const std::string&, int)>& afterFrame) {
  FaceVideoPlay out;
  auto& manager = *vm.cameraManager();
  auto src = platform::MediaFileSource::open(path);
  if (!src) {
    out.error = "cannot open " + path;
    return out;
  }
  // Empty matches no segment, so the first pass through the loop always starts one.
  std::string playing;
  int64_t segmentFirst = -1;
  int given = 0;
  // Counts only the video frames the check sees; audio and skipped frames leave it alone.
  for (int frames = 0; !done() && frames < 900;) {
    // Asked again for each sample, so a new prompt cuts the current segment short.
    const std::string want = segmentAsked(prompts);
    if (want != playing) {
      // Throws when `spans` lacks the segment, so a caller must supply all that segmentAsked can
      // name.
      const auto span = spans.at(want);
      if (!src->playSegment(span.startNs, span.endNs)) {
        out.error = "cannot play " + want;
        return out;
      }
      playing = want;
      segmentFirst = -1;
      out.segmentsPlayed.push_back(want);
    }
    auto s = src->next(1'000'000'000);
    if (!s) {
      out.error = "no sample in " + playing;
      return out;
    }
    if (s->audio) {
      manager.queue()->async([&manager, a = s->audio] { manager.captureAudio(a); });
      manager.queue()->waitIdle();
      continue;
    }
    const int64_t t = s->video->timestampNs;
    // Taken before the stride test, so skipped frames still count in the index. With 31 frames
    // given before a segment and a stride of 3, its first two are skipped and the first one seen
    // has index 2.
    if (segmentFirst < 0) segmentFirst = t;
    if (given++ % every != 0) continue;
    ++frames;
    const auto& span = spans.at(playing);
    // At least 1, as it divides below.
    const int length = std::max(1, int(std::lround(double(span.endNs - span.startNs) * fps / 1e9)));
    // Wraps when the timestamps run past the span: at 30 fps, 2.1 s into a 2 s span is frame 63 %
    // 60 = 3.
    const int index = int(std::lround(double(t - segmentFirst) * fps / 1e9)) % length;
    bool written = false;
    manager.queue()->async([&, f = s->video] {
      // Written when the stream was known and the recorder writes; the frame of the last pass
      // stops the recording, and is written too as it came before the stop.
      auto r = manager.writeManager();
      written = r && r->outputVideoFormatDescription() && r->writeState() == HJRecordStateWriting;
      if (onFrame) onFrame(playing, index);
      manager.captureOutput(*manager.videoOutPut(), f);
      written = written && r->takesSampleAt(f->timestampNs);
    });
    manager.queue()->waitIdle();
    if (written) {
      ++out.recorded;
      if (out.firstRecorded < 0) out.firstRecorded = t;
      out.lastRecorded = t;
    }
    // Adds the span's start to get the frame of the file: a span from 4 s at 30 fps with index 3
    // gives 123. A false answer returns at once, before completion is looked at or the loop moves.
    if (afterFrame && !afterFrame(playing, int(std::lround(double(span.startNs) * fps / 1e9)) + index)) return out;
    waitForRecorder(manager);
    if (vm.isCompleteCheck && out.completedAt < platform::Duration{0}) {
      out.completedAt = bed.host->now();
      out.wallCompleted = std::chrono::steady_clock::now();
    }
    // The difference of two rounded-down totals, so no rounding error builds up: at 30 fps with
    // every frame seen the steps are 33, 33 and 34 ms.
    bed.advance(std::chrono::milliseconds(frames * 1000 * every / fps - (frames - 1) * 1000 * every / fps));
    waitForRecorder(manager);
    bed.settle();
  }
  return out;
}

}  // namespace mvs::test
