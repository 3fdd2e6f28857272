// The ID-photo check: the decision over scripted features, and the real detector on card
// cut-outs of rendered cards of fictitious holders.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "core/MERQCommonFunction.h"
#include "core/MERQFaceFeature.h"
#include "testsupport/cards/cards.h"
#include "testsupport/photos.h"

namespace mvs {
namespace {

using platform::FaceFeature;
using platform::Image;

// A face given in top-left terms, stored bottom-left as the detector reports it.
FaceFeature face(double x, double top, double w, double h, float angle = 0, double height = 504) {
  FaceFeature f;
  f.bounds = {x, height - top - h, w, h};
  f.faceAngle = angle;
  f.hasFaceAngle = true;
  return f;
}

TEST(MERQFaceFeature, DecisionTable) {
  struct Case {
    const char* name;
    std::vector<FaceFeature> features;
    int result;
  };
  const Case cases[] = {
      {"none", {}, 0},
      {"two, one in place", {face(540, 170, 140, 140), face(100, 100, 140, 140)}, 0},
      {"in place", {face(540, 170, 140, 140)}, 1},
      {"on the limits", {face(515, 175, 140, 140)}, 2},
      {"angle 2.9", {face(540, 170, 140, 140, 2.9f)}, 1},
      {"angle 3.0", {face(540, 170, 140, 140, 3.0f)}, 2},
      {"angle -2.9", {face(540, 170, 140, 140, -2.9f)}, 1},
      {"too low", {face(540, 200, 140, 140)}, 2},
      {"too small", {face(540, 170, 125, 140)}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(MERQFaceFeature::decide(c.features, 504), c.result) << c.name;
  // The bounds count from the bottom: read as top-left they would be out of place.
  FaceFeature raw;
  raw.bounds = {540, 140, 140, 140};
  EXPECT_EQ(MERQFaceFeature::decide({raw}, 504), 2);
  EXPECT_EQ(MERQFaceFeature::decide({raw}, 450), 1);  // top = 450 - 140 - 140 = 170
}

Image cardFace() {
  auto h = test::fictitiousHolder(0);
  auto photo = Image::readFile(test::photoPath(h.photo));
  EXPECT_TRUE(photo.has_value());
  return test::renderCardFace(h, photo.value_or(Image()));
}

Image cropOf(const Image& card, const test::CardPlacement& p = {}) { return test::guideCrop(test::frameWithCard(card, p)); }

TEST(MERQFaceFeature, CardCutOuts) {
  MVS_SKIP_WITHOUT_PHOTOS();
  ASSERT_NE(MERQDetector::faceDetector(), nullptr);
  Image card = cardFace();
  struct Case {
    const char* name;
    test::CardPlacement placement;
    int result;
  };
  const Case cases[] = {
      {"in the guide", {}, 1},
      {"moved 40 px right", {.dx = 40}, 2},
      {"moved 40 px down", {.dy = 40}, 2},
      {"turned 1.5", {.angle = 1.5}, 1},
      {"turned -1.5", {.angle = -1.5}, 1},
      {"turned 6", {.angle = 6}, 2},
      {"turned -6", {.angle = -6}, 2},
      {"blank", {.present = false}, 0},
  };
  // The portrait's own head tilt, measured on the card lying straight.
  auto straight = MERQDetector::faceDetector()->features(cropOf(card));
  ASSERT_EQ(straight.size(), 1u);
  const double ownTilt = straight[0].faceAngle;
  EXPECT_LT(std::abs(ownTilt), 3.0);
  for (const auto& c : cases) {
    Image crop = cropOf(card, c.placement);
    EXPECT_EQ(crop.width(), 794);
    EXPECT_EQ(MERQFaceFeature::checkIsIDPicFaceWithImage(crop), c.result) << c.name;
    if (c.placement.present && c.placement.angle != 0) {
      auto f = MERQDetector::faceDetector()->features(crop);
      ASSERT_EQ(f.size(), 1u) << c.name;
      EXPECT_NEAR(f[0].faceAngle - ownTilt, -c.placement.angle, 1.0) << c.name << " own tilt " << ownTilt;  // counter-clockwise
    }
  }
}

TEST(MERQFaceFeature, TwoPortraitsOtherSizeAndEmpty) {
  MVS_SKIP_WITHOUT_PHOTOS();
  Image crop = cropOf(cardFace());
  // Two cut-outs side by side: two faces.
  Bytes both(size_t(crop.width()) * 2 * crop.height() * 4);
  for (int y = 0; y < crop.height(); ++y)
    for (int k = 0; k < 2; ++k)
      std::memcpy(&both[(size_t(y) * crop.width() * 2 + size_t(k) * crop.width()) * 4],
                  &crop.rgba()[size_t(y) * crop.width() * 4], size_t(crop.width()) * 4);
  EXPECT_EQ(MERQFaceFeature::checkIsIDPicFaceWithImage(Image(crop.width() * 2, crop.height(), both)), 0);
  // The same card at another size finds its face elsewhere, against the same limits.
  auto big = MERQCommonFunction::compressImage(crop, crop.width() * 1.3, crop.height() * 1.3);
  ASSERT_TRUE(big);
  auto moved = MERQDetector::faceDetector()->features(*big);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(MERQFaceFeature::checkIsIDPicFaceWithImage(*big), 2);
  EXPECT_EQ(MERQFaceFeature::checkIsIDPicFaceWithImage(Image()), 0);
}

Image fromBgr(const cv::Mat& bgr) {
  cv::Mat rgba;
  cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
  return Image(rgba.cols, rgba.rows, Bytes(rgba.data, rgba.data + rgba.total() * 4));
}

// Codes written by OpenCV's encoder, an encoder independent of the reader.
TEST(MERQDetector, QrCodesFromAnotherEncoderReadBackAsWritten) {
  auto reader = MERQDetector::qrCodeDetector();
  ASSERT_NE(reader, nullptr);
  std::string cjk;
  while (cjk.size() < 498) cjk += "签署密码";
  const std::string texts[] = {
      "A",
      "https://login.example.test/qr?id=42",
      std::string(500, 'x'),
      "签",
      "扫码登录：测试-42",
      cjk,
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(std::to_string(text.size()) + " bytes");
    cv::QRCodeEncoder::Params params;
    // Without a character-set mark a reader must guess how non-ASCII bytes are meant.
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      params.mode = cv::QRCodeEncoder::MODE_ECI;
    cv::Mat modules;
    cv::QRCodeEncoder::create(params)->encode(text, modules);
    ASSERT_FALSE(modules.empty());
    // Four pixels a module, a four-module quiet zone, on a 794 x 504 page.
    cv::Mat big;
    cv::resize(modules, big, cv::Size(), 4, 4, cv::INTER_NEAREST);
    cv::Mat page(504, 794, CV_8UC1, cv::Scalar(255));
    ASSERT_LE(big.cols + 32, page.rows);
    big.copyTo(page(cv::Rect(100, 16, big.cols, big.rows)));
    cv::Mat bgr;
    cv::cvtColor(page, bgr, cv::COLOR_GRAY2BGR);
    auto codes = reader->read(fromBgr(bgr));
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_EQ(codes[0].text, text);
    EXPECT_NEAR(codes[0].corners[0].x, 100 + (big.cols - 4.0 * modules.cols) / 2, 8);
  }
}

// Lines written with OpenCV's putText on a card-coloured background: each line is covered by
// one box; the portrait alone is no text.
TEST(MERQDetector, TextLinesCoverWhatPutTextWrote) {
  MVS_SKIP_WITHOUT_PHOTOS();
  cv::Mat card(504, 794, CV_8UC3, cv::Scalar(205, 225, 235));
  const char* lines[] = {"NAME  ZHANG SAN", "ADDRESS  12 EXAMPLE ROAD", "NUMBER  990000199001011234"};
  std::vector<cv::Rect> written;  // each line's ink
  int y = 90;
  for (const char* line : lines) {
    cv::putText(card, line, cv::Point(40, y), cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar(40, 40, 40), 2, cv::LINE_AA);
    cv::Mat ink(card.size(), CV_8UC1, cv::Scalar(0));
    cv::putText(ink, line, cv::Point(40, y), cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar(255), 2, cv::LINE_AA);
    written.push_back(cv::boundingRect(ink));
    y += 110;
  }
  auto found = platform::sharedTextDetector()->features(fromBgr(card));
  ASSERT_EQ(found.size(), written.size());
  for (size_t i = 0; i < written.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const auto& b = found[i].bounds;
    double top = 504 - b.y - b.height;  // bottom-left origin
    const cv::Rect& w = written[i];
    // The box holds the ink and little more.
    EXPECT_LE(b.x, w.x + 2);
    EXPECT_GE(b.x + b.width, w.x + w.width - 2);
    EXPECT_LE(top, w.y + 2);
    EXPECT_GE(top + b.height, w.y + w.height - 2);
    EXPECT_LT(b.width, w.width + 40);
    EXPECT_LT(b.height, w.height + 20);
  }

  auto photo = Image::readFile(test::photoPath(test::fictitiousHolder(0).photo));
  ASSERT_TRUE(photo.has_value());
  cv::Mat rgba(photo->height(), photo->width(), CV_8UC4, const_cast<uint8_t*>(photo->rgba().data()));
  cv::Mat portrait;
  cv::cvtColor(rgba, portrait, cv::COLOR_RGBA2BGR);
  cv::resize(portrait, portrait, cv::Size(220, 280), 0, 0, cv::INTER_AREA);
  cv::Mat plain(504, 794, CV_8UC3, cv::Scalar(205, 225, 235));
  portrait.copyTo(plain(cv::Rect(520, 110, 220, 280)));
  EXPECT_TRUE(platform::sharedTextDetector()->features(fromBgr(plain)).empty());
}

}  // namespace
}  // namespace mvs
