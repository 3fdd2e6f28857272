// Where the fetched photos live; without GoogleTest, so the benchmarks find them the same way.
#include <unistd.h>

#include <cstdlib>

#include "testsupport/photos.h"

namespace mvs::test {

std::string photoDir() {
  if (const char* env = std::getenv("MVS_TEST_PHOTOS"); env && env[0] == '/') return env;
  return MVS_TEST_PHOTO_DIR;
}

bool havePhotos() {
  // The stamp scripts/fetch_photos writes last.
  return ::access((photoDir() + "/.complete-v2").c_str(), R_OK) == 0;
}

std::string missingPhotosNote() { return "no test photos in " + photoDir() + ": run scripts/fetch_photos"; }

}  // namespace mvs::test
