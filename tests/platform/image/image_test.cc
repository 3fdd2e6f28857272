// Pictures and frames: codec round trips and the video-range colour conversion, checked
// against formulas written here rather than against the code under test.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/image/camera_frame.h"
#include "platform/image/image.h"

namespace mvs::platform {
namespace {

Image gradient(int w, int h) {
  Bytes px(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = static_cast<uint8_t>(x * 7);
      p[1] = static_cast<uint8_t>(y * 5);
      p[2] = static_cast<uint8_t>(x + y);
      p[3] = static_cast<uint8_t>(255 - x);
    }
  return Image(w, h, std::move(px), 2.0);
}

TEST(Image, PngRoundTripKeepsEveryPixelAndJpegDecodesToTheSameSize) {
  Image img = gradient(33, 17);
  auto back = Image::decode(img.pngData(), 2.0);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rgba(), img.rgba());
  EXPECT_DOUBLE_EQ(back->pointWidth(), 16.5);

  auto jpeg = Image::decode(img.jpegData(1.0));
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->width(), 33);
  EXPECT_EQ(jpeg->height(), 17);
  EXPECT_LT(img.jpegData(0.1).size(), img.jpegData(1.0).size());
}

TEST(Image, RejectsWhatIsNoPicture) {
  EXPECT_FALSE(Image::decode({}));
  EXPECT_FALSE(Image::decode(Bytes{'n', 'o', 't'}));
  EXPECT_TRUE(Image(3, 3, Bytes(35)).empty());
  EXPECT_TRUE(Image().pngData().empty());
  EXPECT_EQ(Image::filled(2, 2, 1, 2, 3).pixel(5, 0), 0u);
}

TEST(Image, UprightTurnsSidewaysPictures) {
  Image img = gradient(4, 2).withOrientation(ImageOrientation::Right);
  EXPECT_DOUBLE_EQ(img.pointWidth(), 1.0);  // 2 px tall stored, shown 2 px wide at scale 2
  Image up = img.upright();
  EXPECT_EQ(up.width(), 2);
  EXPECT_EQ(up.height(), 4);
  // Turned a quarter clockwise: the stored bottom-left pixel lands top-left.
  EXPECT_EQ(up.pixel(0, 0), img.pixel(0, 1));
}

TEST(CameraFrame, Nv12ColoursComeBackWithinTwoOfTheVideoRangeFormulas) {
  const uint8_t colours[][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {128, 128, 128},
                                {20, 200, 90}, {255, 255, 255}, {0, 0, 0}};
  for (auto& c : colours) {
    CameraFrame f = CameraFrame::nv12FromImage(Image::filled(8, 6, c[0], c[1], c[2]));
    ASSERT_TRUE(f.valid());
    // BT.601 video range, computed here from the frame's own samples.
    double Y = f.planes[0].data[0], Cb = f.planes[1].data[0], Cr = f.planes[1].data[1];
    double r = 1.164 * (Y - 16) + 1.596 * (Cr - 128);
    double g = 1.164 * (Y - 16) - 0.392 * (Cb - 128) - 0.813 * (Cr - 128);
    double b = 1.164 * (Y - 16) + 2.017 * (Cb - 128);
    auto img = imageFromFrame(f);
    ASSERT_TRUE(img);
    uint32_t px = img->pixel(3, 3);
    auto clamp = [](double v) { return v < 0 ? 0 : v > 255 ? 255 : v; };
    EXPECT_NEAR((px >> 24) & 0xff, clamp(r), 2);
    EXPECT_NEAR((px >> 16) & 0xff, clamp(g), 2);
    EXPECT_NEAR((px >> 8) & 0xff, clamp(b), 2);
    EXPECT_NEAR((px >> 24) & 0xff, c[0], 3);
  }
}

TEST(CameraFrame, ShortPlanesAreInvalidAndNeverRead) {
  CameraFrame f = CameraFrame::bgra(4, 4, Bytes(4 * 4 * 4 - 1));
  EXPECT_FALSE(f.valid());
  EXPECT_FALSE(imageFromFrame(f));
  CameraFrame n = CameraFrame::nv12FromImage(Image::filled(4, 4, 1, 2, 3));
  n.planes[1].data.pop_back();
  EXPECT_FALSE(n.valid());
  EXPECT_FALSE(imageFromFrame(CameraFrame()));
}

// A part of a frame converts to exactly that part of the whole frame's picture, also from odd
// offsets of an NV12 frame (whose chroma is shared by 2 × 2 blocks) and at its cut-off odd edge.
TEST(CameraFrame, RegionsAreThePixelsOfTheWholeFrameAndTheirGreyIsItsLuma) {
  // Mid-range colours: no converted channel clips, so the grey of the colours is the luma.
  Bytes px;
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 41; ++x)
      px.insert(px.end(), {uint8_t(60 + x * 3), uint8_t(200 - y * 4), uint8_t(90 + (x ^ y) * 2), 255});
  const Image source(41, 30, std::move(px));
  const CameraFrame frames[] = {CameraFrame::nv12FromImage(source),
                                CameraFrame::bgraFromImage(source)};
  const Rect regions[] = {{3.5, 5.2, 10.1, 7.7}, {0, 0, 41, 30}, {-5, -5, 12, 9}, {7, 1, 1, 1},
                          {30, 20, 100, 100}};
  for (const CameraFrame& f : frames) {
    auto whole = imageFromFrame(f);
    ASSERT_TRUE(whole);
    for (const Rect& region : regions) {
      Rect r = region.integral().intersection({0, 0, double(whole->width()), double(whole->height())});
      auto part = imageFromFrame(f, region);
      ASSERT_TRUE(part) << region.x;
      ASSERT_EQ(part->width(), int(r.width));
      ASSERT_EQ(part->height(), int(r.height));
      Bytes gray;
      Size size = grayFromFrame(f, region, gray);
      ASSERT_EQ(size, (Size{r.width, r.height}));
      for (int y = 0; y < part->height(); ++y)
        for (int x = 0; x < part->width(); ++x) {
          uint32_t px = whole->pixel(int(r.x) + x, int(r.y) + y);
          ASSERT_EQ(part->pixel(x, y), px) << region.x << " " << x << "," << y;
          // BT.601 grey of the converted colours, computed here.
          double luma = 0.299 * (px >> 24) + 0.587 * ((px >> 16) & 0xff) + 0.114 * ((px >> 8) & 0xff);
          ASSERT_NEAR(gray[size_t(y) * part->width() + x], luma, 2.0) << x << "," << y;
        }
    }
    Bytes gray;
    for (const Rect& outside : {Rect{50, 50, 5, 5}, Rect{2, 2, 0, 4}, Rect{NAN, 0, 4, 4}}) {
      EXPECT_FALSE(imageFromFrame(f, outside));
      EXPECT_EQ(grayFromFrame(f, outside, gray), Size{});
    }
  }
}

}  // namespace
}  // namespace mvs::platform
