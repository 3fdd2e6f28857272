// The window classifier: feature evaluators against brute-force sums, the SSE2 code against
// its scalar twin bit for bit, and the scan geometry and filters.

#include "face_analysis/cascade_classifier.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include <opencv2/imgproc.hpp>

#include "face_analysis/cascade_models.h"
#include "face_analysis/face_detect.h"

namespace mvs {
namespace {

struct Tables {
  cv::Mat img, sum, sq, tilted;
  explicit Tables(cv::Mat image) : img(std::move(image)) {
    cv::integral(img, sum, sq, tilted, CV_32S, CV_32F);
  }
  const int* S() const { return sum.ptr<int>(); }
  const int* T() const { return tilted.ptr<int>(); }
  const float* Q() const { return sq.ptr<float>(); }
  int step() const { return static_cast<int>(sum.step1()); }
};

cv::Mat randomImage(int w, int h, uint64_t seed) {
  cv::Mat m(h, w, CV_8UC1);
  cv::RNG(seed).fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

std::array<float, 4> lanes(__m128 v) {
  std::array<float, 4> a;
  _mm_storeu_ps(a.data(), v);
  return a;
}
int laneMask(__m128i v) { return _mm_movemask_ps(_mm_castsi128_ps(v)); }

// A model of our own making with its own stage table.
class TestPose : public CascadePose {
 public:
  TestPose(std::vector<int> layerNum, std::vector<float> layerThresh)
      : CascadePose({}, {}, "test", "none"), num_(std::move(layerNum)), thr_(std::move(layerThresh)) {
    LayerNum = num_;
    LayerThresh = thr_;
  }
  void add(int kind, int x, int y, int w, int h, float left, float right, float thresh) {
    FeatureType.push_back(static_cast<int8_t>(kind));
    FeatureX.push_back(static_cast<int8_t>(x));
    FeatureY.push_back(static_cast<int8_t>(y));
    FeatureW.push_back(static_cast<int8_t>(w));
    FeatureH.push_back(static_cast<int8_t>(h));
    LeftVal.push_back(left);
    RightVal.push_back(right);
    NodeThresh.push_back(thresh);
  }

 private:
  std::vector<int> num_;
  std::vector<float> thr_;
};

// Puts a model into one of the pose singletons for a test and takes it out again.
class InstalledPose {
 public:
  InstalledPose(CascadePose* pose, const TestPose& model) : pose_(pose), saved_(*pose) {
    pose->FeatureType = model.FeatureType, pose->FeatureX = model.FeatureX;
    pose->FeatureY = model.FeatureY, pose->FeatureW = model.FeatureW;
    pose->FeatureH = model.FeatureH, pose->LeftVal = model.LeftVal;
    pose->RightVal = model.RightVal, pose->NodeThresh = model.NodeThresh;
    pose->LayerNum = model.LayerNum, pose->LayerThresh = model.LayerThresh;
  }
  ~InstalledPose() { *pose_ = saved_; }

 private:
  struct Saved : CascadePose {
    explicit Saved(const CascadePose& p) : CascadePose(p) {}
  };
  CascadePose* pose_;
  Saved saved_;
};

// Random weak classifiers of every kind that fit the window.
void randomFeature(std::mt19937& rng, int kind, int* x, int* y, int* w, int* h) {
  std::uniform_int_distribution<int> d(0, 24);
  do {
    *x = d(rng), *y = d(rng), *w = 1 + d(rng), *h = 1 + d(rng);
  } while (!cascadeFeatureInWindow(kind, *x, *y, *w, *h));
}

int64_t bruteSum(const cv::Mat& img, int x, int y, int w, int h) {
  return static_cast<int64_t>(cv::sum(img(cv::Rect(x, y, w, h)))[0]);
}

// Pixels of a 45° rectangle (top corner (x, y), side w down-right, side h down-left), counted
// directly. In OpenCV's tilted table pixel (px, py) sits at (px + 1, py + 0.5) (a rectangle of
// sides 1 and 1 at (10, 2) holds pixels (9, 2) and (9, 3)); it is inside when that point lies
// strictly between the two pairs of diagonal lines through the corners.
int64_t bruteTilted(const cv::Mat& img, int x, int y, int w, int h) {
  int64_t s = 0;
  for (int py = 0; py < img.rows; ++py) {
    for (int px = 0; px < img.cols; ++px) {
      const double cx = px + 1.0, cy = py + 0.5;
      const double u = (cx - x) + (cy - y);   // along the w side, doubled
      const double v = (cy - y) - (cx - x);   // along the h side, doubled
      if (u > 0 && u < 2 * w && v > 0 && v < 2 * h) s += img.at<uint8_t>(py, px);
    }
  }
  return s;
}

TEST(CascadeFeatures, EveryKindMatchesBruteForceSumsAndTheScalarTwin) {
  std::mt19937 rng(7);
  const Tables t(randomImage(64, 64, 11));
  for (int kind = 0; kind < 16; ++kind) {
    SCOPED_TRACE(kind);
    for (int trial = 0; trial < 40; ++trial) {
      int fx, fy, fw, fh;
      randomFeature(rng, kind, &fx, &fy, &fw, &fh);
      std::uniform_int_distribution<int> pos(0, 64 - 28);
      const int wx = pos(rng), wy = pos(rng);
      const auto sse = lanes(ef_sse[kind](t.S(), t.T(), t.step(), cv::Rect(wx, wy, 24, 24), fx, fy, fw, fh));
      for (int k = 0; k < 4; ++k) {
        FeaturePart parts[4];
        const int n = featureParts(kind, wx + k + fx, wy + fy, fw, fh, parts);
        int64_t truth = 0;
        for (int i = 0; i < n; ++i) {
          const FeaturePart& p = parts[i];
          truth += p.weight * (p.tilted ? tiltedSum(t.T(), t.step(), p.x, p.y, p.w, p.h)
                                        : bruteSum(t.img, p.x, p.y, p.w, p.h));
        }
        const float scalar = evalFeatureScalar(kind, t.S(), t.T(), t.step(), wx + k, wy, fx, fy, fw, fh);
        EXPECT_EQ(sse[k], static_cast<float>(truth));
        EXPECT_EQ(std::memcmp(&sse[k], &scalar, 4), 0);
      }
    }
  }
}

TEST(CascadeFeatures, TiltedTableFormulaCountsTheRotatedPixels) {
  const Tables t(randomImage(40, 40, 3));
  for (auto [x, y, w, h] : {std::array{10, 2, 5, 3}, {20, 0, 8, 8}, {6, 10, 1, 6}, {30, 5, 4, 12}}) {
    SCOPED_TRACE(::testing::Message() << x << "," << y << "," << w << "," << h);
    EXPECT_EQ(tiltedSum(t.T(), t.step(), x, y, w, h), bruteTilted(t.img, x, y, w, h));
  }
}

// Hand-computed values: a 24 × 24 window of 10 whose right half is 30, a centre square of 100.
TEST(CascadeFeatures, KindsOnAKnownPicture) {
  cv::Mat img(28, 28, CV_8UC1, cv::Scalar(10));
  img(cv::Rect(12, 0, 16, 28)).setTo(30);
  const Tables halves(img);
  auto v = [&](const Tables& t, int kind, int x, int y, int w, int h) {
    return lanes(ef_sse[kind](t.S(), t.T(), t.step(), cv::Rect(0, 0, 24, 24), x, y, w, h))[0];
  };
  EXPECT_EQ(v(halves, 0, 0, 0, 24, 24), (30 - 10) * 12 * 24);   // right - left
  EXPECT_EQ(v(halves, 1, 0, 0, 24, 24), 0);                      // top - bottom
  EXPECT_EQ(v(halves, 0, 0, 0, 13, 2), 0);                       // halves of 6, both 10
  cv::Mat c(28, 28, CV_8UC1, cv::Scalar(0));
  c(cv::Rect(8, 8, 8, 8)).setTo(100);
  const Tables centre(c);
  EXPECT_EQ(v(centre, 7, 0, 0, 24, 24), 100 * 64 - 9 * 100 * 64);   // whole - 9·centre
  EXPECT_EQ(v(centre, 2, 0, 0, 24, 24), 2 * 100 * 64);              // 2·middle strip
  EXPECT_EQ(v(centre, 5, 0, 0, 24, 24), 2 * 100 * 64);              // 2·middle band
  EXPECT_EQ(v(centre, 4, 0, 0, 24, 24), 100 * 64);                  // middle half
  EXPECT_EQ(v(centre, 3, 0, 0, 24, 24), 0);                         // symmetric quadrants
}

TEST(CascadeNorm, MatchesTheWindowsDeviationAndTheScalarTwin) {
  const Tables t(randomImage(60, 50, 5));
  for (auto [x, y] : {std::pair{0, 0}, {13, 7}, {32, 25}}) {
    const auto sse = lanes(Getnorm_factor_sse(t.S(), t.Q(), t.step(), cv::Rect(x, y, 24, 24)));
    const auto scalar = normFactorsScalar(t.S(), t.Q(), t.step(), x, y);
    for (int k = 0; k < 4; ++k) {
      cv::Scalar mean, dev;
      cv::meanStdDev(t.img(cv::Rect(x + k, y, 24, 24)), mean, dev);
      EXPECT_NEAR(sse[k], dev[0], dev[0] * 1e-4);
      EXPECT_EQ(std::memcmp(&sse[k], &scalar[k], 4), 0);
    }
  }
}

float fastInverseSqrtTimes(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  b = 0x5F3759DFu - (b >> 1);
  float g;
  std::memcpy(&g, &b, 4);
  return v * (g * (1.5f - ((0.5f * v) * g) * g));
}

TEST(CascadeNorm, NegativeVarianceGivesOneAndSwitchesTheBlockToTheApproximateRoot) {
  Tables t(randomImage(40, 30, 9));
  const auto exact = lanes(Getnorm_factor_sse(t.S(), t.Q(), t.step(), cv::Rect(0, 0, 24, 24)));
  // Only lane 0 reads the squared sum at (24, 24).
  t.sq.at<float>(24, 24) -= 1e9f;
  const auto sse = lanes(Getnorm_factor_sse(t.S(), t.Q(), t.step(), cv::Rect(0, 0, 24, 24)));
  const auto scalar = normFactorsScalar(t.S(), t.Q(), t.step(), 0, 0);
  EXPECT_EQ(sse[0], 1.0f);
  int differ = 0;
  for (int k = 1; k < 4; ++k) {
    const float ws = static_cast<float>(cv::sum(t.img(cv::Rect(k, 0, 24, 24)))[0]);
    const float wq = (t.sq.at<float>(0, k) + t.sq.at<float>(24, k + 24)) -
                     (t.sq.at<float>(0, k + 24) + t.sq.at<float>(24, k));
    const float mean = ws * (1.0f / 576.0f);
    const float var = wq * (1.0f / 576.0f) - mean * mean;
    EXPECT_EQ(sse[k], fastInverseSqrtTimes(var));
    EXPECT_NEAR(sse[k], exact[k], exact[k] * 2e-3);
    differ += sse[k] != exact[k];
  }
  EXPECT_GT(differ, 0) << "the other lanes leave the exact root";
  for (int k = 0; k < 4; ++k) EXPECT_EQ(std::memcmp(&sse[k], &scalar[k], 4), 0);
}

TestPose randomCascade(uint32_t seed) {
  std::mt19937 rng(seed);
  TestPose pose({0, 2, 6, 14, 30}, {-0.5f, -0.6f, -0.8f, -1.2f});
  std::uniform_int_distribution<int> kind(0, 15);
  std::normal_distribution<float> thr(0.0f, 2.0f);
  for (int i = 0; i < 30; ++i) {
    int k = kind(rng), x, y, w, h;
    randomFeature(rng, k, &x, &y, &w, &h);
    pose.add(k, x, y, w, h, -0.3f, 0.3f, thr(rng));
  }
  return pose;
}

TEST(CascadeStages, VectorBlocksAgreeWithTheScalarTwinWindowByWindow) {
  const Tables t(randomImage(80, 60, 21));
  int accepted = 0, rejected = 0;
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    const TestPose pose = randomCascade(seed);
    for (int stages : {0, 1, 2, 4, 9}) {
      for (int y = 0; y < 60 - 24; y += 5) {
        for (int x = 0; x + 27 < 80; x += 4) {
          const cv::Rect win(x, y, 24, 24);
          const __m128 norm = Getnorm_factor_sse(t.S(), t.Q(), t.step(), win);
          const int mask = laneMask(classifyOneRect_sse(pose, t.S(), t.T(), t.step(), win, norm, stages));
          const auto sigma = lanes(norm);
          for (int k = 0; k < 4; ++k) {
            const bool scalar = classifyOneRectScalar(pose, t.S(), t.T(), t.step(), x + k, y, sigma[k], stages);
            EXPECT_EQ((mask >> k) & 1, scalar ? 1 : 0) << seed << " " << stages << " " << x + k << "," << y;
            (scalar ? accepted : rejected)++;
          }
        }
      }
    }
  }
  // Both outcomes are exercised.
  EXPECT_GT(accepted, 100);
  EXPECT_GT(rejected, 100);
}

// One stage, one kind-0 stump: a window passes when its right half is brighter than the left.
TEST(CascadeStages, StageSumMustExceedTheThreshold) {
  cv::Mat img(30, 40, CV_8UC1, cv::Scalar(50));
  img(cv::Rect(14, 0, 26, 30)).setTo(150);  // windows 0..3: right half brighter from x = 2
  const Tables t(img);
  auto run = [&](float left, float right, float layerThresh) {
    TestPose pose({0, 1}, {layerThresh});
    pose.add(0, 0, 0, 24, 24, left, right, 0.0f);
    const cv::Rect win(0, 0, 24, 24);
    return laneMask(classifyOneRect_sse(pose, t.S(), t.T(), t.step(), win,
                                        Getnorm_factor_sse(t.S(), t.Q(), t.step(), win), 1));
  };
  // Every window's right half holds more 150s than its left: v > 0 = t, so RightVal.
  EXPECT_EQ(run(-1.0f, 1.0f, 0.5f), 0xF);
  EXPECT_EQ(run(-1.0f, 1.0f, 1.0f), 0x0) << "equal to the threshold fails";
  EXPECT_EQ(run(1.0f, -1.0f, 0.5f), 0x0);
}

class ScanTest : public ::testing::Test {
 protected:
  // A frontal model that accepts everything it runs on, or nothing.
  static TestPose onePose(bool accept) {
    TestPose pose({0, 1}, {accept ? -1.0f : 1.0f});
    pose.add(0, 0, 0, 24, 24, 0.0f, 0.0f, 0.0f);
    return pose;
  }
  std::vector<cv::Rect> scan(cv::Size level, float scale, int rowStep, int stages,
                             const cv::Mat& skin = {}, int poseMask = 1, const cv::Mat& image = {}) {
    const Tables t(image.empty() ? randomImage(level.width, level.height, 1) : image);
    cv::Mat skinSum;
    if (!skin.empty()) cv::integral(skin, skinSum, CV_32S);
    const int counts[5] = {stages, stages, stages, stages, stages};
    std::vector<cv::Rect> out;
    classifyoneimg(t.sum, t.tilted, t.sq, skinSum, {scale, level}, out, poseMask, rowStep, counts);
    return out;
  }
};

TEST_F(ScanTest, GeometryOfTheScan) {
  const TestPose accept = onePose(true);
  InstalledPose frontalModel(frontal::getInstance(), accept);
  struct Case {
    cv::Size level;
    int rowStep;
    size_t windows;
  } cases[] = {
      {{27, 40}, 1, 0},        // too narrow for a block of four
      {{40, 24}, 1, 0},        // too low
      {{28, 25}, 1, 4},        // one block, x 0..3, y 0
      {{30, 26}, 1, 8},        // still x 0..3 only; y 0 and 1
      {{32, 30}, 2, 8 * 3},    // blocks at 0 and 4; y 0, 2, 4
      {{32, 30}, 0, 8 * 6},    // a row step below 1 scans every row
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.level << " step " << c.rowStep);
    const auto r = scan(c.level, 1.0f, c.rowStep, 1);
    EXPECT_EQ(r.size(), c.windows);
    for (const cv::Rect& w : r) {
      EXPECT_LE(w.x + 24, c.level.width - 1) << "the last column is never inside a window";
      EXPECT_LE(w.y + 24, c.level.height - 1);
    }
  }
  // stageCount 0 accepts every window even with a rejecting model.
  const TestPose reject = onePose(false);
  InstalledPose rejecting(frontal::getInstance(), reject);
  EXPECT_TRUE(scan({28, 25}, 1.0f, 1, 1).empty());
  EXPECT_EQ(scan({28, 25}, 1.0f, 1, 0).size(), 4u);
}

TEST_F(ScanTest, WindowsMapToInputPixelsByTheLevelScale) {
  const TestPose accept = onePose(true);
  InstalledPose frontalModel(frontal::getInstance(), accept);
  const auto r = scan({40, 30}, 1.25f, 1, 1);
  EXPECT_NE(std::find(r.begin(), r.end(), cv::Rect(6, 3, 30, 30)), r.end()) << "window (5, 3)";
  for (const cv::Rect& w : r) EXPECT_EQ(w.size(), cv::Size(30, 30));
}

TEST_F(ScanTest, PosesRunByMaskGiveOneRectanglePerWindowAndUnloadedPosesNever) {
  const TestPose accept = onePose(true), reject = onePose(false);
  {
    InstalledPose f(frontal::getInstance(), accept), l(lefttilt::getInstance(), accept);
    EXPECT_EQ(scan({28, 25}, 1.0f, 1, 1, {}, 1 | 2).size(), 4u);
  }
  {
    InstalledPose f(frontal::getInstance(), reject), l(lefttilt::getInstance(), accept);
    EXPECT_TRUE(scan({28, 25}, 1.0f, 1, 1, {}, 1).empty());
    EXPECT_EQ(scan({28, 25}, 1.0f, 1, 1, {}, 2).size(), 4u);
    EXPECT_TRUE(scan({28, 25}, 1.0f, 1, 1, {}, 1 | 64).empty()) << "higher bits select nothing";
  }
  // A pose with no model is skipped even where its stage count of 0 would accept everything.
  InstalledPose f(frontal::getInstance(), reject);
  ASSERT_FALSE(righttilt::getInstance()->loaded());
  const auto r = scan({28, 25}, 1.0f, 1, 1, {}, 4);
  EXPECT_TRUE(r.empty());
  const int counts[5] = {1, 0, 0, 0, 0};
  const Tables t(randomImage(28, 25, 1));
  std::vector<cv::Rect> out;
  classifyoneimg(t.sum, t.tilted, t.sq, {}, {1.0f, {28, 25}}, out, 2 | 4, 1, counts);
  EXPECT_TRUE(out.empty());
}

TEST_F(ScanTest, SkinPreFilter) {
  const TestPose accept = onePose(true);
  InstalledPose frontalModel(frontal::getInstance(), accept);
  const cv::Size level(28, 25);
  cv::Mat fullSkin(level, CV_8UC1, cv::Scalar(255));
  // Flat windows (σ below 12) are skipped however skin-coloured.
  cv::Mat flat(level, CV_8UC1, cv::Scalar(100));
  EXPECT_TRUE(scan(level, 1.0f, 1, 0, fullSkin, 1, flat).empty());
  EXPECT_EQ(scan(level, 1.0f, 1, 0, {}, 1, flat).size(), 4u) << "no filter without a mask";
  // Window 0 has a skin sum of exactly 576 · 128: the whole block is evaluated.
  cv::Mat edge(level, CV_8UC1, cv::Scalar(0));
  edge(cv::Rect(0, 0, 24, 24)).setTo(128);
  EXPECT_EQ(scan(level, 1.0f, 1, 0, edge).size(), 4u);
  edge(cv::Rect(0, 0, 24, 24)).setTo(127);
  EXPECT_TRUE(scan(level, 1.0f, 1, 0, edge).empty());
}

// Levels run coarse to fine: 25 × 25 (no block fits), 32 × 32, 40 × 40, then 50 × 50 at scale 1.
// With the early stop the second level whose grouped hits count ends the scan (40 × 40), so no
// window of scale 1 (24 pixels) is ever a candidate.
TEST_F(ScanTest, EarlyStopEndsAtTheSecondQualifyingLevel) {
  const TestPose accept = onePose(true);
  InstalledPose frontalModel(frontal::getInstance(), accept);
  const cv::Mat img = randomImage(50, 50, 4);
  std::vector<FaceRect> early, full, never;
  FaceDetectParam p;
  p.stopEarly = true;
  p.minFaces = 1;
  ASSERT_GT(FindFace(img, cv::Mat(), early, p), 0);
  // 37-pixel windows of 32 × 32 alone would group to 37; the 30-pixel ones of 40 × 40 joined.
  for (const FaceRect& f : early) {
    EXPECT_GE(f.rect.width, 30) << f.rect;
    EXPECT_LT(f.rect.width, 37) << f.rect;
  }
  // A count never reached scans every level and groups as without the early stop.
  p.minFaces = 1000;
  FindFace(img, cv::Mat(), never, p);
  FindFace(img, cv::Mat(), full, FaceDetectParam{});
  ASSERT_EQ(never.size(), full.size());
  EXPECT_TRUE(std::any_of(full.begin(), full.end(), [](const FaceRect& f) { return f.rect.width < 30; }))
      << "the full scan reaches scale 1";
  for (size_t i = 0; i < full.size(); ++i) EXPECT_EQ(never[i].rect, full[i].rect);
}

}  // namespace
}  // namespace mvs
