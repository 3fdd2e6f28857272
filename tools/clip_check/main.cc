// clip_check: plays video clips through LiveDetector on the shipped models, once per liveness
// action, and prints how each action fared. A local check on real footage (scripts/clip_check
// fetches the clips); it asserts nothing, so it stays out of the test runs.
//
//   clip_check [--resources DIR] [--actions 2,3,1] [--eyes DIR] CLIP...
//
// --eyes DIR (made when missing): for the blink action, writes DIR/<clip>.csv (<clip> the clip's
// name in the table: its file name, under as many of its folders as tell it from the other clips) (per frame with a face: frame, second,
// left and right eye ratio of the blink rule) and DIR/<clip>.png, one row per pass: the eyes at
// the frame with the lowest ratios among the six the rule compared, then at the passing frame,
// so each pass can be checked by eye against a real closure.
//
// The resource root is DIR, else $MVS_RESOURCE_ROOT, else the build tree's staged resources
// (a relative folder is taken from the working folder).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <cmath>
#include <deque>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "face_analysis/face_alignmenter.h"
#include "face_analysis/face_detector.h"
#include "face_analysis/live_detector.h"
#include "platform/image/camera_frame.h"
#include "platform/media/media_file_source.h"
#include "platform/paths.h"
#include "tools/common/arguments.h"
#include "tools/common/output_file.h"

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

// The blink's evidence: ratios per frame and, per pass, the closed and the reopened eyes.
struct EyeLog {
  struct Seen {
    int frame;
    float left, right;
    cv::Mat eyes;
  };
  std::deque<Seen> recent;  // the last six measured frames
  std::vector<cv::Mat> rows;
  std::string csv;

  static float ratio(const std::vector<cv::Point2f>& e) {
    return e.size() == 8 ? std::fabs(e[6].y - e[2].y) / std::fabs(e[0].x - e[4].x) : 0.0f;
  }
  void measured(int frame, double second, const mvs::_PX_FaceShape& shape, const cv::Mat& gray) {
    Seen s{frame, ratio(shape.leftEye.points), ratio(shape.rightEye.points), {}};
    char line[64];
    std::snprintf(line, sizeof line, "%d,%.3f,%.4f,%.4f\n", frame, second, s.left, s.right);
    csv += line;
    std::vector<cv::Point2f> pts = shape.leftEye.points;
    pts.insert(pts.end(), shape.rightEye.points.begin(), shape.rightEye.points.end());
    cv::Rect box = cv::boundingRect(pts);
    box.x -= box.width / 8;
    box.width += box.width / 4;
    box.y -= box.width / 6;
    box.height = box.width / 3;
    box &= cv::Rect(0, 0, gray.cols, gray.rows);
    if (box.area() > 0) cv::resize(gray(box), s.eyes, cv::Size(360, 120));
    recent.push_back(std::move(s));
    if (recent.size() > 6) recent.pop_front();
  }
  void passed() {
    if (recent.empty()) return;
    const Seen* low = &recent.front();
    for (const Seen& s : recent)
      if (s.left + s.right < low->left + low->right) low = &s;
    const Seen& now = recent.back();
    cv::Mat row(120, 720, CV_8UC1, cv::Scalar(0));
    if (!low->eyes.empty()) low->eyes.copyTo(row(cv::Rect(0, 0, 360, 120)));
    if (!now.eyes.empty()) now.eyes.copyTo(row(cv::Rect(360, 0, 360, 120)));
    char label[64];
    std::snprintf(label, sizeof label, "f%d %.2f/%.2f", low->frame, low->left, low->right);
    cv::putText(row, label, {4, 16}, cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(255), 1);
    std::snprintf(label, sizeof label, "f%d %.2f/%.2f", now.frame, now.left, now.right);
    cv::putText(row, label, {364, 16}, cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(255), 1);
    rows.push_back(row);
  }
  // Names what it wrote on standard output; false, with the file named on standard error, when
  // a file cannot be written.
  bool write(const std::string& base) const {
    if (const std::string why = mvs::tools::writeWhole(base + ".csv", "frame,second,left,right\n" + csv); !why.empty()) {
      std::fprintf(stderr, "clip_check: cannot write %s.csv: %s\n", base.c_str(), why.c_str());
      return false;
    }
    if (!rows.empty()) {
      cv::Mat sheet;
      cv::vconcat(rows, sheet);
      std::vector<uchar> png;
      if (!cv::imencode(".png", sheet, png)) png.clear();
      if (const std::string why = mvs::tools::writeEncodedPng(base + ".png", png); !why.empty()) {
        std::fprintf(stderr, "clip_check: cannot write %s.png: %s\n", base.c_str(), why.c_str());
        return false;
      }
    }
    std::printf("  eye ratios written to %s.csv%s\n", base.c_str(),
                rows.empty() ? " (no blink passed: no picture)" : (", the eyes at each pass to " + base + ".png").c_str());
    return true;
  }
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
bool run(const std::string& path, LivenessDetectionType action, Row& row, EyeLog* eyes) {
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
    if (eyes != nullptr && detector.faceDetected()) {
      if (auto image = mvs::platform::imageFromFrame(frame)) {
        cv::Mat gray;
        cv::cvtColor(mvs::getCVMat_ExtView(*image), gray, cv::COLOR_RGBA2GRAY);
        eyes->measured(i, double(frame.timestampNs - firstNs) / 1e9, session.faceShape(), gray);
      }
    }
    if (passes->passed) {
      if (eyes != nullptr) eyes->passed();
      row.passes.emplace_back(i, double(frame.timestampNs - firstNs) / 1e9);
      detector.setNextType(action);
      detector.setDetectFlag(true);
    }
  }
  return true;
}

// Each clip's name in the table and under --eyes: its file name, with as many of its folders as
// tell it from the other clips of the run (a/clip.mp4 and b/clip.mp4). Empty, with the clip in
// *twice, when two name the same file.
std::vector<std::string> clipNames(const std::vector<std::string>& clips, std::string* twice) {
  std::vector<std::vector<std::string>> parts;  // each clip's path, last part first
  for (const auto& clip : clips) {
    std::vector<std::string> p;
    for (const auto& part : std::filesystem::absolute(clip).lexically_normal().relative_path())
      if (!part.empty()) p.insert(p.begin(), part.string());
    parts.push_back(std::move(p));
  }
  std::vector<std::string> names;
  for (size_t i = 0; i < clips.size(); ++i) {
    size_t depth = 1;
    for (size_t j = 0; j < clips.size(); ++j) {
      if (j == i) continue;
      if (parts[i] == parts[j]) {
        *twice = clips[j];
        return {};
      }
      size_t same = 0;
      while (same < parts[i].size() && same < parts[j].size() && parts[i][same] == parts[j][same]) ++same;
      depth = std::max(depth, std::min(same + 1, parts[i].size()));
    }
    std::filesystem::path name;
    for (size_t k = depth; k-- > 0;) name /= parts[i][k];
    names.push_back(name.string());
  }
  return names;
}

}  // namespace

const char* const kUsage =
    "usage: clip_check [--resources DIR] [--actions 2,3,1] [--eyes DIR] CLIP...\n"
    "       actions: 1 blink, 2 mouth open, 3 head turn\n";

// The actions of a comma-separated list of 1, 2 and 3; empty when the list holds anything else.
std::vector<LivenessDetectionType> parseActions(const std::string& text) {
  std::vector<LivenessDetectionType> actions;
  std::stringstream list(text);
  for (std::string t; std::getline(list, t, ',');) {
    if (t != "1" && t != "2" && t != "3") return {};
    actions.push_back(LivenessDetectionType(t[0] - '0'));
  }
  return actions;
}

int main(int argc, char** argv) {
  std::string resources;
  std::vector<LivenessDetectionType> actions{2, 3, 1};
  std::vector<std::string> clips;
  std::string eyeDir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (mvs::tools::isHelp(argv[i])) {
      return mvs::tools::usageExit(kUsage, true);
    } else if (a == "--resources" && i + 1 < argc) {
      resources = argv[++i];
    } else if (a == "--actions" && i + 1 < argc) {
      actions = parseActions(argv[++i]);
      if (actions.empty()) {
        std::fprintf(stderr, "clip_check: --actions takes 1, 2 and 3, comma-separated, not \"%s\"\n", argv[i]);
        return 2;
      }
    } else if (a == "--eyes" && i + 1 < argc) {
      eyeDir = argv[++i];
    } else if (a.empty() || a[0] == '-') {
      return mvs::tools::usageExit(kUsage, false);
    } else {
      clips.push_back(a);
    }
  }
  if (clips.empty()) return mvs::tools::usageExit(kUsage, false);
  std::string twice;
  const std::vector<std::string> names = clipNames(clips, &twice);
  if (names.empty()) {
    std::fprintf(stderr, "clip_check: %s is named twice\n", twice.c_str());
    return 2;
  }
  // Every clip is opened before anything is written or printed: a run that cannot play one ends
  // with only its reason.
  for (const auto& clip : clips) {
    auto source = mvs::platform::MediaFileSource::open(clip);
    if (!source || !source->hasVideo()) {
      std::fprintf(stderr, "clip_check: cannot read the video of %s\n", clip.c_str());
      return 1;
    }
  }
  // The eye files are asked about before any clip is played: a run ends at once on one it could
  // not write, rather than after the clips.
  if (!eyeDir.empty()) {
    for (const auto& name : names) {
      const std::filesystem::path base = std::filesystem::path(eyeDir) / name;
      std::error_code ec;
      std::filesystem::create_directories(base.parent_path(), ec);
      if (ec) {
        std::fprintf(stderr, "clip_check: cannot make %s: %s\n", base.parent_path().c_str(), ec.message().c_str());
        return 1;
      }
      for (const char* kind : {".csv", ".png"}) {
        const std::string file = base.string() + kind;
        if (const std::string why = mvs::tools::cannotWrite(file); !why.empty()) {
          std::fprintf(stderr, "clip_check: cannot write %s: %s\n", file.c_str(), why.c_str());
          return 1;
        }
      }
    }
  }
  if (!resources.empty()) mvs::platform::setResourceRoot(std::filesystem::absolute(resources).string());
  if (auto problem = mvs::platform::resourceRootProblem({"ufa.bundle", "lumiobeauty.bundle"}); !problem.empty()) {
    std::fprintf(stderr, "clip_check: %s\n", problem.c_str());
    return 2;
  }
  mvs::FaceAlignmenter::setEngineFactory(nullptr);  // the shipped models

  std::printf("%-16s %-10s %6s %6s %5s %-16s %-9s %6s  %s\n", "clip", "action", "frames", "held", "from",
              "held throughout", "yaw", "passes", "passed at (frame@s)");
  int status = 0;
  for (size_t c = 0; c < clips.size(); ++c) {
    const std::string& clip = clips[c];
    for (LivenessDetectionType action : actions) {
      Row row;
      EyeLog log;
      EyeLog* eyes = action == 1 && !eyeDir.empty() ? &log : nullptr;
      if (!run(clip, action, row, eyes)) {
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
      std::printf("%-16s %-10s %6d %6d %5d %-16s %-9s %6zu  %s\n", names[c].c_str(), actionName(action),
                  row.frames, row.held, row.firstHeld, throughout.c_str(), buf, row.passes.size(),
                  at.empty() ? "-" : at.c_str());
      std::fflush(stdout);
      if (eyes != nullptr && !log.write((std::filesystem::path(eyeDir) / names[c]).string())) status = 1;
    }
  }
  return status;
}
