/*
 * Turns a face rectangle in a gray image into landmark lists and two class scores. One network
 * computes features that both the landmark and the classification network read; the 82 resulting
 * points are scaled to image pixels, packed into eight lists and expanded to 90. Detection takes
 * its rectangle from the caller, tracking derives it from the previous shape. The weights must be
 * loaded through the static setup before a runner is constructed, since its constructor
 * initialises the networks.
 */
#include "face_analysis/face_alignment.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "platform/log.h"

namespace mvs {
namespace {

constexpr int kNetworkPoints = 82;

// Lists of the landmark head's output, in output order, with their point counts.
constexpr int kListSizes[8] = {8, 8, 8, 8, 11, 18, 19, 2};

// Maps a list index to its member for const and mutable shapes alike. The case order must match
// kListSizes, because PackFaceShape fills the lists by walking both together.
template <class Shape>
auto* listOf(Shape& s, int i) {
  switch (i) {
    case 0: return &s.leftEyebrow.points;
    case 1: return &s.rightEyebrow.points;
    case 2: return &s.leftEye.points;
    case 3: return &s.rightEye.points;
    case 4: return &s.nose.points;
    case 5: return &s.mouth.points;
    case 6: return &s.faceProfile.points;
    default: return &s.pupil.points;
  }
}

void clearShape(_PX_FaceShape& s) {
  for (int i = 0; i < 8; ++i) listOf(s, i)->clear();
}

// Two parts of a and one of b, in single precision as written: (a + a + b) / 3.
cv::Point2f third(cv::Point2f a, cv::Point2f b) { return cv::Point2f((a.x + a.x + b.x) / 3, (a.y + a.y + b.y) / 3); }

// Integer conversions below need values well inside the int range.
bool usable(float v) { return std::isfinite(v) && std::fabs(v) < 1e9f; }

}  // namespace

UFA::UFA(const unsigned char key[16])
    : net1(new (std::nothrow) MiniCNN(100)),
      align(new (std::nothrow) MiniCNN(101)),
      classify(new (std::nothrow) MiniCNN(102)) {
  if (InitLite(key) != 0) logError("face_analysis", "init lite failed");
}

UFA::~UFA() {
  delete net1;
  delete align;
  delete classify;
}

// Entries 0, 1 and 2 of the model table belong to the networks with ids 100, 101 and 102. The
// first failure ends the setup; the constructor logs it and the object still exists.
int32_t UFA::InitLite(const unsigned char key[16]) {
  if (net1 == nullptr || align == nullptr || classify == nullptr) return -1;
  if (int32_t r = net1->init_lite(config_parameter_net1, key, models[0].definition_length)) return r;
  if (int32_t r = align->init_lite(config_parameter_align, key, models[1].definition_length)) return r;
  return classify->init_lite(config_parameter_classify, key, models[2].definition_length);
}

// The directory is joined to the file name as it stands, so it must already end in a slash;
// iOS_setupEnivroment sees to that.
int32_t UFA::Init(const std::string& directory, const unsigned char key[16]) {
  for (int i = 0; i < kLandmarkModels; ++i) {
    const ModelEntry& m = models[i];
    const int32_t r = MiniCNN::init(m.id, directory + m.weight_file, key, m.definition, m.payload_bytes,
                                    m.definition_length);
    if (r != 0) return r;
  }
  return 0;
}

// Expects 32-bit float elements. A matrix with gaps between its rows is cloned first, so that one
// copy from row 0 covers every value.
void UFA::Mat2Data(const cv::Mat& matrix, std::vector<float>& values) {
  values.resize(static_cast<size_t>(matrix.rows) * matrix.cols * matrix.channels());
  const cv::Mat m = matrix.isContinuous() ? matrix : matrix.clone();
  std::copy_n(m.ptr<float>(0), values.size(), values.data());
}

cv::Mat UFA::InputOf(const cv::Mat& crop) {
  cv::Mat scaled;
  cv::resize(crop, scaled, cv::Size(kInputSide, kInputSide), 0, 0, cv::INTER_LINEAR);
  cv::Mat input;
  // Maps pixel value 0 to -1, 128 to 0 and 255 to 0.9921875.
  scaled.convertTo(input, CV_32F, 0.0078125, -128 * 0.0078125);
  return input;
}

int32_t UFA::DetectAllFast(const cv::Mat& image, const cv::Rect& rect, std::vector<cv::Point2f>& points,
                           std::vector<float>& cls) {
  // An empty region cannot be scaled (OpenCV throws on the capture thread).
  if (rect.width <= 0 || rect.height <= 0 || (rect & cv::Rect(0, 0, image.cols, image.rows)) != rect) return -1;
  std::vector<float> input, features, landmarks, scores;
  Mat2Data(InputOf(image(rect).clone()), input);
  if (int32_t r = net1->extract_feature(input, features)) return r;
  if (int32_t r = align->extract_feature(features, landmarks)) return r;
  if (int32_t r = classify->extract_feature(features, scores)) return r;
  // The landmark output must hold exactly 164 values, an x and y pair for each point. This and the
  // checks below come before any write to the caller's vectors, so a failure leaves them
  // unchanged.
  if (landmarks.size() != 2 * kNetworkPoints || scores.size() < 2) return -1;
  for (float v : landmarks)
    if (!usable(v)) return -1;
  for (int i = 0; i < 2; ++i)
    if (!std::isfinite(scores[static_cast<size_t>(i)])) return -1;
  // The crop was stretched to a square, so x and y scale back separately. With a rectangle at x =
  // 50 and 200 wide, a landmark at half of kInputSide becomes 50 + 100 = 150.
  points.resize(landmarks.size() / 2);
  for (size_t i = 0; i < points.size(); ++i)
    points[i] = cv::Point2f(landmarks[2 * i] / kInputSide * static_cast<float>(rect.width) + static_cast<float>(rect.x),
                            landmarks[2 * i + 1] / kInputSide * static_cast<float>(rect.height) +
                                static_cast<float>(rect.y));
  cls.resize(2);
  cls[0] = scores[0];
  cls[1] = scores[1];
  return 0;
}

// Tracking runs the same networks as detection; the difference lies in how the caller chose the
// rectangle.
int32_t UFA::TrackWithCls(const cv::Mat& image, const cv::Rect& rect, std::vector<cv::Point2f>& points,
                          std::vector<float>& cls) {
  return DetectAllFast(image, rect, points, cls);
}

PX_FaceAlignmentRunner::PX_FaceAlignmentRunner() : ufa(new (std::nothrow) UFA(UFA::model_key)) {}

PX_FaceAlignmentRunner::~PX_FaceAlignmentRunner() { delete ufa; }

// The key argument is ignored: the weights are loaded with UFA::model_key, the key the runner's
// constructor also uses.
int32_t PX_FaceAlignmentRunner::iOS_setupEnivroment(const std::string& directory, const unsigned char* /*key*/) {
  const bool slash = !directory.empty() && directory.back() == '/';
  return UFA::Init(slash ? directory : directory + "/", UFA::model_key);
}

namespace {

int32_t alignInto(UFA* ufa, const cv::Mat& image, const cv::Rect& rect, bool tracking, _PX_FaceShape& shape,
                  std::vector<float>& cls) {
  if (ufa == nullptr) return 1001;
  std::vector<cv::Point2f> points;
  std::vector<float> scores;
  const int32_t r = tracking ? ufa->TrackWithCls(image, rect, points, scores)
                             : ufa->DetectAllFast(image, rect, points, scores);
  if (r != 0) return r;
  // The 82-point shape stays local, and the caller's shape and scores are filled only once the
  // networks have succeeded.
  _PX_FaceShape net;
  PackFaceShape(points, net);
  Convert82ptsTo90pts(net, shape);
  cls = scores;
  return 0;
}

bool usableGray(const cv::Mat& image) { return image.rows > 0 && image.cols > 0 && image.channels() == 1; }

}  // namespace

int32_t PX_FaceAlignmentRunner::doFaceAlignmentWithCls(const cv::Mat& image, const cv::Rect& rect,
                                                       _PX_FaceShape& shape, std::vector<float>& cls) {
  // Clearing comes before the checks, so a rejected call returns empty results rather than those
  // of an earlier frame.
  clearShape(shape);
  cls.clear();
  // The separate empty test matters: an all-zero rectangle equals its own intersection with the
  // image and would pass the first comparison.
  if (!usableGray(image) || (rect & cv::Rect(0, 0, image.cols, image.rows)) != rect || rect.empty()) return -1;
  return alignInto(ufa, image, rect, false, shape, cls);
}

int32_t PX_FaceAlignmentRunner::doFaceAlignmentTrackWithCls(const cv::Mat& image, const _PX_FaceShape& previous,
                                                            _PX_FaceShape& shape, std::vector<float>& cls) {
  // The box is taken before `shape` is cleared: the caller may pass one shape as both.
  cv::Rect box;
  // GetBB returns 0 even for a shape without points, with a box of negative size made from its
  // starting bounds, so at least one point is required here.
  bool any = false;
  for (int i = 0; i < 8; ++i) any = any || !listOf(previous, i)->empty();
  const bool boxed = any && GetBB(previous, box) == 0;
  clearShape(shape);
  cls.clear();
  if (!usableGray(image) || !boxed) return -1;
  // Grows the box to a square 1.3 times its longer side around the same centre. A 100 x 80 box at
  // (50, 60) becomes a 130 x 130 square at (35, 35).
  const double side = std::max(box.width, box.height) * 1.3;
  const cv::Rect square(static_cast<int>(box.x - (side - box.width) * 0.5),
                        static_cast<int>(box.y - (side - box.height) * 0.5), static_cast<int>(side),
                        static_cast<int>(side));
  // Near an image edge the clipped region is no longer square; DetectAllFast copes by scaling each
  // axis on its own.
  const cv::Rect cut = square & cv::Rect(0, 0, image.cols, image.rows);
  if (cut.area() < 1) return -1;
  return alignInto(ufa, image, cut, true, shape, cls);
}

// Deals the points out in list order. With too few points the later lists stay short or empty, and
// surplus points are dropped.
void PackFaceShape(const std::vector<cv::Point2f>& points, _PX_FaceShape& shape) {
  clearShape(shape);
  size_t at = 0;
  for (int list = 0; list < 8; ++list)
    for (int k = 0; k < kListSizes[list] && at < points.size(); ++k) listOf(shape, list)->push_back(points[at++]);
}

void Convert82ptsTo90pts(const _PX_FaceShape& in, _PX_FaceShape& out) {
  const _PX_FaceShape src = in;  // `out` may be `in`
  clearShape(out);
  out.leftEyebrow = src.leftEyebrow;
  out.rightEyebrow = src.rightEyebrow;
  out.leftEye = src.leftEye;
  out.rightEye = src.rightEye;
  out.pupil = src.pupil;
  const auto& p = src.faceProfile.points;
  const auto& n = src.nose.points;
  const auto& m = src.mouth.points;
  // With too few source points the profile, nose and mouth stay empty, while the lists copied
  // above are kept.
  if (p.size() < 19 || n.size() < 11 || m.size() < 18) return;
  auto& op = out.faceProfile.points;
  op.push_back(p[0]);
  // Resamples the 19 profile points to 21, keeping both ends. Point k lies at 19k/21 along the
  // source indices: k = 1 mixes 19 parts of p[1] with 2 of p[0], and k = 19 gives i = 17, r = 4,
  // so p[18] is the highest index read.
  for (int k = 1; k <= 19; ++k) {
    const int t = 19 * k, i = t / 21, r = t % 21;
    const auto a = static_cast<size_t>(i);
    op.emplace_back((p[a + 1].x * static_cast<float>(r) + p[a].x * static_cast<float>(21 - r)) / 21,
                    (p[a + 1].y * static_cast<float>(r) + p[a].y * static_cast<float>(21 - r)) / 21);
  }
  op.push_back(p[18]);
  // Points 2 and 10 are each replaced by two points at the thirds between their neighbours, which
  // turns 11 points into 13.
  out.nose.points = {n[0], n[1], third(n[1], n[3]), third(n[3], n[1]), n[3], n[4], n[5],
                     n[6], n[7], n[8],             n[9], third(n[9], n[1]), third(n[1], n[9])};
  auto& om = out.mouth.points;
  // The first 12 points carry over. Of the last six, 13 and 16 are kept and the other four each
  // become two points, a third of the way towards either neighbour, giving 22 in all.
  om.assign(m.begin(), m.begin() + 12);
  om.insert(om.end(), {third(m[12], m[0]), third(m[12], m[13]), m[13], third(m[14], m[13]), third(m[14], m[6]),
                       third(m[15], m[6]), third(m[15], m[16]), m[16], third(m[17], m[16]), third(m[17], m[0])});
}

// The first unusable coordinate ends the scan with rect untouched. Casts drop the fraction: x from
// 10.7 to 50.2 gives a left edge of 10 and a width of 39.
int32_t GetBB(const _PX_FaceShape& shape, cv::Rect& rect) {
  float minX = 1e6f, minY = 1e6f, maxX = -1e6f, maxY = -1e6f;
  for (int i = 0; i < 8; ++i)
    for (const cv::Point2f& q : *listOf(shape, i)) {
      if (!usable(q.x) || !usable(q.y)) return -1;
      minX = std::min(minX, q.x);
      minY = std::min(minY, q.y);
      maxX = std::max(maxX, q.x);
      maxY = std::max(maxY, q.y);
    }
  rect = cv::Rect(static_cast<int>(minX), static_cast<int>(minY), static_cast<int>(maxX - minX),
                  static_cast<int>(maxY - minY));
  return 0;
}

}  // namespace mvs
