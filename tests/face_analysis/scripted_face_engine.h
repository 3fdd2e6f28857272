// A face engine whose aligner, pose and illumination answers are scripted frame by frame.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "face_analysis/face_alignmenter.h"
#include "face_test_shapes.h"

namespace mvs::test {

struct AlignAnswer {
  int status = 0;
  std::vector<float> cls{0.1f, 0.9f};
  _PX_FaceShape shape = gridShape();
};

// Shared between the test and the parts it hands to a session.
struct EngineScript {
  std::mutex m;
  std::deque<AlignAnswer> answers;  // empty: every alignment answers `fallback`
  AlignAnswer fallback;
  int pitch = 0, yaw = 0, roll = 0;
  int illuminationStatus = 0;
  double illuminationScore = 0.9;
  int detectCalls = 0, trackCalls = 0, illuminationCalls = 0, refineCalls = 0;
  // The eyelid refinement: its answer, and the eye ratio it gives both eyes when it succeeds
  // (negative: the scripted lids stay).
  int refineStatus = 0;
  float refinedEyeRatio = -1.0f;
  cv::Rect lastRect;
  _PX_FaceShape lastPrevious;

  AlignAnswer next() {
    if (answers.empty()) return fallback;
    AlignAnswer a = answers.front();
    answers.pop_front();
    return a;
  }
};

class ScriptedAligner : public FaceAlignerPort {
 public:
  explicit ScriptedAligner(std::shared_ptr<EngineScript> s) : s_(std::move(s)) {}
  int doFaceAlignmentWithCls(const cv::Mat&, const cv::Rect& rect, _PX_FaceShape& shape,
                             std::vector<float>& cls) override {
    std::lock_guard<std::mutex> l(s_->m);
    ++s_->detectCalls;
    s_->lastRect = rect;
    return answer(shape, cls);
  }
  int doFaceAlignmentTrackWithCls(const cv::Mat&, const _PX_FaceShape& previous, _PX_FaceShape& shape,
                                  std::vector<float>& cls) override {
    std::lock_guard<std::mutex> l(s_->m);
    ++s_->trackCalls;
    s_->lastPrevious = previous;
    return answer(shape, cls);
  }
  int refineEyelids(const cv::Mat&, _PX_FaceShape& shape) override {
    std::lock_guard<std::mutex> l(s_->m);
    ++s_->refineCalls;
    if (s_->refineStatus != 0) return s_->refineStatus;
    if (s_->refinedEyeRatio < 0) return 0;
    setEyeRatio(shape.leftEye.points, s_->refinedEyeRatio);
    setEyeRatio(shape.rightEye.points, s_->refinedEyeRatio);
    return 0;
  }

 private:
  // A failing answer still writes its scores, as a runner reusing its outputs would show them.
  int answer(_PX_FaceShape& shape, std::vector<float>& cls) {
    AlignAnswer a = s_->next();
    shape = a.shape;
    cls = a.cls;
    return a.status;
  }
  std::shared_ptr<EngineScript> s_;
};

inline FaceEngineParts scriptedParts(const std::shared_ptr<EngineScript>& s) {
  FaceEngineParts p;
  p.aligner = std::make_unique<ScriptedAligner>(s);
  p.pose = [s](const _PX_FaceShape&, int& pitch, int& yaw, int& roll) {
    std::lock_guard<std::mutex> l(s->m);
    pitch = s->pitch;
    yaw = s->yaw;
    roll = s->roll;
  };
  p.illumination = [s](const cv::Mat& bgr, const std::vector<cv::Point2f>& pts,
                       const std::array<float, 4>&, double& score) {
    std::lock_guard<std::mutex> l(s->m);
    ++s->illuminationCalls;
    if (bgr.channels() != 3 || pts.size() != 90) return -1;
    if (s->illuminationStatus == 0) score = s->illuminationScore;
    return s->illuminationStatus;
  };
  return p;
}

}  // namespace mvs::test
