// Frame analysis with scripted detectors and a scripted OCR engine: the cut-out, both side
// checks' windows, the decision per frame with its fallback reading, and the cache.
#include "idcard_camera/mv_card_camera_view_model.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "platform/manual_loop.h"
#include "tests/idcard_camera/view_model_fixture.h"

namespace mvs {
namespace {

using platform::Image;
using platform::Rect;
using test::faceAtTopLeft;
using test::textLine;

// A 1280 × 720 frame whose pixel (x, y) encodes x and y, so a crop shows where it came from.
Image patternFrame() {
  Bytes px(1280 * 720 * 4);
  for (int y = 0; y < 720; ++y)
    for (int x = 0; x < 1280; ++x) {
      uint8_t* p = &px[(size_t(y) * 1280 + x) * 4];
      p[0] = uint8_t(x);
      p[1] = uint8_t(x >> 8);
      p[2] = uint8_t(y);
      p[3] = 255;
    }
  return Image(1280, 720, std::move(px));
}

struct Analyser {
  std::shared_ptr<test::ScriptedFaceDetector> faces = std::make_shared<test::ScriptedFaceDetector>();
  std::shared_ptr<test::ScriptedTextDetector> texts = std::make_shared<test::ScriptedTextDetector>();
  std::shared_ptr<test::RecordingDelegate> delegate = std::make_shared<test::RecordingDelegate>();
  MV_CardCameraViewModel model;
  Image frame = Image::filled(1280, 720, 200, 200, 200);

  explicit Analyser(bool isFace, double screen = 375) : model(screen, faces, texts) {
    model.setData(isFace, test::guideFor(screen));
    model.setDelegate(delegate);
  }
  void feed(int frames = 1) {
    for (int i = 0; i < frames; ++i) model.didFramePhoto(frame, nullptr);
  }
};

TEST(CardCameraCrop, GuideMapsToTheSameCutOutOnEveryScreen) {
  Image frame = patternFrame();
  for (double screen : {320.0, 375.0, 414.0}) {
    MV_CardCameraViewModel model(screen);
    model.setData(true, test::guideFor(screen));
    Rect r = model.cropRectFormImg(frame);
    EXPECT_NEAR(r.x, 243.52, 1e-9) << screen;
    EXPECT_NEAR(r.y, 108.48, 1e-9) << screen;
    EXPECT_NEAR(r.width, 792.96, 1e-9) << screen;
    EXPECT_NEAR(r.height, 503.04, 1e-9) << screen;
    auto crop = MV_CardCameraViewModel::cropToRect(frame, r);
    ASSERT_TRUE(crop.has_value());
    EXPECT_EQ(crop->width(), 794);
    EXPECT_EQ(crop->height(), 504);
    EXPECT_EQ(crop->scale(), 1.0);
    EXPECT_EQ(crop->pixel(0, 0), frame.pixel(243, 108));
    EXPECT_EQ(crop->pixel(793, 503), frame.pixel(1036, 611));
  }
}

TEST(CardCameraCrop, RectanglesOffThePictureAndMissingGuides) {
  Image frame = patternFrame();
  // Clipped to the picture; nothing when no pixel is inside.
  auto part = MV_CardCameraViewModel::cropToRect(frame, {1200.5, 700, 200, 200});
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->width(), 80);
  EXPECT_EQ(part->height(), 20);
  EXPECT_FALSE(MV_CardCameraViewModel::cropToRect(frame, {1300, 0, 10, 10}).has_value());
  EXPECT_FALSE(MV_CardCameraViewModel::cropToRect(frame, {0, 0, 0, 0}).has_value());
  EXPECT_FALSE(MV_CardCameraViewModel::cropToRect(Image(), {0, 0, 10, 10}).has_value());

  // A zero guide, a guide with a zero side and a zero screen width give no crop, so no frame
  // is ever reported.
  struct Case {
    double screen;
    Rect guide;
  };
  for (const Case& c : {Case{375, {}}, Case{375, {10, 10, 0, 413}}, Case{375, {10, 10, 262, 0}},
                        Case{0, {10, 10, 262, 413}}, Case{375, {10, 10, -262, 413}}}) {
    auto faces = std::make_shared<test::ScriptedFaceDetector>();
    faces->push({faceAtTopLeft(540, 170, 140, 140, 0)});
    auto delegate = std::make_shared<test::RecordingDelegate>();
    MV_CardCameraViewModel model(c.screen, faces);
    model.setData(true, c.guide);
    model.setDelegate(delegate);
    EXPECT_TRUE(model.cropRectFormImg(frame).isZero());
    for (int i = 0; i < 3; ++i) model.didFramePhoto(frame, nullptr);
    EXPECT_TRUE(delegate->reports().empty());
    EXPECT_EQ(faces->callCount(), 0);
  }
}

TEST(CardCameraSideCheck, PortraitWindows) {
  struct Case {
    const char* label;
    std::vector<platform::FaceFeature> faces;
    int expected;
  };
  const Case cases[] = {
      {"in place", {faceAtTopLeft(540, 170, 140, 140, 0)}, 1},
      {"angle 2.9", {faceAtTopLeft(540, 170, 140, 140, 2.9f)}, 1},
      {"angle -2.9", {faceAtTopLeft(540, 170, 140, 140, -2.9f)}, 1},
      {"x exactly 515", {faceAtTopLeft(515, 175, 140, 140, 0)}, 2},
      {"x exactly 573", {faceAtTopLeft(573, 175, 140, 140, 0)}, 2},
      {"angle 3", {faceAtTopLeft(540, 170, 140, 140, 3.0f)}, 2},
      {"angle -3", {faceAtTopLeft(540, 170, 140, 140, -3.0f)}, 2},
      {"top 150", {faceAtTopLeft(540, 150, 140, 140, 0)}, 2},
      {"top 199", {faceAtTopLeft(540, 199, 140, 140, 0)}, 1},
      {"width 162", {faceAtTopLeft(540, 170, 162, 140, 0)}, 2},
      {"width 125", {faceAtTopLeft(540, 170, 125, 140, 0)}, 2},
      {"height 168", {faceAtTopLeft(540, 170, 140, 168, 0)}, 2},
      {"height 120", {faceAtTopLeft(540, 170, 140, 120, 0)}, 2},
      {"two faces", {faceAtTopLeft(540, 170, 140, 140, 0), faceAtTopLeft(100, 100, 50, 50, 0)}, 0},
      {"no face", {}, 0},
  };
  for (const Case& c : cases) {
    Analyser a(true);
    a.faces->push(c.faces);
    auto crop = MV_CardCameraViewModel::cropToRect(a.frame, a.model.cropRectFormImg(a.frame));
    ASSERT_TRUE(crop.has_value());
    EXPECT_EQ(a.model.checkIsIDPicFace(*crop), c.expected) << c.label;
    EXPECT_EQ(a.faces->lastSize(), (platform::Size{794, 504})) << c.label;
  }
}

TEST(CardCameraSideCheck, EmblemWindows) {
  const auto in2 = textLine(200, 160, 200, 130), in3 = textLine(200, 120, 200, 90);
  const auto out = textLine(310, 160, 310, 130), any = textLine(220, 300, 220, 270);
  struct Case {
    const char* label;
    std::vector<platform::TextFeature> lines;
    int expected;
  };
  const Case cases[] = {
      {"none", {}, 0},
      {"three", {any, any, any}, 2},
      {"one", {any}, 2},
      {"seven", std::vector<platform::TextFeature>(7, any), 0},
      {"four, both in", {any, any, in2, in3}, 1},
      {"four, third out", {any, any, out, in3}, 2},
      {"four, fourth out", {any, any, in2, textLine(200, 120, 200, 130.0)}, 2},
      {"four, first two ignored", {out, out, in2, in3}, 1},
      {"four, tl y exactly 200", {any, any, textLine(200, 200, 200, 130), in3}, 2},
      {"five, min x exactly 200", {textLine(200, 300, 200, 270), any, any, any, any}, 2},
      {"five, min x 201", {textLine(201, 300, 201, 270), any, any, any, any}, 1},
      {"six, right edge 750", {textLine(210, 300, 210, 270, 540), any, any, any, any, any}, 2},
      {"six, top y exactly 50", {textLine(210, 50, 210, 30), any, any, any, any, any}, 2},
      {"six, bottom y 400", {textLine(210, 430, 210, 400), any, any, any, any, any}, 2},
      {"six, all inside", {textLine(210, 399, 210, 380), any, any, any, any, textLine(210, 51, 210, 30)}, 1},
  };
  for (const Case& c : cases) {
    Analyser a(false);
    a.texts->push(c.lines);
    EXPECT_EQ(a.model.checkIsIDPicBack(Image::filled(794, 504, 0, 0, 0)), c.expected) << c.label;
  }
}

TEST(CardCameraFrames, InPlaceReadingsAndTheirCardResults) {
  std::string text = test::kPortraitText;
  auto scripted = std::make_shared<test::ScriptedIdCardEngine>([&](const Image&) { return text; });
  test::EngineInstall install(scripted);

  Analyser portrait(true);
  portrait.faces->push({faceAtTopLeft(540, 170, 140, 140, 0)});
  portrait.feed();
  ASSERT_EQ(portrait.delegate->reports(), std::vector<std::string>{"past"});
  auto card = portrait.delegate->past()[0];
  EXPECT_EQ(card->type, MV_idCardType::face);
  ASSERT_TRUE(card->idCardImage);
  EXPECT_EQ(card->idCardImage->width(), 794);
  EXPECT_EQ(card->number, "99000019900307123X");
  EXPECT_EQ(card->name, "韩明远");
  EXPECT_EQ(card->address, "虚构省示例市");
  EXPECT_FALSE(card->issue.has_value());
  EXPECT_FALSE(card->valid.has_value());
  // The engine got the 794 × 504 crop, upright, scale 1.
  auto calls = scripted->calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[2].width, 794);
  EXPECT_EQ(calls[2].height, 504);

  // The portrait side in place but read as an emblem side: taken as is, portrait fields empty.
  text = test::kEmblemText;
  portrait.delegate->clear();
  portrait.feed();
  ASSERT_EQ(portrait.delegate->reports(), std::vector<std::string>{"past"});
  card = portrait.delegate->past()[0];
  EXPECT_EQ(card->type, MV_idCardType::face);
  for (auto* f : {&card->number, &card->name, &card->birthday, &card->sex, &card->folk, &card->address}) {
    ASSERT_TRUE(f->has_value());
    EXPECT_EQ(**f, "");
  }
  EXPECT_FALSE(card->issue.has_value());
  EXPECT_FALSE(card->valid.has_value());

  // The emblem side in place: badge with its two fields.
  Analyser emblem(false);
  emblem.texts->push({textLine(220, 300, 220, 270), textLine(220, 250, 220, 220), textLine(200, 160, 200, 130),
                      textLine(200, 120, 200, 90)});
  emblem.feed();
  ASSERT_EQ(emblem.delegate->reports(), std::vector<std::string>{"past"});
  card = emblem.delegate->past()[0];
  EXPECT_EQ(card->type, MV_idCardType::badge);
  EXPECT_EQ(card->issue, "示例市公安局");
  EXPECT_EQ(card->valid, "2015.01.01-2035.01.01");
  EXPECT_FALSE(card->name.has_value());

  // A failed reading in place: not past, the count untouched.
  text = "Name:\"韩\",CardNo:\"123\"";
  portrait.delegate->clear();
  portrait.feed();
  EXPECT_EQ(portrait.delegate->reports(), std::vector<std::string>{"notPast"});
  EXPECT_EQ(portrait.model.count(), 0);
  EXPECT_EQ(portrait.model.cachesPhotoInfo(), nullptr);
}

// The screen may be let go while its reading runs: the analysis's own hold on it then ends on
// the screen's loop, never on the camera queue. The loop may go during the reading too (a test's
// loop, a host's at quit): then nothing is posted to it and the hold ends where the reading ran.
TEST(CardCameraFrames, TheLastHoldOnTheDelegateEndsOnItsLoopWhileTheLoopLives) {
  for (bool loopGoes : {false, true}) {
    SCOPED_TRACE(loopGoes ? "the loop went during the reading" : "the loop lives");
    auto loop = std::make_unique<platform::ManualLoop>();
    Analyser emblem(false);
    std::weak_ptr<test::RecordingDelegate> weak = emblem.delegate;
    emblem.model.setDelegate(emblem.delegate, loop.get());
    auto engine = std::make_shared<test::ScriptedIdCardEngine>([&](const Image&) {
      emblem.delegate.reset();  // closed during the reading
      if (loopGoes) loop.reset();
      return test::kEmblemText;
    });
    test::EngineInstall install(engine);
    emblem.texts->push({textLine(220, 300, 220, 270), textLine(220, 250, 220, 220),
                        textLine(200, 160, 200, 130), textLine(200, 120, 200, 90)});
    emblem.feed();
    if (loopGoes) {
      EXPECT_TRUE(weak.expired());
      continue;
    }
    ASSERT_FALSE(weak.expired());
    EXPECT_EQ(weak.lock()->reports(), std::vector<std::string>{"past"});
    loop->drain();
    EXPECT_TRUE(weak.expired());
  }
}

TEST(CardCameraFrames, FallbackReadingOnEvery91stFrameJudged2) {
  std::string text = test::kPortraitText;
  auto engine = std::make_shared<test::ScriptedIdCardEngine>([&](const Image&) { return text; });
  test::EngineInstall install(engine);
  Analyser a(true);
  const auto notInPlace = std::vector<platform::FaceFeature>{faceAtTopLeft(400, 170, 140, 140, 0)};
  const auto inPlace = std::vector<platform::FaceFeature>{faceAtTopLeft(540, 170, 140, 140, 0)};
  a.faces->push(notInPlace);
  a.feed(45);
  // A frame judged 0 and one judged 1 (whose reading fails) neither count nor reset.
  text = "";
  a.faces->push({});
  a.faces->push(inPlace);
  a.faces->push(notInPlace);
  a.feed(3);
  EXPECT_EQ(a.model.count(), 46);
  a.feed(43);
  EXPECT_EQ(a.model.count(), 89);
  text = test::kPortraitText;
  size_t readsBefore = engine->callNames().size();
  a.feed();
  EXPECT_EQ(a.model.count(), 90);
  EXPECT_EQ(engine->callNames().size(), readsBefore);  // 90 frames judged 2: no reading yet
  a.feed();  // the 91st
  EXPECT_EQ(a.model.count(), 0);
  auto reports = a.delegate->reports();
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[reports.size() - 2], "notPast");
  EXPECT_EQ(reports.back(), "saved");
  EXPECT_EQ(std::count(reports.begin(), reports.end(), "notPast"), 91 + 1);  // + the failed in-place read
  auto first = a.model.cachesPhotoInfo();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->name, "韩明远");
  EXPECT_EQ(first->type, MV_idCardType::face);

  // A fallback reading of the other side caches nothing and says nothing more.
  text = test::kEmblemText;
  a.delegate->clear();
  a.feed(91);
  EXPECT_EQ(a.delegate->reports(), std::vector<std::string>(91, "notPast"));
  EXPECT_EQ(a.model.cachesPhotoInfo(), first);

  // A second successful one replaces the cache.
  text = "Name:\"苏静怡\",CardNo:\"990000198411260489\"";
  a.delegate->clear();
  a.feed(91);
  EXPECT_EQ(a.delegate->reports().back(), "saved");
  auto second = a.model.cachesPhotoInfo();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->name, "苏静怡");
}

TEST(CardCameraFrames, UndetectableFramesAndAMissingDelegate) {
  auto engine = std::make_shared<test::ScriptedIdCardEngine>([](const Image&) { return test::kEmblemText; });
  test::EngineInstall install(engine);
  Analyser a(false);
  a.texts->push({});
  a.feed(3);
  EXPECT_EQ(a.delegate->reports(), std::vector<std::string>(3, "undetectable"));
  EXPECT_TRUE(engine->callNames().empty());

  // Without a delegate the analysis still runs.
  a.model.setDelegate({});
  a.texts->push({textLine(220, 300, 220, 270)});
  a.feed(5);
  EXPECT_EQ(a.model.count(), 5);
}

TEST(CardCameraFrames, NoEngineMeansNoReadingEverPasses) {
  YunMaiManager::resetSharedInstanceForTesting();  // the placeholder: no engine
  Analyser a(true);
  a.faces->push({faceAtTopLeft(540, 170, 140, 140, 0)});
  a.feed(2);
  a.faces->push({faceAtTopLeft(400, 170, 140, 140, 0)});
  a.feed(91);
  auto reports = a.delegate->reports();
  EXPECT_EQ(reports, std::vector<std::string>(93, "notPast"));
  EXPECT_EQ(a.model.cachesPhotoInfo(), nullptr);
}

TEST(CardCameraFrames, UnconvertibleFramesAreDroppedAndLoggedOnce) {
  LogCapture log;
  Analyser a(true);
  a.faces->push({faceAtTopLeft(540, 170, 140, 140, 0)});
  auto bad = std::make_shared<platform::CameraFrame>();
  bad->format = platform::PixelFormat::NV12VideoRange;
  bad->width = 1280;
  bad->height = 720;  // planes missing
  a.model.captureOutput(bad);
  a.model.captureOutput(bad);
  a.model.captureOutput(nullptr);
  EXPECT_TRUE(a.delegate->reports().empty());
  EXPECT_EQ(a.faces->callCount(), 0);
  size_t lines = 0;
  for (const auto& l : log.lines()) lines += l.tag == "MV_CardCameraViewModel";
  EXPECT_EQ(lines, 1u);

  // A good NV12 frame goes through.
  a.model.captureOutput(std::make_shared<platform::CameraFrame>(
      platform::CameraFrame::nv12FromImage(Image::filled(1280, 720, 90, 90, 90))));
  EXPECT_EQ(a.delegate->reports().size(), 1u);
  EXPECT_EQ(a.faces->lastSize(), (platform::Size{794, 504}));
}

TEST(CardCameraFrames, DetectorThatCannotBeMadeDropsFrames) {
  // Each test runs in a process of its own, so the shared detector is first made here.
  platform::setFaceCascadeFolder("/nonexistent");
  LogCapture log;
  auto delegate = std::make_shared<test::RecordingDelegate>();
  MV_CardCameraViewModel model(375);
  model.setData(true, test::guideFor(375));
  model.setDelegate(delegate);
  Image frame = Image::filled(1280, 720, 1, 2, 3);
  model.didFramePhoto(frame, nullptr);
  model.didFramePhoto(frame, nullptr);
  EXPECT_TRUE(delegate->reports().empty());
  EXPECT_TRUE(log.contains("detector could not be made"));
  EXPECT_EQ(log.lines().size(), 1u);
}

// The camera queue caches a new reading every 91 frames while the main thread reads the cache:
// every record read must be one whole reading.
TEST(CardCameraCache, ReaderOnAnotherThreadNeverSeesATornRecord) {
  std::atomic<int> n{0};
  auto engine = std::make_shared<test::ScriptedIdCardEngine>([&](const Image&) {
    int i = ++n;
    std::string s = std::to_string(i);
    return "Name:\"N" + s + "\",Address:\"A" + s + "\",CardNo:\"" + std::string(18 - s.size(), '9') + s + "\"";
  });
  test::EngineInstall install(engine);
  Analyser a(true);
  a.frame = Image::filled(1280, 720, 5, 5, 5);
  a.faces->push({faceAtTopLeft(400, 170, 140, 140, 0)});
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, seen{0};
  std::thread reader([&] {
    while (!done) {
      // A pause between reads: a spinning reader starves the camera thread under a sanitizer.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      auto info = a.model.cachesPhotoInfo();
      if (!info) continue;
      ++seen;
      std::string s = info->name->substr(1);
      if (*info->address != "A" + s || info->number->substr(18 - s.size()) != s ||
          !info->idCardImage || info->idCardImage->width() != 794)
        ++torn;
    }
  });
  std::thread camera([&] {
    a.feed(91 * 3);
    done = true;
  });
  camera.join();
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(seen.load(), 0);
  EXPECT_EQ(n.load(), 3);
  EXPECT_EQ(*a.model.cachesPhotoInfo()->name, "N3");
}

}  // namespace
}  // namespace mvs
