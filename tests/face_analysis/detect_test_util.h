// Photos and mosaics for the detector suites.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "testsupport/photos.h"

namespace mvs::test {

// A photo as 8-bit R, G, B (the engine's channel order); gray photos come back gray.
inline cv::Mat loadRgb(const std::string& name) {
  cv::Mat m = cv::imread(photoPath(name), cv::IMREAD_UNCHANGED);
  if (m.channels() == 3) cv::cvtColor(m, m, cv::COLOR_BGR2RGB);
  if (m.channels() == 4) cv::cvtColor(m, m, cv::COLOR_BGRA2RGB);
  return m;
}

inline cv::Mat loadGray(const std::string& name) {
  return cv::imread(photoPath(name), cv::IMREAD_GRAYSCALE);
}

// The 200 gray 25 × 25 pictures of skimage's lfw_subset.npy (float64 0..1; 100 faces, then
// 100 non-faces), as 8-bit images.
inline std::vector<cv::Mat> loadLfwSubset() {
  std::ifstream in(photoPath("lfw_subset.npy"), std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<cv::Mat> out;
  const size_t header = 10 + (static_cast<unsigned char>(bytes.at(8)) | static_cast<unsigned char>(bytes.at(9)) << 8);
  if (bytes.size() != header + 200 * 25 * 25 * 8) return out;
  const double* v = reinterpret_cast<const double*>(bytes.data() + header);
  for (int i = 0; i < 200; ++i) {
    cv::Mat m(25, 25, CV_8UC1);
    for (int p = 0; p < 625; ++p) m.data[p] = cv::saturate_cast<uchar>(v[i * 625 + p] * 255.0);
    out.push_back(m);
  }
  return out;
}

// A 10 × 10 mosaic of tiles `first` .. first + 99, each scaled to `tile` pixels.
inline cv::Mat mosaic(const std::vector<cv::Mat>& tiles, int first, int tile) {
  cv::Mat m(10 * tile, 10 * tile, CV_8UC1);
  for (int i = 0; i < 100; ++i) {
    cv::Mat t;
    cv::resize(tiles[first + i], t, cv::Size(tile, tile), 0, 0, cv::INTER_LINEAR);
    t.copyTo(m(cv::Rect((i % 10) * tile, (i / 10) * tile, tile, tile)));
  }
  return m;
}

// Photos without a face, from the same Debian packages.
inline const std::vector<std::string>& nonFacePhotos() {
  static const std::vector<std::string> names = {
      "brick.png", "coins.png", "retina.jpg", "chelsea.png", "coffee.png", "rocket.jpg",
      "grass.png", "gravel.png", "horse.png", "moon.png", "page.png", "text.png",
      "hubble_deep_field.jpg", "640px-IceBlockNearJoekullsarlon.jpg"};
  return names;
}

inline double iou(const cv::Rect& a, const cv::Rect& b) {
  const double i = (a & b).area();
  return i / (a.area() + b.area() - i);
}

}  // namespace mvs::test
