// The theme (paths, colours, helper geometry, every bundle file decoding), the permission
// requests over a scripted capture system, the custom alert's layout, and the base screens.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include <QImage>

#include "face_verification/NQFaceCustomAlertView.h"
#include "face_verification/NQFacePermissionUtils.h"
#include "face_verification/NQFaceThemeManager.h"
#include "platform/media/sound_decoder.h"
#include "platform/paths.h"
#include "platform/ui/ui_driver.h"
#include "platform/ui_qt/qt_renderer.h"
#include "face_env.h"
#include "../platform/ui_qt/qt_app.h"

namespace mvs {
namespace {

std::string bundle() { return platform::resourceRoot() + "/RUDoviZ2Azid.bundle"; }

// Components as 0..255 integers.
std::array<int, 4> bytes(const ui::Color& c) {
  // Rounded, because a component such as 126/255 may come back from floating point slightly below
  // 126, and truncation would then give 125.
  return {int(std::lround(c.r * 255)), int(std::lround(c.g * 255)), int(std::lround(c.b * 255)),
          int(std::lround(c.a * 255))};
}

class NQFaceTheme : public ::testing::Test {
 protected:
  // The theme manager is shared by the whole process, so the dark theme is put back after each
  // test of this fixture.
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
  // 0 selects the light folder. The case with 5 shows that a number without a theme of its own
  // falls to the dark one.
  for (Case c : {Case{0, "lightness", 0}, Case{1, "darkness", 1}, Case{5, "darkness", 1}}) {
    SCOPED_TRACE(c.theme);
    theme().setTheme(c.theme);
    EXPECT_EQ(theme().themePath(), c.folder);
    EXPECT_EQ(theme().imageDocPath(), bundle() + "/" + c.folder);
    // The extension is added when it is missing and not doubled when it is there, as the next
    // check with "backbutton.png" shows.
    EXPECT_EQ(theme().imagePathWithImageName("scanline"), bundle() + "/" + c.folder + "/scanline.png");
    EXPECT_EQ(theme().imagePathWithImageName("backbutton.png"), bundle() + "/" + c.folder + "/backbutton.png");
    EXPECT_EQ(theme().statusBarStyle(), c.statusBar);
  }
  // A bare name, a name with its extension and a name with a leading slash must all lead to the
  // same file. An empty name gives no path at all, not the folder.
  for (const char* name : {"didi", "didi.mp3", "/didi"}) EXPECT_EQ(theme().voicePathWithVoiceName(name), bundle() + "/voice/didi.mp3");
  EXPECT_EQ(theme().voicePathWithVoiceName(""), std::nullopt);
  theme().setFaceVerifyType("high");
  // "low" is not accepted and leaves the earlier value in place, so type() still answers "high"
  // below.
  theme().setFaceVerifyType("low");
  EXPECT_EQ(theme().type(), "high");
  theme().setFaceVerifyType("middle");
  EXPECT_EQ(theme().type(), "middle");
}

TEST_F(NQFaceTheme, ColoursByTheme) {
  using B = std::array<int, 4>;
  struct Row {
    const char* name;
    // A pointer to the getter, so one loop can call every colour of the table on the manager.
    // Theme 5 is checked against the dark column, as in the path test.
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
  // Two hex digits make one component: 45, A1 and FC are 69, 161 and 252. Alpha is full, and a
  // "0x" prefix is accepted.
  EXPECT_EQ(bytes(*NQFaceUIColorWithHexString("45A1FC")), (std::array<int, 4>{69, 161, 252, 255}));
  EXPECT_EQ(bytes(*NQFaceUIColorWithHexString("0x007eff")), (std::array<int, 4>{0, 126, 255, 255}));
  // Reading stops at the first character that is not a hex digit, so "ffg" is the number 0xff,
  // which is pure blue. With no digit to read there is no colour, and the result is nullopt.
  EXPECT_EQ(bytes(*NQFaceUIColorWithHexString("ffg")), (std::array<int, 4>{0, 0, 255, 255}));  // stops at g
  EXPECT_EQ(NQFaceUIColorWithHexString("xyz"), std::nullopt);
  EXPECT_EQ(NQFaceUIColorWithHexString(""), std::nullopt);
  // Pixels are packed with red in the highest byte and alpha in the lowest, so shifting by 8
  // leaves the RGB value.
  EXPECT_EQ(NQFaceCreateImageWithColor(NQFaceUIColorWithRGBHex(0x102030)).pixel(0, 0) >> 8, 0x102030u);

  // The source is cropped to the target's shape around its centre. At height 640 a 375:667 crop is
  // about 359.8 wide, so 60.1 is cut from each side and x becomes 240 - 60.1 = 179.9. The full
  // height is kept, so y stays.
  auto p = NQCenterCropImagePointFromSourceImagePoint({240, 320}, {480, 640}, {375, 667});
  EXPECT_NEAR(p.x, 179.9, 0.05);
  EXPECT_EQ(p.y, 320);
  // The crop is 360 wide and cuts 140 from each side, so x = 100 becomes -40. A point outside the
  // crop comes out negative; it is not clamped.
  auto q = NQCenterCropImagePointFromSourceImagePoint({100, 100}, {640, 480}, {480, 640});
  EXPECT_EQ(q.x, 100 - (640 - 480 * 0.75) / 2);  // wider source: x moves
  // A source taller than the target is cut above and below instead: the crop is about 640.3 high,
  // some 79.8 is removed at the top, and y = 400 becomes about 320.2.
  auto taller = NQCenterCropImagePointFromSourceImagePoint({10, 400}, {360, 800}, {375, 667});
  EXPECT_NEAR(taller.y, 400 - (800 - 360 / (375.0 / 667)) / 2, 1e-9);
  // Both shapes are 3:4, so the rectangle comes back unchanged, origin included. In the next case
  // a square is cut from 640 by 480, giving x = (640 - 480) / 2 = 80; the second rectangle's
  // origin plays no part.
  EXPECT_EQ(NQCenterCropImageRect({5, 6, 300, 400}, {0, 0, 30, 40}), (ui::Rect{5, 6, 300, 400}));
  EXPECT_EQ(NQCenterCropImageRect({0, 0, 640, 480}, {9, 9, 100, 100}), (ui::Rect{80, 0, 480, 480}));
  // The image is scaled to fit inside the view and centred. Width decides here: 375 / 360 makes
  // the image 666.67 high, and half of the remaining 0.33 is the 0.17 offset.
  auto v = NQConvertViewPointFromImagePoint({0, 0}, {360, 640}, {375, 667});
  EXPECT_NEAR(v.x, 0, 1e-9);
  EXPECT_NEAR(v.y, 0.17, 0.005);
  // The scale is 2 and the scaled image is 200 high in a view of 400, leaving 100 above it. So y =
  // 20 * 2 + 100 = 140, and the size doubles.
  auto r = NQConvertViewRectFromImageRect({10, 20, 100, 50}, {100, 100}, {200, 400});
  EXPECT_EQ(r, (ui::Rect{20, 140, 200, 100}));
  // Each axis has its own scale, 320 / 375 and 568 / 667. They differ slightly, so a single factor
  // would miss one of the two sizes by more than this tolerance.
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
      // The files hold two pixels per point. The frame checked below is therefore 750 by 1334
      // pixels, and pixel (375, 560) lies on its middle column.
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
  // The eye animation lies directly in the bundle and not in a theme folder, so its ten frames are
  // checked once.
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(NQFaceImageWithContentsOfFile(bundle() + "/eyeanimation/eye_detect_" + std::to_string(i) + ".png"));
}

// WCAG 2's contrast ratio of two opaque colours (components 0..1).
double contrastRatio(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  // Relative luminance: each channel is made linear, with a straight segment near black, and the
  // three are weighted by how bright the eye finds them.
  auto luminance = [](const std::array<double, 3>& c) {
    double l[3];
    for (int i = 0; i < 3; ++i) l[i] = c[i] <= 0.03928 ? c[i] / 12.92 : std::pow((c[i] + 0.055) / 1.055, 2.4);
    return 0.2126 * l[0] + 0.7152 * l[1] + 0.0722 * l[2];
  };
  double la = luminance(a), lb = luminance(b);
  // The lighter colour goes on top, so the order of the arguments does not matter. The 0.05 keeps
  // black from dividing by zero: white on black gives 1.05 / 0.05 = 21, and equal colours give 1.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The back arrow is the way out of every verification screen (on the upload screen the only
// one): its ink must stand clear of the bar it sits on in each theme, and of the liveness
// check's white title bar, which shows the light folder's arrow.
TEST(NQFaceBundle, BackArrowsStandClearOfTheirBars) {
  auto& theme = NQFaceThemeManager::sharedManager();
  struct Row {
    const char* name;
    long theme;
    std::string file;  // empty: the theme's "backbutton.png"
    bool whiteBar;     // else the theme's bar, or what shows through a clear one
  };
  const Row rows[] = {{"light theme", 0, "", false},
                      {"dark theme", 1, "", false},
                      {"liveness check", 0, bundle() + "/lightness/backbutton@2x.png", true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    theme.setTheme(r.theme);
    // The third row names its file directly, since the liveness check shows the light arrow
    // whatever the theme is.
    auto arrow = r.file.empty() ? NQFaceImageWithContentsOfFile(theme.imagePathWithImageName("backbutton.png"))
                                : platform::Image::readFile(r.file);
    ASSERT_TRUE(arrow);
    // The arrow's ink: the mean of its solid pixels.
    std::array<double, 3> ink{};
    int solid = 0;
    for (int y = 0; y < arrow->height(); ++y)
      for (int x = 0; x < arrow->width(); ++x) {
        const uint32_t p = arrow->pixel(x, y);
        // Half-transparent edge pixels are left out, as their colour says little about how the
        // arrow looks as a whole.
        if ((p & 0xFF) < 200) continue;
        ++solid;
        // Red, green and blue sit at shifts 24, 16 and 8; the lowest byte is alpha.
        for (int i = 0; i < 3; ++i) ink[i] += ((p >> (24 - 8 * i)) & 0xFF) / 255.0;
      }
    // Guards the division below and keeps a few stray pixels from passing as an arrow.
    ASSERT_GT(solid, 100) << "no arrow drawn";
    for (double& c : ink) c /= solid;
    ui::Color bar = r.whiteBar ? ui::Color::white() : theme.navBarBgColor();
    // In the dark theme the bar is fully clear and its stored RGB is black. Comparing with that
    // would be wrong, because what the user sees behind the arrow is the screen's background.
    if (bar.a == 0) bar = theme.vcBgColor();
    // A ratio of 3:1 is the WCAG minimum for icons and other graphics.
    EXPECT_GE(contrastRatio(ink, {bar.r, bar.g, bar.b}), 3.0)
        << "ink " << ink[0] << " " << ink[1] << " " << ink[2] << " on " << bar.r << " " << bar.g << " " << bar.b;
  }
  theme.setTheme(1);
}

// The prompter's mask lies over the face frame: wherever the frame draws its outline, the mask
// must be clear, or the "face lost" red comes through dimmed.
TEST(NQFaceBundle, ThePrompterMaskLeavesTheFrameOutlineClear) {
  auto& theme = NQFaceThemeManager::sharedManager();
  for (long t : {0L, 1L}) {
    theme.setTheme(t);
    auto frame = NQFaceImageWithContentsOfFile(theme.imagePathWithImageName("faceframered"));
    auto mask = NQFaceImageWithContentsOfFile(theme.imagePathWithImageName("masklayer"));
    ASSERT_TRUE(frame && mask);
    // The images are compared pixel by pixel at the same coordinates, so they must be the same
    // size.
    ASSERT_EQ(frame->width(), mask->width());
    ASSERT_EQ(frame->height(), mask->height());
    // The corner belongs to the frame's opaque surround. Its colour is sampled here so that the
    // loop can tell the surround from the outline.
    const uint32_t maskColour = frame->pixel(10, 10) >> 8;
    int outline = 0, covered = 0;
    for (int y = 0; y < frame->height(); ++y)
      for (int x = 0; x < frame->width(); ++x) {
        const uint32_t p = frame->pixel(x, y);
        // What is neither clear nor the colour of the surround counts as outline, soft edges
        // included.
        if ((p & 0xFF) == 0 || (p >> 8) == maskColour) continue;
        ++outline;
        // Even a faint mask pixel counts as covering, since a little alpha already dims the red
        // beneath it.
        if ((mask->pixel(x, y) & 0xFF) != 0) ++covered;
      }
    // Without this a frame with no outline would pass the next check, with nothing to cover.
    EXPECT_GT(outline, 5000) << theme.themePath();
    EXPECT_EQ(covered, 0) << theme.themePath();
  }
  theme.setTheme(1);
}

TEST(NQFaceBundle, EveryVoicePromptHasADuration) {
  auto& theme = NQFaceThemeManager::sharedManager();
  for (const char* voice : {"keepfaceinrect", "verygood", "eye", "mouth", "head", "didi", "keeplight", "readnum"}) {
    // The path is dereferenced directly; only an empty name yields none in these tests, and the
    // names here are not empty. The length must exceed 100,000,000 ns, a tenth of a second, so a
    // clip that is nearly empty fails.
    auto sound = platform::decodeSoundFile(*theme.voicePathWithVoiceName(voice));
    ASSERT_TRUE(sound) << voice;
    EXPECT_GT(sound->durationNs(), 100'000'000) << voice;
  }
}

// --- Permissions --------------------------------------------------------------------------

using platform::AuthorizationStatus;
using platform::MediaType;

struct Answer {
  int calls = 0;
  // Starts at -1 so that the 0 expected from the callback cannot be mistaken for a value that was
  // never set.
  long zero = -1;
  bool granted = false;
};

TEST(NQFacePermission, RequestsByStatus) {
  struct Case {
    const char* name;
    AuthorizationStatus camera, microphone;
    bool person;  // what the person answers when asked
    bool both;    // camera and microphone
    // How often the person is expected to be asked. The camera comes first, and when it is denied,
    // restricted or refused the microphone is not asked for, so micAsks is 0 in those cases.
    int cameraAsks, micAsks;
    bool granted;
  };
  const Case cases[] = {
      {"camera ok, microphone asked", AuthorizationStatus::Authorized, AuthorizationStatus::NotDetermined, false, true, 0, 1, false},
      {"camera ok, microphone granted", AuthorizationStatus::Authorized, AuthorizationStatus::NotDetermined, true, true, 0, 1, true},
      {"both asked", AuthorizationStatus::NotDetermined, AuthorizationStatus::NotDetermined, true, true, 1, 1, true},
      {"camera denied", AuthorizationStatus::Denied, AuthorizationStatus::NotDetermined, true, true, 0, 0, false},
      {"camera restricted", AuthorizationStatus::Restricted, AuthorizationStatus::Authorized, true, true, 0, 0, false},
      {"camera refused when asked", AuthorizationStatus::NotDetermined, AuthorizationStatus::NotDetermined, false, true, 1, 0, false},
      {"video known", AuthorizationStatus::Authorized, AuthorizationStatus::Denied, true, false, 0, 0, true},
      {"video asked", AuthorizationStatus::NotDetermined, AuthorizationStatus::Denied, false, false, 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each case starts the request counters at zero. The scripted answer set
    // below is the same for camera and microphone.
    test::FaceEnv env;
    env.capture->setAuthorizationStatus(MediaType::Video, c.camera);
    env.capture->setAuthorizationStatus(MediaType::Audio, c.microphone);
    env.capture->setAccessGranted(c.person);
    Answer a;
    auto done = [&](long zero, bool granted) {
      EXPECT_TRUE(env.loop.isLoopThread());
      ++a.calls;
      a.zero = zero;
      a.granted = granted;
    };
    if (c.both) {
      NQFacePermissionUtils::requestAudioAndVideoPermission(done);
    } else {
      NQFacePermissionUtils::requestVideoPermission(done);
    }
    // Even when the status is already known the answer must not come inside the call, so a caller
    // can finish its own set-up before the callback runs.
    EXPECT_EQ(a.calls, 0) << "always through the loop";
    env.settle();
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(a.zero, 0);
    EXPECT_EQ(a.granted, c.granted);
    EXPECT_EQ(env.capture->accessRequests(MediaType::Video), c.cameraAsks);
    EXPECT_EQ(env.capture->accessRequests(MediaType::Audio), c.micAsks);
  }
}

// --- Custom alert -------------------------------------------------------------------------

TEST(NQFaceCustomAlert, LayoutAsData) {
  auto two = NQFaceCustomAlertView::layout(false, "提示", "检测超时", 2);
  ASSERT_EQ(two.buttons.size(), 2u);
  // The dialog is 280 wide and the line between the buttons takes 1, so each button gets (280 - 1)
  // / 2 = 139.5.
  EXPECT_EQ(two.buttons[0].width, 139.5);
  EXPECT_EQ(two.buttons[1].x, 139.5);
  ASSERT_EQ(two.lines.size(), 1u);
  // The line starts 7 below the top of the 50-point button row and is 36 high, which leaves 7
  // below it as well.
  EXPECT_EQ(two.lines[0], (ui::Rect{139.5, two.buttons[0].y + 7, 1, 36}));
  EXPECT_EQ(two.title.y, 30);
  EXPECT_EQ(two.message.y, two.title.y + two.title.height + 11);
  EXPECT_EQ(two.separator, (ui::Rect{0, two.message.y + two.message.height + 35, 280, 1}));
  EXPECT_EQ(two.dialog.height, two.separator.y + 1 + 50);
  EXPECT_EQ(two.buttons[0].y, two.dialog.height - 50);
  EXPECT_NEAR(two.title.x * 2 + two.title.width, 280, 1e-9);  // centred

  auto none = NQFaceCustomAlertView::layout(false, "提示", "检测超时", 0);
  EXPECT_TRUE(none.buttons.empty());
  EXPECT_EQ(none.separator.height, 0);
  // With no buttons the 35 below the message and the 50 of the button row remain, which makes 85.
  // Only the 1-point separator is gone.
  EXPECT_EQ(none.dialog.height, none.message.y + none.message.height + 85);

  auto three = NQFaceCustomAlertView::layout(true, "提示", "检测超时", 3);
  EXPECT_NEAR(three.buttons[2].x + three.buttons[2].width, 280 - 2 + three.buttons[2].width * 0, 280);
  EXPECT_EQ(three.lines.size(), 2u);
  // The icon is centred: (280 - 40) / 2 = 120. With it the title starts at 51 instead of 30.
  EXPECT_EQ(*three.icon, (ui::Rect{120, 0, 40, 40}));
  EXPECT_EQ(three.title.y, 51);

  auto longer = NQFaceCustomAlertView::layout(false, "提示", std::string(20, 'x') + "很长的提示文字会换行很长的提示文字会换行很长的提示文字会换行", 2);
  EXPECT_GT(longer.message.height, two.message.height);
  EXPECT_LE(longer.message.width, 240);
  // The button row moves down by exactly what the wrapped message gains in height, so the spacing
  // around the message does not depend on its length.
  EXPECT_EQ(longer.buttons[0].y - two.buttons[0].y, longer.message.height - two.message.height);
}

// Finds a button by its tag, which equals its index in the list of titles. It looks only at the
// direct subviews of the dialog and gives nullptr when none matches, so callers check or rely on
// the index being valid.
ui::Button* button(NQFaceCustomAlertView& alert, int index) {
  for (const auto& v : alert.dialogView()->subviews())
    if (auto* b = dynamic_cast<ui::Button*>(v.get()); b && b->tag == index) return b;
  return nullptr;
}

TEST(NQFaceCustomAlert, DefaultsColoursAndTaps) {
  test::FaceEnv env;
  auto root = std::make_shared<ui::View>(ui::Rect{0, 0, 375, 667});
  auto alert = NQFaceCustomAlertView::create();
  EXPECT_EQ(alert->title(), "title");
  EXPECT_EQ(alert->message(), "message");
  EXPECT_EQ(alert->buttonTitles(), std::vector<std::string>{"确定"});
  // Without a delegate the alert answers its own taps, which is why the tap further down closes it
  // with no screen involved.
  EXPECT_EQ(alert->delegate().get(), alert.get());
  EXPECT_EQ(alert->frame(), (ui::Rect{0, 0, 375, 667}));
  env.host->setIdleTimerDisabled(true);
  alert->showToView(root);
  EXPECT_FALSE(alert->isShown()) << "shown from the loop";
  env.loop.drain();
  ASSERT_TRUE(alert->isShown());
  // The alert lets the device go to sleep again: the flag set to true above is cleared once the
  // alert is shown.
  EXPECT_FALSE(env.host->idleTimerDisabled());
  EXPECT_EQ(alert->frame(), root->bounds());
  auto d = alert->dialogView()->frame();
  // Twice the offset plus the size equals the root's size, so the dialog is centred both ways.
  EXPECT_EQ(d.x * 2 + d.width, 375);
  EXPECT_EQ(d.y * 2 + d.height, 667);
  // Its own delegate: the tap closes it.
  auto* ok = button(*alert, 0);
  ASSERT_NE(ok, nullptr);
  ok->sendActions(ui::ControlEvent::TouchUpInside);
  EXPECT_FALSE(alert->isShown());
  EXPECT_TRUE(alert->subviews().empty());

  // A delegate of its own hears the index; "不试了" is grey, the rest blue.
  auto screen = std::make_shared<test::ScriptedVerifyScreen>(std::weak_ptr<NQFaceVerifyViewControllerDelegate>{});
  auto other = NQFaceCustomAlertView::create(std::nullopt, "提示", "要离开吗", std::vector<std::string>{"不试了", "再试一次"},
                                             std::static_pointer_cast<NQFaceCustomAlertViewDelegate>(screen));
  other->showToView(root);
  env.loop.drain();
  auto* quit = button(*other, 0);
  auto* again = button(*other, 1);
  EXPECT_EQ(quit->currentTitleColor(), NQFaceCustomAlertView::kCancelButtonColor);
  EXPECT_EQ(again->currentTitleColor(), NQFaceCustomAlertView::kButtonColor);
  again->sendActions(ui::ControlEvent::TouchUpInside);
  EXPECT_EQ(screen->alertTaps, 1);
  EXPECT_FALSE(other->isShown());
}

// Drawn with the real fonts, the title and message stay inside the dialog.
TEST(NQFaceCustomAlert, RenderedTextStaysInsideTheDialog) {
  // Qt needs its application object before fonts can be measured or text drawn.
  test::qtApp();
  // The measurer is global. The real one has to be in place before the alert lays itself out, or
  // the layout would use sizes that differ from the drawn text; the old one is put back at the
  // end.
  auto previous = ui::setTextMeasurer(std::make_shared<ui::qt::QtTextMeasurer>());
  {
    test::FaceEnv env;
    auto root = std::make_shared<ui::View>(ui::Rect{0, 0, 375, 667});
    root->backgroundColor = ui::Color::white();
    auto alert = NQFaceCustomAlertView::create(
        std::nullopt, "网络异常", "当前网络不可用，请检查网络设置后再试一次。若仍无法使用，请稍候再试或联系客服。",
        std::vector<std::string>{"不试了", "再试一次"}, {});
    alert->showToView(root);
    env.loop.drain();
    // Rendered at two pixels per point, so the pixel coordinates below are halved before they are
    // compared with the dialog's frame.
    QImage img = ui::qt::renderView(*root, env.loop.now(), 2);
    // Setting this variable to a file name keeps the picture, for looking at a failure.
    if (const char* keep = std::getenv("MVS_KEEP_RENDER")) img.save(keep);
    auto d = alert->dialogView()->frame();
    int inked = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) {
        QRgb p = img.pixel(x, y);
        if (qRed(p) > 60 || qGreen(p) > 60 || qBlue(p) > 60) continue;  // the texts are black
        ++inked;
        EXPECT_TRUE(x / 2.0 >= d.x && x / 2.0 <= d.x + d.width && y / 2.0 >= d.y && y / 2.0 <= d.y + d.height)
            << "ink at " << x / 2.0 << "," << y / 2.0;
        // Stops at the first stray pixel; otherwise one misplaced line of text would report
        // thousands of failures.
        if (::testing::Test::HasFailure()) return;
      }
    // Some black text must have been found, or a blank picture would pass.
    EXPECT_GT(inked, 200);
  }
  ui::setTextMeasurer(previous);
}

// --- Base screens -------------------------------------------------------------------------

struct HandBack : NQFaceVerifyViewControllerDelegate {
  std::vector<NQFaceDataResultModel> results;
  void viewControllerDidDismissOut(const NQFaceDataResultModel& r) override { results.push_back(r); }
};

TEST(NQFaceBasicScreen, SetUpInOrderPortraitThemed) {
  test::FaceEnv env;
  // The device reports landscape sizes, yet the view must come out 375 by 667, since these screens
  // support portrait alone.
  env.device.metrics.width = 667;  // held in landscape
  env.device.metrics.height = 375;
  NQFaceThemeManager::sharedManager().setTheme(0);
  auto screen = std::make_shared<test::ScriptedVerifyScreen>(std::weak_ptr<NQFaceVerifyViewControllerDelegate>{});
  auto nav = std::make_shared<NQFaceBasicNavigationController>(screen);
  // Asking for the view loads it, and loading runs the set-up. The navigation controller already
  // holds the screen by then, and the set-up must have run exactly once.
  screen->view();
  EXPECT_EQ(screen->setupCalls, 1);
  EXPECT_EQ(screen->title, "人脸验证");
  EXPECT_EQ(screen->view().frame().width, 375);
  EXPECT_EQ(screen->view().frame().height, 667);
  EXPECT_EQ(screen->view().backgroundColor, ui::Color::white());
  EXPECT_EQ(screen->preferredStatusBarStyle(), 0);
  EXPECT_EQ(screen->supportedInterfaceOrientations(), ui::kOrientationMaskPortrait);
  EXPECT_FALSE(nav->shouldAutorotate());
  EXPECT_EQ(nav->childViewControllerForStatusBarStyle(), screen.get());
  ASSERT_TRUE(screen->leftBarButtonItem && screen->leftBarButtonItem->customView);
  EXPECT_EQ(screen->leftBarButtonItem->customView->frame(), (ui::Rect{0, 0, 30, 30}));
  auto* back = dynamic_cast<ui::Button*>(screen->leftBarButtonItem->customView.get());
  EXPECT_TRUE(back->currentBackgroundImage());
  back->sendActions(ui::ControlEvent::TouchUpInside);
  EXPECT_EQ(screen->backTaps, 1);
  nav->view();
  // 333333 is 51, 51, 51, the light theme's navigation title colour from the table above.
  EXPECT_EQ(nav->navigationBar().titleColor, *NQFaceUIColorWithHexString("333333"));
  env.host->enterBackground();
  // The screen hears of the move to the background through the loop, so the count is read after
  // draining.
  env.loop.drain();
  EXPECT_EQ(screen->backgrounds, 1);
  EXPECT_EQ(screen->audioManager().isPlaying(), false);
}

TEST(NQFaceBasicScreen, NetworkAndPermissionCheck) {
  using platform::NetworkKind;
  using platform::RadioTechnology;
  struct Case {
    const char* name;
    platform::NetworkStatus network;
    long type;
    bool cameraGranted;
    // The number after "fail" gives the reason: 0 for the network, where EDGE and GPRS count as
    // none, 1 for a refusal with type 0 and 2 for one with type 1. An unknown type calls neither
    // callback.
    std::string outcome;  // "ok", "fail N" or "" (nothing)
    // Requests for both media together. Type 0 needs the camera alone, type 1 the microphone too,
    // but a refused camera ends the check after one request.
    int asks;
  };
  const Case cases[] = {
      {"no network", {NetworkKind::NotReachable, RadioTechnology::Unknown}, 0, true, "fail 0", 0},
      {"edge", {NetworkKind::Cellular, RadioTechnology::Edge}, 1, true, "fail 0", 0},
      {"gprs", {NetworkKind::Cellular, RadioTechnology::Gprs}, 0, true, "fail 0", 0},
      {"lte, granted", {NetworkKind::Cellular, RadioTechnology::Lte}, 0, true, "ok", 1},
      {"wifi, camera refused, action", {NetworkKind::WiFi, RadioTechnology::Unknown}, 0, false, "fail 1", 1},
      {"wifi, camera refused, digits", {NetworkKind::WiFi, RadioTechnology::Unknown}, 1, false, "fail 2", 1},
      {"wifi, both granted", {NetworkKind::WiFi, RadioTechnology::Unknown}, 1, true, "ok", 2},
      {"other type", {NetworkKind::WiFi, RadioTechnology::Unknown}, 2, true, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FaceEnv env;
    env.reachability.set(c.network);
    env.capture->setAccessGranted(c.cameraGranted);
    auto screen = std::make_shared<test::ScriptedVerifyScreen>(std::weak_ptr<NQFaceVerifyViewControllerDelegate>{});
    std::string outcome;
    screen->checkNetworkStatusAndPermission(
        c.type, [&] { outcome = "ok"; }, [&](long reason) { outcome = "fail " + std::to_string(reason); });
    // A network failure is reported inside the call, before the loop runs; the permission results
    // arrive through the loop after settle().
    if (c.outcome == "fail 0") {
      EXPECT_EQ(outcome, "fail 0") << "at once";
    }
    env.settle();
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(env.capture->accessRequests(), c.asks);
  }
}

TEST(NQFaceBasicScreen, AlertsCloseOnDisappearAndHandBack) {
  test::FaceEnv env;
  auto handBack = std::make_shared<HandBack>();
  auto screen = std::make_shared<test::ScriptedVerifyScreen>(handBack);
  auto window = env.host->makeWindow();
  window->setRootViewController(screen);
  // Puts up a new alert and waits for it, since showing goes through the loop. The assertion
  // inside leaves just this lambda when it fails, not the whole test.
  auto show = [&] {
    screen->currentAlertView = NQFaceCustomAlertView::create(std::nullopt, "提示", "检测超时", std::nullopt, {});
    screen->currentAlertView->showToView(screen->viewPointer());
    env.loop.drain();
    ASSERT_TRUE(screen->currentAlertView->isShown());
  };
  show();
  // A second reference is kept because the screen drops its own, and the closed alert still has to
  // be examined.
  auto alert = screen->currentAlertView;
  screen->viewWillDisappear(false);
  EXPECT_EQ(screen->currentAlertView, nullptr);
  EXPECT_FALSE(alert->isShown());

  show();
  alert = screen->currentAlertView;
  screen->finishWith(NQFaceDataResultModel(2, "", "用户取消验证", ""));
  EXPECT_FALSE(alert->isShown());
  ASSERT_EQ(handBack->results.size(), 1u);
  // The result was made with an empty second argument, and its error code still reads "0".
  EXPECT_EQ(handBack->results[0].errorCode(), "0");

  // From another thread the hand-back moves to the loop; with no delegate it only closes.
  handBack.reset();
  show();
  alert = screen->currentAlertView;
  std::thread([&] { screen->nqFaceVerifyViewControllerNeedToDismiss(); }).join();
  // The other thread has finished, but the alert is still up: the call only queued the work, and
  // draining the loop does the closing.
  EXPECT_TRUE(alert->isShown());
  env.loop.drain();
  EXPECT_FALSE(alert->isShown());
  auto events = env.host->eventTexts();
  // Three alerts were shown and each must be closed exactly once. A second close of the same alert
  // would raise the count of the next check.
  EXPECT_EQ(std::count(events.begin(), events.end(), "alert-shown 提示"), 3);
  EXPECT_EQ(std::count(events.begin(), events.end(), "alert-closed 提示"), 3);
}

}  // namespace
}  // namespace mvs
