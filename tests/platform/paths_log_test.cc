// Data root resolution and the capturable logger.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/log.h"
#include "platform/paths.h"
#include "testsupport/temp_dir.h"

namespace {

TEST(DataRoot, OnlyAbsolutePathsAreAcceptedAndFoldersAreOwnerOnly) {
  std::string before = mvs::platform::dataRoot();
  EXPECT_FALSE(mvs::platform::setDataRoot("relative/path"));
  EXPECT_FALSE(mvs::platform::setDataRoot(""));
  EXPECT_EQ(mvs::platform::dataRoot(), before);

  mvs::test::TempDir dir;
  ASSERT_TRUE(mvs::platform::setDataRoot(dir.path() + "/nested/root/"));
  EXPECT_EQ(mvs::platform::dataRoot(), dir.path() + "/nested/root");
  std::string docs = mvs::platform::documentsDir();
  EXPECT_EQ(docs, dir.path() + "/nested/root/Documents");
  struct stat st {};
  ASSERT_EQ(::stat(docs.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(mvs::platform::cachesDir(), dir.path() + "/nested/root/Library/Caches");
  mvs::platform::setDataRoot(before);
}

TEST(Logger, CaptureSeesEveryLevelAndRestoresPreviousSink) {
  std::vector<std::string> outer;
  mvs::setLogSink([&](mvs::LogLevel, std::string_view, std::string_view m) { outer.emplace_back(m); });
  {
    mvs::LogCapture capture;
    mvs::logDebug("core", "debug line");
    mvs::logError("net", "error line");
    ASSERT_EQ(capture.lines().size(), 2u);
    EXPECT_EQ(capture.lines()[1].tag, "net");
    EXPECT_TRUE(capture.contains("DEBUG core: debug line"));
    EXPECT_TRUE(outer.empty());
  }
  mvs::logInfo("core", "after");
  mvs::setLogSink(nullptr);
  ASSERT_EQ(outer.size(), 1u);
  EXPECT_EQ(outer[0], "after");
}

TEST(Logger, LevelFilterDropsLowerLines) {
  std::vector<std::string> seen;
  mvs::setLogSink([&](mvs::LogLevel, std::string_view, std::string_view m) { seen.emplace_back(m); });
  mvs::LogLevel old = mvs::logLevel();
  mvs::setLogLevel(mvs::LogLevel::Warn);
  mvs::logInfo("t", "dropped");
  mvs::logWarn("t", "kept");
  mvs::setLogLevel(old);
  mvs::setLogSink(nullptr);
  EXPECT_EQ(seen, std::vector<std::string>{"kept"});
}

}  // namespace

namespace mvs::platform {
namespace {

TEST(ResourceRoot, HostSettingWinsAndRelativePathsAreRefused) {
  const std::string before = resourceRoot();
  EXPECT_FALSE(before.empty());
  EXPECT_FALSE(setResourceRoot("relative/bundles"));
  EXPECT_EQ(resourceRoot(), before);
  EXPECT_TRUE(setResourceRoot("/opt/app/bundles//"));
  EXPECT_EQ(resourceRoot(), "/opt/app/bundles");
  EXPECT_TRUE(setResourceRoot(before));
}

}  // namespace
}  // namespace mvs::platform
