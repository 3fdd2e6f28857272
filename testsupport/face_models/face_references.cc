/*
 * Scores the lighting of a face by plain work on the whole image, with full-size masks and
 * OpenCV's own histogram and mean functions, and lays out a fixed convolution chain for a 112 x
 * 112 one-channel input. The two parts share no state.
 */
#include "testsupport/face_models/face_references.h"

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "face_analysis/cnn_net.h"

namespace mvs::test {

IlluminationScores fullFrameIllumination(const cv::Mat& bgr, const std::vector<cv::Point2f>& lm) {
  cv::Mat grey(bgr.size(), CV_8UC1);
  for (int y = 0; y < bgr.rows; ++y)
    for (int x = 0; x < bgr.cols; ++x) {
      const cv::Vec3b p = bgr.at<cv::Vec3b>(y, x);
      // The cast drops the fraction: blue 10, green 20, red 30 give 21.85, stored as 21.
      grey.at<uchar>(y, x) = static_cast<uchar>(0.114 * p[0] + 0.587 * p[1] + 0.299 * p[2]);
    }
  std::vector<cv::Point> pts;
  for (const cv::Point2f& p : lm) pts.emplace_back(static_cast<int>(p.x), static_cast<int>(p.y));
  const cv::Rect b = cv::boundingRect(pts);
  auto fill = [&](const std::vector<cv::Point>& poly) {
    cv::Mat m = cv::Mat::zeros(grey.size(), CV_8UC1);
    std::vector<std::vector<cv::Point>> polys{poly};
    cv::fillPoly(m, polys, cv::Scalar(255), cv::LINE_8);
    return m;
  };
  std::vector<cv::Point> facePoly{b.tl()};
  // Uses points 67 to 87, so lm needs at least 88 landmarks.
  for (int k = 0; k <= 20; ++k) facePoly.push_back(pts[static_cast<size_t>(67 + k)]);
  facePoly.emplace_back(b.x + b.width, b.y);
  const cv::Mat face = fill(facePoly);
  cv::Mat left = face.clone(), right = face.clone();
  const int half = b.width / 2;
  // With width 10, half is 5 and six columns are cleared, one past the box, where the polygon's
  // last corner lies. The rectangle must stay inside the image, or OpenCV raises an error.
  left(cv::Rect(b.x + half, b.y, half + 1, b.height)).setTo(0);
  right(cv::Rect(b.x, b.y, half, b.height)).setTo(0);
  auto hist = [&](const cv::Mat& mask) {
    cv::Mat h;
    // One bin per grey level from 0 to 254; the upper bound is exclusive, so 255 is not counted.
    const int bins = 255;
    const float range[] = {0, 255};
    const float* ranges[] = {range};
    cv::calcHist(&grey, 1, nullptr, mask, h, 1, &bins, ranges);
    cv::normalize(h, h, 0, 1, cv::NORM_MINMAX);
    return h;
  };
  IlluminationScores s{};
  // Correlation runs from -1 to 1 and is mapped to 0 to 1.
  s.symmetry = (cv::compareHist(hist(left), hist(right), cv::HISTCMP_CORREL) + 1) * 0.5;
  s.balance = 1 - std::fabs(static_cast<float>(cv::mean(grey, left)[0]) - static_cast<float>(cv::mean(grey, right)[0])) / 255;
  const float m = static_cast<float>(cv::mean(grey, face)[0]) / 255;
  const double e = 1 - std::fabs(m - 0.55);
  const std::vector<std::vector<int>> regions = {
      {33, 34, 35, 36, 37, 32, 41, 42, 43, 44}, {32, 33, 34, 35, 36, 37}, {33, 32, 41, 42, 43, 44},
      {34, 35, 36, 37, 73, 72, 71, 70, 69, 68}, {44, 43, 42, 41, 81, 82, 83, 84, 85, 86}, {34, 35, 36, 37, 71, 70, 69, 68},
      {37, 71, 72, 73},                         {44, 43, 42, 41, 83, 84, 85, 86},         {41, 81, 82, 83}};
  std::vector<double> v;
  for (const auto& region : regions) {
    std::vector<cv::Point> poly;
    for (int j : region) poly.push_back(pts[static_cast<size_t>(j)]);
    v.push_back(static_cast<float>(cv::mean(grey, fill(poly))[0]) / 255);
  }
  cv::Scalar mu, sd;
  cv::meanStdDev(v, mu, sd);
  // Values from 0 to 1 deviate by at most 0.5, so this stays between 0 and 1.
  s.uniformity = 1 - 2 * sd[0];
  s.total = 0.15 * s.symmetry + 0.1 * s.balance + 0.3 * e + 0.45 * s.uniformity;
  // The sign tells dark from bright: a mean of 0.45 gives e = 0.9 and exposure -0.9.
  s.exposure = m < 0.55 ? -e : e;
  return s;
}

ChainSpec featureChainSpec() {
  ChainSpec s;
  s.h = s.w = 112;
  auto conv = [&](int group, int out, int k, int stride, int pad) {
    LayerSpec l;
    l.kind = kLayerConvolution;
    l.group = group;
    l.numOutput = out;
    l.kernel = k;
    l.stride = stride;
    l.pad = pad;
    s.layers.push_back(l);
  };
  auto relu = [&] {
    LayerSpec l;
    l.kind = kLayerReLU;
    s.layers.push_back(l);
  };
  conv(1, 3, 1, 1, 0);
  conv(1, 64, 4, 2, 1);
  relu();
  int c = 32;
  for (int block = 0; block < 3; ++block) {
    if (block > 0) {
      conv(c, c, 4, 2, 1);
      c *= 2;
      conv(1, 2 * c, 1, 1, 0);
      relu();
    }
    // Each step takes 2 * c channels and leaves c, so the first one widens them again for the
    // second.
    for (int step = 0; step < 2; ++step) {
      conv(c, 2 * c, 3, 1, 1);
      conv(1, c, 1, 1, 0);
      if (step == 0) conv(c, 2 * c, 1, 1, 0);
      relu();
    }
  }
  LayerSpec pool;
  pool.kind = kLayerPooling;
  pool.method = 1;
  // Blocks run at 56, 28 and 14 pixels, so this window covers the whole map and leaves 128 x 1 x
  // 1.
  pool.kernel = 14;
  pool.stride = 2;
  s.layers.push_back(pool);
  return s;
}

}  // namespace mvs::test
