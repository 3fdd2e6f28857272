/*
 * Turns a photo's name into its path, recording a failure without throwing and still returning the
 * path when unreadable.
 */
#include "testsupport/photos.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace mvs::test {

std::string photoPath(const std::string& name) {
  std::string path = photoDir() + "/" + name;
  if (::access(path.c_str(), R_OK) != 0) {
    ADD_FAILURE() << "missing test photo " << path << ": run scripts/fetch_photos";
  }
  return path;
}

}  // namespace mvs::test
