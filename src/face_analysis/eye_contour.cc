/*
 * Refines the eyelid points of a landmark shape with two networks run back to back. RefineEye cuts
 * a normalised crop around the two eye corners, Run feeds it through both networks, and the
 * inverse of the crop's map takes the result back to image pixels. Init has to load the weights
 * before an instance is constructed, because the constructor only attaches the network definitions
 * to them.
 */
#include "face_analysis/eye_contour.h"

#include <cmath>
#include <new>

#include <opencv2/imgproc.hpp>

#include "face_analysis/ufa_models.h"
#include "platform/log.h"

namespace mvs {
namespace {

constexpr int kFirst = UFA::kLandmarkModels;  // eye1, then eye2 in the model table
constexpr int kPoints = 8;

}  // namespace

int32_t EyeContour::Init(const std::string& directory, const unsigned char key[16]) {
  const std::string dir = !directory.empty() && directory.back() != '/' ? directory + "/" : directory;
  for (int i = kFirst; i < kFirst + 2; ++i) {
    const UFA::ModelEntry& m = UFA::models[i];
    if (int32_t r = MiniCNN::init(m.id, dir + m.weight_file, key, m.definition, m.payload_bytes, m.definition_length))
      return r;
  }
  return 0;
}

EyeContour::EyeContour(const unsigned char key[16])
    : first(new (std::nothrow) MiniCNN(UFA::models[kFirst].id)),
      second(new (std::nothrow) MiniCNN(UFA::models[kFirst + 1].id)) {
  int32_t r = first && second ? first->init_lite(UFA::config_parameter_eye1, key, UFA::models[kFirst].definition_length)
                              : 1001;
  // The second network is set up only after the first succeeds. A failure is logged but leaves the
  // object usable as far as calling Run, which then returns an error.
  if (r == 0) r = second->init_lite(UFA::config_parameter_eye2, key, UFA::models[kFirst + 1].definition_length);
  if (r != 0) logError("face_analysis", "eye init lite failed");
}

EyeContour::~EyeContour() {
  delete first;
  delete second;
}

int32_t EyeContour::Run(const std::vector<float>& input, std::vector<float>& points) {
  if (first == nullptr || second == nullptr) return 1001;
  std::vector<float> middle;
  if (int32_t r = first->extract_feature(input, middle)) return r;
  return second->extract_feature(middle, points);
}

EyeCrop MakeEyeCrop(const cv::Mat& gray, cv::Point2f outer, cv::Point2f inner, bool outerLeft) {
  const cv::Point2d c((outer.x + inner.x) * 0.5, (outer.y + inner.y) * 0.5);
  // Corners 40 pixels apart give a crop side of about 92 and a scale k of about 0.70. A zero
  // distance would divide by zero below; RefineEye rejects eyes under 2 pixels first.
  const double side = EyeContour::kCropScale * std::hypot(double(inner.x - outer.x), double(inner.y - outer.y));
  const double k = EyeContour::kSide / side, half = EyeContour::kSide / 2.0;
  // A negative x scale mirrors the crop, so the outer corner lands on the left for either eye. The
  // offsets below send the midpoint of the corners to (32, 32).
  const double sx = outerLeft ? k : -k;
  EyeCrop crop{{}, cv::Matx23d(sx, 0, half - sx * c.x, 0, k, half - k * c.y)};
  cv::Mat patch;
  cv::warpAffine(gray, patch, cv::Mat(crop.toCrop), cv::Size(EyeContour::kSide, EyeContour::kSide), cv::INTER_LINEAR,
                 cv::BORDER_REPLICATE);
  cv::Mat values;
  patch.convertTo(values, CV_32F, 1.0 / 255.0);
  // Copying everything from row 0 relies on the freshly converted matrix being continuous.
  crop.input.assign(values.ptr<float>(0), values.ptr<float>(0) + values.total());
  return crop;
}

int32_t EyeContour::RefineEye(const cv::Mat& gray, std::vector<cv::Point2f>& eye, bool outerLeft) {
  if (gray.empty() || gray.type() != CV_8UC1 || eye.size() != kPoints) return -1;
  for (const cv::Point2f& p : eye)
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || std::fabs(p.x) > 1e6f || std::fabs(p.y) > 1e6f) return -1;
  // Too small an eye to crop: nothing to see at that size.
  if (cv::norm(eye[4] - eye[0]) < 2.0) return -1;
  const EyeCrop crop = MakeEyeCrop(gray, eye[0], eye[4], outerLeft);
  std::vector<float> out;
  if (int32_t r = Run(crop.input, out)) return r;
  if (out.size() != 2 * kPoints) return -1;
  // Inverting the whole map also undoes the mirroring, so the points need no separate flip.
  cv::Matx23d back;
  cv::invertAffineTransform(crop.toCrop, back);
  // Points are collected here first, so a non-finite value late in the output returns before the
  // caller's list changes.
  cv::Point2f p[kPoints];
  for (int i = 0; i < kPoints; ++i) {
    if (!std::isfinite(out[2 * i]) || !std::isfinite(out[2 * i + 1])) return -1;
    const cv::Vec3d u(out[2 * i], out[2 * i + 1], 1.0);
    const cv::Vec2d q = back * u;
    p[i] = cv::Point2f(float(q[0]), float(q[1]));
  }
  // Network order: outer corner, lower lid (outer to inner), inner corner, upper lid.
  eye[1] = p[5];
  eye[2] = p[6];
  eye[3] = p[7];
  // The list runs along the lower lid from the inner corner while the network runs from the outer
  // one, hence the reversed indices. Points 0 and 4 keep their landmark positions.
  eye[5] = p[3];
  eye[6] = p[2];
  eye[7] = p[1];
  return 0;
}

int32_t EyeContour::RefineEyes(const cv::Mat& gray, _PX_FaceShape& shape) {
  // The landmark lists run from each eye's outer corner: the image's left eye starts on the left.
  const int32_t left = RefineEye(gray, shape.leftEye.points, true);
  const int32_t right = RefineEye(gray, shape.rightEye.points, false);
  return left != 0 ? left : right;
}

}  // namespace mvs
