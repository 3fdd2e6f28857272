// Draws every picture of RUDoviZ2Azid.bundle with OpenCV: face frames (a dark mask with a
// clear elliptical hole and a coloured outline), the back button, the upload result icons,
// the face-detect animation and the upload spinner. Built and run by make_RUDoviZ2Azid.sh.
//
//   RUDoviZ2Azid_images <bundle folder>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

// BGRA colours.
const cv::Scalar kWhite(255, 255, 255, 255);
const cv::Scalar kBlue(255, 126, 0, 255);   // (0, 126, 255)
const cv::Scalar kRed(44, 75, 233, 255);    // (233, 75, 44)
const cv::Scalar kGreen(80, 190, 40, 255);
const cv::Scalar kMask(30, 30, 30, 255);
const cv::Scalar kClear(0, 0, 0, 0);

// Antialiased drawing: drawn at 4× and shrunk with area averaging.
constexpr int kSuper = 4;

cv::Mat canvas(int w, int h, cv::Scalar fill = kClear) { return cv::Mat(h * kSuper, w * kSuper, CV_8UC4, fill); }

cv::Point P(double x, double y) { return {int(std::lround(x * kSuper)), int(std::lround(y * kSuper))}; }
cv::Size S(double w, double h) { return {int(std::lround(w * kSuper)), int(std::lround(h * kSuper))}; }
int T(double t) { return std::max(1, int(std::lround(t * kSuper))); }

void save(const cv::Mat& big, const std::string& path) {
  cv::Mat small;
  cv::resize(big, small, cv::Size(big.cols / kSuper, big.rows / kSuper), 0, 0, cv::INTER_AREA);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  if (!cv::imwrite(path, small, {cv::IMWRITE_PNG_COMPRESSION, 9})) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// 750 × 1334 pixels (375 × 667 points at 2×): the whole screen, the face hole a little above
// the centre.
void faceFrame(const std::string& path, cv::Scalar outline) {
  const int w = 750, h = 1334;
  cv::Mat m = canvas(w, h, kMask);
  cv::Point c = P(w / 2.0, h * 0.42);
  cv::Size axes = S(250, 320);
  cv::ellipse(m, c, axes, 0, 0, 360, kClear, cv::FILLED);
  cv::ellipse(m, c, axes, 0, 0, 360, outline, T(8));
  save(m, path);
}

void backButton(const std::string& path) {
  cv::Mat m = canvas(88, 88);
  cv::line(m, P(52, 22), P(30, 44), kWhite, T(6), cv::LINE_8);
  cv::line(m, P(30, 44), P(52, 66), kWhite, T(6), cv::LINE_8);
  cv::circle(m, P(30, 44), T(3), kWhite, cv::FILLED);
  save(m, path);
}

void resultIcon(const std::string& path, bool ok) {
  cv::Mat m = canvas(160, 160);
  cv::Scalar colour = ok ? kGreen : kRed;
  cv::circle(m, P(80, 80), T(72), colour, cv::FILLED);
  if (ok) {
    cv::line(m, P(44, 82), P(70, 108), kWhite, T(12));
    cv::line(m, P(70, 108), P(118, 56), kWhite, T(12));
  } else {
    cv::line(m, P(52, 52), P(108, 108), kWhite, T(12));
    cv::line(m, P(108, 52), P(52, 108), kWhite, T(12));
  }
  save(m, path);
}

// A face outline with a scan line sweeping down over five frames.
void faceDetect(const std::string& path, int frame) {
  cv::Mat m = canvas(300, 300);
  cv::ellipse(m, P(150, 150), S(90, 115), 0, 0, 360, kWhite, T(4));
  for (int i = 0; i < 4; ++i) {  // corner brackets
    double sx = i % 2 ? 280 : 20, sy = i / 2 ? 280 : 20, dx = i % 2 ? -40 : 40, dy = i / 2 ? -40 : 40;
    cv::line(m, P(sx, sy), P(sx + dx, sy), kBlue, T(6));
    cv::line(m, P(sx, sy), P(sx, sy + dy), kBlue, T(6));
  }
  double y = 50 + frame * 50;
  cv::line(m, P(40, y), P(260, y), kBlue, T(5));
  save(m, path);
}

// A white arc turning by 30° a frame.
void spinner(const std::string& path, int frame) {
  cv::Mat m = canvas(120, 120);
  cv::ellipse(m, P(60, 60), S(48, 48), 0, 0, 360, cv::Scalar(255, 255, 255, 70), T(8));
  cv::ellipse(m, P(60, 60), S(48, 48), frame * 30.0, 0, 90, kWhite, T(8));
  save(m, path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <bundle folder>\n", argv[0]);
    return 2;
  }
  std::string b = argv[1];
  faceFrame(b + "/lightness/faceframewhite@2x.png", kWhite);
  faceFrame(b + "/lightness/faceframeblue@2x.png", kBlue);
  faceFrame(b + "/lightness/faceframered@2x.png", kRed);
  backButton(b + "/lightness/backbutton@2x.png");
  resultIcon(b + "/lightness/upload_succeed@2x.png", true);
  resultIcon(b + "/lightness/upload_failed@2x.png", false);
  for (int i = 0; i < 5; ++i) faceDetect(b + "/facegif/nqcf_face_detect_" + std::to_string(i) + ".png", i);
  for (int i = 0; i < 12; ++i) spinner(b + "/white/white_upload_" + std::to_string(i) + ".png", i);
  return 0;
}
