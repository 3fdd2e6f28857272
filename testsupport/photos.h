// Public photos the face and card tests (and the benchmarks) use, fetched from Debian packages
// by scripts/fetch_photos (never committed).
#pragma once

#include <string>

namespace mvs::test {

// The folder holding the photos: $MVS_TEST_PHOTOS, else build/photos in the source tree.
std::string photoDir();

// Whether scripts/fetch_photos has filled that folder (it leaves a stamp when done).
bool havePhotos();

// The one line a test or benchmark gives when it skips for want of the photos.
std::string missingPhotosNote();

// The path of one photo (for example "astronaut.png"); fails the calling test with a clear
// message when the file is missing, so a test never passes on no data.
std::string photoPath(const std::string& name);

}  // namespace mvs::test

// Skips the calling test when the photos were never fetched; in a test body, a fixture's SetUp
// or SetUpTestSuite. scripts/test fetches them, so CI never skips here.
#define MVS_SKIP_WITHOUT_PHOTOS()                                                  \
  do {                                                                            \
    if (!::mvs::test::havePhotos()) GTEST_SKIP() << ::mvs::test::missingPhotosNote(); \
  } while (0)
