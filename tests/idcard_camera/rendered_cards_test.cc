// The real detectors on rendered cards of fictitious holders, fed as NV12 camera frames: a card
// lying in the guide is in place for its own side, one shifted, scaled or turned out of the
// windows is seen but not in place, and an empty desk shows nothing.
#include <gtest/gtest.h>

#include "idcard_camera/mv_card_camera_view_model.h"
#include "testsupport/cards/cards.h"
#include "testsupport/photos.h"
#include "tests/idcard_camera/view_model_fixture.h"

namespace mvs {
namespace {

using platform::CameraFrame;
using platform::Image;

struct Placement {
  const char* label;
  test::CardPlacement placement;
  const char* expected;  // the frame's report
};

// Reports per frame on a scripted engine that reads the card's own side successfully.
void expectReports(bool isFace, const Image& card, const std::vector<Placement>& cases) {
  auto engine = std::make_shared<test::ScriptedIdCardEngine>(
      [&](const Image&) { return isFace ? test::kPortraitText : test::kEmblemText; });
  test::EngineInstall install(engine);
  for (const Placement& c : cases) {
    auto delegate = std::make_shared<test::RecordingDelegate>();
    MV_CardCameraViewModel model(375);
    model.setData(isFace, test::guideFor(375));
    model.setDelegate(delegate);
    Image frame = test::frameWithCard(card, c.placement);
    model.captureOutput(std::make_shared<CameraFrame>(CameraFrame::nv12FromImage(frame)));
    EXPECT_EQ(delegate->reports(), std::vector<std::string>{c.expected})
        << (isFace ? "portrait " : "emblem ") << c.label;
  }
}

TEST(RenderedCards, PortraitSide) {
  MVS_SKIP_WITHOUT_PHOTOS();
  for (int holder : {0, 1}) {
    auto h = test::fictitiousHolder(holder);
    auto photo = Image::readFile(test::photoPath(h.photo));
    ASSERT_TRUE(photo.has_value());
    Image card = test::renderCardFace(h, *photo);
    expectReports(true, card,
                  {{"in the guide", {}, "past"},
                   {"noisy", {.noiseSigma = 8}, "past"},
                   {"shifted", {.dx = 60, .dy = 40}, "notPast"},
                   {"scaled", {.scale = 0.75}, "notPast"},
                   {"turned", {.angle = 10}, "notPast"},
                   {"empty desk", {.present = false}, "undetectable"}});
    // The other side in the guide shows no face.
    expectReports(true, test::renderCardBack(h), {{"emblem side", {}, "undetectable"}});
  }
}

TEST(RenderedCards, EmblemSide) {
  for (int holder : {0, 1}) {
    Image card = test::renderCardBack(test::fictitiousHolder(holder));
    expectReports(false, card,
                  {{"in the guide", {}, "past"},
                   {"noisy", {.noiseSigma = 8}, "past"},
                   {"shifted", {.dx = 60, .dy = 40}, "notPast"},
                   {"scaled", {.scale = 0.6}, "notPast"},
                   {"turned", {.angle = 5}, "notPast"},
                   {"empty desk", {.present = false}, "undetectable"}});
  }
}

// The frame entry judges on the grey of the cut-out only and converts colour for the reading:
// what it reports and the picture it hands over are those of the explicit steps.
TEST(RenderedCards, FrameEntryMatchesTheExplicitSteps) {
  MVS_SKIP_WITHOUT_PHOTOS();
  auto h = test::fictitiousHolder(1);
  auto photo = Image::readFile(test::photoPath(h.photo));
  ASSERT_TRUE(photo.has_value());
  for (bool isFace : {true, false}) {
    Image card = isFace ? test::renderCardFace(h, *photo) : test::renderCardBack(h);
    auto engine = std::make_shared<test::ScriptedIdCardEngine>(
        [&](const Image&) { return isFace ? test::kPortraitText : test::kEmblemText; });
    test::EngineInstall install(engine);
    for (const test::CardPlacement& placement :
         {test::CardPlacement{}, test::CardPlacement{.dx = 60, .dy = 40}}) {
      auto frame = std::make_shared<CameraFrame>(
          CameraFrame::nv12FromImage(test::frameWithCard(card, placement)));
      auto entry = std::make_shared<test::RecordingDelegate>(),
           steps = std::make_shared<test::RecordingDelegate>();
      MV_CardCameraViewModel a(375), b(375);
      a.setData(isFace, test::guideFor(375));
      b.setData(isFace, test::guideFor(375));
      a.setDelegate(entry);
      b.setDelegate(steps);
      a.captureOutput(frame);
      auto image = b.getImageStream(*frame);
      ASSERT_TRUE(image);
      b.didFramePhoto(*image, frame.get());
      EXPECT_EQ(entry->reports(), steps->reports()) << isFace << " " << placement.dx;
      EXPECT_EQ(entry->reports(), std::vector<std::string>{placement.dx == 0 ? "past" : "notPast"});
      ASSERT_EQ(entry->past().size(), steps->past().size());
      for (size_t i = 0; i < entry->past().size(); ++i) {
        EXPECT_EQ(entry->past()[i]->idCardImage->width(), 794);
        EXPECT_EQ(entry->past()[i]->idCardImage->rgba(), steps->past()[i]->idCardImage->rgba());
      }
    }
  }
}

}  // namespace
}  // namespace mvs
