// Text lines: strong local contrast (a morphological gradient), Otsu's threshold, a wide
// closing that joins a line's glyphs, then the line-shaped blobs.
#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "platform/detectors/detectors.h"
#include "platform/detectors/gray.h"

namespace mvs::platform {
namespace {

class GradientTextDetector final : public TextDetector {
 public:
  std::vector<TextFeature> features(const Image& image) override {
    return detect(grayOf(image, &scratch().gray));
  }

  std::vector<TextFeature> grayFeatures(const GrayPlane& plane) override {
    return detect(matOf(plane));
  }

 private:
  // Per-thread working pictures, reused from call to call: the detector is shared across
  // threads, and a camera queue calls it on every frame.
  struct Scratch {
    cv::Mat gray, grad, bin, closed;
  };
  static Scratch& scratch() {
    thread_local Scratch s;
    return s;
  }

  std::vector<TextFeature> detect(const cv::Mat& gray) {
    std::vector<TextFeature> out;
    if (gray.empty() || gray.cols < 16 || gray.rows < 16) return out;
    Scratch& s = scratch();
    cv::Mat &grad = s.grad, &bin = s.bin, &closed = s.closed;
    cv::morphologyEx(gray, grad, cv::MORPH_GRADIENT,
                     cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(3, 3)));
    cv::threshold(grad, bin, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    // Wide enough to bridge the gap between a label and its value, and tall enough to fill the
    // open strokes of large glyphs, yet below the spacing of two lines.
    int kw = std::max(9, gray.cols / 20), kh = std::max(3, gray.rows / 70);
    cv::morphologyEx(bin, closed, cv::MORPH_CLOSE,
                     cv::getStructuringElement(cv::MORPH_RECT, cv::Size(kw, 1)));
    cv::morphologyEx(closed, closed, cv::MORPH_CLOSE,
                     cv::getStructuringElement(cv::MORPH_RECT, cv::Size(1, kh)));
    cv::morphologyEx(closed, closed, cv::MORPH_OPEN,
                     cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)));
    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::Vec4i> hierarchy;
    cv::findContours(closed, contours, hierarchy, cv::RETR_CCOMP, cv::CHAIN_APPROX_SIMPLE);
    const int minH = std::max(6, gray.rows / 60), maxH = gray.rows / 6;
    std::vector<cv::Rect> lines;
    for (size_t i = 0; i < contours.size(); ++i) {
      if (hierarchy[i][3] != -1) continue;  // a hole, not a blob
      cv::Rect r = cv::boundingRect(contours[i]);
      if (r.height < minH || r.height > maxH) continue;
      if (r.width < 3 * r.height || r.width < gray.cols / 20) continue;
      // Frame edges and rules are thin outlines; text fills its box.
      double fill = cv::countNonZero(closed(r)) / double(r.area());
      if (fill < 0.45) continue;
      lines.push_back(r);
    }
    std::sort(lines.begin(), lines.end(), [](const cv::Rect& a, const cv::Rect& b) {
      return a.y != b.y ? a.y < b.y : a.x < b.x;
    });
    const double H = gray.rows;
    for (const cv::Rect& r : lines) {
      TextFeature f;
      f.bounds = {double(r.x), H - r.y - r.height, double(r.width), double(r.height)};
      f.topLeft = {double(r.x), H - r.y};
      f.topRight = {double(r.x + r.width), H - r.y};
      f.bottomLeft = {double(r.x), H - r.y - r.height};
      f.bottomRight = {double(r.x + r.width), H - r.y - r.height};
      out.push_back(f);
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<TextDetector> sharedTextDetector() {
  // Lives as long as the process: a detection may still run on a worker as the process exits.
  static const auto* detector = new std::shared_ptr<TextDetector>(std::make_shared<GradientTextDetector>());
  return *detector;
}

}  // namespace mvs::platform
