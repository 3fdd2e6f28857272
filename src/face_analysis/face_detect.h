// The boosted-cascade face detector: from an 8-bit image to grouped face rectangles. Large
// frames are shrunk first, an optional skin-colour mask skips bare windows, the pyramid runs
// from its coarsest level so an early stop ends on large faces quickly, and raw hits are
// grouped with OpenCV's groupRectangles.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace mvs {

struct FaceDetectParam {
  int minFaceSize = 24;  // the smallest window is max(minFaceSize, 24)
  int scanStep = 1;      // row step, doubled on levels whose scale is below 2
  int minNeighbors = 2;  // final group threshold (below 1 counts as 1)
  // Stages run per pose: min(maxStages, the pose model's own stage count).
  int maxStages = 64;
  int poseMask = 1;  // extra poses: 2 lefttilt, 4 righttilt, 8 halfleftprofile, 16 halfrightprofile
  int minFaces = 0;  // grouped faces that end the scan early
  float scaleFactor = 1.25f;  // must be above 1
  bool stopEarly = false;
  bool useSkin = true;  // colour input only
};

struct FaceRect {
  cv::Rect rect;
  float score = 0;
};

// How cvdetectface shrinks an image wider or higher than 600 pixels, given what the search of
// its centre square found: the scale and the size it is scanned at.
struct ShrinkPlan {
  float scale;
  cv::Size size;
};
ShrinkPlan shrinkLargeImage(int width, int height, const std::vector<FaceRect>& probeFaces);

// The pyramid: (scale, level size) from scale 1 while both sides reach max(minFaceSize, 24).
// Empty unless scaleFactor is above 1.
std::vector<std::pair<float, cv::Size>> pyramidLevels(int cols, int rows, int minFaceSize,
                                                      float scaleFactor);

// Faces in an 8-bit image of 1, 3 (R, G, B) or 4 (R, G, B, A) channels; `faces` is replaced.
// Returns their number: 0 for anything else, including a scaleFactor not above 1.
int cvdetectface(const cv::Mat& image, std::vector<FaceRect>& faces, FaceDetectParam param);

// Gray conversion and skin mask of a 1- or 3-channel image, then FindFace.
int FDFindFace(const cv::Mat& image, std::vector<FaceRect>& faces, FaceDetectParam param);

// Pyramid, scan and grouping of a gray image; skinMask is empty when the pre-filter is off.
int FindFace(const cv::Mat& gray, cv::Mat skinMask, std::vector<FaceRect>& faces,
             FaceDetectParam param);

// Drops every rectangle contained in another (of two equal ones the later); order kept.
void remove_inclusion(std::vector<cv::Rect>& rects);

// mask[i] = skin likelihood of YCrCb pixel i (rows × cols pixels of 3 bytes, continuous).
bool GetBayesSkinMask(const unsigned char* ycrcb, int rows, int cols, unsigned char* mask);

// The engine's own colour conversions (not OpenCV's codes): 0, 1 BGR to gray; 2, 3 RGB to
// gray; 4 copy of three channels; 5 channel swap; 6 the skin mask's YCrCb-like form; 7 add an
// opaque alpha. Products in double, truncated. Any other code leaves dst unchanged.
void cvtColor(const cv::Mat& src, cv::Mat& dst, int code);

}  // namespace mvs
