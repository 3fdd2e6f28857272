// The landmark aligner: a gray frame plus a face rectangle (after detection) or the previous
// face shape (while tracking) give the 90-point face shape and a two-value face score. The
// caller keeps the tracking state; a runner serves one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "face_analysis/face_shape.h"
#include "face_analysis/ufa_models.h"

namespace mvs {

class PX_FaceAlignmentRunner {
 public:
  // The weights must be loaded (iOS_setupEnivroment) before a runner is made.
  PX_FaceAlignmentRunner();
  ~PX_FaceAlignmentRunner();
  PX_FaceAlignmentRunner(const PX_FaceAlignmentRunner&) = delete;
  PX_FaceAlignmentRunner& operator=(const PX_FaceAlignmentRunner&) = delete;

  // Loads the weights from the bundle directory; `key` is not used (the model key is).
  static int32_t iOS_setupEnivroment(const std::string& directory, const unsigned char* key);

  // 0; -1 unusable input; 1001 / 1003 from the networks. `shape` and `cls` are cleared first,
  // so a failure never leaves an earlier frame's face behind.
  int32_t doFaceAlignmentWithCls(const cv::Mat& image, const cv::Rect& rect, _PX_FaceShape& shape,
                                 std::vector<float>& cls);
  // Aligns the square 1.3 times the previous shape's larger side around its box, cut to the
  // frame. `previous` may be `shape` itself.
  int32_t doFaceAlignmentTrackWithCls(const cv::Mat& image, const _PX_FaceShape& previous, _PX_FaceShape& shape,
                                      std::vector<float>& cls);

  UFA* ufa = nullptr;
};

// 82 network points into the eight lists (network form).
void PackFaceShape(const std::vector<cv::Point2f>& points, _PX_FaceShape& shape);
// Network form (82 points) to face-shape form (90 points).
void Convert82ptsTo90pts(const _PX_FaceShape& in, _PX_FaceShape& out);
// Integer bounding box of all points: 0, or -1 (rect untouched) when a coordinate is not a
// finite number within the integer range.
int32_t GetBB(const _PX_FaceShape& shape, cv::Rect& rect);

}  // namespace mvs
