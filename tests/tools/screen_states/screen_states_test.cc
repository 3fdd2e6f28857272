// The screen states render_screens draws show what is drawn at random the same way on every
// reach: the tool reaches each state once per phone size, and its window once more, so a state
// that drew afresh would show a person different screens under one name.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QImage>

#include <string>
#include <vector>

#include "liveness/MV_LivingCheckViewController.h"
#include "platform/ui_qt/qt_renderer.h"
#include "tests/platform/ui_qt/qt_app.h"
#include "testsupport/ui/screen_registry.h"

namespace mvs::test {
namespace {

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
  EXPECT_EQ(states, 10);
}

}  // namespace
}  // namespace mvs::test
