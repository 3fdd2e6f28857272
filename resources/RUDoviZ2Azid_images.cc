// Draws every picture of RUDoviZ2Azid.bundle with OpenCV: face frames (a dark mask with a
// clear elliptical hole and a coloured outline), the back button, the upload result icons,
// the face-detect animation and the upload spinner; and for the verification screens both
// themes' frames and icons (sound switch, lamp, upload sheet, scan line, mask layer), the
// microphone frames and the eye frames. Built and run by make_RUDoviZ2Azid.sh.
//
//   RUDoviZ2Azid_images <bundle folder>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// BGRA colours.
const cv::Scalar kWhite(255, 255, 255, 255);
const cv::Scalar kBlue(255, 126, 0, 255);   // (0, 126, 255)
const cv::Scalar kRed(44, 75, 233, 255);    // (233, 75, 44)
const cv::Scalar kGreen(80, 190, 40, 255);
const cv::Scalar kMask(30, 30, 30, 255);
const cv::Scalar kClear(0, 0, 0, 0);
// The light theme's ink, its title colour (51, 51, 51): dark on the white bars.
const cv::Scalar kLightInk(51, 51, 51, 255);

// Antialiased drawing: drawn at 4× and shrunk with area averaging.
constexpr int kSuper = 4;

cv::Mat canvas(int w, int h, cv::Scalar fill = kClear) { return cv::Mat(h * kSuper, w * kSuper, CV_8UC4, fill); }

cv::Point P(double x, double y) { return {int(std::lround(x * kSuper)), int(std::lround(y * kSuper))}; }
cv::Size S(double w, double h) { return {int(std::lround(w * kSuper)), int(std::lround(h * kSuper))}; }
int T(double t) { return std::max(1, int(std::lround(t * kSuper))); }

void writePng(const cv::Mat& m, const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec || !cv::imwrite(path, m, {cv::IMWRITE_PNG_COMPRESSION, 9})) {
    std::fprintf(stderr, "RUDoviZ2Azid_images: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

void save(const cv::Mat& big, const std::string& path) {
  cv::Mat small;
  cv::resize(big, small, cv::Size(big.cols / kSuper, big.rows / kSuper), 0, 0, cv::INTER_AREA);
  writePng(small, path);
}

// 750 × 1334 pixels (375 × 667 points at 2×): the whole screen, the face hole a little above
// the centre.
// The frames' face hole, shared with the prompter's mask layer so the outline shows through it.
constexpr double kHoleCentreY = 0.42, kHoleHalfWidth = 250, kHoleHalfHeight = 320, kOutline = 8;

void faceFrame(const std::string& path, cv::Scalar outline, cv::Scalar mask = kMask) {
  const int w = 750, h = 1334;
  cv::Mat m = canvas(w, h, mask);
  cv::Point c = P(w / 2.0, h * kHoleCentreY);
  cv::Size axes = S(kHoleHalfWidth, kHoleHalfHeight);
  cv::ellipse(m, c, axes, 0, 0, 360, kClear, cv::FILLED);
  cv::ellipse(m, c, axes, 0, 0, 360, outline, T(kOutline));
  save(m, path);
}

void backButton(const std::string& path, cv::Scalar ink = kWhite) {
  cv::Mat m = canvas(88, 88);
  cv::line(m, P(52, 22), P(30, 44), ink, T(6), cv::LINE_8);
  cv::line(m, P(30, 44), P(52, 66), ink, T(6), cv::LINE_8);
  cv::circle(m, P(30, 44), T(3), ink, cv::FILLED);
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


// A loudspeaker, with sound waves or crossed out.
void speaker(const std::string& path, bool muted, cv::Scalar ink) {
  cv::Mat m = canvas(60, 60);
  std::vector<cv::Point> body = {P(8, 23), P(18, 23), P(30, 12), P(30, 48), P(18, 37), P(8, 37)};
  cv::fillPoly(m, std::vector<std::vector<cv::Point>>{body}, ink);
  if (muted) {
    cv::line(m, P(37, 22), P(53, 38), ink, T(4));
    cv::line(m, P(53, 22), P(37, 38), ink, T(4));
  } else {
    cv::ellipse(m, P(32, 30), S(10, 10), 0, -50, 50, ink, T(3.5));
    cv::ellipse(m, P(32, 30), S(19, 19), 0, -50, 50, ink, T(3.5));
  }
  save(m, path);
}

// A lamp: bulb, rays and base.
void lightIcon(const std::string& path, cv::Scalar ink) {
  cv::Mat m = canvas(40, 40);
  cv::circle(m, P(20, 17), T(8), ink, T(2.5));
  cv::rectangle(m, P(16, 26), P(24, 32), ink, cv::FILLED);
  for (int i = 0; i < 5; ++i) {
    double a = CV_PI * (1.0 + i / 4.0);
    cv::line(m, P(20 + 11 * std::cos(a), 17 + 11 * std::sin(a)), P(20 + 15 * std::cos(a), 17 + 15 * std::sin(a)), ink, T(2));
  }
  save(m, path);
}

// A sheet with a face outline, under the scan line while uploading.
void uploadSheet(const std::string& path, cv::Scalar ink) {
  cv::Mat m = canvas(240, 240);
  cv::rectangle(m, P(40, 20), P(200, 220), ink, T(5));
  cv::ellipse(m, P(120, 110), S(42, 54), 0, 0, 360, ink, T(5));
  cv::line(m, P(75, 190), P(165, 190), ink, T(5));
  save(m, path);
}

// A horizontal line fading out to both ends.
void scanLine(const std::string& path, cv::Scalar ink) {
  const int w = 480, h = 8;
  cv::Mat m(h, w, CV_8UC4, kClear);
  for (int x = 0; x < w; ++x) {
    double fade = 1.0 - std::abs(x - w / 2.0) / (w / 2.0);
    cv::Scalar c = ink;
    c[3] = 255 * fade;
    cv::line(m, cv::Point(x, 0), cv::Point(x, h - 1), c, 1);
  }
  writePng(m, path);
}

// The whole screen dimmed, clear where the face frames show the camera.
void maskLayer(const std::string& path, cv::Scalar mask) {
  const int w = 750, h = 1334;
  cv::Mat m = canvas(w, h, mask);
  // The frame's hole and its whole outline: a mask over the outline would dim its colour.
  cv::ellipse(m, P(w / 2.0, h * kHoleCentreY), S(kHoleHalfWidth + kOutline, kHoleHalfHeight + kOutline), 0, 0, 360,
              kClear, cv::FILLED);
  save(m, path);
}

// A microphone with 0..8 level bars beside it.
void microphone(const std::string& path, int frame, cv::Scalar ink, cv::Scalar accent) {
  cv::Mat m = canvas(120, 120);
  cv::rectangle(m, P(48, 20), P(72, 66), ink, cv::FILLED);
  cv::circle(m, P(60, 20), T(12), ink, cv::FILLED);
  cv::circle(m, P(60, 66), T(12), ink, cv::FILLED);
  cv::ellipse(m, P(60, 62), S(22, 22), 0, 0, 180, ink, T(4));
  cv::line(m, P(60, 84), P(60, 100), ink, T(4));
  cv::line(m, P(46, 100), P(74, 100), ink, T(4));
  for (int i = 0; i < frame; ++i) {
    double y = 76 - i * 7.5;
    cv::line(m, P(86, y), P(98 + (i % 3) * 4, y), accent, T(4));
    cv::line(m, P(34, y), P(22 - (i % 3) * 4, y), accent, T(4));
  }
  save(m, path);
}

// An eye closing and opening over ten frames.
void eye(const std::string& path, int frame) {
  cv::Mat m = canvas(200, 120);
  double open = std::abs(std::cos(frame * CV_PI / 9.0));  // 1, closes to 0, opens again
  double lid = 4 + 40 * open;
  cv::ellipse(m, P(100, 60), S(80, lid), 0, 0, 360, kWhite, T(5));
  if (open > 0.25) cv::circle(m, P(100, 60), T(std::min(26.0, lid - 4)), kBlue, cv::FILLED);
  cv::line(m, P(20, 60), P(180, 60), kWhite, T(open > 0.25 ? 0 : 5));
  save(m, path);
}

// The verification screens' pictures of one theme folder.
void verifyTheme(const std::string& dir, bool light) {
  const cv::Scalar ink = light ? kLightInk : kWhite;
  const cv::Scalar mask = light ? cv::Scalar(245, 245, 245, 255) : cv::Scalar(50, 48, 47, 255);
  const cv::Scalar accent = light ? kBlue : cv::Scalar(255, 158, 64, 255);
  // The light folder's frames and back button are the liveness check's too (main() draws them;
  // its title bar is white like the light theme's).
  if (!light) {
    faceFrame(dir + "/faceframewhite@2x.png", kWhite, mask);
    faceFrame(dir + "/faceframeblue@2x.png", accent, mask);
    faceFrame(dir + "/faceframered@2x.png", kRed, mask);
    backButton(dir + "/backbutton@2x.png");
    resultIcon(dir + "/upload_succeed@2x.png", true);
    resultIcon(dir + "/upload_failed@2x.png", false);
  }
  speaker(dir + "/unMuting@2x.png", false, ink);
  speaker(dir + "/muting@2x.png", true, ink);
  lightIcon(dir + "/lighticon@2x.png", accent);
  uploadSheet(dir + "/uploading@2x.png", ink);
  scanLine(dir + "/scanline@2x.png", accent);
  maskLayer(dir + "/masklayer@2x.png", light ? cv::Scalar(255, 255, 255, 235) : cv::Scalar(50, 48, 47, 235));
  for (int i = 0; i < 9; ++i)
    microphone(dir + "/soundcartoon/face_recording_hint_" + std::to_string(i) + "@2x.png", i, ink, accent);
}

}  // namespace

int main(int argc, char** argv) {
  const bool help = argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
  if (help || argc != 2 || argv[1][0] == '-' || argv[1][0] == '\0') {
    std::fputs("usage: RUDoviZ2Azid_images BUNDLE_FOLDER\n", help ? stdout : stderr);
    return help ? 0 : 2;
  }
  std::string b = argv[1];
  faceFrame(b + "/lightness/faceframewhite@2x.png", kWhite);
  faceFrame(b + "/lightness/faceframeblue@2x.png", kBlue);
  faceFrame(b + "/lightness/faceframered@2x.png", kRed);
  backButton(b + "/lightness/backbutton@2x.png", kLightInk);
  resultIcon(b + "/lightness/upload_succeed@2x.png", true);
  resultIcon(b + "/lightness/upload_failed@2x.png", false);
  for (int i = 0; i < 5; ++i) faceDetect(b + "/facegif/nqcf_face_detect_" + std::to_string(i) + ".png", i);
  for (int i = 0; i < 12; ++i) spinner(b + "/white/white_upload_" + std::to_string(i) + ".png", i);
  verifyTheme(b + "/lightness", true);
  verifyTheme(b + "/darkness", false);
  for (int i = 0; i < 10; ++i) eye(b + "/eyeanimation/eye_detect_" + std::to_string(i) + "@2x.png", i);
  return 0;
}
