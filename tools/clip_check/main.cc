// clip_check: plays video clips through LiveDetector on the shipped models, once per liveness
// action, and prints how each action fared. A local check on real footage (scripts/clip_check
// fetches the clips); it asserts nothing, so it stays out of the test runs.
//
//   clip_check [--resources DIR] [--actions 2,3,1] CLIP...
//
// The resource root is DIR, else $MVS_RESOURCE_ROOT, else the build tree's staged resources.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "face_analysis/face_alignmenter.h"
#include "face_analysis/live_detector.h"
#include "platform/media/media_file_source.h"
#include "platform/paths.h"

namespace {

using mvs::LiveDetector;
using mvs::LivenessDetectionType;

struct Passes : mvs::LiveDetectorDelegate {
  bool passed = false;
  void onDetectionFailed(LiveDetector&, LivenessDetectionType, mvs::LivenessDetectionFailedType) override {}
  void onDetectionSuccess(LiveDetector&, LivenessDetectionType) override { passed = true; }
  void onFrameDetected(LiveDetector&, LivenessDetectionType, const std::string&) override {}
};

struct Row {
  int frames = 0;
  int held = 0;
  int firstHeld = -1;
  int lostAfterFirst = 0;  // frames without the face once it was first held
  int firstLost = -1;
  int yawMin = 0, yawMax = 0;
  std::vector<std::pair<int, double>> passes;  // frame, seconds
};

const char* actionName(LivenessDetectionType t) {
  switch (t) {
    case 1: return "blink";
    case 2: return "mouth open";
    case 3: return "head turn";
    default: return "?";
  }
}

// One pass over the clip with the action armed from the first frame and re-armed after each pass.
bool run(const std::string& path, LivenessDetectionType action, Row& row) {
  auto source = mvs::platform::MediaFileSource::open(path);
  if (!source || !source->hasVideo()) return false;

  // A fresh session per run: the alignmenter is shared and keeps the face and the windows.
  auto& session = mvs::FaceAlignmenter::sharedManager();
  session.resetLiveDetector();
  session.setDetectFlag(false);
  session.chooseLiveType(-1);
  session.endLiveCheckI();
  mvs::FaceAlignmenter::light_num() = 0;

  auto passes = std::make_shared<Passes>();
  LiveDetector detector;
  detector.setDelegate(passes);
  // What the callers set.
  detector.setOptions({{"enableLightDetection", 1}, {"lightDetectionFrequence", 1}});
  detector.setIlluminationScoreThreshold(0.7f);
  detector.setNextType(action);
  detector.setDetectFlag(true);

  int64_t firstNs = -1;
  while (auto sample = source->next()) {
    if (!sample->video) continue;
    const auto& frame = *sample->video;
    if (firstNs < 0) firstNs = frame.timestampNs;
    passes->passed = false;
    detector.detectWithBuffer(frame);
    const int i = row.frames++;
    if (detector.faceDetected()) {
      ++row.held;
      if (row.firstHeld < 0) row.firstHeld = i;
      const auto poses = detector.getPoses();
      if (poses.size() == 3) {
        row.yawMin = std::min(row.yawMin, poses[1]);
        row.yawMax = std::max(row.yawMax, poses[1]);
      }
    } else if (row.firstHeld >= 0) {
      ++row.lostAfterFirst;
      if (row.firstLost < 0) row.firstLost = i;
    }
    if (passes->passed) {
      row.passes.emplace_back(i, double(frame.timestampNs - firstNs) / 1e9);
      detector.setNextType(action);
      detector.setDetectFlag(true);
    }
  }
  return true;
}

std::string baseName(const std::string& p) {
  const auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::string resources;
  std::vector<LivenessDetectionType> actions{2, 3, 1};
  std::vector<std::string> clips;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--resources" && i + 1 < argc) {
      resources = argv[++i];
    } else if (a == "--actions" && i + 1 < argc) {
      actions.clear();
      std::stringstream list(argv[++i]);
      for (std::string t; std::getline(list, t, ',');) actions.push_back(LivenessDetectionType(std::stoul(t)));
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "usage: clip_check [--resources DIR] [--actions 2,3,1] CLIP...\n");
      return 2;
    } else {
      clips.push_back(a);
    }
  }
  if (clips.empty()) {
    std::fprintf(stderr, "usage: clip_check [--resources DIR] [--actions 2,3,1] CLIP...\n");
    return 2;
  }
  if (resources.empty())
    if (const char* env = std::getenv("MVS_RESOURCE_ROOT")) resources = env;
  if (resources.empty()) resources = MVS_RESOURCE_STAGE_DIR;
  if (!mvs::platform::setResourceRoot(resources)) {
    std::fprintf(stderr, "clip_check: the resource root must be an absolute path: %s\n", resources.c_str());
    return 2;
  }
  mvs::FaceAlignmenter::setEngineFactory(nullptr);  // the shipped models

  std::printf("%-16s %-10s %6s %6s %5s %-16s %-9s %6s  %s\n", "clip", "action", "frames", "held", "from",
              "held throughout", "yaw", "passes", "passed at (frame@s)");
  int status = 0;
  for (const auto& clip : clips) {
    for (LivenessDetectionType action : actions) {
      Row row;
      if (!run(clip, action, row)) {
        std::fprintf(stderr, "clip_check: cannot read the video of %s\n", clip.c_str());
        status = 1;
        break;
      }
      std::string throughout = row.firstHeld < 0        ? "never held"
                               : row.lostAfterFirst == 0 ? "yes"
                                                         : "no: " + std::to_string(row.lostAfterFirst) +
                                                               " lost, 1st f" + std::to_string(row.firstLost);
      std::string at;
      char buf[48];
      for (const auto& [f, s] : row.passes) {
        std::snprintf(buf, sizeof buf, "%s%d@%.1f", at.empty() ? "" : " ", f, s);
        at += buf;
      }
      std::snprintf(buf, sizeof buf, "%d..%d", row.yawMin, row.yawMax);
      std::printf("%-16s %-10s %6d %6d %5d %-16s %-9s %6zu  %s\n", baseName(clip).c_str(), actionName(action),
                  row.frames, row.held, row.firstHeld, throughout.c_str(), buf, row.passes.size(),
                  at.empty() ? "-" : at.c_str());
      std::fflush(stdout);
    }
  }
  return status;
}
