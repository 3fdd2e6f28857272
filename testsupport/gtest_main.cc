// GoogleTest main shared by every suite: each test program runs in its own data root (a second
// run started by a test, in the data root it was given) and reads resources from the build tree, its keychain (and its
// child programs') is the data root's file store, never the desktop's, and a host callback called twice fails the test.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/once.h"
#include "platform/paths.h"
#include "testsupport/second_run.h"
#include "testsupport/temp_dir.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  mvs::test::TempDir root("mvs-data");
  const std::string shared = mvs::test::secondRunDataRoot();
  mvs::platform::setDataRoot(shared.empty() ? root.path() : shared);
  // Suites of the Secret Service start their own and lift this.
  ::setenv("MVS_KEYCHAIN", "files", 1);
  // Bundles staged in the build tree stand in for the host's main bundle.
  mvs::platform::setResourceRoot(MVS_RESOURCE_STAGE_DIR);
  // A host callback delivered twice is a fault in the flow under test.
  mvs::platform::setRepeatedCallHandler(
      [](std::string_view name) { ADD_FAILURE() << "callback called more than once: " << name; });
  return RUN_ALL_TESTS();
}
