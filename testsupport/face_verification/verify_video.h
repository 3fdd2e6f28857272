// Camera videos for verification runs without a person, made at test time from the public
// portrait photos: the portrait filling a 480 × 640 upright frame and drifting a few pixels, with
// stretches where the face is gone (a bare wall) or the light is low. Kept per build tree.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "platform/image/image.h"
#include "testsupport/liveness/face_video.h"

namespace mvs::test {

enum class Stretch { Face, Blank, Dark };

struct VerifyPlan {
  struct Part {
    Stretch kind;
    int frames;
  };
  std::vector<Part> parts;
  int frames() const;
  // Face (with a face, lit or dark), by frame of the video; the video's frames loop.
  Stretch at(int frame) const;
};

// Four seconds of a steady face, seamless when looped.
const VerifyPlan& steadyFacePlan();
// Two seconds of face, a second of bare wall, a second of face, a second of low light, a second
// of face: the face lost and found again.
const VerifyPlan& faceLostPlan();

struct VerifyVideo {
  std::string path;
  int width = 480, height = 640, fps = 30;
  VerifyPlan plan;
};

// The frame of `frame` (BGR, 480 × 640) from the portrait already scaled to 480 × 640.
cv::Mat verifyVideoFrame(const cv::Mat& portrait, Stretch kind, int frame);
// The portrait's photo cropped and scaled to fill 480 × 640 (BGR); empty when unreadable.
cv::Mat verifyPortrait(const FacePortrait& p, const std::string& photoPath);
// The same as an image, for a list of stills.
std::optional<platform::Image> verifyPortraitImage(const FacePortrait& p, const std::string& photoPath);

// The plan's video of the portrait in `dir` (made first when missing; safe when several test
// processes ask at once); nullopt with a reason in *error when it cannot be made.
std::optional<VerifyVideo> cachedVerifyVideo(const FacePortrait& p, const std::string& photoPath,
                                             const VerifyPlan& plan, const std::string& dir,
                                             std::string* error = nullptr);
// This build tree's cache folder for the videos.
std::string verifyVideoCacheDir();

}  // namespace mvs::test
