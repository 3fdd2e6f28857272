// ufa_classify: trains the face-score head (a logistic unit on the feature network's output)
// from public photos, seeded, and writes its 258 floats (weights 2 x 128, row 0 zero, then
// bias 2) for resources/ufa_landmarks/convert.py --classify.
//
//   ufa_classify BUNDLE_DIR PHOTO_DIR OUT.f32
//
// Faces: jittered crops around OpenCV's cascade box on the three frontal face photos (the
// cameraman of camera.png is turned away). Not faces: the same photos cropped off the face or
// at a bad scale, and crops of photos without faces.

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "face_analysis/face_alignment.h"
#include "tools/common/arguments.h"
#include "tools/common/output_file.h"

namespace {

using Sample = std::pair<std::vector<float>, int>;

// Draws from the half-open range [lo, hi), so lo must not exceed hi. The distribution is built
// anew for each call and the random state lives in rng alone.
double uniform(std::mt19937& rng, double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }

// Returns the largest detection by area, the first one on a tie. With no detection the default
// rectangle comes back with area 0, which main treats as an error.
cv::Rect faceBox(const cv::Mat& gray) {
  cv::CascadeClassifier cc("/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml");
  std::vector<cv::Rect> faces;
  cc.detectMultiScale(gray, faces, 1.1, 5, 0, cv::Size(30, 30));
  cv::Rect best;
  for (const cv::Rect& f : faces)
    if (f.area() > best.area()) best = f;
  return best;
}

// Clips the crop to the photo first, so a crop over the edge loses its square shape. If less than
// 16 pixels remain on a side it returns false without touching out: in a photo 100 wide, a square
// of 40 at x 90 is cut to width 10 and refused. Callers must add a sample only on true.
bool features(mvs::UFA& ufa, const cv::Mat& gray, cv::Rect r, std::vector<float>& out) {
  r &= cv::Rect(0, 0, gray.cols, gray.rows);
  if (r.width < 16 || r.height < 16) return false;
  std::vector<float> input;
  mvs::UFA::Mat2Data(mvs::UFA::InputOf(gray(r).clone()), input);
  return ufa.net1->extract_feature(input, out) == 0;
}

// Gives a square centred on the box, with dx and dy as fractions of the box's width and height. A
// box at (100, 50) of 80 x 80 with dx 0.5, dy 0 and scale 1.5 has side 120 and centre (180, 90),
// giving the square at (120, 30). The result may reach outside the photo, since features() does
// the clipping.
cv::Rect around(const cv::Rect& b, double dx, double dy, double scale) {
  const double side = std::max(b.width, b.height) * scale;
  const double cx = b.x + b.width / 2.0 + dx * b.width, cy = b.y + b.height / 2.0 + dy * b.height;
  return cv::Rect(static_cast<int>(cx - side / 2), static_cast<int>(cy - side / 2), static_cast<int>(side),
                  static_cast<int>(side));
}

}  // namespace

int main(int argc, char** argv) {
  const char* const usage = "usage: ufa_classify BUNDLE_DIR PHOTO_DIR OUT.f32\n";
  if (int status = mvs::tools::checkPlainArguments(argc, argv, 3, 3, usage); status >= 0) return status;
  // Before the training, which takes a while.
  if (const std::string why = mvs::tools::cannotWrite(argv[3]); !why.empty()) {
    std::fprintf(stderr, "ufa_classify: cannot write %s: %s\n", argv[3], why.c_str());
    return 1;
  }
  if (mvs::UFA::Init(std::string(argv[1]) + "/", mvs::UFA::model_key) != 0) {
    std::fprintf(stderr, "ufa_classify: cannot load %s\n", argv[1]);
    return 1;
  }
  mvs::UFA ufa(mvs::UFA::model_key);
  const std::string photos = argv[2];
  // All crops draw from this one generator, so adding, removing or moving a draw changes the
  // samples that follow it, and with them the trained weights.
  std::mt19937 rng(20261214);
  std::vector<Sample> samples;
  std::vector<float> f;
  for (const char* name : {"astronaut.png", "grace_hopper.jpg", "grace_hopper_512x512.jpg"}) {
    const cv::Mat gray = cv::imread(photos + "/" + name, cv::IMREAD_GRAYSCALE);
    if (gray.empty()) {
      std::fprintf(stderr, "ufa_classify: cannot read %s/%s (run scripts/fetch_photos)\n", photos.c_str(), name);
      return 1;
    }
    const cv::Rect box = faceBox(gray);
    if (box.area() == 0) {
      std::fprintf(stderr, "ufa_classify: no face in %s\n", name);
      return 1;
    }
    // Each round offers one face and two non-faces, so a photo adds at most 120 positives and 240
    // negatives, less whatever features() refuses.
    for (int i = 0; i < 120; ++i) {
      // The aligner sees cascade boxes and 1.3x tracking squares.
      const double scale = uniform(rng, 0.9, 1.45);
      if (features(ufa, gray, around(box, uniform(rng, -0.08, 0.08), uniform(rng, -0.08, 0.08), scale), f))
        samples.emplace_back(f, 1);
      // The angle covers a full turn and the distance is in box sizes. At angle 0 and distance 0.6
      // the centre moves 0.6 widths sideways, past the box's edge at 0.5; on a diagonal the same
      // distance is about 0.42 on both axes.
      const double angle = uniform(rng, 0, 6.2832), dist = uniform(rng, 0.6, 1.2);
      if (features(ufa, gray, around(box, dist * std::cos(angle), dist * std::sin(angle), uniform(rng, 0.8, 1.4)), f))
        samples.emplace_back(f, 0);
      // Odd rounds crop a small part of the face, even rounds a square far larger than it. Both
      // stay nearly centred, so the head has to learn scale as well as position.
      const double bad = i % 2 ? uniform(rng, 0.35, 0.55) : uniform(rng, 2.4, 3.5);
      if (features(ufa, gray, around(box, uniform(rng, -0.1, 0.1), uniform(rng, -0.1, 0.1), bad), f))
        samples.emplace_back(f, 0);
    }
  }
  for (const char* name : {"brick.png", "coins.png", "chelsea.png", "coffee.png", "rocket.jpg", "grass.png",
                           "gravel.png", "horse.png", "moon.png", "page.png", "text.png", "hubble_deep_field.jpg",
                           "retina.jpg", "640px-IceBlockNearJoekullsarlon.jpg"}) {
    const cv::Mat gray = cv::imread(photos + "/" + name, cv::IMREAD_GRAYSCALE);
    if (gray.empty()) {
      std::fprintf(stderr, "ufa_classify: cannot read %s/%s (run scripts/fetch_photos)\n", photos.c_str(), name);
      return 1;
    }
    for (int i = 0; i < 30; ++i) {
      // Limiting x and y by the side keeps the square inside the photo, so nothing is clipped
      // here. The shorter dimension of the photo must be at least 40 for the range to be valid.
      const int side = static_cast<int>(uniform(rng, 40, std::min(gray.cols, gray.rows)));
      const int x = static_cast<int>(uniform(rng, 0, gray.cols - side)), y = static_cast<int>(uniform(rng, 0, gray.rows - side));
      if (features(ufa, gray, cv::Rect(x, y, side, side), f)) samples.emplace_back(f, 0);
    }
  }
  // Logistic regression, balanced classes, L2, plain gradient descent.
  double pos = 0;
  for (const Sample& s : samples) pos += s.second;
  // Gives both classes the same total weight, half the sample count each. With 1500 samples and
  // 360 faces, wPos is 1500 / 720 = 2.08 and wNeg is 1500 / 2280 = 0.66, and each class sums to
  // 750. Both classes must have samples, or a division by zero follows.
  const double wPos = samples.size() / (2 * pos), wNeg = samples.size() / (2 * (samples.size() - pos));
  std::vector<double> w(128, 0.0);
  double b = 0;
  for (int it = 0; it < 3000; ++it) {
    std::vector<double> g(128, 0.0);
    double gb = 0;
    for (const Sample& s : samples) {
      double z = b;
      for (int j = 0; j < 128; ++j) z += w[j] * s.first[j];
      const double p = 1 / (1 + std::exp(-z));
      // This is the slope of the weighted cross-entropy with respect to z. A face scored 0.5 gives
      // -0.5 * wPos, which raises its score on the next step.
      const double e = (p - s.second) * (s.second ? wPos : wNeg);
      for (int j = 0; j < 128; ++j) g[j] += e * s.first[j];
      gb += e;
    }
    // The gradient is summed over all samples before the weights move, then averaged, so the step
    // size does not depend on the sample count. The decay term applies to the weights but not to
    // the bias below.
    for (int j = 0; j < 128; ++j) w[j] -= 0.05 * (g[j] / samples.size() + 1e-3 * w[j]);
    b -= 0.05 * gb / samples.size();
  }
  int right = 0;
  for (const Sample& s : samples) {
    double z = b;
    for (int j = 0; j < 128; ++j) z += w[j] * s.first[j];
    // z >= 0 is the same test as p >= 0.5. This count ignores the class weights, so the more
    // numerous non-faces dominate the printed percentage.
    right += (z >= 0) == (s.second == 1);
  }
  std::printf("%zu samples (%d faces), %.1f%% right on the training set\n", samples.size(), static_cast<int>(pos),
              100.0 * right / samples.size());
  // With row 0 and its bias left at zero, a softmax over the two outputs gives e^z / (1 + e^z) for
  // the second, the same value as the logistic unit trained above. Row 1 fills 128 to 255, and the
  // biases sit at 256 and 257.
  std::vector<float> out(258, 0.0f);
  for (int j = 0; j < 128; ++j) out[128 + j] = static_cast<float>(w[j]);
  out[257] = static_cast<float>(b);
  const std::string_view bytes(reinterpret_cast<const char*>(out.data()), out.size() * sizeof(float));
  if (const std::string why = mvs::tools::writeWhole(argv[3], bytes); !why.empty()) {
    std::fprintf(stderr, "ufa_classify: cannot write %s: %s\n", argv[3], why.c_str());
    return 1;
  }
  std::printf("ufa_classify: the face-score head (%zu floats) written to %s\n", out.size(), argv[3]);
  return 0;
}
