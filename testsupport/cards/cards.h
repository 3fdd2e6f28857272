// Synthetic national ID cards of fictitious holders, both sides, and 1280 × 720 camera frames
// that show one on a desk: in the camera guide, shifted, scaled, turned, blurred, noisy or
// absent. The portrait is a public-domain Debian photo; the emblem is a plain drawn mark.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/image/camera_frame.h"
#include "platform/image/image.h"

namespace mvs::test {

struct CardHolder {
  std::string name;
  std::string sex;
  std::string folk;
  int birthYear = 0;
  int birthMonth = 0;
  int birthDay = 0;
  std::string address;  // drawn over up to two lines
  std::string number;   // 18 characters
  std::string authority;
  std::string validity;  // "yyyy.MM.dd-yyyy.MM.dd"
  std::string photo;     // a photo of mvs::test::photoPath: "astronaut.png" or "grace_hopper.jpg"
};

// Numbers of region 990000 (no region has it), with the standard check character, so they are
// well formed and belong to nobody.
std::string fictitiousIdNumber(int year, int month, int day, int sequence);

// A few fictitious holders; index wraps.
CardHolder fictitiousHolder(int index = 0);

// The sides at the card's proportions; the default size is the card as it fills the camera
// guide on a 1280 × 720 frame. `photo` is the holder's photo file, decoded.
platform::Image renderCardFace(const CardHolder& holder, const platform::Image& photo,
                               int width = 792, int height = 500);
platform::Image renderCardBack(const CardHolder& holder, int width = 792, int height = 500);

struct CardPlacement {
  bool present = true;
  double dx = 0, dy = 0;  // pixels from the guide's centre (the frame's centre)
  double scale = 1;       // 1: the card fills the guide
  double angle = 0;       // degrees, clockwise on the picture
  double blurSigma = 0;   // Gaussian blur of the whole frame
  double noiseSigma = 0;  // Gaussian grey noise, fixed seed
};

// A 1280 × 720 frame: a plain desk with the card on it.
platform::Image frameWithCard(const platform::Image& card, const CardPlacement& placement = {});

// The crop the frame analysis cuts from a 1280 × 720 frame under the guide: 794 × 504 from
// (243, 108).
platform::Image guideCrop(const platform::Image& frame);

}  // namespace mvs::test
