// The committed liveness bundle: every name the library looks up is there and decodes, the
// face frames have their hole, and the generator still makes prompts of the committed lengths.
#include <gtest/gtest.h>

#include "liveness/MERQ_FaceUtils.h"
#include "platform/image/image.h"
#include "platform/media/sound_decoder.h"
#include "testsupport/ffprobe.h"
#include "testsupport/temp_dir.h"

#ifndef MVS_SOURCE_DIR
#error "MVS_SOURCE_DIR must name the source tree"
#endif

namespace mvs {
namespace {

// Each name serves twice: as the key looked up in the bundle's voice folder and as the stem of the
// mp3 the generator writes, so the two must stay the same.
const char* kVoices[] = {"keepfaceinrect", "didi", "verygood", "eye", "mouth", "head"};

// Dividing as double keeps the fraction: 11025 frames at 22050 a second give 0.5, not 0.
double seconds(const platform::AudioBuffer& a) { return double(a.frames()) / a.sampleRate; }

TEST(LivenessBundle, EveryPictureTheScreensLoadDecodes) {
  std::vector<std::pair<std::string, std::string>> names;  // folder, name
  for (auto n : {"backbutton@2x", "faceframewhite@2x", "faceframeblue@2x", "faceframered@2x", "upload_succeed@2x",
                 "upload_failed@2x"})
    names.emplace_back("lightness", n);
  for (int i = 0; i < 5; ++i) names.emplace_back("facegif", "nqcf_face_detect_" + std::to_string(i));
  for (int i = 0; i < 12; ++i) names.emplace_back("white", "white_upload_" + std::to_string(i));
  for (auto& [folder, name] : names) {
    SCOPED_TRACE(name);
    auto path = MERQ_FaceUtils::getResurce(name, "png", folder);
    ASSERT_TRUE(path);
    auto img = platform::Image::readFile(*path);
    ASSERT_TRUE(img);
    EXPECT_FALSE(img->empty());
  }
  // The same name was found under lightness above, so a lookup that ignored its folder argument
  // would fail here.
  EXPECT_FALSE(MERQ_FaceUtils::getResurce("faceframewhite@2x", "png", "facegif"));
}

TEST(LivenessBundle, FaceFramesAreClearInTheMiddleAndOpaqueAtTheCorners) {
  struct Frame {
    const char* name;
    uint32_t outline;  // r, g, b from the high byte down
  };
  for (Frame f : {Frame{"faceframewhite@2x", 0xffffff}, Frame{"faceframeblue@2x", 0x007eff},
                  Frame{"faceframered@2x", 0xe94b2c}}) {
    SCOPED_TRACE(f.name);
    auto img = platform::Image::readFile(*MERQ_FaceUtils::getResurce(f.name, "png", "lightness"));
    ASSERT_TRUE(img);
    int w = img->width(), h = img->height();
    // Cross-multiplying compares the shape without rounding and leaves the size free: 750 × 1334
    // passes, and so does 1500 × 2668.
    EXPECT_EQ(w * 1334, h * 750);  // a 375 × 667 point screen at 2×
    // Alpha is the low byte of a pixel, so masking gives the opacity here, and shifting right by 8
    // below leaves the colour: 0x007effff becomes 0x007eff.
    auto alpha = [&](int x, int y) { return img->pixel(x, y) & 0xff; };
    EXPECT_EQ(alpha(w / 2, int(h * 0.42)), 0u);
    for (auto [x, y] : {std::pair{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}}) EXPECT_EQ(alpha(x, y), 255u);
    // Walking up from the hole's centre, the first opaque pixel is the outline's colour.
    int y = int(h * 0.42);
    while (y > 0 && alpha(w / 2, y) < 255) --y;
    // The sample lies two rows above the first opaque pixel, so the outline has to reach at least
    // that far up from the hole's edge.
    EXPECT_EQ(img->pixel(w / 2, y - 2) >> 8, f.outline);
  }
}

TEST(LivenessBundle, EveryPromptDecodesAndTheGeneratorMatchesTheCommittedLengths) {
  test::TempDir dir;
  int status = 0;
  // The output goes to the temporary folder, which leaves the committed prompts alone, and the
  // script's error output lands in the log printed on failure.
  std::string log = test::run(std::string(MVS_SOURCE_DIR) + "/resources/make_RUDoviZ2Azid.sh " + dir.path() +
                                  " --voice-only 2>&1",
                              &status);
  ASSERT_EQ(status, 0) << log;
  for (const char* n : kVoices) {
    SCOPED_TRACE(n);
    auto committed = platform::decodeSoundFile(*MERQ_FaceUtils::getResurce(n, "mp3", "voice"));
    auto fresh = platform::decodeSoundFile(dir.path() + "/voice/" + n + ".mp3");
    ASSERT_TRUE(committed && fresh);
    EXPECT_EQ(committed->sampleRate, 22050);
    EXPECT_EQ(committed->channels, 1);
    EXPECT_GT(seconds(*committed), 0.3);
    // The tolerance scales with the prompt, so a committed length of 2 s accepts 1.8 to 2.2 s;
    // only lengths are compared, not the sound itself.
    EXPECT_NEAR(seconds(*fresh), seconds(*committed), 0.1 * seconds(*committed));
  }
}

}  // namespace
}  // namespace mvs
