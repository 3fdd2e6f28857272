// Public photos the face and card tests use, fetched from Debian packages by
// scripts/fetch_photos (never committed).
#pragma once

#include <string>

namespace mvs::test {

// The folder holding the photos: $MVS_TEST_PHOTOS, else build/photos in the source tree.
std::string photoDir();

// The path of one photo (for example "astronaut.png"); fails the calling test with a clear
// message when the file is missing, so a test never passes on no data.
std::string photoPath(const std::string& name);

}  // namespace mvs::test
