// A face video for liveness runs without a person: a still portrait brought to life by
// piecewise-affine warps on landmarks placed by hand on the photo (never by our aligner).
// Segments, each a whole number of seconds starting on a key frame: "neutral" (slight motion),
// "mouth" (lips pressed, opening, open, closing), "head" (turns one way and the other) and
// "blink" (eyelids painted shut on some frames). A JSON sidecar lists the segments and the
// blink segment's closed frames; the MP4 carries an audio track.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "face_analysis/face_alignmenter.h"

namespace mvs::test {

// Points placed by hand on a photo, in its pixels.
struct FaceMarks {
  cv::Point2f rightEye, leftEye;  // pupils, as seen on the photo (left and right of the image)
  cv::Point2f noseBridge, noseTip;
  cv::Point2f mouthRight, mouthLeft, upperLip, lowerLip;
  cv::Point2f chin, faceRight, faceLeft, forehead, cheekRight, cheekLeft;
  float mouthWidth() const { return mouthLeft.x - mouthRight.x; }
};

// How far each action goes, in mouth widths.
struct FaceMotion {
  float noseShift = 0.5f;    // head turn: the nose tip's sideways travel
  float lipsApart = 0.3f;    // opened mouth: each lip's travel
  float lipsPressed = 0.0f;  // closed mouth: each lip's travel towards the other
};

struct FacePortrait {
  std::string photo;  // a file name for photoPath()
  cv::Rect crop;      // the part of the photo the video shows
  FaceMarks marks;
  FaceMotion motion;
};

// The two public portraits: scikit-image's astronaut and matplotlib's Grace Hopper.
const std::vector<FacePortrait>& facePortraits();

struct FaceVideo {
  std::string path;  // the MP4
  int width = 0, height = 0, fps = 30;
  struct Span {
    int64_t startNs = 0, endNs = 0;
    int frames() const;
  };
  std::map<std::string, Span> segments;
  std::vector<int> blinkClosed;  // frames of the blink segment, counted from its start

  // Reads a sidecar; nullopt when it is missing or malformed.
  static std::optional<FaceVideo> load(const std::string& sidecar);
};

// The frame the video shows at `frame` of `segment` (BGR).
cv::Mat faceVideoFrame(const cv::Mat& croppedPhoto, const FacePortrait& p, const std::string& segment, int frame);

// Writes <dir>/<stem>.mp4 and <dir>/<stem>.json from the portrait's photo at `photoPath`;
// nullopt (with a reason in *error) when the photo or the file cannot be made.
std::optional<FaceVideo> makeFaceVideo(const FacePortrait& p, const std::string& photoPath, const std::string& dir,
                                       const std::string& stem, std::string* error = nullptr);

// The portrait's video from `dir`, made there first when it is missing (safe when several test
// processes ask at once). Its name carries the generator's version.
std::optional<FaceVideo> cachedFaceVideo(const FacePortrait& p, const std::string& photoPath, const std::string& dir,
                                         std::string* error = nullptr);

// The face engine's own parts, with eyelids shut while `closed` is set: a painted eyelid is no
// closed eye to the landmark network, so the blink frames say so through this (set it from the
// thread that hands the frame to the engine, just before).
FaceEngineFactory blinkingEngine(std::shared_ptr<std::atomic<bool>> closed);

}  // namespace mvs::test
