// The MP4 writer read back by ffprobe and decoded in full by ffmpeg.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/log.h"
#include "platform/media/audio_generators.h"
#include "platform/media/mp4_writer.h"
#include "testsupport/ffprobe.h"
#include "testsupport/temp_dir.h"

namespace mvs::platform {
namespace {

// One frame at 30 fps, cut to whole nanoseconds: 60 steps make 1,999,999,980 ns, 20 ns short of
// two seconds.
constexpr int64_t kFrameNs = 33'333'333;

// Builds a tightly packed BGRA gradient, four bytes a pixel with no row padding. Blue depends on
// the frame index, so successive pictures differ: at x = 100 it is 100 in frame 0 and 103 in frame
// 1, wrapping past 255.
CameraFramePtr frame(int w, int h, int i, int64_t ts) {
  Bytes px(size_t(w) * size_t(h) * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t(y) * size_t(w) + size_t(x)) * 4];
      p[0] = uint8_t(x + i * 3);
      p[1] = uint8_t(y);
      p[2] = uint8_t((x + y) / 2);
      p[3] = 255;
    }
  return std::make_shared<CameraFrame>(CameraFrame::bgra(w, h, std::move(px), ts));
}

// The bit rate is one bit per output pixel per second, 230,400 for 360×640; width is widened
// before multiplying so the product is computed in 64 bits. Audio keeps its default, which is on.
Mp4WriterSettings portrait(const std::string& path, int w, int h) {
  Mp4WriterSettings s;
  s.path = path;
  s.width = w;
  s.height = h;
  s.videoBitRate = int64_t(w) * h;
  s.rotationDegrees = 90;
  s.metadata = {{"comment", "liveness"}};
  return s;
}

TEST(Mp4Writer, WritesBaselineVideoAndAacAudioOnTheFirstFramesTimeline) {
  test::TempDir dir;
  struct Case {
    int srcW, srcH, outW, outH;
  };
  // Both cases also crop. 480×640 already has the height of 360×640 and loses 120 columns;
  // 720×1280 scaled by 666/1280 is about 374.6 wide, trimmed to 374.
  for (Case c : {Case{480, 640, 360, 640}, Case{720, 1280, 374, 666}}) {
    SCOPED_TRACE(c.outW);
    std::string path = dir.file(std::to_string(c.outW) + ".mp4");
    auto w = Mp4Writer::create(portrait(path, c.outW, c.outH));
    ASSERT_TRUE(w);
    // A start far from zero makes the later start_time check show that stamps are rebased to the
    // first frame.
    const int64_t t0 = 5'000'000'000;
    // Half a second of microphone before the first frame must not reach the file.
    for (auto& b : splitAudio(makeTone(44100, 1, 500, 500, 0.5), 1024, t0 - 500'000'000))
      ASSERT_TRUE(w->writeAudio(*b));
    auto audio = splitAudio(makeTone(44100, 1, 2000, 500, 0.5), 1024, t0);
    size_t a = 0;
    const int frames = 61;
    // Feeds both tracks in time order: each frame goes first, then the sound buffers stamped no
    // later than it. Frame 0 therefore reaches the writer before the buffer stamped t0.
    for (int i = 0; i < frames; ++i) {
      int64_t ts = t0 + i * kFrameNs;
      ASSERT_TRUE(w->writeVideo(*frame(c.srcW, c.srcH, i, ts)));
      while (a < audio.size() && audio[a]->timestampNs <= ts) ASSERT_TRUE(w->writeAudio(*audio[a++]));
    }
    EXPECT_EQ(w->videoFrames(), frames);
    ASSERT_TRUE(w->finish());
    w.reset();

    // Counting makes ffprobe decode the stream to fill nb_read_frames, which it reports as a
    // string, unlike width and height.
    auto probe = test::ffprobe(path, "-count_frames -show_entries stream_side_data");
    ASSERT_TRUE(probe);
    auto v = test::streamOf(*probe, "video");
    EXPECT_EQ(v["codec_name"], "h264");
    EXPECT_EQ(v["profile"], "Constrained Baseline");
    EXPECT_EQ(v["width"], c.outW);
    EXPECT_EQ(v["height"], c.outH);
    EXPECT_EQ(v["nb_read_frames"], std::to_string(frames));
    EXPECT_EQ(v["start_time"], "0.000000");
    // The quarter turn (0 1 / -1 0 in 16.16): ffprobe names it -90, counted anticlockwise.
    std::string matrix;
    // The defaults let a file without side data leave the matrix text empty, so the search below
    // fails with a message.
    for (auto& sd : v.value("side_data_list", nlohmann::json::array()))
      if (sd.value("side_data_type", "") == "Display Matrix") {
        EXPECT_EQ(sd.value("rotation", 0), -90);
        matrix = sd.value("displaymatrix", "");
      }
    EXPECT_NE(matrix.find("0       65536           0\n00000001:       -65536"), std::string::npos) << matrix;
    // 61 frames span 60 frame times; the last lasts one more.
    EXPECT_NEAR(std::stod(v["duration"].get<std::string>()), 61 / 30.0, 1 / 30.0);
    auto au = test::streamOf(*probe, "audio");
    EXPECT_EQ(au["codec_name"], "aac");
    EXPECT_EQ(au["profile"], "LC");
    // The tone went in at 44100 Hz, so this shows the writer halving the rate.
    EXPECT_EQ(au["sample_rate"], "22050");
    EXPECT_EQ(au["channels"], 1);
    EXPECT_GE(std::stod(au["start_time"].get<std::string>()), 0.0);
    // The half second before the first frame is not in the file.
    EXPECT_LT(std::stod(au["duration"].get<std::string>()), 2.2);
    EXPECT_EQ((*probe)["format"]["tags"]["comment"], "liveness");
    auto packets = test::videoPackets(path);
    ASSERT_EQ(packets.size(), size_t(frames));
    // -1 means no key frame seen yet, so the first one has no gap to check.
    int lastKey = -1;
    for (int i = 0; i < frames; ++i)
      if (packets[size_t(i)].key) {
        if (lastKey >= 0) {
          EXPECT_LE(i - lastKey, 30);
        }
        lastKey = i;
      }
    // The loop only measures gaps between key frames. This bounds the tail as well: from 30 to the
    // last index, 60, is again 30 at most, and a file with no key frames fails.
    EXPECT_GE(lastKey, 30);
    EXPECT_TRUE(test::decodesCleanly(path));
  }
}

TEST(Mp4Writer, ScalesToFillAndCropsTheLongerSide) {
  test::TempDir dir;
  std::string path = dir.file("fill.mp4");
  // The quarter turn from these settings is harmless here: the output is square and expected to be
  // one colour.
  Mp4WriterSettings s = portrait(path, 64, 64);
  s.audio = false;
  // The helper's rate would be just 4096 bits per second for 64×64, too little to judge colours
  // by.
  s.videoBitRate = 400000;
  auto w = Mp4Writer::create(s);
  ASSERT_TRUE(w);
  // A wide NV12 frame, red in its outer thirds and blue in the middle: filling a square keeps
  // only the middle, so the whole picture comes out blue.
  Image img = Image::filled(192, 64, 255, 0, 0);
  Image mid = Image::filled(64, 64, 0, 0, 255);
  Bytes px = img.rgba();
  // Paints columns 64 to 127 of each row; row 1 starts at byte (192 + 64) × 4 = 1024. The same
  // source row serves throughout because the blue image is uniform.
  for (int y = 0; y < 64; ++y)
    std::copy_n(mid.rgba().begin(), 64 * 4, px.begin() + (y * 192 + 64) * 4);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(w->writeVideo(CameraFrame::nv12FromImage(Image(192, 64, px), i * kFrameNs)));
  ASSERT_TRUE(w->finish());
  std::string png = dir.file("f.png");
  int status = 0;
  test::run("ffmpeg -v error -nostdin -y -i " + path + " -frames:v 1 " + png, &status);
  ASSERT_EQ(status, 0);
  auto out = Image::readFile(png);
  ASSERT_TRUE(out);
  // Points near a corner and two edges, where red would show first if the crop were off centre or
  // the picture squeezed. The limits leave room for colour conversion and lossy coding.
  for (auto [x, y] : {std::pair{2, 2}, {61, 32}, {32, 61}}) {
    uint32_t p = out->pixel(x, y);  // r, g, b, a from the high byte down
    EXPECT_LT(p >> 24, 60u) << x << "," << y;
    EXPECT_GT((p >> 8) & 0xff, 180u) << x << "," << y;
  }
}

TEST(Mp4Writer, AFileThatCannotBeMadeLeavesNothingAndSaysWhy) {
  test::TempDir dir;
  // Must exist before create() runs, to catch the message logged there.
  LogCapture log;
  std::string path = dir.file("no/such/folder/x.mp4");
  EXPECT_FALSE(Mp4Writer::create(portrait(path, 360, 640)));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(log.contains("MP4 open")) << log.text();
  // This folder exists, so the odd width and height are what gets refused; 4:2:0 video halves both
  // for its colour planes.
  EXPECT_FALSE(Mp4Writer::create(portrait(dir.file("odd.mp4"), 375, 667)));
  EXPECT_FALSE(std::filesystem::exists(dir.file("odd.mp4")));
}

TEST(Mp4Writer, AWriterDroppedUnfinishedStillLeavesAPlayableFile) {
  test::TempDir dir;
  std::string path = dir.file("dropped.mp4");
  {
    // No finish() is called: leaving the block destroys the writer, which has to complete the file
    // by itself. Audio is on but never fed, so that must not spoil the file either.
    auto w = Mp4Writer::create(portrait(path, 360, 640));
    ASSERT_TRUE(w);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(w->writeVideo(*frame(360, 640, i, i * kFrameNs)));
  }
  auto probe = test::ffprobe(path, "-count_frames");
  ASSERT_TRUE(probe);
  EXPECT_EQ(test::streamOf(*probe, "video")["nb_read_frames"], "5");
  EXPECT_TRUE(test::decodesCleanly(path));
}

}  // namespace
}  // namespace mvs::platform
