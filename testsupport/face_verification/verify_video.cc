/*
 * Makes short test videos out of one portrait photo and keeps them in a cache folder. The photo is
 * cropped and scaled once, then each frame of the plan is drawn from it as a drifting face, a
 * darkened face or a plain wall, and encoded to MP4. The plan can also be asked which stretch a
 * frame number falls in, so a test can tell what the camera shows at that moment.
 */
#include "testsupport/face_verification/verify_video.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/media/mp4_writer.h"
#include "testsupport/left_by_gone_makers.h"

namespace mvs::test {
namespace {

constexpr int kWidth = 480, kHeight = 640, kFps = 30;
// Bump when the frames change, so an old cache is never taken for a new video.
constexpr const char* kVersion = "v1";

}  // namespace

int VerifyPlan::frames() const {
  int n = 0;
  for (const auto& p : parts) n += p.frames;
  return n;
}

// Wraps the frame into the plan, then takes off each part's length in turn. In faceLostPlan(), 180
// frames long, frame 250 becomes 70, and less the first 60 it is 10, which falls in the blank
// second.
Stretch VerifyPlan::at(int frame) const {
  const int total = frames();
  if (total <= 0) return Stretch::Blank;
  frame %= total;
  for (const auto& p : parts) {
    if (frame < p.frames) return p.kind;
    frame -= p.frames;
  }
  return Stretch::Blank;
}

const VerifyPlan& steadyFacePlan() {
  static const VerifyPlan plan{{{Stretch::Face, 4 * kFps}}};
  return plan;
}

const VerifyPlan& faceLostPlan() {
  static const VerifyPlan plan{{{Stretch::Face, 2 * kFps},
                                {Stretch::Blank, kFps},
                                {Stretch::Face, kFps},
                                {Stretch::Dark, kFps},
                                {Stretch::Face, kFps}}};
  return plan;
}

cv::Mat verifyPortrait(const FacePortrait& p, const std::string& photoPath) {
  const cv::Mat whole = cv::imread(photoPath);
  // The overlap equals the crop only when the crop lies wholly inside the photo; cutting out a
  // region that sticks out would make OpenCV throw.
  if (whole.empty() || (p.crop & cv::Rect(0, 0, whole.cols, whole.rows)) != p.crop) return {};
  cv::Mat out;
  // Width and height are scaled separately, so a crop that isn't 3:4 comes out stretched.
  cv::resize(whole(p.crop), out, cv::Size(kWidth, kHeight), 0, 0, cv::INTER_AREA);
  return out;
}

std::optional<platform::Image> verifyPortraitImage(const FacePortrait& p, const std::string& photoPath) {
  const cv::Mat bgr = verifyPortrait(p, photoPath);
  if (bgr.empty()) return std::nullopt;
  cv::Mat rgba;
  cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
  // Copying the pixels as one run needs rows without gaps, which holds for a matrix that cvtColor
  // has just allocated.
  return platform::Image(rgba.cols, rgba.rows, Bytes(rgba.data, rgba.data + rgba.total() * 4));
}

cv::Mat verifyVideoFrame(const cv::Mat& portrait, Stretch kind, int frame) {
  if (kind == Stretch::Blank) {
    // A bare wall, lit from one side.
    cv::Mat wall(kHeight, kWidth, CV_8UC3);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        // Runs from 170 at the left edge to 209 at the right, so it stays within a byte; blue is
        // 10 lower for a slightly warm wall.
        const auto v = uint8_t(170 + 40 * x / kWidth);
        wall.at<cv::Vec3b>(y, x) = {uint8_t(v - 10), v, v};
      }
    return wall;
  }
  // A hand-held drift: periods of 2 and 4 s, so the steady plan loops without a jump.
  const double dx = 6 * std::sin(2 * M_PI * frame / 60.0), dy = 4 * std::sin(2 * M_PI * frame / 120.0);
  // Moves the picture by dx and dy without turning or scaling it. The strip uncovered at the
  // border, at most 6 pixels wide, is filled by repeating the edge pixels.
  const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy);
  cv::Mat out;
  cv::warpAffine(portrait, out, shift, portrait.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  // Scales each value to a fifth, so 200 becomes 40; -1 keeps the pixel type.
  if (kind == Stretch::Dark) out.convertTo(out, -1, 0.2);
  return out;
}

std::string verifyVideoCacheDir() { return MVS_VERIFY_VIDEO_CACHE; }

std::optional<VerifyVideo> cachedVerifyVideo(const FacePortrait& p, const std::string& photoPath,
                                             const VerifyPlan& plan, const std::string& dir, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<VerifyVideo> {
    if (error) *error = why;
    return std::nullopt;
  };
  // The kinds and lengths spelled out, such as 0x120- for the steady plan, so plans with other
  // stretches get another file name. The enum's order is part of this key.
  std::string key;
  for (const auto& part : plan.parts) key += std::to_string(int(part.kind)) + "x" + std::to_string(part.frames) + "-";
  const std::string stem = std::filesystem::path(p.photo).stem().string() + "-verify-" + kVersion + "-" +
                           std::to_string(std::hash<std::string>{}(key) % 1000000007);
  VerifyVideo video;
  video.plan = plan;
  video.path = dir + "/" + stem + ".mp4";
  removeLeftByGoneMakers(dir, stem);
  if (std::filesystem::exists(video.path)) return video;

  const cv::Mat portrait = verifyPortrait(p, photoPath);
  if (portrait.empty()) return fail("cannot read " + photoPath);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Made aside and moved in: a reader sees a whole video or none.
  const std::string aside = dir + "/" + stem + ".tmp" + std::to_string(::getpid()) + ".mp4";
  platform::Mp4WriterSettings settings;
  settings.path = aside;
  settings.width = kWidth;
  settings.height = kHeight;
  settings.frameRate = kFps;
  settings.keyFrameInterval = kFps;
  settings.videoBitRate = 1'500'000;
  settings.audio = false;
  auto writer = platform::Mp4Writer::create(settings);
  if (!writer) return fail("cannot write " + aside);
  int index = 0;
  // The index runs on across the parts, so the drift and the time stamps don't start over where
  // the stretch changes.
  for (const auto& part : plan.parts)
    for (int f = 0; f < part.frames; ++f, ++index) {
      cv::Mat bgra;
      cv::cvtColor(verifyVideoFrame(portrait, part.kind, index), bgra, cv::COLOR_BGR2BGRA);
      if (!writer->writeVideo(platform::CameraFrame::bgra(bgra.cols, bgra.rows, Bytes(bgra.data, bgra.data + bgra.total() * 4),
                                                          int64_t(index) * 1'000'000'000 / kFps))) {
        std::filesystem::remove(aside, ec);
        return fail("cannot encode frame " + std::to_string(index));
      }
    }
  if (!writer->finish()) {
    std::filesystem::remove(aside, ec);
    return fail("cannot finish " + aside);
  }
  // Both names are in the same folder, so the rename replaces the target in one move. Processes
  // making the same video at once each write under their own process id, and the last one to
  // finish wins.
  std::filesystem::rename(aside, video.path, ec);
  if (ec) {
    std::filesystem::remove(aside);
    return fail("cannot move the video into " + dir + ": " + ec.message());
  }
  return video;
}

}  // namespace mvs::test
