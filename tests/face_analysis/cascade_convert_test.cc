// The converter: the committed bundle files and stage tables are exactly what it makes from the
// installed OpenCV cascades, and every converted feature equals OpenCV's weighted rectangle sum.

#include "tools/cascade_convert/cascade_convert.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <opencv2/imgproc.hpp>

#include "face_analysis/cascade_classifier.h"
#include "face_analysis/face_detect.h"
#include "platform/paths.h"
#include "tests/face_analysis/detect_test_util.h"

namespace mvs {
namespace {

// Converts OpenCV's installed Haar cascades and checks the result against three references: the
// files kept in the source tree, plain pixel sums taken by OpenCV, and a real detection. A
// converted cascade holds stage tables plus 17 bytes per classifier, stored attribute by attribute
// rather than classifier by classifier. The feature tests read the same XML again through
// readHaarFeatures, so the output can be matched to its source rectangles. The last test swaps a
// model into a shared singleton and has to put it back.
constexpr const char* kHaar = "/usr/share/opencv4/haarcascades";

// An unreadable file comes back as an empty string, so a missing committed file shows up as a
// content mismatch.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Three parent steps drop the file name, face_analysis and tests, so moving this file to another
// depth breaks the path.
std::string sourceRoot() {
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
}

TEST(CascadeConvert, CommittedFilesAreWhatTheConverterMakes) {
  tools::BundleOutput out;
  std::string error;
  ASSERT_TRUE(tools::buildBundle(kHaar, &out, &error)) << error;
  ASSERT_EQ(out.files.size(), 4u);
  for (const auto& [name, bytes] : out.files) {
    SCOPED_TRACE(name);
    const std::string committed = readText(sourceRoot() + "/resources/lumiobeauty.bundle/" + name);
    EXPECT_EQ(committed, std::string(bytes.begin(), bytes.end()));
  }
  EXPECT_EQ(readText(sourceRoot() + "/src/face_analysis/cascade_tables.h"), out.header);
  // 17 bytes for each classifier: 17 * 2135 = 36295.
  EXPECT_EQ(out.files[0].second.size(), 36295u) << "frontal: 2135 weak classifiers";
}

// OpenCV's value of a Haar feature from plain pixel sums.
double haarValue(const tools::HaarFeature& f, const cv::Mat& img) {
  double v = 0;
  for (const auto& r : f.rects) v += r.weight * cv::sum(img(cv::Rect(r.x, r.y, r.w, r.h)))[0];
  return v;
}

TEST(CascadeConvert, FeatureValuesEqualOpenCVsWeightedSums) {
  struct Source {
    const char* xml;
    bool mirror;
    size_t classifiers;
    size_t stages;
  } sources[] = {
      {"haarcascade_frontalface_alt.xml", false, 2135, 22},
      {"haarcascade_frontalface_default.xml", false, 2913, 25},
      {"haarcascade_profileface.xml", true, 2609, 26},
  };
  cv::RNG rng(99);
  for (const Source& s : sources) {
    SCOPED_TRACE(s.xml);
    const std::string path = std::string(kHaar) + "/" + s.xml;
    std::string error;
    const tools::ConvertedCascade c = tools::convertHaarCascade(path, s.mirror, &error);
    // A failed conversion leaves layerNum empty, so this check also keeps the loops below from
    // indexing empty arrays.
    ASSERT_EQ(c.layerNum.size(), s.stages + 1) << error;
    ASSERT_EQ(c.file.size(), 17 * s.classifiers);
    const auto features = tools::readHaarFeatures(path, s.mirror);
    const size_t n = s.classifiers;
    for (int trial = 0; trial < 3; ++trial) {
      cv::Mat img(25, 25, CV_8UC1);
      rng.fill(img, cv::RNG::UNIFORM, 0, 256);
      cv::Mat sum, sq, tilted;
      cv::integral(img, sum, sq, tilted, CV_32S, CV_64F);
      for (size_t i = 0; i < n; ++i) {
        // Attribute a of classifier i sits at a * n + i: with n = 2135, a = 3 and i = 10 that is
        // byte 6415. The cast makes the byte signed.
        const auto b = [&](size_t a) { return static_cast<int8_t>(c.file[a * n + i]); };
        const float ours = evalFeatureScalar(b(0), sum.ptr<int>(), tilted.ptr<int>(),
                                             static_cast<int>(sum.step1()), 0, 0, b(1), b(2), b(3), b(4));
        // A feature may be stored negated, and sign[i] brings OpenCV's value to the same side.
        // Exact comparison works because a pixel sum is at most 625 * 255 = 159375, which float
        // holds without rounding.
        ASSERT_EQ(ours, c.sign[i] * haarValue(features[c.featureIndex[i]], img)) << "classifier " << i;
      }
    }
  }
}

TEST(CascadeConvert, MirrorAndPlacement) {
  std::string error;
  const auto plain = tools::readHaarFeatures(std::string(kHaar) + "/haarcascade_profileface.xml", false);
  const auto mirrored = tools::readHaarFeatures(std::string(kHaar) + "/haarcascade_profileface.xml", true);
  ASSERT_EQ(plain.size(), mirrored.size());
  for (size_t f = 0; f < plain.size(); ++f) {
    for (size_t r = 0; r < plain[f].rects.size(); ++r) {
      const auto& p = plain[f].rects[r];
      // Example: x 4 and width 6 start 2 columns after the left edge at 2; mirrored, x is 2 + 20 -
      // 2 - 6 = 14, which ends at 20, 2 columns before the right edge at 22.
      const auto& m = mirrored[f].rects[r];
      // At offset 2 in the 24 window, a 20 window's x becomes 2 + (20 - (x - 2) - w).
      EXPECT_EQ(m.x, 2 + 20 - (p.x - 2) - p.w);
      EXPECT_EQ(m.y, p.y);
      EXPECT_GE(p.x, 2);
      EXPECT_LE(p.x + p.w, 22);
    }
  }
  EXPECT_TRUE(tools::convertHaarCascade("/nonexistent.xml", false, &error).layerNum.empty());
  EXPECT_FALSE(error.empty());
}

// The skin table marks skin tones and leaves blue and grey alone, through the engine's own
// conversion code 6.
TEST(CascadeConvert, SkinTableFollowsTheRule) {
  const auto table = tools::buildSkinTable();
  ASSERT_EQ(table.size(), 128u * 128u);
  auto likelihood = [&](uint8_t r, uint8_t g, uint8_t b) {
    cv::Mat px(1, 1, CV_8UC3, cv::Scalar(r, g, b)), ycc;
    cvtColor(px, ycc, 6);
    const cv::Vec3b v = ycc.at<cv::Vec3b>(0, 0);
    // Channel 0 plays no part, and the other two lose their lowest bit: v[2] = 150 and v[1] = 100
    // give (75 << 7) | 50 = 9650.
    return table[((v[2] >> 1) << 7) | (v[1] >> 1)];
  };
  EXPECT_GT(likelihood(224, 172, 140), 128);
  EXPECT_GT(likelihood(198, 134, 66), 128);
  EXPECT_EQ(likelihood(30, 60, 200), 0);
  EXPECT_LT(likelihood(128, 128, 128), 64);
}

// The 24 × 24 cascade converts too and, swapped in as the frontal model with its own stage
// table, finds the astronaut.
TEST(CascadeConvert, DefaultCascadeWorksAsTheFrontalModel) {
  MVS_SKIP_WITHOUT_PHOTOS();
  std::string error;
  const tools::ConvertedCascade c = tools::convertHaarCascade(
      std::string(kHaar) + "/haarcascade_frontalface_default.xml", false, &error);
  ASSERT_FALSE(c.layerNum.empty()) << error;
  EXPECT_EQ(c.window, 24);
  EXPECT_EQ(c.signFlips, 937);
  testing::internal::CaptureStdout();
  // Taking a use first loads the regular models, so the copy saved below is a complete one, and
  // the detection finds them loaded and does not read the files over the swapped model.
  addLock();
  testing::internal::GetCapturedStdout();
  CascadePose* pose = frontal::getInstance();
  const CascadePose saved = *pose;
  // Stage tables and classifier bytes belong together: this cascade has 2913 classifiers where the
  // regular one has 2135.
  pose->LayerNum = c.layerNum;
  pose->LayerThresh = c.layerThresh;
  ASSERT_TRUE(pose->loadBytes(c.file));
  std::vector<FaceRect> faces;
  EXPECT_EQ(cvdetectface(test::loadGray("astronaut.png"), faces, {}), 1);
  // The singleton outlives this test, so the regular model goes back before the use is given up.
  static_cast<CascadePose&>(*pose) = saved;
  removeLock();
}

}  // namespace
}  // namespace mvs
