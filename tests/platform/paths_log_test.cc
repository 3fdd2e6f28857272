// Data root resolution and the capturable logger.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/log.h"
#include "platform/paths.h"
#include "testsupport/temp_dir.h"

namespace {

// Checks the settings a process shares: data root, log sink, log level and resource root. Because
// a change made in one test would reach the next, the tests read the old value first and set it
// again at the end, or clear the sink they installed. For the resource root a fixture does this
// around each test, along with the environment variable and the working folder. Its tests stage
// bundle folders in a temporary folder, choose a source, then compare what resourceRoot() and
// resourceRootProblem() answer.
TEST(DataRoot, OnlyAbsolutePathsAreAcceptedAndFoldersAreOwnerOnly) {
  std::string before = mvs::platform::dataRoot();
  EXPECT_FALSE(mvs::platform::setDataRoot("relative/path"));
  EXPECT_FALSE(mvs::platform::setDataRoot(""));
  EXPECT_EQ(mvs::platform::dataRoot(), before);

  mvs::test::TempDir dir;
  // None of these folders exists yet, and the trailing slash must not survive into dataRoot(),
  // since the paths below are built by appending to it.
  ASSERT_TRUE(mvs::platform::setDataRoot(dir.path() + "/nested/root/"));
  EXPECT_EQ(mvs::platform::dataRoot(), dir.path() + "/nested/root");
  std::string docs = mvs::platform::documentsDir();
  EXPECT_EQ(docs, dir.path() + "/nested/root/Documents");
  struct stat st {};
  // Asking for the path has to create the folder too: nothing in this test makes Documents itself.
  ASSERT_EQ(::stat(docs.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(mvs::platform::cachesDir(), dir.path() + "/nested/root/Library/Caches");
  mvs::platform::setDataRoot(before);
}

TEST(Logger, CaptureSeesEveryLevelAndRestoresPreviousSink) {
  std::vector<std::string> outer;
  // The sink holds a reference to outer, so it has to be cleared before this test returns.
  mvs::setLogSink([&](mvs::LogLevel, std::string_view, std::string_view m) { outer.emplace_back(m); });
  {
    // The inner scope matters: the capture takes lines away from the outer sink while it lives,
    // and its end hands them back, so outer finally holds "after" alone.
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
  // Every trailing slash goes, not just one: "/opt/app/bundles//" reads back as
  // "/opt/app/bundles".
  EXPECT_TRUE(setResourceRoot("/opt/app/bundles//"));
  EXPECT_EQ(resourceRoot(), "/opt/app/bundles");
  EXPECT_TRUE(setResourceRoot(before));
}

// Each test starts with no host setting and no MVS_RESOURCE_ROOT; the host setting, the
// environment and the working folder come back afterwards.
class ResourceRootSources : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = resourceRoot();
    // Copied into a string because the pointer from getenv may not outlive the unsetenv below. An
    // empty optional records that the variable was unset, so TearDown removes it again.
    if (const char* env = std::getenv("MVS_RESOURCE_ROOT")) env_ = env;
    cwd_ = std::filesystem::current_path();
    ASSERT_TRUE(setResourceRoot(""));
    ::unsetenv("MVS_RESOURCE_ROOT");
  }
  void TearDown() override {
    // Leaves the temporary folder before dir_ is destroyed, as members go only after TearDown.
    std::filesystem::current_path(cwd_);
    if (env_) {
      ::setenv("MVS_RESOURCE_ROOT", env_->c_str(), 1);
    } else {
      ::unsetenv("MVS_RESOURCE_ROOT");
    }
    setResourceRoot(host_);
  }
  // A resource root under the temporary folder holding the named bundles.
  std::string makeRoot(const std::string& relative, const std::vector<std::string>& bundles) {
    const std::string root = dir_.path() + "/" + relative;
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    for (const auto& b : bundles) EXPECT_TRUE(makeDirs(root + "/" + b));
    return root;
  }
  test::TempDir dir_;

 private:
  std::string host_;
  std::optional<std::string> env_;
  std::filesystem::path cwd_;
};

TEST_F(ResourceRootSources, ARelativeEnvironmentRootIsTakenFromTheWorkingFolderAtFirstUse) {
  const std::string root = makeRoot("build/release/resources", {"ufa.bundle", "MVSignature.bundle"});
  std::filesystem::current_path(dir_.path());
  ::setenv("MVS_RESOURCE_ROOT", "build/release/resources", 1);
  EXPECT_EQ(resourceRoot(), root);
  EXPECT_EQ(resourceRootProblem({"ufa.bundle", "MVSignature.bundle"}), "");
  // A host that changes folder later still reads the same bundles.
  std::filesystem::current_path("/");
  // Resolving afresh from "/" would give "/build/release/resources" here, so the first answer must
  // have been kept.
  EXPECT_EQ(resourceRoot(), root);
  ::setenv("MVS_RESOURCE_ROOT", "./build/../build/release/resources/", 1);
  std::filesystem::current_path(dir_.path());
  // The dot segments and the trailing slash fold away: "./build/../build/release/resources/" gives
  // the same root.
  EXPECT_EQ(resourceRoot(), root);
}

TEST_F(ResourceRootSources, WithNeitherSettingTheProgramFindsTheResourcesItWasBuiltWith) {
  // Test programs, like the tools, are built beside the staged bundles.
  EXPECT_EQ(resourceRootProblem({"MVSignature.bundle", "ufa.bundle", "lumiobeauty.bundle", "RUDoviZ2Azid.bundle"}),
            "")
      << resourceRoot();
}

TEST_F(ResourceRootSources, ARootWithoutTheBundlesIsReportedWithWhereItCameFrom) {
  const std::string partial = makeRoot("partial", {"MVSignature.bundle"});
  struct Case {
    const char* env;     // MVS_RESOURCE_ROOT, relative to the temporary folder
    std::string host;    // the host's setting
    std::vector<std::string> expected;  // pieces of the message
  };
  // The last row sets both sources: "partial" exists, yet the message must name the host's folder,
  // because the host setting wins.
  const Case cases[] = {
      {"missing", "", {dir_.path() + "/missing", "MVS_RESOURCE_ROOT", "no folder"}},
      {"partial", "", {partial, "MVS_RESOURCE_ROOT", "ufa.bundle"}},
      {"partial", dir_.path() + "/elsewhere", {dir_.path() + "/elsewhere", "host", "no folder"}},
  };
  std::filesystem::current_path(dir_.path());
  for (const auto& c : cases) {
    // The parentheses make a std::string first; two plain character pointers cannot be added.
    SCOPED_TRACE(c.env + (" " + c.host));
    ::setenv("MVS_RESOURCE_ROOT", c.env, 1);
    // Accepted even for "elsewhere", which is never created: a missing folder shows up only in
    // resourceRootProblem().
    ASSERT_TRUE(setResourceRoot(c.host));
    const std::string problem = resourceRootProblem({"MVSignature.bundle", "ufa.bundle"});
    for (const auto& piece : c.expected) EXPECT_NE(problem.find(piece), std::string::npos) << problem;
  }
}

}  // namespace
}  // namespace mvs::platform
