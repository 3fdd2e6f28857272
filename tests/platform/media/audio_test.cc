// Audio buffers, generators, WAV files, decoding, resampling, the ALSA microphone and player
// (on ALSA's "null" device, which needs no sound card) and the recording sink.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "platform/media/audio_generators.h"
#include "platform/media/audio_source.h"
#include "platform/media/sound_decoder.h"
#include "platform/media/prompt_player.h"
#include "platform/media/sound_player.h"
#include "platform/manual_loop.h"
#include "testsupport/ffprobe.h"
#include "testsupport/temp_dir.h"

namespace mvs::platform {
namespace {

using namespace std::chrono_literals;

// Zero crossings per second / 2: the frequency of a clean tone.
double toneFrequency(const AudioBuffer& a) {
  int crossings = 0;
  for (size_t i = 1; i < a.frames(); ++i)
    if ((a.samples[(i - 1) * size_t(a.channels)] < 0) != (a.samples[i * size_t(a.channels)] < 0)) ++crossings;
  return crossings / 2.0 / (double(a.frames()) / a.sampleRate);
}

TEST(AudioFiles, WavRoundTripAgreesWithFfmpeg) {
  test::TempDir dir;
  AudioBuffer tone = concat(makeTone(22050, 2, 500, 440, 0.5), makeNoise(22050, 2, 250, 0.3));
  ASSERT_EQ(tone.frames(), 22050u * 3 / 4);
  ASSERT_TRUE(writeWav(dir.file("a.wav"), tone));

  auto back = readWav(dir.file("a.wav"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->samples, tone.samples);
  // FFmpeg's own reading of our file: same rate, channels and samples.
  auto probe = test::ffprobe(dir.file("a.wav"));
  ASSERT_TRUE(probe);
  auto s = test::streamOf(*probe, "audio");
  EXPECT_EQ(s["sample_rate"], "22050");
  EXPECT_EQ(s["channels"], 2);
  auto decoded = decodeSoundFile(dir.file("a.wav"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->samples, tone.samples);
  EXPECT_NEAR(toneFrequency(makeTone(22050, 1, 1000, 440, 0.5)), 440, 1);
}

TEST(AudioFiles, UnreadableFilesGiveNothing) {
  test::TempDir dir;
  ASSERT_TRUE(test::writeFile(dir.file("junk.mp3"), std::string(5000, '\x55')));
  ASSERT_TRUE(test::writeFile(dir.file("short.wav"), "RIFF\x10\0\0\0WAVEfmt "));
  for (auto name : {"junk.mp3", "short.wav", "missing.wav"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(decodeSoundFile(dir.file(name)));
    EXPECT_FALSE(readWav(dir.file(name)));
  }
}

TEST(AudioFiles, Mp3DurationCountsDecodedSamples) {
  test::TempDir dir;
  ASSERT_TRUE(writeWav(dir.file("t.wav"), makeTone(22050, 1, 1000, 600, 0.5)));
  int status = 0;
  test::run("ffmpeg -v error -nostdin -y -i " + dir.file("t.wav") + " -c:a libmp3lame -b:a 48k " +
                dir.file("t.mp3"), &status);
  ASSERT_EQ(status, 0);
  auto mp3 = decodeSoundFile(dir.file("t.mp3"));
  ASSERT_TRUE(mp3);
  double seconds = double(mp3->frames()) / mp3->sampleRate;
  // The encoder's padding lengthens it a little, never shortens it.
  EXPECT_GE(seconds, 1.0);
  EXPECT_LT(seconds, 1.1);
  EXPECT_NEAR(toneFrequency(*mp3), 600, 5);
}

TEST(Resampler, TurnsAMicrophoneToneInto8kMono) {
  Resampler r(44100, 2, 8000, 1);
  ASSERT_TRUE(r.ok());
  AudioBuffer tone = makeTone(44100, 2, 1000, 300, 0.5);
  AudioBuffer out;
  out.sampleRate = 8000;
  out.channels = 1;
  for (auto& b : splitAudio(tone, 1024, 5'000'000)) {
    AudioBuffer part = r.convert(*b);
    EXPECT_EQ(part.timestampNs, b->timestampNs);
    out = concat(out, part);
  }
  out = concat(out, r.flush());
  EXPECT_NEAR(double(out.frames()), 8000, 2);
  EXPECT_NEAR(toneFrequency(out), 300, 3);
  // A buffer of another shape is refused, not misread.
  EXPECT_TRUE(r.convert(makeTone(16000, 1, 100, 300, 0.5)).samples.empty());
}

TEST(AudioSources, GeneratorDeliversEveryPeriodStampedInOrder) {
  AudioBuffer content = makeTone(16000, 1, 1000, 440, 0.5);
  GeneratedAudioSource src(content, 1000);
  std::vector<AudioBufferPtr> got;
  ASSERT_EQ(src.start([&](AudioBufferPtr b) { got.push_back(std::move(b)); }), AudioAccess::Authorized);
  src.waitUntilDone();
  src.stop();
  ASSERT_EQ(got.size(), 16u);
  std::vector<int16_t> all;
  for (size_t i = 0; i < got.size(); ++i) {
    all.insert(all.end(), got[i]->samples.begin(), got[i]->samples.end());
    if (i) {
      EXPECT_EQ(got[i]->timestampNs - got[i - 1]->timestampNs, 62'500'000);
    }
  }
  EXPECT_EQ(all, content.samples);
}

TEST(AudioSources, AlsaNullDeviceGivesRisingS16Buffers) {
  AlsaAudioSource mic("null", 44100, 1, 441);
  std::mutex m;
  std::condition_variable cv;
  std::vector<AudioBufferPtr> got;
  std::vector<int64_t> heardAt;
  const int64_t before = mediaClockNowNs();
  ASSERT_EQ(mic.start([&](AudioBufferPtr b) {
              std::lock_guard lock(m);
              got.push_back(std::move(b));
              heardAt.push_back(mediaClockNowNs());
              cv.notify_all();
            }),
            AudioAccess::Authorized);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return got.size() >= 5; }));
  }
  mic.stop();
  size_t n = got.size();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(got.size(), n) << "a buffer arrived after stop()";
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(got[i]->sampleRate, 44100);
    EXPECT_EQ(got[i]->channels, 1);
    EXPECT_EQ(got[i]->frames(), 441u);
    if (i) {
      EXPECT_GT(got[i]->timestampNs, got[i - 1]->timestampNs);
    }
    // Paced like a microphone, on the media clock the stamps use: the i-th 10 ms period is not
    // handed over before it has been heard in full, however late a busy machine runs the
    // source; and a stamp marks when its sound began, before it was handed over.
    EXPECT_GE(got[i]->timestampNs, before + int64_t(i) * 10'000'000) << i;
    EXPECT_LE(got[i]->timestampNs + got[i]->durationNs(), heardAt[i] + 1'000'000) << i;
  }
}

TEST(AudioSources, MissingDeviceIsUnavailable) {
  AlsaAudioSource mic("no_such_device_here");
  EXPECT_EQ(mic.start([](AudioBufferPtr) { ADD_FAILURE(); }), AudioAccess::Unavailable);
  EXPECT_FALSE(mic.isRunning());
}

class Players : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(writeWav(dir_.file("beep.wav"), makeTone(22050, 1, 150, 1000, 0.4)));
  }
  test::TempDir dir_;
};

TEST_F(Players, AlsaPlayerRunsToItsCompletionOrStopsWithout) {
  AlsaSoundSink sink("null");
  auto p = sink.makePlayer();
  EXPECT_FALSE(p->open(dir_.file("nothing.mp3")));
  EXPECT_FALSE(p->play());
  ASSERT_TRUE(p->open(dir_.file("beep.wav")));
  EXPECT_NEAR(p->duration(), 3307.0 / 22050, 1e-9);
  p->setVolume(0.5);
  p->setFades(10ms, 10ms);
  std::atomic<int> done{0};
  p->setCompletion([&] { ++done; });
  ASSERT_TRUE(p->play());
  EXPECT_TRUE(p->isPlaying());
  for (int i = 0; i < 300 && p->isPlaying(); ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(p->isPlaying());
  EXPECT_EQ(done, 1);

  ASSERT_TRUE(p->play());
  p->stop();
  EXPECT_FALSE(p->isPlaying());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(done, 1) << "a stopped play completed";
}

TEST_F(Players, RecordingSinkLogsWhatWasAsked) {
  RecordingSoundSink sink;
  auto a = sink.makePlayer();
  auto b = sink.makePlayer();
  int done = 0;
  a->setCompletion([&] { ++done; });
  ASSERT_TRUE(a->open(dir_.file("beep.wav")));
  EXPECT_NEAR(a->duration(), 3307.0 / 22050, 1e-9);
  EXPECT_FALSE(b->open(dir_.file("gone.mp3")));
  EXPECT_FALSE(b->play());
  a->play();
  a->stop();
  a->play();
  sink.finishPlaying();
  sink.finishPlaying();
  using E = RecordingSoundSink::Event;
  std::string beep = dir_.file("beep.wav");
  EXPECT_EQ(sink.events(), (std::vector<E>{{E::Open, beep}, {E::OpenFailed, dir_.file("gone.mp3")},
                                           {E::Play, beep}, {E::Stop, beep}, {E::Play, beep},
                                           {E::Finish, beep}}));
  EXPECT_EQ(done, 1);
  EXPECT_EQ(sink.played(), (std::vector<std::string>{beep, beep}));
}

// One prompt at a time; each completion once, on the loop, with how the prompt ended.
TEST_F(Players, PromptPlayerEndsEachPromptOnce) {
  RecordingSoundSink sink;
  ManualLoop loop;
  PromptPlayer prompts(sink, loop);
  std::vector<std::string> ends;
  auto note = [&](std::string name) {
    return [&ends, name](bool finished) { ends.push_back(name + (finished ? " finished" : " stopped")); };
  };
  std::string beep = dir_.file("beep.wav");
  ASSERT_TRUE(prompts.play(beep, true, note("first")));
  EXPECT_NEAR(prompts.duration(), 3307.0 / 22050, 1e-9);
  ASSERT_TRUE(prompts.play(beep, false, note("second")));  // replaces the first
  loop.drain();
  EXPECT_EQ(ends, std::vector<std::string>{"first stopped"});
  sink.finishPlaying();
  sink.finishPlaying();
  EXPECT_EQ(ends.size(), 1u) << "completions come through the loop";
  loop.drain();
  EXPECT_EQ(ends, (std::vector<std::string>{"first stopped", "second finished"}));
  EXPECT_FALSE(prompts.isPlaying());

  // A fading stop ends after the fade; a plain one at once; a file that does not play at once.
  prompts.play(beep, false, note("third"));
  prompts.stop(true);
  loop.drain();
  EXPECT_TRUE(prompts.isPlaying());
  loop.advance(PromptPlayer::kFadeOut);
  loop.drain();
  EXPECT_FALSE(prompts.isPlaying());
  prompts.setVolume(0.3);
  EXPECT_EQ(prompts.volume(), 1);
  prompts.setVolume(0);
  prompts.play(beep, false, note("fourth"));
  prompts.stop(true);  // muted: nothing to fade
  EXPECT_FALSE(prompts.play(dir_.file("gone.mp3"), false, note("fifth")));
  loop.drain();
  EXPECT_EQ(ends, (std::vector<std::string>{"first stopped", "second finished", "third stopped", "fourth stopped",
                                            "fifth stopped"}));
  sink.finishPlaying();
  loop.drain();
  EXPECT_EQ(ends.size(), 5u);

  AudioPlayer didi(sink);
  EXPECT_TRUE(didi.playFile(beep));
  EXPECT_TRUE(didi.isPlaying());
  EXPECT_FALSE(didi.playFile(dir_.file("gone.mp3")));
  EXPECT_EQ(sink.played().size(), 5u);
}

// A screen's prompts may outlive the loop (a host ends its loop first): the end the player's
// thread reports then, and a fade still pending, are let go.
TEST_F(Players, APromptPlayerThatOutlivesItsLoopLetsItsEndsGo) {
  RecordingSoundSink sink;
  auto loop = std::make_unique<ManualLoop>();
  int ends = 0;
  {
    PromptPlayer prompts(sink, *loop);
    ASSERT_TRUE(prompts.play(dir_.file("beep.wav"), false, [&ends](bool) { ++ends; }));
    prompts.stop(true);  // fading out on the loop
    loop.reset();
    sink.finishPlaying();  // the player's thread reports the end
  }
  EXPECT_EQ(ends, 0);
}

}  // namespace
}  // namespace mvs::platform
