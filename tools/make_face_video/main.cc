// Makes the face videos liveness runs play without a person: one MP4 and one JSON sidecar per
// public portrait (astronaut, grace_hopper), from the photos scripts/fetch_photos caches.
//   make_face_video <output folder, made when missing> [photo folder]
// The photo folder is by default the photos of scripts/fetch_photos: $MVS_TEST_PHOTOS, else the repository's build/photos.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "testsupport/liveness/face_video.h"
#include "testsupport/photos.h"
#include "tools/common/arguments.h"
#include "tools/common/run_folder.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const char* const usage =
      "usage: make_face_video OUTPUT_FOLDER [PHOTO_FOLDER]\n"
      "       (PHOTO_FOLDER by default $MVS_TEST_PHOTOS, else the repository's build/photos)\n";
  if (int status = mvs::tools::checkPlainArguments(argc, argv, 1, 2, usage); status >= 0) return status;
  const std::string out = argv[1], photos = argc > 2 ? argv[2] : mvs::test::photoDir();
  std::error_code ec;
  for (const auto& p : mvs::test::facePortraits()) {
    if (!fs::is_regular_file(photos + "/" + p.photo, ec)) {
      std::fprintf(stderr, "make_face_video: cannot read %s/%s (run scripts/fetch_photos)\n", photos.c_str(),
                   p.photo.c_str());
      return 1;
    }
  }
  fs::create_directories(out, ec);
  if (ec) {
    std::fprintf(stderr, "make_face_video: cannot make %s: %s\n", out.c_str(), ec.message().c_str());
    return 1;
  }
  // Each video is made aside in the output folder and moved in with its sidecar once whole, so a
  // run stopped midway (Ctrl-C too) leaves no video that looks whole and is not.
  auto aside = mvs::tools::RunFolder::make("make_face_video", out);
  if (!aside) return 1;
  for (const auto& p : mvs::test::facePortraits()) {
    const std::string stem = fs::path(p.photo).stem().string();
    std::string error;
    auto video = mvs::test::makeFaceVideo(p, photos + "/" + p.photo, aside->path(), stem, &error);
    if (!video) {
      std::fprintf(stderr, "make_face_video: %s: %s\n", stem.c_str(), error.c_str());
      return 1;
    }
    const std::string mp4 = (fs::path(out) / (stem + ".mp4")).string(),
                      json = (fs::path(out) / (stem + ".json")).string();
    // A stop between the two moves waits until both are done.
    sigset_t stops, before;
    sigemptyset(&stops);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, s);
    ::sigprocmask(SIG_BLOCK, &stops, &before);
    fs::rename(aside->path() + "/" + stem + ".mp4", mp4, ec);
    if (!ec) fs::rename(aside->path() + "/" + stem + ".json", json, ec);
    std::error_code ignored;
    if (ec) fs::remove(mp4, ignored);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    if (ec) {
      std::fprintf(stderr, "make_face_video: cannot move %s into %s: %s\n", stem.c_str(), out.c_str(),
                   ec.message().c_str());
      return 1;
    }
    std::printf("make_face_video: %s (%dx%d, %zu segments) and %s written\n", mp4.c_str(), video->width,
                video->height, video->segments.size(), json.c_str());
    std::fflush(stdout);
  }
  return 0;
}
