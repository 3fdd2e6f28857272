// The sideways slide in a real host transition: frames at start and end, z-order, cancelling.

#include <gtest/gtest.h>

#include <algorithm>

#include "core/MERQAnimationModel.h"
#include "platform/fixed_device_info.h"
#include "platform/manual_loop.h"
#include "platform/ui/ui_host.h"

namespace mvs {
namespace {

using namespace std::chrono_literals;
using ui::Rect;

// Keeps the running context so a test can cancel it.
struct Recording : MERQAnimationModel {
  ui::TransitionContext* running = nullptr;
  void animateTransition(ui::TransitionContext& c) override {
    running = &c;
    MERQAnimationModel::animateTransition(c);
  }
};

struct Stage {
  platform::ManualLoop loop;
  platform::FixedDeviceInfo device;
  ui::UiHost host{loop, device};
  std::shared_ptr<ui::Window> window = host.makeWindow();
  std::shared_ptr<ui::ViewController> a = make("A");
  Stage() {
    window->setRootViewController(a);
    window->makeKeyAndVisible();
    loop.advance(1s);
    host.clearEvents();
  }
  static std::shared_ptr<ui::ViewController> make(const char* id) {
    auto c = std::make_shared<ui::ViewController>();
    c->id = id;
    return c;
  }
  Rect shown(ui::ViewController& c) { return c.view().shownFrame(host.now()); }
};

TEST(MERQAnimationModel, SharedDelegateAndDuration) {
  EXPECT_EQ(&MERQAnimationModel::shareInstance(), &MERQAnimationModel::shareInstance());
  EXPECT_EQ(MERQAnimationModel::kDuration, 270ms);
}

TEST(MERQAnimationModel, PresentAndDismissFrames) {
  Stage s;
  auto b = Stage::make("B");
  b->transitioningDelegate = &MERQAnimationModel::shareInstance();
  s.a->present(b, true);
  EXPECT_EQ(s.shown(*b), (Rect{375, 0, 375, 667}));
  EXPECT_EQ(s.shown(*s.a), (Rect{0, 0, 375, 667}));
  s.loop.advance(269ms);
  EXPECT_LT(s.shown(*b).x, 1.0);
  EXPECT_GT(s.shown(*b).x, 0.0);
  s.loop.advance(1ms);
  EXPECT_EQ(s.shown(*b), (Rect{0, 0, 375, 667}));
  EXPECT_EQ(s.shown(*s.a), (Rect{-375, 0, 375, 667}));
  s.loop.advance(1s);
  EXPECT_EQ(s.host.eventTexts().back(), "presented B");

  // Not a mirror image: the screen underneath comes back from 30 %, below the leaving one.
  s.a->dismiss(true);
  EXPECT_EQ(s.shown(*s.a), (Rect{-112.5, 0, 375, 667}));
  const auto& subs = s.window->subviews();
  auto posA = std::find_if(subs.begin(), subs.end(), [&](auto& v) { return v.get() == &s.a->view(); });
  auto posB = std::find_if(subs.begin(), subs.end(), [&](auto& v) { return v.get() == &b->view(); });
  ASSERT_TRUE(posA != subs.end() && posB != subs.end());
  EXPECT_LT(posA, posB);
  s.loop.advance(270ms);
  EXPECT_EQ(s.shown(*s.a), (Rect{0, 0, 375, 667}));
  s.loop.advance(1s);
  EXPECT_EQ(b->view().window(), nullptr);
  EXPECT_EQ(s.host.eventTexts().back(), "dismissed B");
}

TEST(MERQAnimationModel, CancelledPresentationRemovesTheIncomingView) {
  Stage s;
  Recording model;
  auto b = Stage::make("B");
  b->transitioningDelegate = &model;
  bool done = false;
  s.a->present(b, true, [&] { done = true; });
  s.loop.advance(100ms);
  ASSERT_NE(model.running, nullptr);
  model.running->cancelInteractiveTransition();
  s.loop.advance(1s);
  EXPECT_FALSE(done);
  EXPECT_EQ(b->view().window(), nullptr);
  EXPECT_EQ(s.a->presentedViewController(), nullptr);
  EXPECT_EQ(s.host.eventTexts().back(), "transition-cancelled B present");
}

}  // namespace
}  // namespace mvs
