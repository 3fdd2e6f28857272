/*
 * Turns the landmarks into integer polygons, rasterises them as masks over a grey window around
 * the face, and derives four measures from the masked pixels. The face mask is split into a left
 * and a right half for symmetry and balance, used whole for exposure, and nine separate region
 * masks give uniformity. The helpers keep no state between calls. The outputs are assigned
 * together after the last step that can fail, so an early return or an exception leaves the
 * caller's values as they were.
 */
#include "face_analysis/illumination.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <exception>
#include <string>

#include <opencv2/imgproc.hpp>

#include "platform/log.h"

namespace mvs {
namespace {

// Index of the first of 21 consecutive landmarks, 67 to 87, that form the open side of the face
// polygon.
constexpr int kProfile = 67;

// The nine regions, as flat landmark indices.
const std::vector<std::vector<int>> kRegions = {
    {33, 34, 35, 36, 37, 32, 41, 42, 43, 44}, {32, 33, 34, 35, 36, 37}, {33, 32, 41, 42, 43, 44},
    {34, 35, 36, 37, 73, 72, 71, 70, 69, 68}, {44, 43, 42, 41, 81, 82, 83, 84, 85, 86}, {34, 35, 36, 37, 71, 70, 69, 68},
    {37, 71, 72, 73},                         {44, 43, 42, 41, 83, 84, 85, 86},         {41, 81, 82, 83}};

// 255 bins over [0, 255): value 255 is not counted. Bins are single precision, as OpenCV's.
std::array<float, 255> histogram(const cv::Mat& grey, const cv::Mat& mask) {
  std::array<float, 255> h{};
  for (int y = 0; y < grey.rows; ++y) {
    const uchar* g = grey.ptr<uchar>(y);
    const uchar* m = mask.ptr<uchar>(y);
    for (int x = 0; x < grey.cols; ++x)
      if (m[x] && g[x] < 255) h[g[x]] += 1;
  }
  // Stretches the bins to 0 to 1: with counts between 2 and 10, a count of 6 becomes 0.5. A flat
  // histogram, such as that of an empty mask, has no range; the zero scale avoids the division and
  // leaves all bins at 0.
  const auto [lo, hi] = std::minmax_element(h.begin(), h.end());
  const double range = static_cast<double>(*hi) - *lo;
  const double scale = range > 0 ? 1.0 / range : 0.0, shift = -*lo * scale;
  for (float& v : h) v = static_cast<float>(v * scale + shift);
  return h;
}

// Pearson correlation of the bins, from -1 to 1.
double correlation(const std::array<float, 255>& a, const std::array<float, 255>& b) {
  double ma = 0, mb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= static_cast<double>(a.size());
  mb /= static_cast<double>(b.size());
  double sab = 0, saa = 0, sbb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  const double d = saa * sbb;
  // A flat histogram has no variance and would divide by zero, so such a pair counts as perfectly
  // correlated.
  return d > DBL_EPSILON ? sab / std::sqrt(d) : 1.0;
}

float maskedMean(const cv::Mat& grey, const cv::Mat& mask) { return static_cast<float>(cv::mean(grey, mask)[0]); }

// Polygon points must already be relative to the mask's own corner. The outline is closed
// automatically and its border pixels are filled too.
cv::Mat polygonMask(cv::Size size, const std::vector<cv::Point>& polygon) {
  cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
  const cv::Point* pts = polygon.data();
  const int n = static_cast<int>(polygon.size());
  cv::fillPoly(mask, &pts, &n, 1, cv::Scalar(255), cv::LINE_8);
  return mask;
}

// The strict comparison leaves a spare column and row: in an image 100 wide, a right end of 99
// passes and 100 fails. The extra window column below depends on it.
bool insideStrict(const cv::Rect& r, const cv::Size& s) {
  return r.x >= 0 && r.y >= 0 && r.x + r.width < s.width && r.y + r.height < s.height;
}

}  // namespace

// The weights are used as given, without normalising, so the range of the total depends on them.
// Landmarks after the first 90 are ignored.
int32_t faceIlluminationScore(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks, const double* weights,
                              double& totalScore, double& symmetry, double& balance, double& exposure,
                              double& uniformity) {
  if (image.empty() || image.type() != CV_8UC3 || landmarks.size() < 90 || weights == nullptr) return -1;
  try {
    std::vector<cv::Point> pts(90);
    for (int i = 0; i < 90; ++i) {
      const cv::Point2f p = landmarks[static_cast<size_t>(i)];
      // Out-of-range coordinates would make the integer conversion undefined; they lie off the image anyway.
      if (!(std::fabs(p.x) < 1e9f && std::fabs(p.y) < 1e9f)) return -1;
      pts[static_cast<size_t>(i)] = cv::Point(static_cast<int>(p.x), static_cast<int>(p.y));
    }
    int minX = pts[0].x, maxX = pts[0].x, minY = pts[0].y, maxY = pts[0].y;
    for (const cv::Point& p : pts) {
      minX = std::min(minX, p.x);
      maxX = std::max(maxX, p.x);
      minY = std::min(minY, p.y);
      maxY = std::max(maxY, p.y);
    }
    // Both extremes belong to the box, hence the +1: x from 100 to 199 is 100 wide.
    const cv::Rect box(minX, minY, maxX - minX + 1, maxY - minY + 1);
    const int half = box.width / 2;
    // Each rectangle is named after the mask it is erased from, so leftClear is the half with the
    // higher x. With x 100 and width 100 it covers columns 150 to 200, including the extra one,
    // and rightClear covers 100 to 149.
    const cv::Rect leftClear(box.x + half, box.y, half + 1, box.height);
    const cv::Rect rightClear(box.x, box.y, half, box.height);
    if (!insideStrict(leftClear, image.size()) || !insideStrict(rightClear, image.size())) return -1;

    // Every polygon lies inside the face box plus the column after it (which the border test
    // keeps inside the image), so the work is done on that window instead of the whole frame.
    const cv::Rect win(box.x, box.y, box.width + 1, box.height);
    const cv::Point origin = win.tl();
    cv::Mat grey(win.size(), CV_8UC1);
    for (int y = 0; y < win.height; ++y) {
      // Three bytes per pixel lead to the window's first column. The grey weights below expect
      // blue, green, red order.
      const uchar* s = image.ptr<uchar>(win.y + y) + 3 * win.x;
      uchar* g = grey.ptr<uchar>(y);
      for (int x = 0; x < win.width; ++x, s += 3)
        g[x] = static_cast<uchar>(0.114 * s[0] + 0.587 * s[1] + 0.299 * s[2]);
    }

    std::vector<cv::Point> face;
    // The two top corners of the box close the profile line, so the mask reaches up to the highest
    // landmark. The profile points must stay in sequence or the polygon would cross itself.
    face.push_back(cv::Point(box.x, box.y) - origin);
    for (int k = 0; k <= 20; ++k) face.push_back(pts[kProfile + k] - origin);
    face.push_back(cv::Point(box.x + box.width, box.y) - origin);
    const cv::Mat faceMask = polygonMask(win.size(), face);
    // Copying a cv::Mat shares its pixels. Without the clones, erasing the halves would also empty
    // faceMask, which exposure still needs.
    cv::Mat leftMask = faceMask.clone(), rightMask = faceMask.clone();
    leftMask(leftClear - origin).setTo(0);
    rightMask(rightClear - origin).setTo(0);

    const double r = correlation(histogram(grey, leftMask), histogram(grey, rightMask));
    // Maps -1 to 1 onto 0 to 1: a correlation of 0.6 scores 0.8.
    const double sym = (r + 1) * 0.5;
    const float diff = maskedMean(grey, leftMask) - maskedMean(grey, rightMask);
    // A difference of 51 grey levels is 0.2 of full scale and scores 0.8, whichever side is
    // brighter.
    const double bal = 1 - std::fabs(diff) / 255;
    const float m = maskedMean(grey, faceMask) / 255;
    const double e = 1 - std::fabs(m - 0.55);

    std::array<double, 9> bright{};
    for (size_t i = 0; i < kRegions.size(); ++i) {
      std::vector<cv::Point> poly;
      for (int idx : kRegions[i]) poly.push_back(pts[static_cast<size_t>(idx)] - origin);
      bright[i] = maskedMean(grey, polygonMask(win.size(), poly)) / 255;
    }
    double mean = 0;
    for (double b : bright) mean += b;
    mean /= 9;
    double ss = 0;
    for (double b : bright) ss += (b - mean) * (b - mean);
    // Values between 0 and 1 deviate by at most 0.5, so doubling the deviation keeps the score
    // within 0 to 1. A deviation of 0.1 scores 0.8.
    const double uni = 1 - 2 * std::sqrt(ss / 9);

    symmetry = sym;
    balance = bal;
    // The sign marks a face darker than the target: means of 0.35 and 0.75 both score 0.8,
    // reported as -0.8 and 0.8. The total uses the unsigned value.
    exposure = m < 0.55 ? -e : e;
    uniformity = uni;
    totalScore = weights[0] * sym + weights[1] * bal + weights[2] * e + weights[3] * uni;
    return 0;
  } catch (const std::exception& ex) {
    logError("face_analysis", std::string("faceIlluminationScore: ") + ex.what());
    return -1;
  }
}

}  // namespace mvs
