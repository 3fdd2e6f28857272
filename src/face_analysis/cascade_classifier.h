// The window classifier: slides a 24 × 24 window over one pyramid level and runs the pose
// cascades on it, four horizontally adjacent windows at a time in the lanes of SSE2 vectors.
// A scalar twin of every step (one window at a time) is kept so tests can hold the vector
// code to it bit for bit.
#pragma once

#include <emmintrin.h>

#include <array>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "face_analysis/cascade_models.h"

namespace mvs {

// 1/576 in all four lanes, set once by a static initialiser.
extern const __m128 inv_window_area;

// Integral tables of one level: sum, tilted sum (int32) and squared sum (float) share one row
// length in elements.
using FeatureEval = __m128 (*)(const int* sum, const int* tilted, int step, cv::Rect win, int fx,
                               int fy, int fw, int fh);

__m128 EvalFeatureLR_sse(const int*, const int*, int, cv::Rect, int, int, int, int);
__m128 EvalFeatureTD_sse(const int*, const int*, int, cv::Rect, int, int, int, int);
__m128 EvalFeatureLMR_sse(const int*, const int*, int, cv::Rect, int, int, int, int);
__m128 EvalFeatureDIAG_sse(const int*, const int*, int, cv::Rect, int, int, int, int);
__m128 EvalFeatureLMMR_sse(const int*, const int*, int, cv::Rect, int, int, int, int);
__m128 EvalFeatureTMD_sse(const int*, const int*, int, cv::Rect, int, int, int, int);
__m128 EvalFeatureTMMD_sse(const int*, const int*, int, cv::Rect, int, int, int, int);
__m128 EvalFeatureCENTER_sse(const int*, const int*, int, cv::Rect, int, int, int, int);
__m128 EvalFeatureTLR_sse(const int*, const int*, int, cv::Rect, int, int, int, int);
__m128 EvalFeatureTTD_sse(const int*, const int*, int, cv::Rect, int, int, int, int);
__m128 EvalFeatureTLMR_sse(const int*, const int*, int, cv::Rect, int, int, int, int);
__m128 EvalFeatureTDIAG_sse(const int*, const int*, int, cv::Rect, int, int, int, int);
__m128 EvalFeatureTLMMR_sse(const int*, const int*, int, cv::Rect, int, int, int, int);
__m128 EvalFeatureTTMD_sse(const int*, const int*, int, cv::Rect, int, int, int, int);
__m128 EvalFeatureTTMMD_sse(const int*, const int*, int, cv::Rect, int, int, int, int);
__m128 EvalFeatureTCENTER_sse(const int*, const int*, int, cv::Rect, int, int, int, int);

// Indexed by feature kind 0..15.
extern const FeatureEval ef_sse[16];

// Standard deviations of the four windows (win.x .. win.x + 3) for threshold scaling.
__m128 Getnorm_factor_sse(const int* sum, const float* sqsum, int step, cv::Rect win);

// Runs `stageCount` stages of one cascade on the block; all bits set in a lane the cascade
// accepts. With stageCount <= 0 every lane is accepted.
__m128i classifyOneRect_sse(const CascadePose& pose, const int* sum, const int* tilted, int step,
                            cv::Rect win, __m128 norm, int stageCount);
// The same per pose class, over that class's own model (classifyOneRect_sse<frontal>(...)).
template <class Pose>
__m128i classifyOneRect_sse(const int* sum, const int* tilted, int step, cv::Rect win,
                            __m128 norm, int stageCount) {
  return classifyOneRect_sse(*Pose::getInstance(), sum, tilted, step, win, norm, stageCount);
}

// Scans one level (scale, size) and appends the input-image rectangle of every accepted window
// to `candidates`. skinSum is empty when the skin pre-filter is off. Poses beyond frontal run
// when poseMask has their bit (2, 4, 8, 16); a pose without a loaded model never runs.
void classifyoneimg(const cv::Mat& sum, const cv::Mat& tilted, const cv::Mat& sqsum,
                    const cv::Mat& skinSum, const std::pair<float, cv::Size>& level,
                    std::vector<cv::Rect>& candidates, int poseMask, int rowStep,
                    const int stageCounts[kCascadePoseCount]);

// One term of a feature: weight × the sum of an upright or a 45° rectangle.
struct FeaturePart {
  bool tilted;
  int x, y, w, h;
  int weight;
};
// The parts of feature kind 0..15 at (x, y, w, h); returns how many (0 for an unknown kind).
int featureParts(int kind, int x, int y, int w, int h, FeaturePart out[4]);

// Scalar twins, one window at a time.
int32_t uprightSum(const int* sum, int step, int x, int y, int w, int h);
int32_t tiltedSum(const int* tilted, int step, int x, int y, int w, int h);
float evalFeatureScalar(int kind, const int* sum, const int* tilted, int step, int wx, int wy,
                        int fx, int fy, int fw, int fh);
// σ of the four windows of a block, lane k being window (x + k, y), with the vector code's
// negative-variance rule.
std::array<float, 4> normFactorsScalar(const int* sum, const float* sqsum, int step, int x,
                                       int y);
bool classifyOneRectScalar(const CascadePose& pose, const int* sum, const int* tilted, int step,
                           int x, int y, float norm, int stageCount);

}  // namespace mvs
