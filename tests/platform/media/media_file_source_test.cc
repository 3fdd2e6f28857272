// A file made by the ffmpeg program, read back as camera frames and microphone buffers.
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/manual_loop.h"
#include "platform/media/media_file_source.h"
#include "testsupport/ffprobe.h"
#include "testsupport/temp_dir.h"

namespace mvs::platform {
namespace {

using namespace std::chrono_literals;

class FileSource : public ::testing::Test {
 protected:
  void SetUp() override {
    int status = 0;
    // 10 frames at 10 fps of 64×48, with one second of a 8 kHz tone.
    test::run("ffmpeg -v error -nostdin -y -f lavfi -i testsrc=size=64x48:rate=10:duration=1 -f lavfi "
              "-i sine=frequency=500:sample_rate=8000:duration=1 -c:v libx264 -pix_fmt yuv420p -c:a aac " +
                  dir_.file("clip.mp4"),
              &status);
    ASSERT_EQ(status, 0);
  }
  test::TempDir dir_;
};

TEST_F(FileSource, GivesEveryFrameAndSampleInTimeOrder) {
  auto src = MediaFileSource::open(dir_.file("clip.mp4"));
  ASSERT_TRUE(src);
  EXPECT_TRUE(src->hasVideo() && src->hasAudio());
  EXPECT_EQ(src->width(), 64);
  std::vector<int64_t> videoTimes;
  size_t audioFrames = 0;
  int64_t last = INT64_MIN;
  while (auto s = src->next(1'000'000'000)) {
    EXPECT_GE(s->timestampNs(), last);
    last = s->timestampNs();
    if (s->video) {
      ASSERT_TRUE(s->video->valid());
      EXPECT_EQ(s->video->format, PixelFormat::BGRA);
      videoTimes.push_back(s->video->timestampNs);
    } else {
      EXPECT_EQ(s->audio->sampleRate, 8000);
      audioFrames += s->audio->frames();
    }
  }
  ASSERT_EQ(videoTimes.size(), 10u);
  for (size_t i = 0; i < 10; ++i) EXPECT_NEAR(double(videoTimes[i]), 1e9 + double(i) * 1e8, 1e6) << i;
  EXPECT_NEAR(double(audioFrames), 8000, 1100);  // the AAC priming and last block
  EXPECT_FALSE(MediaFileSource::open(dir_.file("none.mp4")));
}

TEST_F(FileSource, PacedByTheLoopsClock) {
  auto src = MediaFileSource::open(dir_.file("clip.mp4"));
  ASSERT_TRUE(src);
  ManualLoop loop;
  int video = 0, done = 0;
  src->start(loop, [&](MediaSample s) { video += s.video != nullptr; }, [&] { ++done; });
  loop.drain();
  EXPECT_EQ(video, 1);  // the first at once
  loop.advance(99ms);
  EXPECT_EQ(video, 1);
  loop.advance(1ms);
  EXPECT_EQ(video, 2);
  loop.advance(450ms);
  EXPECT_EQ(video, 6);
  src->stop();
  loop.advance(2s);
  EXPECT_EQ(video, 6);
  EXPECT_EQ(done, 0);
  src->start(loop, [&](MediaSample s) { video += s.video != nullptr; }, [&] { ++done; });  // the rest
  loop.advance(2s);
  EXPECT_EQ(video, 10);
  EXPECT_EQ(done, 1);
}

// A host may let its loop go before the source: the run ends with the loop, stopping or letting
// go of the source afterwards reaches no loop, and a later start on a new loop goes on.
TEST_F(FileSource, ALoopThatGoesFirstEndsTheRun) {
  auto src = MediaFileSource::open(dir_.file("clip.mp4"));
  ASSERT_TRUE(src);
  int video = 0, done = 0;
  auto loop = std::make_unique<ManualLoop>();
  src->start(*loop, [&](MediaSample s) { video += s.video != nullptr; }, [&] { ++done; });
  loop->advance(250ms);
  EXPECT_EQ(video, 3);
  loop.reset();
  src->stop();
  ManualLoop next;
  src->start(next, [&](MediaSample s) { video += s.video != nullptr; }, [&] { ++done; });
  next.advance(2s);
  EXPECT_EQ(video, 10);
  EXPECT_EQ(done, 1);
  auto last = std::make_unique<ManualLoop>();
  src->start(*last, [](MediaSample) {});
  last.reset();
  src.reset();
}

// A segment plays over and over and a jump goes to another, the time stamps running on a frame
// apart throughout; the pictures are the file's own frames of each span.
TEST_F(FileSource, SegmentsLoopOnOneRunningClock) {
  auto whole = MediaFileSource::open(dir_.file("clip.mp4"));
  ASSERT_TRUE(whole);
  std::vector<Bytes> frames;
  while (auto s = whole->next())
    if (s->video) frames.push_back(s->video->planes[0].data);
  ASSERT_EQ(frames.size(), 10u);

  auto src = MediaFileSource::open(dir_.file("clip.mp4"));
  ASSERT_TRUE(src);
  auto nextVideo = [&]() -> CameraFramePtr {
    while (auto s = src->next())
      if (s->video) return s->video;
    return nullptr;
  };
  auto which = [&](const CameraFrame& f) {
    for (size_t i = 0; i < frames.size(); ++i)
      if (frames[i] == f.planes[0].data) return int(i);
    return -1;
  };
  std::vector<int> shown;
  std::vector<int64_t> times;
  auto take = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto f = nextVideo();
      ASSERT_TRUE(f);
      shown.push_back(which(*f));
      times.push_back(f->timestampNs);
    }
  };
  take(2);
  ASSERT_TRUE(src->playSegment(300'000'000, 600'000'000));
  take(7);
  ASSERT_TRUE(src->playSegment(800'000'000));  // to the end
  take(5);
  EXPECT_EQ(shown, (std::vector<int>{0, 1, 3, 4, 5, 3, 4, 5, 3, 8, 9, 8, 9, 8}));
  for (size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(double(times[i]), double(i) * 1e8, 1e6) << i;

  // Audio follows its segment too, on the same clock.
  int64_t lastAudio = -1;
  for (int i = 0; i < 40; ++i) {
    auto s = src->next();
    ASSERT_TRUE(s);
    if (s->audio) {
      EXPECT_GT(s->audio->timestampNs, lastAudio);
      lastAudio = s->audio->timestampNs;
    }
  }
  EXPECT_GT(lastAudio, 1'300'000'000);
}

// A width that is no multiple of the scaler's pixel blocks (360 = 22.5 × 16): every row comes
// out as ffmpeg's own BGRA conversion has it, and nothing is written past the frame (the heap
// checks abort the run when something is).
TEST(FileSourceOddWidth, RowsMatchFfmpegsConversion) {
  test::TempDir dir;
  int status = 0;
  test::run("ffmpeg -v error -nostdin -y -f lavfi -i testsrc=size=360x288:rate=10:duration=0.5 -c:v libx264 "
            "-pix_fmt yuv420p " + dir.file("odd.mp4") + " && ffmpeg -v error -nostdin -y -i " + dir.file("odd.mp4") +
                " -f rawvideo -pix_fmt bgra " + dir.file("odd.bgra"),
            &status);
  ASSERT_EQ(status, 0);
  const std::string want = test::readFile(dir.file("odd.bgra"));
  const size_t frameBytes = 360 * 288 * 4;
  ASSERT_EQ(want.size(), 5 * frameBytes);
  auto src = MediaFileSource::open(dir.file("odd.mp4"));
  ASSERT_TRUE(src);
  size_t n = 0;
  while (auto s = src->next()) {
    ASSERT_TRUE(s->video);
    ASSERT_EQ(s->video->width, 360);
    const Bytes& px = s->video->planes[0].data;
    ASSERT_EQ(px.size(), frameBytes);
    // Conversions may round differently by a level; a row out of place differs by far more.
    double diff = 0;
    for (size_t i = 0; i < frameBytes; ++i)
      diff += std::abs(int(px[i]) - int(uint8_t(want[n * frameBytes + i])));
    EXPECT_LT(diff / double(frameBytes), 2.0) << "frame " << n;
    ++n;
  }
  EXPECT_EQ(n, 5u);
}

}  // namespace
}  // namespace mvs::platform
