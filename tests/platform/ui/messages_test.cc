// Alerts, the HUD, toasts, pop-up overlays and repeating timers on the manual loop.
#include <gtest/gtest.h>

#include "platform/ui/alert.h"
#include "platform/ui/repeating_timer.h"
#include "testsupport/ui/ui_test_bed.h"

namespace mvs::ui {
namespace {

using namespace std::chrono_literals;

// A bed with a bare root screen, on which the tests put alerts, HUDs, toasts and animations. Time
// passes only when a test advances the bed, so states can be checked at an exact millisecond, on
// either side of a deadline. Several tests end by comparing the host's whole event log, so an
// extra, missing or misplaced event fails them as well.
struct Screen {
  test::UiTestBed bed;
  std::shared_ptr<ViewController> home = std::make_shared<ViewController>();
  Screen() {
    home->id = "home";
    bed.setRoot(home);
  }
};

TEST(Alert, ATappedActionClosesTheAlertThenRunsItsHandler) {
  Screen s;
  auto alert = AlertController::create("PIN码不能为空", "");
  // Starts as true, so only a handler that ran and found no presented controller can make it
  // false.
  bool stillPresented = true;
  int handled = 0;
  alert->addAction({"取消", AlertActionStyle::Cancel, nullptr});
  alert->addAction({"确定", AlertActionStyle::Default, [&](const AlertAction& a) {
                      ++handled;
                      EXPECT_EQ(a.title, "确定");
                      stillPresented = s.home->presentedViewController() != nullptr;
                    }});
  s.home->present(alert, true);
  s.bed.advance(300ms);
  EXPECT_EQ(s.bed.driver->findText("PIN码不能为空")->kind(), std::string("Label"));
  EXPECT_EQ(s.home->view().window(), s.bed.window.get()) << "an alert leaves the screen under it in place";
  EXPECT_EQ(alert->supportedInterfaceOrientations(), kOrientationMaskPortrait);
  s.bed.driver->tapAlertAction("确定");
  s.bed.driver->tapAlertAction("确定");  // a second tap while closing does nothing
  // The tap only starts the closing. The handler waits until the alert has gone, and by then the
  // screen beneath no longer counts it as presented.
  EXPECT_EQ(handled, 0);
  s.bed.advance(300ms);
  EXPECT_EQ(handled, 1);
  EXPECT_FALSE(stillPresented);
  EXPECT_EQ(s.bed.host->eventTexts(),
            (std::vector<std::string>{"alert-shown PIN码不能为空", "alert-closed PIN码不能为空"}));
}

TEST(Hud, FadesInTakesTouchesAndHidesAfterADelay) {
  Screen s;
  auto hud = Hud::addTo(s.home->view());
  hud->labelText = "加载中...";
  // The decimal point matters: 120 / 255 in integers would be 0 and the bezel black.
  hud->bezelColor = Color{120 / 255.0, 120 / 255.0, 120 / 255.0, 0.8};
  hud->show(true);
  auto now = [&] { return s.bed.host->now(); };
  EXPECT_EQ(hud->shownAlpha(now()), 0);
  // The HUD takes touches from the moment it is shown, while the fade has it still fully
  // transparent.
  EXPECT_EQ(s.bed.host->hitTest({10, 10}), hud.get());
  s.bed.advance(Hud::kFadeDuration);
  EXPECT_EQ(hud->shownAlpha(now()), 1);
  hud->hideAfter(1s);
  // One millisecond short of the delay the HUD is still up; the next one hides it.
  s.bed.advance(999ms);
  EXPECT_TRUE(hud->isShown());
  s.bed.advance(1ms);
  EXPECT_FALSE(hud->isShown());
  EXPECT_NE(s.bed.host->hitTest({10, 10}), hud.get()) << "touches go through at once";
  // isShown turns false when hiding starts, but the hidden flag is set only once the fade has
  // ended.
  s.bed.advance(Hud::kFadeDuration);
  EXPECT_TRUE(hud->hidden);
  EXPECT_EQ(hud->superview(), &s.home->view()) << "kept for the next show";
  hud->hideAfter(1s);
  hud->show(false);  // a show cancels a pending hide
  // Twice the cancelled delay passes, so a hide that was still pending would have shown itself,
  // here and as a second "hud-hidden" in the log.
  s.bed.advance(2s);
  EXPECT_TRUE(hud->isShown());
  EXPECT_EQ(s.bed.host->eventTexts(), (std::vector<std::string>{"hud-shown 加载中...", "hud-hidden 加载中...",
                                                                "hud-shown 加载中..."}));
}

TEST(Toast, LooksAsSpecifiedAndGoesAtItsTimeFromCreation) {
  Screen s;
  auto first = Toast::create(*s.bed.host, "");
  // The first toast waits a second between creation and show. It is gone at 1.5 s, only half a
  // second after being shown, while the second, created at 1 s, stays then and is gone by 2.5 s.
  // The time therefore runs from creation.
  s.bed.advance(1s);
  first->show();
  auto second = Toast::create(*s.bed.host, std::string(60, 'w'));
  second->show();
  // Empty: the smallest box, 50 points above the middle.
  EXPECT_EQ(first->label().frame(), (Rect{187.5 - 90, 333.5 - 50 - 22, 180, 44}));
  EXPECT_EQ(first->frame(), s.bed.host->screenBounds());
  // Long: 0.6 of the screen wide, wrapped, still centred.
  Rect long_ = second->label().frame();
  // 0.6 of 375 points is 225. A width above 200 shows that the text uses that room, and a height
  // above 44 that it wraps onto further lines.
  EXPECT_LE(long_.width, 225);
  EXPECT_GT(long_.width, 200);
  EXPECT_GT(long_.height, 44);
  EXPECT_EQ(long_.midX(), 187.5);
  s.bed.advance(500ms);
  EXPECT_EQ(first->superview(), nullptr);
  EXPECT_EQ(second->superview(), s.bed.window.get());
  s.bed.advance(1s);
  EXPECT_EQ(second->superview(), nullptr);
  // Once the test's own handle is dropped, neither the window nor a timer may still hold the
  // finished toast.
  std::weak_ptr<Toast> gone = first;
  first.reset();
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(s.bed.host->eventTexts(), (std::vector<std::string>{"toast", "toast " + std::string(60, 'w')}));
}

TEST(Overlays, PopUpsAddedToAWindowAreLogged) {
  Screen s;
  auto popup = std::make_shared<View>(s.bed.host->screenBounds());
  popup->id = "pinPopup";
  // Added straight to the window without being presented by a screen; the host logs its coming and
  // going by id.
  s.bed.host->keyWindow()->addSubview(popup);
  popup->removeFromSuperview();
  EXPECT_EQ(s.bed.host->eventTexts(),
            (std::vector<std::string>{"overlay-added pinPopup", "overlay-removed pinPopup"}));
}

TEST(Animations, LinearRepeatingAndImageSequences) {
  Screen s;
  auto v = std::make_shared<View>(Rect{0, 0, 10, 10});
  s.home->view().addSubview(v);
  auto now = [&] { return s.bed.host->now(); };
  int completions = 0;
  // A repeat count of 0 means without end, so the completion never runs. A full turn in one linear
  // second gives a quarter turn at 250 ms, and the same again at 1250 ms.
  s.bed.host->animate(1s, [&] { v->setRotation(2 * M_PI); }, [&](bool) { ++completions; }, AnimationCurve::Linear, 0);
  s.bed.advance(250ms);
  EXPECT_NEAR(v->shownRotation(now()), M_PI / 2, 1e-9);
  s.bed.advance(1s);
  EXPECT_NEAR(v->shownRotation(now()), M_PI / 2, 1e-9) << "repeats forever";
  s.bed.advance(10s);
  EXPECT_EQ(completions, 0);
  // With reversing on, each direction counts as one of the two repeats: alpha falls from 1 to 0 in
  // the first second and rises in the next. At 1500 ms it is 0.5, and the completion runs once at
  // 2000 ms.
  s.bed.host->animate(1s, [&] { v->setAlpha(0); }, [&](bool) { ++completions; }, AnimationCurve::Linear, 2, true);
  s.bed.advance(1500ms);
  EXPECT_NEAR(v->shownAlpha(now()), 0.5, 1e-9);  // on the way back
  s.bed.advance(500ms);
  EXPECT_EQ(completions, 1);

  ImageView iv;
  std::vector<ImagePtr> frames;
  for (uint8_t i = 0; i < 4; ++i) frames.push_back(makeImage(platform::Image::filled(1, 1, i, 0, 0)));
  iv.animationImages = frames;
  iv.animationDuration = 400ms;
  iv.animationRepeatCount = 1;
  // The image view takes its times as arguments and needs no host. Four frames in 400 ms last 100
  // ms each, so 250 ms falls in frame 2; after the single run the still image is back.
  iv.startAnimating(0ms);
  EXPECT_EQ(iv.shownImage(250ms), frames[2]);
  EXPECT_EQ(iv.shownImage(400ms), iv.image);
}

class Countdown {
 public:
  int ticks = 0;
};

TEST(RepeatingTimer, TicksOnTheLoopAndHoldsItsTargetWeakly) {
  test::UiTestBed bed;
  auto screen = std::make_shared<Countdown>();
  // The tick receives its target as an argument and captures nothing, so the callback cannot keep
  // the target alive.
  auto timer = RepeatingTimer::schedule<Countdown>(bed.loop, 1s, screen, [](Countdown& c) { ++c.ticks; });
  bed.advance(60s);
  // The first tick comes after a full interval, not at the start, and the one due exactly at 60 s
  // is included.
  EXPECT_EQ(screen->ticks, 60);

  auto stopped = std::make_shared<Countdown>();
  auto t2 = RepeatingTimer::schedule<Countdown>(bed.loop, 1s, stopped, [](Countdown& c) { ++c.ticks; });
  t2->invalidate();
  bed.advance(5s);
  EXPECT_EQ(stopped->ticks, 0);
  EXPECT_FALSE(t2->isValid());

  std::weak_ptr<Countdown> released = screen;
  long long ticked = timer->ticks();
  screen.reset();
  EXPECT_TRUE(released.expired()) << "the timer kept the screen alive";
  // The timer finds its target gone, stops itself without counting another tick and leaves nothing
  // pending on the loop.
  bed.advance(2s);
  EXPECT_FALSE(timer->isValid());
  EXPECT_EQ(timer->ticks(), ticked);
  EXPECT_EQ(bed.loop.pendingTimers(), 0u);
}

// A screen with a timer, which it stops as it goes.
struct CountingScreen {
  std::shared_ptr<RepeatingTimer> timer;
  int ticks = 0;
  ~CountingScreen() {
    // Reached in one case below after the loop has been destroyed, so stopping the timer must then
    // do nothing. The check is for a screen that was never given a timer.
    if (timer) timer->invalidate();
  }
};

// A timer may outlive its loop: a host ends its loop before its screens go. The loop's end stops
// the timer and lets its tick go, with what the tick holds (a countdown's tick holds its screen
// while it counts), and the screen's stopping it afterwards reaches nothing.
TEST(RepeatingTimer, ATimerWhoseLoopGoesReachesNothingAndLetsItsTickGo) {
  for (bool tickHoldsScreen : {true, false}) {
    SCOPED_TRACE(tickHoldsScreen ? "the tick holds the screen" : "the timer holds its screen weakly");
    auto loop = std::make_unique<platform::ManualLoop>();
    auto screen = std::make_shared<CountingScreen>();
    if (tickHoldsScreen) {
      // This makes a ring: the screen owns the timer, the timer its tick, and the tick the screen.
      // It lasts until the timer lets the tick go.
      screen->timer =
          RepeatingTimer::schedule(*loop, 1s, std::weak_ptr<const void>(screen), [screen] { ++screen->ticks; });
    } else {
      screen->timer = RepeatingTimer::schedule<CountingScreen>(*loop, 1s, screen, [](CountingScreen& s) { ++s.ticks; });
    }
    loop->advance(2s);
    ASSERT_EQ(screen->ticks, 2);
    std::weak_ptr<CountingScreen> watch = screen;
    // A handle of its own, so the timer can still be asked once the screen has gone.
    std::shared_ptr<RepeatingTimer> timer = screen->timer;
    // Now only the tick keeps the screen, so the end of the loop has to free it. In the other case
    // the test keeps the screen until after the loop, and its destructor then stops a timer that
    // has no loop.
    if (tickHoldsScreen) screen.reset();
    loop.reset();
    EXPECT_FALSE(timer->isValid());
    screen.reset();
    EXPECT_TRUE(watch.expired()) << "the tick still holds the screen";
  }
  // Started on the link of a loop that has gone: it never ticks, and holds nothing.
  auto loop = std::make_unique<platform::ManualLoop>();
  auto link = loop->link();
  loop.reset();
  auto held = std::make_shared<int>(0);
  auto timer = RepeatingTimer::schedule(link, 1s, held, [held] { ++*held; });
  EXPECT_FALSE(timer->isValid());
  // The lambda's copy raised the count to 2. It is back at 1 only if the timer kept neither the
  // tick nor a strong hold on its target.
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace mvs::ui
