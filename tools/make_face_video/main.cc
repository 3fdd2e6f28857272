// Makes the face videos liveness runs play without a person: one MP4 and one JSON sidecar per
// public portrait (astronaut, grace_hopper), from the photos scripts/fetch_photos caches.
//   make_face_video <output folder, made when missing> [photo folder]
// The photo folder is by default the photos of scripts/fetch_photos: $MVS_TEST_PHOTOS, else the repository's build/photos.
#include <cstdio>
#include <filesystem>
#include <string>

#include "testsupport/liveness/face_video.h"
#include "testsupport/photos.h"
#include "tools/common/arguments.h"

int main(int argc, char** argv) {
  const char* const usage =
      "usage: make_face_video OUTPUT_FOLDER [PHOTO_FOLDER]\n"
      "       (PHOTO_FOLDER by default $MVS_TEST_PHOTOS, else the repository's build/photos)\n";
  if (int status = mvs::tools::checkPlainArguments(argc, argv, 1, 2, usage); status >= 0) return status;
  const std::string out = argv[1], photos = argc > 2 ? argv[2] : mvs::test::photoDir();
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  if (ec) {
    std::fprintf(stderr, "make_face_video: cannot make %s: %s\n", out.c_str(), ec.message().c_str());
    return 1;
  }
  for (const auto& p : mvs::test::facePortraits()) {
    const std::string stem = std::filesystem::path(p.photo).stem().string();
    std::string error;
    auto video = mvs::test::makeFaceVideo(p, photos + "/" + p.photo, out, stem, &error);
    if (!video) {
      std::fprintf(stderr, "make_face_video: %s: %s\n", stem.c_str(), error.c_str());
      return 1;
    }
    std::printf("%s (%dx%d, %zu segments) and %s.json\n", video->path.c_str(), video->width, video->height,
                video->segments.size(), stem.c_str());
  }
  return 0;
}
