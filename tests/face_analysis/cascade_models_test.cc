// Pose model loading, refusal of malformed files, and the manager's use count.

#include "face_analysis/cascade_models.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "face_analysis/face_detect.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "testsupport/library_output.h"
#include "testsupport/temp_dir.h"
#include "tests/face_analysis/detect_test_util.h"

namespace mvs {
namespace {

namespace fs = std::filesystem;

// Drives the pose models and the skin table through LumioBeautyManager, the process-wide owner
// that loads them from the resource root on first use. Its state is 0 with nothing loaded, 2 when
// loaded and idle, and 2 plus the number of users while locked. Because the models are singletons,
// what one test loads is still there for the next, so tests that depend on a load call freeMemory
// first. The BundleCopy tests point the resource root at a private copy, remove or spoil files
// there, and then trigger a load or a detection.
std::vector<uint8_t> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The root is looked up on each call, so the path follows setResourceRoot.
std::string stagedFile(const char* name) {
  return platform::resourceRoot() + "/lumiobeauty.bundle/" + name;
}

TEST(CascadeModels, FirstUseLoadsEveryFileOnceAndTheAbsentTiltsAreNoError) {
  LumioBeautyManager& m = LumioBeautyManager::sharedManager();
  m.freeMemory();  // a fresh start when the suite runs in one process
  ASSERT_EQ(m.state(), 0);
  // This build has no tilt models (no stage tables): their files are absent by design, which a
  // debugging reader may see but a host's log does not report.
  EXPECT_EQ(test::loggedBy([] { addLock(); }),
            "DEBUG face_analysis: cannot read lefttilt.dat\nDEBUG face_analysis: cannot read righttilt.dat\n");
  // Loaded (2) plus one user.
  EXPECT_EQ(m.state(), 3);
  EXPECT_TRUE(frontal::getInstance()->loaded());
  EXPECT_EQ(frontal::getInstance()->FeatureType.size(), 2135u);
  EXPECT_TRUE(halfleftprofile::getInstance()->loaded());
  EXPECT_TRUE(halfrightprofile::getInstance()->loaded());
  EXPECT_FALSE(lefttilt::getInstance()->loaded());
  EXPECT_EQ(m_SkinLookupTable_table().size(), kSkinTableSize);
  removeLock();
  // Dropping the last use keeps the models in memory, so the next detection needs no file access.
  EXPECT_EQ(m.state(), 2);
}

TEST(CascadeModels, UseCountAndFreeing) {
  LumioBeautyManager& m = LumioBeautyManager::sharedManager();
  m.freeMemory();
  m.unlockMemory();
  EXPECT_EQ(m.state(), 0) << "unlock below 3 changes nothing";
  testing::internal::CaptureStdout();
  m.lockMemory();
  m.lockMemory();
  testing::internal::GetCapturedStdout();
  // Loaded (2) plus two users; the second lock only counts.
  EXPECT_EQ(m.state(), 4);
  // With users present the request is dropped, not postponed: the state is still 2 after both
  // unlocks, and a new freeMemory call is needed.
  m.freeMemory();
  EXPECT_EQ(m.state(), 4) << "never freed under a detection";
  EXPECT_TRUE(frontal::getInstance()->loaded());
  m.unlockMemory();
  m.unlockMemory();
  EXPECT_EQ(m.state(), 2);
  // One unlock too many must not take the state to 1, or the count would no longer match what is
  // loaded.
  m.unlockMemory();
  EXPECT_EQ(m.state(), 2);
  m.freeMemory();
  EXPECT_EQ(m.state(), 0);
  EXPECT_FALSE(frontal::getInstance()->loaded());
  EXPECT_TRUE(m_SkinLookupTable_table().empty());
  m.freeMemory();
  EXPECT_EQ(m.state(), 0);
  // initMemory after freeMemory loads again.
  testing::internal::CaptureStdout();
  // Unlike lockMemory, this loads without counting a user, so the state ends at 2 and not 3.
  m.initMemory();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(m.state(), 2);
  EXPECT_TRUE(frontal::getInstance()->loaded());
}

// A copy of the staged bundle as the resource root, so files can be removed or spoiled.
class BundleCopy : public ::testing::Test {
 protected:
  // Models already in memory would hide changes to the files, so they are freed before the root
  // moves; the next lock then has to read the copy.
  void SetUp() override {
    LumioBeautyManager::sharedManager().freeMemory();
    original_ = platform::resourceRoot();
    fs::copy(original_ + "/lumiobeauty.bundle", dir_.path() + "/lumiobeauty.bundle",
             fs::copy_options::recursive);
    platform::setResourceRoot(dir_.path());
  }
  // Frees whatever was loaded from the altered copy, so later tests load again from the original
  // root.
  void TearDown() override {
    LumioBeautyManager::sharedManager().freeMemory();
    platform::setResourceRoot(original_);
  }
  std::string file(const char* name) const { return dir_.path() + "/lumiobeauty.bundle/" + name; }
  // GoogleTest builds a new fixture object for each test, so damage done to one copy does not
  // reach the next test.
  test::TempDir dir_{"bundle"};
  std::string original_;
};

TEST_F(BundleCopy, NoFileIsReadOnTheSecondDetection) {
  MVS_SKIP_WITHOUT_PHOTOS();
  const cv::Mat img = test::loadGray("astronaut.png");
  std::vector<FaceRect> faces;
  testing::internal::CaptureStdout();
  EXPECT_EQ(cvdetectface(img, faces, {}), 1);
  testing::internal::GetCapturedStdout();
  // With the whole bundle gone, a second load would fail and write log lines; the same result with
  // empty output shows that the models came from memory.
  fs::remove_all(dir_.path() + "/lumiobeauty.bundle");
  testing::internal::CaptureStdout();
  EXPECT_EQ(cvdetectface(img, faces, {}), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Each detection takes a use and gives it back, leaving the models loaded and idle.
  EXPECT_EQ(LumioBeautyManager::sharedManager().state(), 2);
}

TEST_F(BundleCopy, WithoutTheFrontalModelNothingIsFound) {
  MVS_SKIP_WITHOUT_PHOTOS();
  fs::remove(file("E55C708665AFCA9AC660C08F3AC4D64C"));
  const cv::Mat img = test::loadGray("astronaut.png");
  std::vector<FaceRect> faces;
  FaceDetectParam p;
  p.poseMask = 8 | 16;
  // The detection itself triggers the load, so the message about the missing file appears inside
  // this call. The log uses the model's own name, not the file name in the bundle.
  const std::string said = test::loggedBy([&] { EXPECT_EQ(cvdetectface(img, faces, p), 0); });
  EXPECT_NE(said.find("ERROR face_analysis: cannot read frontal.dat\n"), std::string::npos) << said;
  EXPECT_EQ(said.find("[std"), std::string::npos) << said;
  // One missing file does not stop the remaining models from loading.
  EXPECT_TRUE(halfleftprofile::getInstance()->loaded());
}

TEST_F(BundleCopy, MissingSkinTableLeavesTheRestLoaded) {
  MVS_SKIP_WITHOUT_PHOTOS();
  fs::remove(file("2A2F20557D0BC399CDF43BD03DD96A34"));
  const std::string said = test::loggedBy([] { addLock(); });
  // Giving the use back does not unload anything, so the checks below still see the result of the
  // load.
  removeLock();
  EXPECT_NE(said.find("ERROR face_analysis: cannot read m_SkinLookupTable_table.dat\n"), std::string::npos) << said;
  EXPECT_EQ(said.find("[std"), std::string::npos) << said;
  EXPECT_TRUE(m_SkinLookupTable_table().empty());
  EXPECT_TRUE(frontal::getInstance()->loaded());
  // Colour input with the skin filter on finds nothing rather than reading a missing table.
  std::vector<FaceRect> faces;
  EXPECT_EQ(cvdetectface(test::loadRgb("astronaut.png"), faces, {}), 0);
}

TEST(CascadeModels, MalformedModelsAreRefused) {
  const std::vector<uint8_t> good = readAll(stagedFile("E55C708665AFCA9AC660C08F3AC4D64C"));
  const size_t n = 2135;
  // The cases below write at fixed multiples of n, which is only meaningful if the file has
  // exactly 17 columns of n bytes.
  ASSERT_EQ(good.size(), 17 * n);
  // Column 0 is the kind, then come x, y, width and height, n bytes each, read as signed: 0xFF is
  // kind -1 and 0xFE is y -2. In the window case x 20 plus width 8 ends at 28, outside the 24
  // columns.
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
  } cases[] = {
      {"one byte short", [](auto& b) { b.pop_back(); }},
      {"one byte long", [](auto& b) { b.push_back(0); }},
      {"kind 16", [&](auto& b) { b[5] = 16; }},
      {"negative kind", [&](auto& b) { b[5] = 0xFF; }},
      {"x beyond the window", [&](auto& b) { b[n + 5] = 20, b[3 * n + 5] = 8; }},
      {"negative y", [&](auto& b) { b[2 * n + 5] = 0xFE; }},
      {"tilted reaching left of the window", [&](auto& b) {
         // Kind 8 is tilted and extends to the left of its x as well. At x 1 with height 4 there
         // is no room for that; the same shape at x 8 is accepted further down.
         b[7] = 8, b[n + 7] = 1, b[2 * n + 7] = 0, b[3 * n + 7] = 4, b[4 * n + 7] = 4;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad = good;
    c.spoil(bad);
    CascadePose* pose = frontal::getInstance();
    // Emptied first, so that loaded() being false afterwards is due to the refusal and not to an
    // earlier case.
    pose->iOS_releaseData();
    std::string why;
    EXPECT_FALSE(pose->loadBytes(bad, &why));
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(pose->loaded());
  }
  CascadePose* pose = frontal::getInstance();
  // A refused load leaves the pose usable: good bytes are accepted right after.
  EXPECT_TRUE(pose->loadBytes(good));
  // A tilted stump well inside the window is accepted.
  std::vector<uint8_t> tilted = good;
  tilted[7] = 8, tilted[n + 7] = 8, tilted[2 * n + 7] = 0, tilted[3 * n + 7] = 4, tilted[4 * n + 7] = 4;
  EXPECT_TRUE(pose->loadBytes(tilted));
  pose->iOS_releaseData();
  pose->iOS_releaseData();  // twice, or never loaded: nothing happens
  EXPECT_FALSE(pose->loaded());
}

TEST_F(BundleCopy, ARefusedFileIsLoggedAndSkipped) {
  std::vector<uint8_t> bytes = readAll(file("71E804979E93D792A45B75AC1B266187"));
  // The kind of the first classifier; kinds from 16 up are out of range. The length stays right,
  // so only the content check can catch it.
  bytes[0] = 42;
  // The temporary stream closes at the end of this statement, so the bytes are on disk before
  // addLock reads them.
  std::ofstream(file("71E804979E93D792A45B75AC1B266187"), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  LogCapture log;
  testing::internal::CaptureStdout();
  addLock();
  testing::internal::GetCapturedStdout();
  removeLock();
  EXPECT_TRUE(log.contains("halfleftprofile"));
  EXPECT_FALSE(halfleftprofile::getInstance()->loaded());
  EXPECT_TRUE(halfrightprofile::getInstance()->loaded());
  EXPECT_TRUE(frontal::getInstance()->loaded());
}

}  // namespace
}  // namespace mvs
