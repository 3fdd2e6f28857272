// The screen states render_screens draws show what is drawn at random the same way on every
// reach: the tool reaches each state once per phone size, and its window once more, so a state
// that drew afresh would show a person different screens under one name.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QImage>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "face_verification/NQAdvancedFaceVerifyViewController.h"
#include "face_verification/NQFaceKalaokViewController.h"
#include "liveness/MV_LivingCheckViewController.h"
#include "platform/ui_qt/qt_renderer.h"
#include "tests/platform/ui_qt/qt_app.h"
#include "testsupport/ui/screen_registry.h"

namespace mvs::test {
namespace {

using namespace std::chrono_literals;

const platform::ScreenMetrics kSizes[] = {{375, 667, 20, 0}, {414, 736, 20, 0}, {320, 568, 20, 0}};

const ScreenState& state(const std::string& name) {
  for (const auto& s : screenStates())
    if (s.name() == name) return s;
  throw std::runtime_error("no screen state " + name);
}

// Between two reaches of a state, the tool reaches others.
void reachOthers() {
  for (const char* name : {"proof-toast", "pin-popup-tip"}) reach(state(name), kSizes[0]);
}

// The picture of a fresh reach of the state, as a hash.
std::string drawn(const ScreenState& s, const platform::ScreenMetrics& m = kSizes[0]) {
  qtApp();
  auto bed = reach(s, m);
  const QImage img = ui::qt::renderHost(*bed->host, bed->host->now(), 1).convertToFormat(QImage::Format_RGB32);
  return QCryptographicHash::hash(QByteArrayView(img.constBits(), img.sizeInBytes()), QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

TEST(ScreenStates, TheLivenessCheckDrawsOneActionOrderOnEveryReach) {
  std::vector<std::vector<LivenessActionType>> orders;
  for (const auto& m : kSizes) {
    auto bed = reach(state("liveness-checking-white"), m);
    auto* screen =
        dynamic_cast<MV_LivingCheckViewController*>(bed->window->rootViewController()->presentedViewController());
    ASSERT_NE(screen, nullptr);
    orders.push_back(screen->viewModel()->faceTypeArr());
    ASSERT_EQ(orders.back().size(), 3u);
    reachOthers();
  }
  EXPECT_EQ(orders[1], orders[0]);
  EXPECT_EQ(orders[2], orders[0]);
}

// A face screen's loop goes while the screen waits on its framing timer, or while the digit
// screen counts its digits (a timer whose tick holds the prompter): the tool lets each state's
// bed go, and an application that quits may keep its root past its screen host and loop. The
// screen, and what its timers hold, go with the root, reaching no loop that has gone.
TEST(ScreenStates, AFaceScreenWhoseLoopGoesGoesWithItsRoot) {
  for (const char* name : {"face-action-framing-dark", "face-digit-framing-dark", "face-digit-digits-dark"}) {
    for (bool rootKept : {false, true}) {
      SCOPED_TRACE(std::string(name) + (rootKept ? ", the application keeps its root past its loop" : ""));
      auto bed = reach(state(name), kSizes[0]);
      std::shared_ptr<ui::ViewController> root = bed->window->rootViewController();
      ui::ViewController* screen = bed->host->topViewController();
      ASSERT_NE(dynamic_cast<NQFaceBasicController*>(screen), nullptr);
      std::weak_ptr<ui::ViewController> shown = screen->weak_from_this();
      std::weak_ptr<NQFaceKalaokViewController> prompter;
      if (auto* digits = dynamic_cast<NQAdvancedFaceVerifyViewController*>(screen)) {
        prompter = digits->kalaokViewController;
      }
      if (!rootKept) root.reset();
      bed.reset();
      root.reset();
      // Its camera and analysis threads may hold it a moment longer, and let it go on their own.
      auto gone = [&] { return shown.expired() && prompter.expired(); };
      for (int waited = 0; waited < 20000 && !gone(); ++waited) std::this_thread::sleep_for(1ms);
      EXPECT_TRUE(shown.expired());
      EXPECT_TRUE(prompter.expired());
    }
  }
}

// The digit screen's large "准备读...", measured in the font the window draws, stays inside the
// face frame's hole (two thirds of the screen wide) with a margin on every phone size, as the
// other prompts over the camera do, and is still the largest words on the screen.
TEST(ScreenStates, TheDigitScreensSweepWordsFitInsideTheFaceFrame) {
  qtApp();
  for (const auto& m : kSizes) {
    SCOPED_TRACE(std::to_string(int(m.width)) + "x" + std::to_string(int(m.height)));
    auto bed = reach(state("face-digit-sweep-light"), m);
    auto* screen = dynamic_cast<NQAdvancedFaceVerifyViewController*>(bed->host->topViewController());
    ASSERT_NE(screen, nullptr);
    const auto& prompter = *screen->kalaokViewController;
    for (const ui::Label* words : {prompter.kalaOkLabel.get(), prompter.kalaOkRedLabel.get()}) {
      EXPECT_FALSE(words->hidden);
      EXPECT_EQ(words->text.get(), "准备读...");
      const double width = words->sizeThatFits(0).width;
      EXPECT_LE(width, m.width * 2 / 3 * 0.8);
      EXPECT_GT(width, m.width * 0.4);
      EXPECT_LE(words->font.get().size, 90 * m.width / 375);
    }
  }
}

TEST(ScreenStates, TheSetPinKeypadIsShuffledTheSameOnEveryReach) {
  const std::string first = drawn(state("set-pin-three-dots"));
  reachOthers();
  EXPECT_EQ(drawn(state("set-pin-three-dots")), first);
}

// A state whose camera delivers on a thread of its own is drawn once that camera's frame is in
// and all it set off has reached the screen, however quickly the machine gets there.
TEST(ScreenStates, CameraStatesDrawTheSameOnEveryReach) {
  int states = 0;
  for (const auto& s : screenStates()) {
    if (s.screen != "face-digit") continue;
    ++states;
    SCOPED_TRACE(s.name());
    const std::string first = drawn(s);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(drawn(s), first) << "reach " << i + 2;
  }
  EXPECT_EQ(states, 12);
}

}  // namespace
}  // namespace mvs::test
