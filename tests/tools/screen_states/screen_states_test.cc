// The screen states render_screens draws show what is drawn at random the same way on every
// reach: the tool reaches each state once per phone size, and its window once more, so a state
// that drew afresh would show a person different screens under one name.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QImage>

#include <string>
#include <vector>

#include "face_verification/NQAdvancedFaceVerifyViewController.h"
#include "face_verification/NQFaceKalaokViewController.h"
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

// The tool lets each state's bed go, its loop with it, while the digit screen counts its digits
// (a timer whose tick holds the prompter): the screen, and what its counting holds, go with it.
TEST(ScreenStates, ADigitScreenWhoseBedGoesMidCountGoesWithIt) {
  auto bed = reach(state("face-digit-digits-dark"), kSizes[0]);
  auto* nav = dynamic_cast<ui::NavigationController*>(bed->window->rootViewController().get());
  ASSERT_NE(nav, nullptr);
  auto* screen = dynamic_cast<NQAdvancedFaceVerifyViewController*>(nav->topViewController());
  ASSERT_NE(screen, nullptr);
  std::weak_ptr<ui::ViewController> shown = screen->weak_from_this();
  std::weak_ptr<NQFaceKalaokViewController> prompter = screen->kalaokViewController;
  ASSERT_FALSE(prompter.expired());
  bed.reset();
  EXPECT_TRUE(prompter.expired());
  EXPECT_TRUE(shown.expired());
}

TEST(ScreenStates, TheSetPinKeypadIsShuffledTheSameOnEveryReach) {
  qtApp();
  auto drawn = [] {
    auto bed = reach(state("set-pin-three-dots"), kSizes[0]);
    const QImage img = ui::qt::renderHost(*bed->host, bed->host->now(), 1).convertToFormat(QImage::Format_RGB32);
    return QCryptographicHash::hash(QByteArrayView(img.constBits(), img.sizeInBytes()), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
  };
  const std::string first = drawn();
  reachOthers();
  EXPECT_EQ(drawn(), first);
}

}  // namespace
}  // namespace mvs::test
