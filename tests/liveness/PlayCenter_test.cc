// Voice prompts on a manual loop, timed by the durations decoded from the bundle's own files.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>

#include "liveness/MERQ_FaceUtils.h"
#include "liveness/PlayCenter.h"
#include "platform/manual_loop.h"
#include "platform/media/sound_decoder.h"
#include "platform/paths.h"
#include "testsupport/temp_dir.h"

namespace mvs {
namespace {

using namespace std::chrono_literals;
using platform::Duration;
using E = platform::RecordingSoundSink::Event;

// Milliseconds of a prompt, rounded up as the player's end timer is.
Duration promptMs(const std::string& name) {
  auto path = MERQ_FaceUtils::getResurce(name, "mp3", "voice");
  EXPECT_TRUE(path) << name;
  auto sound = platform::decodeSoundFile(path.value_or(""));
  EXPECT_TRUE(sound) << name;
  if (!sound) return Duration(0);
  return Duration(int64_t(std::ceil(double(sound->frames()) * 1000.0 / sound->sampleRate - 1e-6)));
}

class Prompts : public ::testing::Test {
 protected:
  void SetUp() override {
    center().resetForTesting();
    center().setEnvironment(&loop_, &sink_);
  }
  void TearDown() override { center().resetForTesting(); }
  static PlayCenter& center() { return PlayCenter::share(); }
  std::function<void()> count(int& n) {
    return [&n] { ++n; };
  }
  std::string voice(const std::string& name) { return *MERQ_FaceUtils::getResurce(name, "mp3", "voice"); }

  platform::ManualLoop loop_;
  platform::RecordingSoundSink sink_;
};

TEST_F(Prompts, CompletionComesAfterTheDurationPlusThePause) {
  struct Case {
    std::string name;
    double pause;
  };
  for (const Case& c : {Case{"keepfaceinrect", 2.0}, Case{"verygood", 0}, Case{"didi", 0}, Case{"eye", -1}}) {
    SCOPED_TRACE(c.name);
    Duration due = promptMs(c.name) + (c.pause > 0 ? Duration(int64_t(c.pause * 1000)) : 0ms);
    int done = 0;
    Duration start = loop_.now();
    center().playSound(c.name, c.pause, count(done));
    EXPECT_EQ(sink_.played().back(), voice(c.name));
    loop_.advance(due - 1ms);
    EXPECT_EQ(done, 0) << "1 ms early";
    loop_.advance(1ms);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(loop_.now() - start, due);
    loop_.advance(10s);
    EXPECT_EQ(done, 1);
  }
}

TEST_F(Prompts, PromptsThatCannotPlayNeverComplete) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/RUDoviZ2Azid.bundle/voice");
  ASSERT_TRUE(test::writeFile(dir.path() + "/RUDoviZ2Azid.bundle/voice/corrupt.mp3", std::string(4000, '\x42')));
  std::string root = platform::resourceRoot();
  ASSERT_TRUE(platform::setResourceRoot(dir.path()));
  int done = 0;
  center().playSound("corrupt", 0, count(done));
  center().playSound("missing", 0, count(done));
  center().playSound("", 0, count(done));
  loop_.advance(60s);
  EXPECT_EQ(done, 0);
  EXPECT_TRUE(sink_.played().empty());
  // Without a bundle at all nothing is found.
  ASSERT_TRUE(platform::setResourceRoot(dir.path() + "/nowhere"));
  EXPECT_FALSE(MERQ_FaceUtils::getResurce("eye", "mp3", "voice"));
  ASSERT_TRUE(platform::setResourceRoot(root));
  EXPECT_TRUE(MERQ_FaceUtils::getResurce("eye", "mp3", "voice"));
}

TEST_F(Prompts, StoppingSilencesAtOnceAndDropsTheCompletion) {
  int done = 0;
  center().playSound("keepfaceinrect", 2.0, count(done));
  loop_.advance(500ms);
  center().isStop();
  EXPECT_FALSE(center().isPlaySound);
  EXPECT_EQ(sink_.events().back(), (E{E::Stop, voice("keepfaceinrect")}));
  EXPECT_TRUE(center().newPlayer);  // stopped, still held
  center().playSound("eye", 0, count(done));  // off: nothing at all
  loop_.advance(60s);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(sink_.played().size(), 1u);
  // On again, but a name without a file: still nothing.
  center().isPlay();
  center().playSound("nosuchprompt", 0, count(done));
  loop_.advance(60s);
  EXPECT_EQ(done, 0);
}

TEST_F(Prompts, OnlyTheCurrentPromptCompletesOnceAtItsOwnEnd) {
  // A short prompt replaced by a long one: the first's end falls while the second plays, and
  // must neither run its own completion nor end the second early.
  int first = 0, second = 0;
  center().playSound("didi", 0, count(first));
  loop_.advance(100ms);
  center().playSound("keepfaceinrect", 0, count(second));
  auto ev = sink_.events();
  EXPECT_NE(std::find(ev.begin(), ev.end(), E{E::Stop, voice("didi")}), ev.end());
  loop_.advance(promptMs("keepfaceinrect") - 1ms);
  EXPECT_EQ(second, 0);
  loop_.advance(1ms);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);

  // Stop, on again, a new prompt while the stopped prompt's pause is pending: only the new one.
  int old = 0, fresh = 0;
  center().playSound("verygood", 2.0, count(old));
  loop_.advance(promptMs("verygood") + 500ms);  // in its pause
  center().isStop();
  center().isPlay();
  center().playSound("didi", 0, count(fresh));
  loop_.advance(60s);
  EXPECT_EQ(old, 0);
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(loop_.pendingTimers(), 0u);
}

// The player is the process's: a host whose loop goes with a prompt still timed on it, and which
// then runs the next check on a new loop, gets that check's prompts on the new loop.
TEST_F(Prompts, ALoopThatGoesWithAPromptTimedOnItLeavesTheNextLoopWhole) {
  auto gone = std::make_unique<platform::ManualLoop>();
  center().setEnvironment(gone.get(), &sink_);
  int done = 0;
  center().playSound("verygood", 1.0, count(done));
  gone.reset();
  center().setEnvironment(&loop_, &sink_);
  center().playSound("didi", 0, count(done));
  loop_.advance(promptMs("didi"));
  EXPECT_EQ(done, 1);
}

TEST(PromptsOnAlsa, EveryPromptPlaysOnTheNullDevice) {
  platform::AlsaSoundSink sink("null");
  std::vector<std::unique_ptr<platform::SoundPlayer>> players;
  std::atomic<int> done{0};
  const char* names[] = {"keepfaceinrect", "didi", "verygood", "eye", "mouth", "head"};
  for (const char* n : names) {
    auto p = sink.makePlayer();
    auto path = MERQ_FaceUtils::getResurce(n, "mp3", "voice");
    ASSERT_TRUE(path && p->open(*path)) << n;
    p->setCompletion([&] { ++done; });
    ASSERT_TRUE(p->play());
    players.push_back(std::move(p));
  }
  for (int i = 0; i < 800 && done < 6; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done, 6);
}

}  // namespace
}  // namespace mvs
