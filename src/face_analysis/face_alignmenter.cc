/*
 * Turns one frame at a time into landmarks, a mirrored face box, pose angles, pupils and a save
 * code. A frame is converted to gray, aligned, optionally scored for light and judged for
 * liveness, then tested as a photo to keep. The held shape links the frames: with one held the
 * next frame is tracked from it, and a rejected alignment drops it so that the caller's rectangle
 * is used again. The computing parts come from a replaceable factory, and one process-wide lock
 * guards the session's frame step and settings.
 */
#include "face_analysis/face_alignmenter.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "face_analysis/eye_contour.h"
#include "face_analysis/face_alignment.h"
#include "face_analysis/illumination.h"
#include "face_analysis/pose_estimation.h"
#include "platform/paths.h"

namespace mvs {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// What a session falls back to when it is given no aligner: every alignment fails, as with
// unloaded models.
class UnloadedAligner : public FaceAlignerPort {
 public:
  int doFaceAlignmentWithCls(const cv::Mat&, const cv::Rect&, _PX_FaceShape&, std::vector<float>&) override {
    return 1003;
  }
  int doFaceAlignmentTrackWithCls(const cv::Mat&, const _PX_FaceShape&, _PX_FaceShape&,
                                  std::vector<float>&) override {
    return 1003;
  }
};

class RunnerAligner : public FaceAlignerPort {
 public:
  // The eye-contour network (some 20 MB of weights) loads here, with the landmark models when
  // the engine is set up: loaded at the first blink frame it would hold the capture queue and
  // the engine lock for half a second, and the buffers queued meanwhile would all count
  // against the blink's short window.
  explicit RunnerAligner(const std::string& modelDir) {
    EyeContour::Init(modelDir, UFA::model_key);
    eyes_ = std::make_unique<EyeContour>(UFA::model_key);
    // One run on a blank crop touches the network's working memory now, not at the first blink.
    std::vector<float> blank(size_t(EyeContour::kSide) * EyeContour::kSide), points;
    eyes_->Run(blank, points);
  }
  int doFaceAlignmentWithCls(const cv::Mat& gray, const cv::Rect& rect, _PX_FaceShape& shape,
                             std::vector<float>& cls) override {
    return runner_.doFaceAlignmentWithCls(gray, rect, shape, cls);
  }
  int doFaceAlignmentTrackWithCls(const cv::Mat& gray, const _PX_FaceShape& previous, _PX_FaceShape& shape,
                                  std::vector<float>& cls) override {
    return runner_.doFaceAlignmentTrackWithCls(gray, previous, shape, cls);
  }
  int refineEyelids(const cv::Mat& gray, _PX_FaceShape& shape) override { return eyes_->RefineEyes(gray, shape); }

 private:
  PX_FaceAlignmentRunner runner_;
  std::unique_ptr<EyeContour> eyes_;
};

// Fits the score function to the part's signature: the weights are widened to double, and the four
// partial scores are dropped because the session keeps only the total.
int illuminationScore(const cv::Mat& bgr, const std::vector<cv::Point2f>& points,
                      const std::array<float, 4>& weights, double& score) {
  const double w[4] = {weights[0], weights[1], weights[2], weights[3]};
  double symmetry, balance, exposure, uniformity;
  return faceIlluminationScore(bgr, points, w, score, symmetry, balance, exposure, uniformity);
}

FaceEngineParts defaultParts(const std::string& modelDir) {
  // The outcome is not looked at: with models missing every alignment fails and no face is
  // ever accepted.
  PX_FaceAlignmentRunner::iOS_setupEnivroment(modelDir, nullptr);
  FaceEngineParts p;
  // This must follow the setup call above: RunnerAligner builds its landmark runner as a member,
  // and a runner needs the weights loaded first.
  p.aligner = std::make_unique<RunnerAligner>(modelDir);
  p.pose = [](const _PX_FaceShape& shape, int& pitch, int& yaw, int& roll) { pose_estimate(shape, pitch, yaw, roll); };
  p.illumination = illuminationScore;
  return p;
}

// The engine, its lock and what it is made from live as long as the process: a detection still
// running on a worker as the process exits must not find them destroyed under it.
FaceEngineFactory& engineFactory() {
  static auto* f = new FaceEngineFactory(defaultParts);
  return *f;
}

FaceEngineParts makeParts() {
  FaceEngineParts p = engineFactory()(platform::resourceRoot() + "/ufa.bundle" + "/");
  if (!p.aligner) p.aligner = std::make_unique<UnloadedAligner>();
  return p;
}

void appendPoints(const _PX_FaceShape& s, std::vector<CGPoint>& out) {
  for (const auto* list : {&s.faceProfile.points, &s.leftEyebrow.points, &s.rightEyebrow.points,
                           &s.leftEye.points, &s.rightEye.points, &s.nose.points, &s.mouth.points,
                           &s.pupil.points})
    for (const auto& p : *list) out.push_back({p.x, p.y});
}

}  // namespace

// The lock is recursive because locked calls nest on one thread: the frame step calls
// Get_face_save_photo, and setEngineFactory calls setParts. A plain mutex would deadlock there.
std::recursive_mutex& faceEngineMutex() {
  static auto* m = new std::recursive_mutex;
  return *m;
}

int& FaceAlignmenter::light_num() {
  static int n = 0;
  return n;
}

// Points are appended, so the caller passes an empty vector. The profile comes second to last here
// but first in appendPoints, so the two orders are not interchangeable.
void cvtFaceShape(const _PX_FaceShape& s, std::vector<cv::Point2f>& out) {
  for (const auto* list : {&s.leftEyebrow.points, &s.rightEyebrow.points, &s.leftEye.points,
                           &s.rightEye.points, &s.nose.points, &s.mouth.points,
                           &s.faceProfile.points, &s.pupil.points})
    out.insert(out.end(), list->begin(), list->end());
}

namespace {
// Tells setEngineFactory whether the shared session exists without calling sharedManager, which
// would create it.
std::atomic<bool>& sharedCreated() {
  static std::atomic<bool> created{false};
  return created;
}
}  // namespace

FaceAlignmenter& FaceAlignmenter::sharedManager() {
  static FaceAlignmenter& session = []() -> FaceAlignmenter& {
    static auto* s = new FaceAlignmenter(makeParts());
    sharedCreated() = true;
    return *s;
  }();
  return session;
}

FaceEngineParts FaceAlignmenter::defaultEngineParts(const std::string& modelDir) { return defaultParts(modelDir); }

void FaceAlignmenter::setEngineFactory(FaceEngineFactory factory) {
  Lock lock(faceEngineMutex());
  // An empty factory restores the default one. Without a shared session nothing is built yet; the
  // first sharedManager call uses the stored factory.
  engineFactory() = factory ? std::move(factory) : FaceEngineFactory(defaultParts);
  if (sharedCreated()) sharedManager().setParts(makeParts());
}

// The liveness detector's callback looks up parts_.pose at each call, so a pose function swapped
// in by setParts is used from then on. It captures this, which the deleted copy operations keep
// valid.
FaceAlignmenter::FaceAlignmenter(FaceEngineParts parts)
    : parts_(std::move(parts)),
      liveDetector_(100, 5, 0.15f, 0.2f, 1.0f,
                    [this](const _PX_FaceShape& s, int& pitch, int& yaw, int& roll) {
                      if (parts_.pose) parts_.pose(s, pitch, yaw, roll);
                    }) {
  if (!parts_.aligner) parts_.aligner = std::make_unique<UnloadedAligner>();
}

// Only the parts change: a held face, the liveness progress and the stored images carry over to
// the new aligner.
void FaceAlignmenter::setParts(FaceEngineParts parts) {
  Lock lock(faceEngineMutex());
  parts_ = std::move(parts);
  if (!parts_.aligner) parts_.aligner = std::make_unique<UnloadedAligner>();
}

void FaceAlignmenter::startLiveCheckI() {
  Lock lock(faceEngineMutex());
  bestImageManual_.reset();
  isGettingBestImageManual_ = true;
}

// Stops further updates but keeps the image, which stays readable until the next startLiveCheckI
// clears it.
void FaceAlignmenter::endLiveCheckI() {
  Lock lock(faceEngineMutex());
  isGettingBestImageManual_ = false;
}

ImagePtr FaceAlignmenter::getResultLiveCheckImageI() const {
  Lock lock(faceEngineMutex());
  return bestImageManual_;
}

void FaceAlignmenter::bEnableIllumination(bool enable, int frequency) {
  Lock lock(faceEngineMutex());
  enableLight_ = enable;
  // When enabled, a frequency of zero or less becomes 1, which scores every accepted frame; this
  // also keeps the divisor of the cadence test above zero.
  lightFreq_ = !enable ? -1 : frequency > 0 ? frequency : 1;
}

// Dropping the held face makes the next frame align afresh in its rectangle. The manual best
// image, the live type and the detect flag are left alone.
void FaceAlignmenter::resetLiveDetector() {
  Lock lock(faceEngineMutex());
  liveDetector_.reset();
  hasFeat_ = false;
  bestImage_.reset();
}

ImagePtr FaceAlignmenter::getBestImage() const {
  Lock lock(faceEngineMutex());
  return bestImage_;
}

double FaceAlignmenter::getIlluminationScore() const {
  Lock lock(faceEngineMutex());
  return illScore_;
}

// Answers 1 when the frame is fit to keep, otherwise the code of the first check that fails: -2
// light, -3 box size, -4 pose, -5 mouth and nose geometry. The light check counts only while
// illumination is enabled.
int FaceAlignmenter::Get_face_save_photo(const _PX_FaceShape& shape, double illuminationScore,
                                         const _Rect& faceRect, int pitch, int yaw, int roll) const {
  Lock lock(faceEngineMutex());
  if (enableLight_ && double(illThreshold_) > illuminationScore) return -2;
  if (faceRect.width < 96 || faceRect.height < 96) return -3;
  // The limits themselves pass: a pitch of 14 is accepted and 15 refused, a yaw or roll of 9
  // accepted and 10 refused.
  if (std::abs(pitch) > 14 || std::abs(yaw) > 9 || std::abs(roll) > 9) return -4;
  const auto& mouth = shape.mouth.points;
  const auto& nose = shape.nose.points;
  // Guards the fixed indices below, which reach mouth point 19 and nose point 9.
  if (mouth.size() < 20 || nose.size() < 10) return -5;
  const float mouthWidth = mouth[6].x - mouth[0].x;
  if (nose[9].x - nose[5].x > mouthWidth) return -5;
  // The limits scale with the mouth, not the frame: for a mouth width of 50, a nose span above 50
  // or a vertical gap above 10 gives -5.
  if (mouth[14].y - mouth[19].y > mouthWidth / 5) return -5;
  return 1;
}

std::vector<CGPoint> FaceAlignmenter::facePointsInImage(const ImagePtr& image, const CGRect& rect,
                                                        int& result, CGRect& box,
                                                        std::vector<int>& poses,
                                                        std::vector<float>& pupils, int& code) {
  Lock lock(faceEngineMutex());
  code = 0;
  // A null image gives an empty matrix and so takes the same early exit as an empty frame.
  const cv::Mat m = image ? getCVMat_ExtView(*image) : cv::Mat();
  cv::Mat& gray = gray_;
  if (m.empty())
    gray.release();
  else
    cv::cvtColor(m, gray, cv::COLOR_RGBA2GRAY);

  std::vector<CGPoint> points;
  points.reserve(90);
  if (gray.empty()) {  // the aligner would refuse it too
    hasFeat_ = false;
    return points;
  }
  const cv::Rect r(int(rect.origin.x), int(rect.origin.y), int(rect.size.width), int(rect.size.height));

  // Fresh outputs every frame: a failed alignment must not leave an older face behind.
  _PX_FaceShape shape;
  std::vector<float> cls;
  // While a face is held, the caller's rectangle is ignored. The aligner gets a copy of the held
  // shape, so nothing it does can alter faceShape_.
  int status = hasFeat_ ? parts_.aligner->doFaceAlignmentTrackWithCls(gray, _PX_FaceShape(faceShape_), shape, cls)
                        : parts_.aligner->doFaceAlignmentWithCls(gray, r, shape, cls);
  // A confidence of exactly 0.5 is accepted. The size test comes first because cls may be empty
  // after a failure.
  if (status != 0 || cls.size() < 2 || cls[1] < 0.5f) {
    hasFeat_ = false;
    return points;
  }

  if (enableLight_) {
    int& n = light_num();
    // The counter restarts at each scoring and then steps to 1. With a frequency of 5, counts 1 to
    // 4 are skipped and 5 scores again, so every fifth accepted frame is scored. All sessions
    // share this counter.
    if (lightFreq_ != 0 && n % lightFreq_ == 0) {
      std::vector<cv::Point2f> p;
      cvtFaceShape(shape, p);
      cv::Mat& bgr = bgr_;
      cv::cvtColor(m, bgr, cv::COLOR_RGBA2BGR);
      double score = illScore_;
      // On failure the earlier score stays in force, and the non-zero status is carried down to
      // the end of the step.
      status = parts_.illumination ? parts_.illumination(bgr, p, {0.15f, 0.1f, 0.3f, 0.45f}, score) : -1;
      if (status == 0) illScore_ = score;
      n = 0;
    }
    ++n;
  } else {
    illScore_ = 0;
  }

  if (bLivenessDetect_) {
    int v = -1;
    bool ran = true;
    switch (liveType_) {
      case 0: v = liveDetector_.HeadMovement(shape); break;
      case 1:
        // On failure the landmark lids stay: the blink then cannot pass, nothing else changes.
        parts_.aligner->refineEyelids(gray, shape);
        // The refinement edits shape in place, so the returned points, the box and the held shape
        // also use the refined lids.
        v = liveDetector_.EyeMovement(shape);
        break;
      case 2: v = liveDetector_.MouthMovement(shape); break;
      default: ran = false; break;
    }
    if (ran) {
      result = v;
      // Any value but -1 is a verdict and ends the judging until setDetectFlag turns it on again;
      // -1 lets the next frame continue.
      if (v != -1) bLivenessDetect_ = false;
    }
  }

  appendPoints(shape, points);

  float minX = 1e9f, maxX = -1e9f, minY = 1e9f, maxY = -1e9f;
  for (const auto& p : points) {
    minX = std::min(minX, float(p.x));
    maxX = std::max(maxX, float(p.x));
    minY = std::min(minY, float(p.y));
    maxY = std::max(maxY, float(p.y));
  }
  const float W = float(m.cols);
  // The box is mirrored left to right while the returned points are not: a is the mirrored right
  // edge and b the left. For W = 640 and x from 200 to 400, a = 439 and b = 239.
  const float a = W - 1 - minX, b = W - 1 - maxX;
  const float margin = 0.1f * 0.5f;
  const float left = b - (a - b) * margin;
  // The second margin is 5% of the already widened span. With the numbers above, left = 239 - 10 =
  // 229 and right = 439 + 10.5 = 449.5. Top and bottom work the same way.
  const float right = a + (a - left) * margin;
  const float top = minY - (maxY - minY) * margin;
  const float bottom = maxY + (maxY - top) * margin;
  const float cols1 = float(gray.cols - 1), rows1 = float(gray.rows - 1);
  const float x0 = std::min(cols1, std::max(0.0f, left));
  const float x1 = std::min(cols1, std::max(0.0f, right));
  const float y0 = std::min(rows1, std::max(0.0f, top));
  const float y1 = std::min(rows1, std::max(0.0f, bottom));
  // The added 1 counts both end pixels, so a box clamped to the whole frame has the frame's own
  // width and height.
  box = CGRect::make(x0, y0, x1 - x0 + 1, y1 - y0 + 1);

  int pitch = 0, yaw = 0, roll = 0;
  if (parts_.pose) parts_.pose(shape, pitch, yaw, roll);
  poses = {pitch, yaw, roll};

  pupils.clear();
  if (shape.pupil.points.size() >= 2) {
    const auto& pp = shape.pupil.points;
    // Mirroring reverses left and right, so the two pupils are swapped to keep their order: for W
    // = 640, x values 250 and 350 become 289 and 389.
    pupils = {W - 1 - pp[1].x, pp[1].y, W - 1 - pp[0].x, pp[0].y};
  }

  // Sizes are truncated, so a side of 95.9 counts as 95 and misses the 96 minimum.
  const _Rect intBox{int32_t(box.origin.x), int32_t(box.origin.y), int32_t(box.size.width),
                     int32_t(box.size.height)};
  code = Get_face_save_photo(shape, illScore_, intBox, pitch, yaw, roll);
  // The latest passing frame replaces the stored one; frames are not ranked against each other.
  if (code == 1) {
    bestImage_ = image;
    if (isGettingBestImageManual_) bestImageManual_ = image;
  }

  // After a failed lighting score the new shape is not stored, and the held state stays as it was
  // before this frame. The move comes last because the steps above still read shape.
  if (status == 0) {
    hasFeat_ = true;
    faceShape_ = std::move(shape);
  }
  return points;
}

void FaceAlignmenter::setDetectFlag(bool on) {
  Lock lock(faceEngineMutex());
  bLivenessDetect_ = on;
}

bool FaceAlignmenter::hasFace() const {
  Lock lock(faceEngineMutex());
  return hasFeat_;
}

// Setting true makes the next frame track from whatever faceShape_ holds; setting false forces a
// fresh alignment but keeps that shape.
void FaceAlignmenter::setFace(bool held) {
  Lock lock(faceEngineMutex());
  hasFeat_ = held;
}

// Types 0, 1 and 2 select head, eye and mouth movement. With any other value no rule runs and the
// detect flag stays on.
void FaceAlignmenter::chooseLiveType(int type) {
  Lock lock(faceEngineMutex());
  liveType_ = type;
}

void FaceAlignmenter::setIlluminationScoreThreshold(float threshold) {
  Lock lock(faceEngineMutex());
  illThreshold_ = threshold;
}

float FaceAlignmenter::getIlluminationScoreThreshold() const {
  Lock lock(faceEngineMutex());
  return illThreshold_;
}

int FaceAlignmenter::liveType() const {
  Lock lock(faceEngineMutex());
  return liveType_;
}

bool FaceAlignmenter::bLivenessDetect() const {
  Lock lock(faceEngineMutex());
  return bLivenessDetect_;
}

// Returns a copy made under the lock, so the caller can read it while frames go on. It outlives a
// lost face; hasFace tells whether it is still held.
_PX_FaceShape FaceAlignmenter::faceShape() const {
  Lock lock(faceEngineMutex());
  return faceShape_;
}

bool FaceAlignmenter::enableLight() const {
  Lock lock(faceEngineMutex());
  return enableLight_;
}

int FaceAlignmenter::lightFreq() const {
  Lock lock(faceEngineMutex());
  return lightFreq_;
}

bool FaceAlignmenter::isGettingBestImageManual() const {
  Lock lock(faceEngineMutex());
  return isGettingBestImageManual_;
}

}  // namespace mvs
