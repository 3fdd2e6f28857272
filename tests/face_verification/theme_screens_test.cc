// The theme (paths, colours, helper geometry, every bundle file decoding), the permission
// requests over a scripted capture system, the custom alert's layout, and the base screens.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "face_verification/NQFaceThemeManager.h"
#include "platform/media/sound_decoder.h"
#include "platform/paths.h"

namespace mvs {
namespace {

std::string bundle() { return platform::resourceRoot() + "/RUDoviZ2Azid.bundle"; }

// Components as 0..255 integers.
std::array<int, 4> bytes(const ui::Color& c) {
  return {int(std::lround(c.r * 255)), int(std::lround(c.g * 255)), int(std::lround(c.b * 255)),
          int(std::lround(c.a * 255))};
}

class NQFaceTheme : public ::testing::Test {
 protected:
  void TearDown() override { theme().setTheme(1); }
  static NQFaceThemeManager& theme() { return NQFaceThemeManager::sharedManager(); }
};

TEST_F(NQFaceTheme, PathsByTheme) {
  ASSERT_EQ(theme().bundlePath(), bundle());
  struct Case {
    long theme;
    const char* folder;
    int statusBar;
  };
  for (Case c : {Case{0, "lightness", 0}, Case{1, "darkness", 1}, Case{5, "darkness", 1}}) {
    SCOPED_TRACE(c.theme);
    theme().setTheme(c.theme);
    EXPECT_EQ(theme().themePath(), c.folder);
    EXPECT_EQ(theme().imageDocPath(), bundle() + "/" + c.folder);
    EXPECT_EQ(theme().imagePathWithImageName("scanline"), bundle() + "/" + c.folder + "/scanline.png");
    EXPECT_EQ(theme().imagePathWithImageName("backbutton.png"), bundle() + "/" + c.folder + "/backbutton.png");
    EXPECT_EQ(theme().statusBarStyle(), c.statusBar);
  }
  for (const char* name : {"didi", "didi.mp3", "/didi"}) EXPECT_EQ(theme().voicePathWithVoiceName(name), bundle() + "/voice/didi.mp3");
  EXPECT_EQ(theme().voicePathWithVoiceName(""), std::nullopt);
  theme().setFaceVerifyType("high");
  theme().setFaceVerifyType("low");
  EXPECT_EQ(theme().type(), "high");
  theme().setFaceVerifyType("middle");
  EXPECT_EQ(theme().type(), "middle");
}

TEST_F(NQFaceTheme, ColoursByTheme) {
  using B = std::array<int, 4>;
  struct Row {
    const char* name;
    ui::Color (NQFaceThemeManager::*get)() const;
    B light, dark;
  };
  const Row rows[] = {
      {"blue", &NQFaceThemeManager::blueColor, {0, 126, 255, 255}, {64, 158, 255, 255}},
      {"navBarBg", &NQFaceThemeManager::navBarBgColor, {255, 255, 255, 255}, {0, 0, 0, 0}},
      {"navTitle", &NQFaceThemeManager::navTitleColor, {51, 51, 51, 255}, {255, 255, 255, 255}},
      {"navbarShadow", &NQFaceThemeManager::navbarShadowColor, {228, 228, 228, 255}, {0, 0, 0, 0}},
      {"bigNum", &NQFaceThemeManager::bigNumColor, {68, 162, 252, 255}, {22, 130, 251, 255}},
      {"lineBoarder", &NQFaceThemeManager::lineBoarderColor, {209, 209, 209, 255}, {85, 85, 85, 255}},
      {"smallNum", &NQFaceThemeManager::smallNumColor, {93, 100, 109, 255}, {255, 255, 255, 255}},
      {"bottomTips", &NQFaceThemeManager::bottomTipsLabelColor, {93, 100, 109, 255}, {255, 255, 255, 255}},
      {"kalaokInit", &NQFaceThemeManager::kalaokInitColor, {178, 187, 199, 255}, {255, 255, 255, 255}},
      {"kalaokEnd", &NQFaceThemeManager::kalaokEndColor, {0, 126, 255, 255}, {64, 158, 255, 255}},
      {"startButton", &NQFaceThemeManager::bottomStartButtonBgColor, {0, 126, 255, 255}, {64, 158, 255, 255}},
      {"guideBg", &NQFaceThemeManager::guideViewBgColor, {255, 255, 255, 255}, {47, 48, 50, 255}},
      {"vcBg", &NQFaceThemeManager::vcBgColor, {255, 255, 255, 255}, {47, 48, 50, 255}},
      {"guideText", &NQFaceThemeManager::guideViewTextColor, {62, 62, 62, 255}, {153, 153, 153, 255}},
      {"resultTitle", &NQFaceThemeManager::resultVCTitleColor, {51, 51, 51, 255}, {166, 166, 166, 255}},
      {"resultButton", &NQFaceThemeManager::resultVCBtnTextColor, {69, 161, 252, 255}, {255, 255, 255, 255}},
      {"progressText", &NQFaceThemeManager::progressVCTextColor, {51, 51, 51, 255}, {255, 255, 255, 255}},
  };
  for (long t : {0L, 1L, 5L}) {
    theme().setTheme(t);
    for (const Row& r : rows) EXPECT_EQ(bytes((theme().*r.get)()), t == 0 ? r.light : r.dark) << r.name << " theme " << t;
  }
}

TEST(NQFaceDrawing, HexColoursAndGeometry) {
  EXPECT_EQ(bytes(*NQFaceUIColorWithHexString("45A1FC")), (std::array<int, 4>{69, 161, 252, 255}));
  EXPECT_EQ(bytes(*NQFaceUIColorWithHexString("0x007eff")), (std::array<int, 4>{0, 126, 255, 255}));
  EXPECT_EQ(bytes(*NQFaceUIColorWithHexString("ffg")), (std::array<int, 4>{0, 0, 255, 255}));  // stops at g
  EXPECT_EQ(NQFaceUIColorWithHexString("xyz"), std::nullopt);
  EXPECT_EQ(NQFaceUIColorWithHexString(""), std::nullopt);
  EXPECT_EQ(NQFaceCreateImageWithColor(NQFaceUIColorWithRGBHex(0x102030)).pixel(0, 0) >> 8, 0x102030u);

  auto p = NQCenterCropImagePointFromSourceImagePoint({240, 320}, {480, 640}, {375, 667});
  EXPECT_NEAR(p.x, 179.9, 0.05);
  EXPECT_EQ(p.y, 320);
  auto q = NQCenterCropImagePointFromSourceImagePoint({100, 100}, {640, 480}, {480, 640});
  EXPECT_EQ(q.x, 100 - (640 - 480 * 0.75) / 2);  // wider source: x moves
  auto taller = NQCenterCropImagePointFromSourceImagePoint({10, 400}, {360, 800}, {375, 667});
  EXPECT_NEAR(taller.y, 400 - (800 - 360 / (375.0 / 667)) / 2, 1e-9);
  EXPECT_EQ(NQCenterCropImageRect({5, 6, 300, 400}, {0, 0, 30, 40}), (ui::Rect{5, 6, 300, 400}));
  EXPECT_EQ(NQCenterCropImageRect({0, 0, 640, 480}, {9, 9, 100, 100}), (ui::Rect{80, 0, 480, 480}));
  auto v = NQConvertViewPointFromImagePoint({0, 0}, {360, 640}, {375, 667});
  EXPECT_NEAR(v.x, 0, 1e-9);
  EXPECT_NEAR(v.y, 0.17, 0.005);
  auto r = NQConvertViewRectFromImageRect({10, 20, 100, 50}, {100, 100}, {200, 400});
  EXPECT_EQ(r, (ui::Rect{20, 140, 200, 100}));
  auto s = NQCGRectMakeScale({0, 0, 375, 667}, {320, 568});
  EXPECT_NEAR(s.width, 320, 1e-4);
  EXPECT_NEAR(s.height, 568, 1e-4);
  EXPECT_EQ(NQCGRectMakeScale({10, 10, 20, 20}, {667, 375}), (ui::Rect{10, 10, 20, 20}));  // landscape: same scale
}

TEST(NQFaceBundle, EveryNamedFileDecodes) {
  auto& theme = NQFaceThemeManager::sharedManager();
  std::vector<std::string> images = {"faceframewhite", "faceframeblue", "faceframered", "muting.png", "unMuting.png",
                                     "backbutton.png", "lighticon.png", "uploading", "scanline", "upload_succeed.png",
                                     "upload_failed.png", "masklayer"};
  for (int i = 0; i < 9; ++i) images.push_back("soundcartoon/face_recording_hint_" + std::to_string(i));
  for (long t : {0L, 1L}) {
    theme.setTheme(t);
    for (const auto& name : images) {
      auto image = NQFaceImageWithContentsOfFile(theme.imagePathWithImageName(name));
      ASSERT_TRUE(image) << theme.themePath() << "/" << name;
      EXPECT_EQ(image->scale(), 2.0);
      EXPECT_GT(image->width(), 0);
    }
  }
  theme.setTheme(1);
  auto frame = NQFaceImageWithContentsOfFile(theme.imagePathWithImageName("faceframewhite"));
  EXPECT_EQ(frame->pointWidth(), 375);  // full screen
  EXPECT_EQ(frame->pointHeight(), 667);
  EXPECT_EQ(frame->pixel(375, 560) & 0xFF, 0u) << "the face hole is clear";
  EXPECT_EQ(frame->pixel(10, 10) & 0xFF, 255u) << "the mask is opaque";
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(NQFaceImageWithContentsOfFile(bundle() + "/eyeanimation/eye_detect_" + std::to_string(i) + ".png"));
  for (const char* voice : {"keepfaceinrect", "verygood", "eye", "mouth", "head", "didi", "keeplight", "readnum"}) {
    auto sound = platform::decodeSoundFile(*theme.voicePathWithVoiceName(voice));
    ASSERT_TRUE(sound) << voice;
    EXPECT_GT(sound->durationNs(), 100'000'000) << voice;
  }
}

}  // namespace
}  // namespace mvs
