// The shared detectors on rendered ID cards of fictitious holders, and the QR reader on codes
// that libqrencode (an independent encoder) writes.
#include <qrencode.h>

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "platform/detectors/detectors.h"
#include "testsupport/cards/cards.h"
#include "testsupport/photos.h"

namespace mvs::platform {
namespace {

Image cardFace(int holder) {
  auto h = test::fictitiousHolder(holder);
  auto photo = Image::readFile(test::photoPath(h.photo));
  EXPECT_TRUE(photo.has_value());
  return test::renderCardFace(h, photo.value_or(Image()));
}

Image cropOf(const Image& card, const test::CardPlacement& placement = {}) {
  return test::guideCrop(test::frameWithCard(card, placement));
}

TEST(FaceDetector, FindsTheOnePortraitOfACardInTheGuideInTopLeftTerms) {
  MVS_SKIP_WITHOUT_PHOTOS();
  auto detector = sharedFaceDetector();
  ASSERT_NE(detector, nullptr);
  for (int holder : {0, 1}) {
    Image crop = cropOf(cardFace(holder));
    auto faces = detector->features(crop);
    ASSERT_EQ(faces.size(), 1u) << holder;
    const Rect& b = faces[0].bounds;
    // The portrait's face sits right of the middle, in the card's upper half: flipped to a
    // top-left origin its top lies in the upper half, which only holds if y counts upwards.
    double top = crop.height() - b.y - b.height;
    EXPECT_GT(b.x, crop.width() / 2.0) << holder;
    EXPECT_GT(top, 100) << holder;
    EXPECT_LT(top, 250) << holder;
    EXPECT_GT(b.y, 100) << holder;  // bottom-left origin: the face's lower edge is well above 0
  }
  EXPECT_TRUE(detector->features(cropOf(cardFace(0), {.present = false})).empty());
}

TEST(FaceDetector, AngleFollowsTheCardsTurnCounterClockwise) {
  MVS_SKIP_WITHOUT_PHOTOS();
  auto detector = sharedFaceDetector();
  ASSERT_NE(detector, nullptr);
  Image card = cardFace(0);
  // Qt turns clockwise on the picture for positive angles; the detector counts the other way.
  for (double turn : {-8.0, 8.0}) {
    auto faces = detector->features(cropOf(card, {.angle = turn}));
    ASSERT_EQ(faces.size(), 1u) << turn;
    ASSERT_TRUE(faces[0].hasFaceAngle) << turn;
    EXPECT_NEAR(faces[0].faceAngle, -turn, 3.0) << turn;
  }
}

TEST(FaceDetector, MissingCascadeGivesNoDetector) {
  EXPECT_EQ(makeCascadeFaceDetector("/nonexistent/frontal.xml",
                                    faceCascadeFolder() + "/haarcascades/haarcascade_eye.xml"),
            nullptr);
}

TEST(FaceDetector, SharedDetectorGivesTheSameAnswerOnManyThreads) {
  MVS_SKIP_WITHOUT_PHOTOS();
  Image crop = cropOf(cardFace(1));
  auto expected = sharedFaceDetector()->features(crop);
  ASSERT_EQ(expected.size(), 1u);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        auto got = sharedFaceDetector()->features(crop);
        if (got.size() != 1 || !(got[0].bounds == expected[0].bounds)) ++mismatches;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(TextDetector, FindsTheFourLinesOfTheEmblemSideTopFirst) {
  Image crop = cropOf(test::renderCardBack(test::fictitiousHolder(0)));
  auto lines = sharedTextDetector()->features(crop);
  ASSERT_EQ(lines.size(), 4u);
  for (size_t i = 0; i + 1 < lines.size(); ++i)
    EXPECT_GT(lines[i].topLeft.y, lines[i + 1].topLeft.y) << i;  // y grows upwards
  for (const auto& l : lines) {
    EXPECT_GT(l.topLeft.y, l.bottomLeft.y);
    EXPECT_EQ(l.topLeft.x, l.bottomLeft.x);
    EXPECT_GT(l.topRight.x, l.topLeft.x);
    EXPECT_EQ(l.bounds.y, l.bottomLeft.y);
  }
  // The authority and validity lines start under their labels, left of the title.
  EXPECT_LT(lines[2].topLeft.x, lines[1].topLeft.x);
  EXPECT_NEAR(lines[2].topLeft.x, lines[3].topLeft.x, 3);
}

// The grey entry on the picture's grey finds what the picture entry finds; scripted detectors
// that only write the picture entry get the grey as a picture.
TEST(Detectors, GreyEntryFindsWhatThePictureEntryFinds) {
  MVS_SKIP_WITHOUT_PHOTOS();
  for (const Image& crop : {cropOf(cardFace(0)), cropOf(test::renderCardBack(test::fictitiousHolder(1)))}) {
    Bytes gray(size_t(crop.width()) * crop.height());
    for (size_t i = 0; i < gray.size(); ++i) {
      const uint8_t* p = &crop.rgba()[i * 4];
      gray[i] = uint8_t(std::lround(0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]));
    }
    const GrayPlane plane{gray.data(), crop.width(), crop.height(), crop.width()};
    auto faces = sharedFaceDetector()->features(crop), grayFaces = sharedFaceDetector()->grayFeatures(plane);
    ASSERT_EQ(faces.size(), grayFaces.size());
    for (size_t i = 0; i < faces.size(); ++i) {
      EXPECT_EQ(faces[i].bounds, grayFaces[i].bounds);
      EXPECT_EQ(faces[i].faceAngle, grayFaces[i].faceAngle);
    }
    auto lines = sharedTextDetector()->features(crop), grayLines = sharedTextDetector()->grayFeatures(plane);
    ASSERT_EQ(lines.size(), grayLines.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].bounds, grayLines[i].bounds);
  }

  struct Scripted : FaceDetector {
    std::vector<FaceFeature> features(const Image& image) override {
      seen = image;
      return {};
    }
    Image seen;
  } scripted;
  const Bytes two = {10, 200, 30, 40, 50, 60};
  scripted.grayFeatures({two.data(), 2, 2, 3});
  ASSERT_EQ(scripted.seen.width(), 2);
  EXPECT_EQ(scripted.seen.pixel(1, 1), 0x323232ffu);
  EXPECT_EQ(scripted.seen.pixel(1, 0), 0xc8c8c8ffu);
  EXPECT_TRUE(sharedFaceDetector()->grayFeatures({nullptr, 4, 4, 4}).empty());
}

TEST(TextDetector, PlainDeskAndEmptyPictureHaveNoLines) {
  EXPECT_TRUE(sharedTextDetector()->features(cropOf(Image(), {.present = false})).empty());
  EXPECT_TRUE(sharedTextDetector()->features(Image()).empty());
}

struct QrFixture {
  Image image;
  Bytes gray;
  int stride = 0;
};

// A code drawn 4 pixels a module with a 4-module quiet zone, at (ox, oy) of a white w × h page.
QrFixture qrPage(const std::string& text, int w, int h, int ox, int oy) {
  QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  EXPECT_NE(code, nullptr);
  QrFixture f;
  f.stride = w + 16;  // padding past each row, as camera planes have
  f.gray.assign(size_t(f.stride) * h, 255);
  for (int y = 0; y < code->width; ++y)
    for (int x = 0; x < code->width; ++x)
      if (code->data[y * code->width + x] & 1)
        for (int dy = 0; dy < 4; ++dy)
          for (int dx = 0; dx < 4; ++dx)
            f.gray[size_t(oy + 16 + y * 4 + dy) * f.stride + ox + 16 + x * 4 + dx] = 0;
  QRcode_free(code);
  Bytes rgba;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t v = f.gray[size_t(y) * f.stride + x];
      rgba.insert(rgba.end(), {v, v, v, 255});
    }
  f.image = Image(w, h, std::move(rgba));
  return f;
}

TEST(QrReader, ReadsPicturesAndGreyPlaneRegions) {
  const std::string text = "https://login.example.test/qr?id=测试-42";
  QrFixture page = qrPage(text, 400, 300, 200, 60);
  auto reader = makeQrReader();
  auto codes = reader->read(page.image);
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0].text, text);
  EXPECT_GE(codes[0].corners[0].x, 200);

  // A region around the code; corners come back in the plane's coordinates.
  auto inRegion = reader->readGray(page.gray.data(), 400, 300, page.stride, {180, 40, 220, 260});
  ASSERT_EQ(inRegion.size(), 1u);
  EXPECT_EQ(inRegion[0].text, text);
  EXPECT_NEAR(inRegion[0].corners[0].x, codes[0].corners[0].x, 2);
  EXPECT_NEAR(inRegion[0].corners[0].y, codes[0].corners[0].y, 2);

  // The left half holds no code; regions off the plane and bad strides read nothing.
  EXPECT_TRUE(reader->readGray(page.gray.data(), 400, 300, page.stride, {0, 0, 190, 300}).empty());
  EXPECT_TRUE(reader->readGray(page.gray.data(), 400, 300, page.stride, {500, 0, 10, 10}).empty());
  EXPECT_TRUE(reader->readGray(page.gray.data(), 400, 300, 10, {0, 0, 400, 300}).empty());
  EXPECT_TRUE(reader->readGray(nullptr, 400, 300, page.stride, {0, 0, 400, 300}).empty());
}

}  // namespace
}  // namespace mvs::platform
