// Controllers on a manual loop: appearance order for every way a screen comes and goes,
// completions only after their animations, custom transitions and refused presentations.
#include <gtest/gtest.h>

#include "platform/fixed_device_info.h"
#include "platform/keychain_flow.h"
#include "platform/log.h"
#include "platform/manual_loop.h"
#include "platform/ui/alert.h"
#include "platform/ui/controls.h"
#include "testsupport/ui/proof_screen.h"
#include "testsupport/ui/quitting_app.h"
#include "testsupport/ui/ui_test_bed.h"

namespace mvs::ui {
namespace {

using namespace std::chrono_literals;
using Log = std::vector<std::string>;

class Recorder : public ViewController {
 public:
  Recorder(std::string n, Log& log) : log_(log) { id = std::move(n); }
  void viewDidLoad() override { log_.push_back(id + ".load"); }
  void viewWillAppear(bool) override { log_.push_back(id + ".willAppear"); }
  void viewDidAppear(bool) override { log_.push_back(id + ".didAppear"); }
  void viewWillDisappear(bool) override { log_.push_back(id + ".willDisappear"); }
  void viewDidDisappear(bool) override { log_.push_back(id + ".didDisappear"); }

 private:
  Log& log_;
};

struct Stage {
  Log log;  // the screens' calls reach it until the host has closed its window
  test::UiTestBed bed;
  std::shared_ptr<Recorder> make(const std::string& n) { return std::make_shared<Recorder>(n, log); }
  ViewController::Completion done() {
    return [this] { log.push_back("done"); };
  }
};

struct LifecycleCase {
  const char* name;
  // Builds the starting screens, then (with the log cleared) starts the change.
  std::function<void(Stage&)> setup;
  std::function<void(Stage&)> act;
  platform::Duration animation;
  Log atStart;
  Log atEnd;
  std::vector<std::string> events;
};

TEST(Lifecycle, OrderTable) {
  std::shared_ptr<NavigationController> nav;
  std::shared_ptr<ViewController> a;
  std::vector<LifecycleCase> cases = {
      {"push",
       [&](Stage& s) {
         nav = std::make_shared<NavigationController>(s.make("A"));
         s.bed.setRoot(nav);
       },
       [&](Stage& s) { nav->pushViewController(s.make("B"), true, s.done()); }, NavigationController::kPushDuration,
       {"B.load", "B.willAppear", "A.willDisappear"},
       {"A.didDisappear", "B.didAppear", "done"},
       {"pushed B"}},
      {"pop",
       [&](Stage& s) {
         nav = std::make_shared<NavigationController>(s.make("A"));
         s.bed.setRoot(nav);
         nav->pushViewController(s.make("B"), false);
         s.bed.settle();
       },
       [&](Stage& s) { nav->popViewController(true, s.done()); }, NavigationController::kPushDuration,
       {"B.willDisappear", "A.willAppear"},
       {"B.didDisappear", "A.didAppear", "done"},
       {"popped B"}},
      {"pop to root: the screens between hear nothing",
       [&](Stage& s) {
         nav = std::make_shared<NavigationController>(s.make("A"));
         s.bed.setRoot(nav);
         nav->pushViewController(s.make("B"), false);
         nav->pushViewController(s.make("C"), false);
         s.bed.settle();
       },
       [&](Stage& s) { nav->popToRootViewController(true, s.done()); }, NavigationController::kPushDuration,
       {"C.willDisappear", "A.willAppear"},
       {"C.didDisappear", "A.didAppear", "done"},
       {"popped C"}},
      {"present",
       [&](Stage& s) {
         a = s.make("A");
         s.bed.setRoot(a);
       },
       [&](Stage& s) { a->present(s.make("B"), true, s.done()); }, UiHost::kPresentDuration,
       {"B.load", "B.willAppear", "A.willDisappear"},
       {"A.didDisappear", "B.didAppear", "done"},
       {"presented B"}},
      {"dismiss",
       [&](Stage& s) {
         a = s.make("A");
         s.bed.setRoot(a);
         a->present(s.make("B"), false);
         s.bed.settle();
       },
       [&](Stage& s) { a->presentedViewController()->dismiss(true, s.done()); }, UiHost::kPresentDuration,
       {"B.willDisappear", "A.willAppear"},
       {"B.didDisappear", "A.didAppear", "done"},
       {"dismissed B"}},
      {"dismissing a navigation controller with a stack: its top hears it",
       [&](Stage& s) {
         a = s.make("A");
         s.bed.setRoot(a);
         auto flow = std::make_shared<NavigationController>(s.make("B"));
         flow->id = "flow";
         a->present(flow, false);
         s.bed.settle();
         flow->pushViewController(s.make("C"), false);
         s.bed.settle();
       },
       [&](Stage& s) { a->dismiss(true, s.done()); }, UiHost::kPresentDuration,
       {"C.willDisappear", "A.willAppear"},
       {"C.didDisappear", "A.didAppear", "done"},
       {"dismissed flow"}},
      {"dismissing a controller dismisses every one above it",
       [&](Stage& s) {
         a = s.make("A");
         s.bed.setRoot(a);
         a->present(s.make("B"), false);
         s.bed.settle();
         a->presentedViewController()->present(s.make("C"), false);
         s.bed.settle();
       },
       [&](Stage& s) { a->dismiss(true, s.done()); }, UiHost::kPresentDuration,
       {"C.willDisappear", "A.willAppear"},
       {"C.didDisappear", "A.didAppear", "done"},
       {"dismissed C", "dismissed B"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stage s;
    c.setup(s);
    s.log.clear();
    s.bed.host->clearEvents();
    c.act(s);
    s.bed.settle();
    EXPECT_EQ(s.log, c.atStart);
    s.bed.advance(c.animation - 1ms);
    EXPECT_EQ(s.log, c.atStart) << "nothing ends before the animation does";
    s.bed.advance(1ms);
    Log all = c.atStart;
    all.insert(all.end(), c.atEnd.begin(), c.atEnd.end());
    EXPECT_EQ(s.log, all);
    EXPECT_EQ(s.bed.host->eventTexts(), c.events);
    nav.reset();
    a.reset();
  }
}

TEST(Lifecycle, UnanimatedChangesStillCompleteThroughTheLoop) {
  Stage s;
  auto a = s.make("A");
  s.bed.setRoot(a);
  s.log.clear();
  a->present(s.make("B"), false, s.done());
  EXPECT_EQ(s.log, (Log{"B.load", "B.willAppear", "A.willDisappear"}));
  s.bed.settle();
  EXPECT_EQ(s.log.back(), "done");
}

// A host can go while a push's completion still waits on the loop, and a loop outlives its host
// (a test bed, a front end's window at quit). The push's completion runs there once all the same,
// told the slide was cut short, and lets the pushed screen go; its text field, which had the
// keyboard, never reaches the host again.
TEST(Lifecycle, AHostThatGoesHandsItsPendingWorkToTheLoopAndItsFieldsLetItGo) {
  platform::ManualLoop loop;
  platform::FixedDeviceInfo device;
  auto host = std::make_unique<UiHost>(loop, device);
  auto window = host->makeWindow();
  window->makeKeyAndVisible();
  auto nav = std::make_shared<NavigationController>(std::make_shared<ViewController>());
  window->setRootViewController(nav);
  loop.drain();
  auto screen = std::make_shared<ViewController>();
  auto field = std::make_shared<TextField>(Rect{20, 100, 200, 40});
  screen->view().addSubview(field);
  int pushes = 0;
  nav->pushViewController(screen, true, [&pushes] { ++pushes; });
  ASSERT_TRUE(field->becomeFirstResponder());
  std::weak_ptr<ViewController> pushed = screen;
  screen.reset();
  nav.reset();
  window.reset();
  host.reset();
  EXPECT_FALSE(field->isFirstResponder());
  EXPECT_TRUE(field->resignFirstResponder());
  EXPECT_EQ(pushes, 0);
  loop.drain();
  EXPECT_EQ(pushes, 1);
  EXPECT_TRUE(pushed.expired());
  loop.advance(1s);
  EXPECT_EQ(pushes, 1);
  field.reset();
}

// The application keeps its root after its host has gone, which took what the root presented
// away as it closed the window: none of these screens reaches the host any more, so what they are
// asked to present does nothing, and a dismissal only completes.
TEST(Lifecycle, ScreensAHostLeavesBehindReachNoHost) {
  platform::ManualLoop loop;
  platform::FixedDeviceInfo device;
  auto host = std::make_unique<UiHost>(loop, device);
  auto root = std::make_shared<ViewController>();
  host->makeWindow()->setRootViewController(root);
  auto presented = std::make_shared<NavigationController>(std::make_shared<ViewController>());
  root->present(presented, false);
  auto child = std::make_shared<ViewController>();
  presented->topViewController()->addChildViewController(child);
  loop.drain();
  ASSERT_EQ(child->host(), host.get());
  host.reset();
  int dismissed = 0;
  for (ViewController* vc : {root.get(), static_cast<ViewController*>(presented.get()), child.get()}) {
    EXPECT_EQ(vc->host(), nullptr);
    vc->dismiss(true, [&] { ++dismissed; });
  }
  bool presentedAgain = false;
  root->present(std::make_shared<ViewController>(), true, [&] { presentedAgain = true; });
  loop.advance(1s);
  // A dismissal's completion runs once whatever the state: there is nothing left to dismiss.
  EXPECT_EQ(dismissed, 3);
  EXPECT_FALSE(presentedAgain);
  EXPECT_EQ(root->presentedViewController(), nullptr);
  EXPECT_EQ(presented->presentingViewController(), nullptr);
}

// An application whose members go in that order lets its loop go before its screen host: the
// host's clock stands where the loop's stood, what it posts or sets there is dropped, and it then
// closes its window (a screen still sliding in, a HUD waiting to hide) without reaching the loop.
TEST(Lifecycle, ALoopThatGoesBeforeItsHostLeavesTheHostsClockWhereItStood) {
  auto loop = std::make_unique<platform::ManualLoop>();
  platform::FixedDeviceInfo device;
  auto host = std::make_unique<UiHost>(*loop, device);
  auto window = host->makeWindow();
  window->makeKeyAndVisible();
  Log log;
  auto root = std::make_shared<Recorder>("A", log);
  window->setRootViewController(root);
  root->present(std::make_shared<Recorder>("B", log), true);
  loop->advance(150ms);
  auto hud = Hud::addTo(root->presentedViewController()->view());
  hud->show(true);
  hud->hideAfter(1s);
  loop.reset();
  EXPECT_EQ(host->now(), 150ms);
  bool ran = false;
  host->loop().post([&ran] { ran = true; });
  EXPECT_EQ(host->loop().postAfter(1s, [&ran] { ran = true; }), 0u);
  EXPECT_FALSE(host->loop().link()->alive());
  log.clear();
  host.reset();
  EXPECT_EQ(log, (Log{"B.willDisappear", "B.didDisappear", "A.didDisappear"}));
  EXPECT_EQ(root->presentedViewController(), nullptr);
  EXPECT_FALSE(ran);
  hud.reset();
  window.reset();
  root.reset();
}

// A pop-up as the library shows one: in the key window over the screens, with a field that has
// the keyboard. Taken away unanswered, or let go unanswered, it ends its flow once ("closed",
// through the loop it was shown on).
class Prompt : public View {
 public:
  Prompt(UiHost& host, std::vector<std::string>& heard)
      : View(host.screenBounds()), loop_(host.loop().link()), heard_(heard) {
    field_ = std::make_shared<TextField>(Rect{20, 300, 300, 40});
    addSubview(field_);
  }
  ~Prompt() override { end(); }
  void show(Window& window) {
    window.addSubview(shared_from_this());
    shown_ = true;
    field_->becomeFirstResponder();
  }

 protected:
  void didMoveToWindow() override {
    if (!window()) end();
  }

 private:
  void end() {
    if (!shown_ || std::exchange(ended_, true)) return;
    loop_->post([&heard = heard_] { heard.push_back("closed"); });
  }
  std::shared_ptr<platform::LoopLink> loop_;
  std::vector<std::string>& heard_;
  std::shared_ptr<TextField> field_;
  bool shown_ = false;
  bool ended_ = false;
};

// The application quits in every order while the pop-up waits over a screen sliding in, a HUD
// and a toast on their timers: the pop-up's flow ends once when the host goes while the loop
// runs, and nothing freed is reached.
TEST(Quitting, APopUpOverAScreenSlidingInEndsOnceInEveryOrder) {
  test::quitInEveryOrder({"a pop-up over a screen sliding in",
                          [](test::QuittingApp& app, std::vector<std::string>& heard) {
                            app.root->present(std::make_shared<ViewController>(), true);
                            app.advance(100ms);
                            auto hud = Hud::addTo(app.root->presentedViewController()->view());
                            hud->show(true);
                            hud->hideAfter(2s);
                            Toast::create(app.host(), "稍候")->show();
                            std::make_shared<Prompt>(app.host(), heard)->show(*app.window);
                            app.advance(100ms);
                          },
                          "closed"});
}

// A step that waits for the screen in its way to go (an alert, a dismissal) ends once when the
// application quits, as it does when a window closes: it runs on the loop, finding the host gone.
TEST(Quitting, AStepWaitingForADismissalRunsOnceInEveryOrder) {
  auto waitStep = [](test::QuittingApp& app, std::vector<std::string>& heard) {
    app.host().afterNextDismissal(
        [&heard, host = app.host().weak()] { heard.push_back(host.lock() ? "step, host there" : "step, host gone"); });
  };
  test::quitInEveryOrder({"a step waiting behind an alert",
                          [&](test::QuittingApp& app, std::vector<std::string>& heard) {
                            app.root->present(AlertController::create("提示", ""), false);
                            app.advance(1s);
                            waitStep(app, heard);
                          },
                          "step, host gone"});
  test::QuitRow dismissing{"a step waiting behind a dismissal",
                           [&](test::QuittingApp& app, std::vector<std::string>& heard) {
                             app.root->present(std::make_shared<ViewController>(), false);
                             app.advance(1s);
                             app.root->dismiss(true);
                             app.loop().drain();
                             waitStep(app, heard);
                           },
                           "step, host gone"};
  // The loop's clock stands: the dismissal is still under way as the parts go.
  dismissing.settle = [](test::QuittingApp& app, const std::vector<std::string>&) { app.loop().drain(); };
  test::quitInEveryOrder(dismissing);
}

// A person ends what waits on them (answers an alert, taps a screen's close button, which
// dismisses it) and the application lets go of its screen host in the same turn, before the
// dismissal's completion has run: the completion still runs once, on the loop.
TEST(Quitting, WhatAPersonEndsAsTheHostGoesCompletesOnce) {
  test::QuitRow answered{"an alert answered",
                         [](test::QuittingApp& app, std::vector<std::string>& heard) {
                           auto alert = AlertController::create("提示", "");
                           alert->addAction({"好", AlertActionStyle::Default,
                                             [&heard](const AlertAction&) { heard.push_back("好"); }});
                           app.root->present(alert, true);
                           app.advance(1s);
                         },
                         ""};
  answered.act = [](test::QuittingApp& app) { ASSERT_TRUE(app.driver->tapAlertAction("好")); };
  answered.answered = "好";
  test::QuitRow closed{"a screen closed with its button",
                       [](test::QuittingApp& app, std::vector<std::string>& heard) {
                         auto screen = std::make_shared<ViewController>();
                         auto close = std::make_shared<Button>(Rect{20, 40, 80, 44});
                         close->id = "close";
                         close->addAction(ControlEvent::TouchUpInside,
                                          [&heard, weak = std::weak_ptr<ViewController>(screen)] {
                                            if (auto s = weak.lock()) s->dismiss(true, [&heard] { heard.push_back("closed"); });
                                          });
                         screen->view().addSubview(close);
                         app.root->present(screen, true);
                         app.advance(1s);
                       },
                       ""};
  closed.act = [](test::QuittingApp& app) { ASSERT_TRUE(app.driver->tap("close")); };
  closed.answered = "closed";
  for (const test::QuitRow& row : {answered, closed}) test::quitAsAPersonEnds(row);
}

// A dismissal's completion runs once whatever goes: a presentation waiting behind an alert
// withdrawn just before the application quits, in each order (heard on the loop's next turn,
// so in every order but those where the loop goes first); and a dismissal asked of a screen
// once its host and loop have both gone, at once.
TEST(Quitting, ADismissalsCompletionRunsOnceWhateverGoes) {
  test::QuitRow withdrawn{"a waiting presentation withdrawn",
                          [](test::QuittingApp& app, std::vector<std::string>& heard) {
                            app.root->present(AlertController::create("提示", ""), false);
                            app.advance(1s);
                            auto mine = std::make_shared<ViewController>();
                            app.root->present(mine, true);
                            mine->dismiss(true, [&heard] { heard.push_back("dismissed"); });
                          },
                          "dismissed"};
  withdrawn.ends = [](const test::QuitOrder& order) { return order.front() != test::AppPart::Loop; };
  test::quitInEveryOrder(withdrawn);

  for (const test::QuitOrder& order : {test::QuitOrder{test::AppPart::Host, test::AppPart::Loop, test::AppPart::Root,
                                                       test::AppPart::Window},
                                       test::QuitOrder{test::AppPart::Loop, test::AppPart::Host, test::AppPart::Root,
                                                       test::AppPart::Window}}) {
    SCOPED_TRACE(test::quitOrderName(order));
    test::QuittingApp app;
    auto shown = std::make_shared<ViewController>();
    app.root->present(shown, false);
    app.advance(1s);
    ASSERT_EQ(app.root->presentedViewController(), shown.get());
    app.letGo(order[0]);
    app.letGo(order[1]);
    int completed = 0;
    shown->dismiss(true, [&completed] { ++completed; });
    EXPECT_EQ(completed, 1);
  }
}

// The host dismisses a screen of its own whose presentation still waits (behind an alert, behind
// a dismissal): the presentation is withdrawn, and the dismissal's completion runs once. So does
// the completion of a controller never presented, and of one whose host has gone.
TEST(Presentation, ADismissalWithdrawsAWaitingPresentationAndAlwaysCompletes) {
  struct Row {
    const char* name;
    std::function<void(Stage&, ViewController& root)> inTheWay;
    std::function<void(Stage&)> clear;
  };
  const Row rows[] = {
      {"behind an alert",
       [](Stage& s, ViewController& root) {
         auto alert = AlertController::create("提示", "");
         alert->addAction({"好", AlertActionStyle::Default, nullptr});
         root.present(alert, false);
         s.bed.settle();
       },
       [](Stage& s) { ASSERT_TRUE(s.bed.driver->tapAlertAction("好")); }},
      {"behind a dismissal",
       [](Stage& s, ViewController& root) {
         root.present(s.make("leaving"), false);
         s.bed.settle();
         root.dismiss(true);
       },
       [](Stage&) {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Stage s;
    auto a = s.make("A");
    s.bed.setRoot(a);
    r.inTheWay(s, *a);
    auto mine = s.make("mine");
    int shown = 0, dismissed = 0;
    a->present(mine, true, [&] { ++shown; });
    mine->dismiss(true, [&] { ++dismissed; });
    s.bed.settle();
    EXPECT_EQ(dismissed, 1);
    r.clear(s);
    s.bed.advance(1s);
    EXPECT_EQ(shown, 0);
    EXPECT_EQ(dismissed, 1);
    EXPECT_FALSE(mine->isViewLoaded());
    EXPECT_EQ(a->presentedViewController(), nullptr);
    // Asked again, it comes.
    a->present(mine, true, [&] { ++shown; });
    s.bed.advance(1s);
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(s.bed.host->topViewController(), mine.get());
  }
  Stage s;
  auto never = s.make("never");
  int dismissed = 0;
  never->dismiss(true, [&] { ++dismissed; });
  s.bed.advance(1s);
  EXPECT_EQ(dismissed, 1);
}

TEST(Lifecycle, PresentedScreenCoversAndTheScreenBelowLeavesTheWindow) {
  Stage s;
  auto a = s.make("A");
  s.bed.setRoot(a);
  auto b = s.make("B");
  a->present(b, true);
  // Mid-slide both show; B comes up from below.
  s.bed.advance(150ms);
  EXPECT_EQ(a->view().window(), s.bed.window.get());
  double y = b->view().shownFrame(s.bed.host->now()).y;
  EXPECT_GT(y, 0);
  EXPECT_LT(y, 667);
  s.bed.advance(150ms);
  EXPECT_EQ(a->view().window(), nullptr);
  EXPECT_EQ(s.bed.host->topViewController(), b.get());
  EXPECT_EQ(b->presentingViewController(), a.get());
}

TEST(Presentation, DismissedWhileComingInLeavesTheScreenBelowShown) {
  Stage s;
  auto a = s.make("A");
  s.bed.setRoot(a);
  auto b = s.make("B");
  a->present(b, true);
  s.bed.advance(100ms);
  a->dismiss(true);
  s.bed.advance(1s);
  EXPECT_EQ(a->view().window(), s.bed.window.get());
  EXPECT_EQ(b->view().window(), nullptr);
  EXPECT_EQ(a->presentedViewController(), nullptr);
  EXPECT_EQ(s.bed.host->topViewController(), a.get());
}

using SideAnimator = test::ProofSideAnimator;  // 0.27 s sideways, as the library's screens

// A dismissal that ends before the presentation's slide does (a host logging out at once, or a
// while into the slide) ends that presentation as cancelled: the presenting screen stays in the
// window and presents nothing, the dismissed one stays out, and nothing is heard of it later.
TEST(Presentation, ADismissalThatEndsFirstCancelsThePresentation) {
  struct Case {
    const char* name;
    platform::Duration after;
    bool sideways;
  };
  for (const Case& c : {Case{"at once", 0ms, false}, Case{"100 ms into the slide", 100ms, false},
                        Case{"at once, sideways animator", 0ms, true},
                        Case{"100 ms into a sideways animator", 100ms, true}}) {
    SCOPED_TRACE(c.name);
    Stage s;
    SideAnimator side;
    auto a = s.make("A");
    s.bed.setRoot(a);
    auto b = s.make("B");
    if (c.sideways) b->transitioningDelegate = &side;
    s.log.clear();
    s.bed.host->clearEvents();
    bool presentedDone = false;
    a->present(b, true, [&] { presentedDone = true; });
    s.bed.advance(c.after);
    a->dismiss(false, s.done());
    s.bed.advance(1s);
    EXPECT_EQ(s.log, (Log{"B.load", "B.willAppear", "A.willDisappear", "B.willDisappear", "A.willAppear",
                          "B.didDisappear", "A.didAppear", "done"}));
    std::vector<std::string> events = {"transition-cancelled B present", "dismissed B"};
    if (c.sideways) events.insert(events.begin(), "transition-started B present");
    EXPECT_EQ(s.bed.host->eventTexts(), events);
    EXPECT_FALSE(presentedDone);
    EXPECT_EQ(a->presentedViewController(), nullptr);
    EXPECT_EQ(b->presentingViewController(), nullptr);
    ASSERT_EQ(s.bed.window->subviews().size(), 1u);
    EXPECT_EQ(s.bed.window->subviews()[0].get(), &a->view());
    EXPECT_EQ(a->view().shownFrame(s.bed.host->now()), s.bed.window->bounds());
    EXPECT_EQ(s.bed.host->hitTest({187, 333}), &a->view());
    // The root presents again.
    a->present(s.make("C"), false);
    s.bed.settle();
    EXPECT_EQ(s.bed.host->eventTexts().back(), "presented C");
  }
}

// A dismissal asked for while the screens are already going (a host logging out inside a
// flow's result, as the flow's screens slide away) joins the one under way, or ends it at once
// when it takes more: each screen hears its going once, the completions run once the screens
// have gone, and the screen the host presents in its completion stays linked where it put it.
TEST(Presentation, ADismissalOfScreensAlreadyGoingJoinsIt) {
  struct Case {
    const char* name;
    bool stacked;  // A presents B, which presents C
    std::function<void(Stage&, ViewController& a, ViewController::Completion second)> act;
    Log log;
    std::vector<std::string> events;
  };
  const Log loginComes = {"L.load", "L.willAppear", "A.willDisappear", "A.didDisappear", "L.didAppear"};
  auto with = [&](Log log) {
    log.insert(log.end(), loginComes.begin(), loginComes.end());
    return log;
  };
  const std::vector<Case> cases = {
      {"the root again, as a log-out", false,
       [](Stage& s, ViewController& a, ViewController::Completion second) {
         a.presentedViewController()->dismiss(true, s.done());
         a.dismiss(false, std::move(second));
       },
       with({"B.willDisappear", "A.willAppear", "B.didDisappear", "A.didAppear", "done", "second"}),
       {"dismissed B", "presented L"}},
      {"the screen going, again", false,
       [](Stage& s, ViewController& a, ViewController::Completion second) {
         auto* b = a.presentedViewController();
         b->dismiss(true, s.done());
         b->dismiss(true, std::move(second));
       },
       with({"B.willDisappear", "A.willAppear", "B.didDisappear", "A.didAppear", "done", "second"}),
       {"dismissed B", "presented L"}},
      {"the root, as the screen on top goes", true,
       [](Stage& s, ViewController& a, ViewController::Completion second) {
         a.presentedViewController()->dismiss(true, s.done());  // takes C
         a.dismiss(true, std::move(second));
       },
       with({"C.willDisappear", "B.willAppear", "C.didDisappear", "B.didAppear", "B.willDisappear", "A.willAppear",
             "done", "B.didDisappear", "A.didAppear", "second"}),
       {"dismissed C", "dismissed B", "presented L"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stage s;
    auto a = s.make("A");
    s.bed.setRoot(a);
    a->present(s.make("B"), false);
    s.bed.settle();
    if (c.stacked) {
      a->presentedViewController()->present(s.make("C"), false);
      s.bed.settle();
    }
    s.log.clear();
    s.bed.host->clearEvents();
    auto login = s.make("L");
    c.act(s, *a, [&] {
      s.log.push_back("second");
      a->present(login, false);
    });
    s.bed.advance(1s);
    EXPECT_EQ(s.log, c.log);
    EXPECT_EQ(s.bed.host->eventTexts(), c.events);
    EXPECT_EQ(a->presentedViewController(), login.get());
    EXPECT_EQ(login->view().window(), s.bed.window.get());
    EXPECT_EQ(s.bed.host->hitTest({187, 333}), &login->view());
    // The host's screen goes as it came.
    a->dismiss(false);
    s.bed.settle();
    EXPECT_EQ(a->presentedViewController(), nullptr);
    EXPECT_EQ(login->view().window(), nullptr);
    ASSERT_EQ(s.bed.window->subviews().size(), 1u);
    EXPECT_EQ(s.bed.window->subviews()[0].get(), &a->view());
  }
}

// A screen presented on one whose presented screens are being dismissed (a host showing its own
// screen, or starting the next flow, as the last one's screens slide away) comes once they have
// gone; when that dismissal is cancelled and they stay, it is refused then.
TEST(Presentation, APresentationOverScreensBeingDismissedFollowsTheirDismissal) {
  for (bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "the dismissal cancelled" : "the dismissal through");
    Stage s;
    SideAnimator side;
    auto a = s.make("A");
    s.bed.setRoot(a);
    auto b = s.make("B");
    b->transitioningDelegate = &side;
    a->present(b, false);
    s.bed.settle();
    s.log.clear();
    s.bed.host->clearEvents();
    a->dismiss(true, s.done());
    a->present(s.make("L"), true, [&] { s.log.push_back("shown"); });
    s.bed.advance(100ms);
    if (cancelled) side.running->cancelInteractiveTransition();
    s.bed.advance(1s);
    if (cancelled) {
      EXPECT_EQ(s.log, (Log{"B.willDisappear", "A.willAppear", "B.willAppear", "B.didAppear", "A.willDisappear",
                            "A.didDisappear"}));
      EXPECT_EQ(s.bed.host->eventTexts(),
                (std::vector<std::string>{"transition-started B dismiss", "transition-cancelled B dismiss",
                                          "present-refused L A is already presenting B"}));
      EXPECT_EQ(a->presentedViewController(), b.get());
    } else {
      EXPECT_EQ(s.log, (Log{"B.willDisappear", "A.willAppear", "B.didDisappear", "A.didAppear", "done", "L.load",
                            "L.willAppear", "A.willDisappear", "A.didDisappear", "L.didAppear", "shown"}));
      EXPECT_EQ(s.bed.host->eventTexts(),
                (std::vector<std::string>{"transition-started B dismiss", "transition-completed B dismiss",
                                          "dismissed B", "presented L"}));
      EXPECT_EQ(s.bed.host->topViewController()->name(), "L");
    }
  }
}

// An alert is answered before anything comes over what it covers: presentations asked of the
// screen under it wait, unrefused, and come in the order asked once it has gone, each over the
// one before (a host's log-in screen, then a flow the host started in the same callback); one
// asked of a screen that leaves meanwhile is refused then. A host that takes the alert away with
// its screens sees its own presentation come at once.
TEST(Presentation, PresentationsOverAnAlertComeInTurnOnceItHasBeenAnswered) {
  for (bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "the alert answered" : "the alert taken away by the host");
    Stage s;
    auto a = s.make("A");
    s.bed.setRoot(a);
    auto alert = AlertController::create("提示", "");
    alert->addAction({"好", AlertActionStyle::Default, nullptr});
    a->present(alert, true);
    s.bed.settle();
    s.bed.host->clearEvents();
    auto login = s.make("L");
    auto flow = s.make("F");
    bool loginShown = false;
    if (answered) {
      a->present(login, true, [&] { loginShown = true; });
    } else {
      a->dismiss(false, [&] { a->present(login, true, [&] { loginShown = true; }); });
    }
    a->present(flow, true);
    s.bed.advance(1s);
    if (answered) {
      EXPECT_EQ(a->presentedViewController(), alert.get());
      EXPECT_FALSE(login->isViewLoaded());
      EXPECT_FALSE(flow->isViewLoaded());
      ASSERT_TRUE(s.bed.driver->tapAlertAction("好"));
      s.bed.advance(1s);
    }
    EXPECT_TRUE(loginShown);
    EXPECT_EQ(a->presentedViewController(), login.get());
    EXPECT_EQ(login->presentedViewController(), flow.get());
    EXPECT_EQ(s.bed.host->topViewController(), flow.get());
    for (const auto& e : s.bed.host->events()) EXPECT_NE(e.kind, UiEventKind::PresentRefused) << e.text();
  }
  // The presenter gone from its window while it waited: refused then, as anywhere.
  Stage s;
  auto a = s.make("A");
  s.bed.setRoot(a);
  a->present(AlertController::create("提示", ""), false);
  s.bed.settle();
  auto late = s.make("late");
  a->present(late, true);
  s.bed.replaceRoot(true);
  s.bed.advance(1s);
  EXPECT_EQ(late->presentingViewController(), nullptr);
  EXPECT_EQ(s.bed.host->eventTexts().back(), "present-refused late A is not in a window");
}

TEST(Presentation, PresentOnABusyControllerIsRefusedWithAnEventAndALogLine) {
  LogCapture capture;
  Stage s;
  auto a = s.make("A");
  s.bed.setRoot(a);
  a->present(s.make("B"), true);
  auto c = s.make("C");
  bool ran = false;
  a->present(c, true, [&] { ran = true; });  // while B is still sliding in
  s.bed.advance(1s);
  EXPECT_FALSE(c->isViewLoaded());
  EXPECT_FALSE(ran);
  EXPECT_EQ(s.bed.host->eventTexts(),
            (std::vector<std::string>{"present-refused C A is already presenting B", "presented B"}));
  EXPECT_TRUE(capture.contains("present of C refused: A is already presenting B"));
  // Presenting from a screen inside a stack hangs on the stack, and is refused the same way.
  auto nav = std::make_shared<NavigationController>(s.make("N"));
  auto d = s.make("D");
  Stage t;
  t.bed.setRoot(nav);
  nav->topViewController()->present(d, false);
  t.bed.settle();
  EXPECT_EQ(nav->presentedViewController(), d.get());
  nav->topViewController()->present(t.make("E"), false);
  EXPECT_EQ(t.bed.host->events().back().kind, UiEventKind::PresentRefused);
}

TEST(Transitions, CustomAnimatorSeesStartFramesAtZeroAndFinalFramesAtItsDuration) {
  Stage s;
  SideAnimator side;
  auto a = s.make("A");
  s.bed.setRoot(a);
  auto b = s.make("B");
  b->transitioningDelegate = &side;
  bool done = false;
  a->present(b, true, [&] { done = true; });
  auto now = [&] { return s.bed.host->now(); };
  EXPECT_EQ(b->view().shownFrame(now()), (Rect{375, 0, 375, 667}));
  EXPECT_EQ(a->view().shownFrame(now()), (Rect{0, 0, 375, 667}));
  s.bed.advance(135ms);
  EXPECT_NEAR(b->view().shownFrame(now()).x, 187.5, 0.01);  // ease-in-out is half way at half time
  EXPECT_FALSE(done);
  s.bed.advance(135ms);
  EXPECT_EQ(b->view().shownFrame(now()), (Rect{0, 0, 375, 667}));
  EXPECT_EQ(a->view().shownFrame(now()), (Rect{-375, 0, 375, 667}));
  s.bed.settle();
  EXPECT_TRUE(done);
  EXPECT_EQ(side.completions, (std::vector<bool>{true}));

  // Dismissal: the screen below comes back from 30 % to the left, under the leaving one.
  a->dismiss(true);
  EXPECT_EQ(a->view().shownFrame(now()), (Rect{-112.5, 0, 375, 667}));
  auto& subs = s.bed.window->subviews();
  EXPECT_EQ(subs.back().get(), &b->view());
  s.bed.advance(270ms);
  EXPECT_EQ(a->view().shownFrame(now()), (Rect{0, 0, 375, 667}));
  EXPECT_EQ(b->view().window(), nullptr);
  EXPECT_EQ(s.bed.host->eventTexts(),
            (std::vector<std::string>{"transition-started B present", "transition-completed B present", "presented B",
                                      "transition-started B dismiss", "transition-completed B dismiss",
                                      "dismissed B"}));
}

TEST(Transitions, CancelledPresentationCompletesWithFalseAndLeavesThePresentingScreenOnTop) {
  Stage s;
  SideAnimator side;
  auto a = s.make("A");
  s.bed.setRoot(a);
  auto b = s.make("B");
  b->transitioningDelegate = &side;
  bool done = false;
  a->present(b, true, [&] { done = true; });
  s.bed.advance(100ms);
  ASSERT_NE(side.running, nullptr);
  side.running->cancelInteractiveTransition();
  s.bed.advance(500ms);
  EXPECT_EQ(side.completions, (std::vector<bool>{false}));
  EXPECT_FALSE(done);
  EXPECT_EQ(a->presentedViewController(), nullptr);
  EXPECT_EQ(b->presentingViewController(), nullptr);
  EXPECT_EQ(s.bed.host->topViewController(), a.get());
  EXPECT_EQ(b->view().window(), nullptr);
  EXPECT_EQ(s.bed.driver->visibleViews().size(), 2u);  // the window and A's view
  EXPECT_EQ(s.bed.host->eventTexts().back(), "transition-cancelled B present");
  // A can present again.
  a->present(s.make("C"), false);
  s.bed.settle();
  EXPECT_EQ(s.bed.host->eventTexts().back(), "presented C");
}

TEST(Navigation, BarLayoutAndTheme) {
  Stage s;
  auto a = s.make("A");
  a->title = "第一页";
  auto nav = std::make_shared<NavigationController>(a);
  s.bed.setRoot(nav);
  // Translucent: content under the bar; opaque: below status bar + 44; hidden: at the top.
  EXPECT_EQ(a->view().frame().y, 0);
  nav->navigationBar().translucent = false;
  nav->pushViewController(s.make("B"), false);
  s.bed.settle();
  EXPECT_EQ(nav->topViewController()->view().frame(), (Rect{0, 64, 375, 603}));
  EXPECT_EQ(nav->navigationBar().leftItem->title, "Back");  // stock back on a deeper screen
  EXPECT_TRUE(s.bed.driver->back());
  s.bed.advance(NavigationController::kPushDuration);
  EXPECT_EQ(nav->topViewController(), a.get());
  EXPECT_EQ(nav->navigationBar().title, "第一页");
  EXPECT_EQ(nav->navigationBar().leftItem, nullptr);
  EXPECT_THROW(s.bed.driver->back(), UiDriverError);
  nav->setNavigationBarHidden(true);
  EXPECT_EQ(a->view().frame().y, 0);
}

// A window's root hears the appearance calls a presented screen hears: when it is put in a
// shown window, when its hidden window is made key and visible, and (leaving) when another root
// replaces it. Each appears once.
TEST(Lifecycle, WindowRootTable) {
  struct Case {
    const char* name;
    std::function<void(Stage&)> act;
    Log log;
  };
  const std::vector<Case> cases = {
      {"set in a shown window",
       [](Stage& s) {
         s.bed.setRoot(s.make("A"));
         s.bed.window->makeKeyAndVisible();
       },
       {"A.load", "A.willAppear", "A.didAppear"}},
      {"set in a hidden window, then shown",
       [](Stage& s) {
         s.bed.window->hidden = true;
         s.bed.setRoot(s.make("A"));
         s.log.push_back("shown");
         s.bed.window->makeKeyAndVisible();
       },
       {"A.load", "shown", "A.willAppear", "A.didAppear"}},
      {"replaced",
       [](Stage& s) {
         s.bed.setRoot(s.make("A"));
         s.bed.setRoot(s.make("B"));
       },
       {"A.load", "A.willAppear", "A.didAppear", "B.load", "B.willAppear", "A.willDisappear", "A.didDisappear",
        "B.didAppear"}},
      {"a navigation stack's top",
       [](Stage& s) { s.bed.setRoot(std::make_shared<NavigationController>(s.make("A"))); },
       {"A.load", "A.willAppear", "A.didAppear"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stage s;
    c.act(s);
    s.bed.settle();
    EXPECT_EQ(s.log, c.log);
  }
}

// A root that leaves its window, replaced by another or closed with it (the window's host
// closes it as it goes), takes what it presents: each screen, from the top, hears it will and
// did disappear and leaves the window at once, and the old root hears it disappear once, only
// when it showed. Nothing is heard of them later.
TEST(Lifecycle, ARootLeavingItsWindowTakesItsScreens) {
  struct Case {
    const char* name;
    std::function<void(Stage&, ViewController& root)> shows;
    Log replaced, closed;
    std::vector<std::string> events;
  };
  auto screen = [](Stage& s, const std::string& name, ModalPresentationStyle style) {
    auto vc = s.make(name);
    vc->modalPresentationStyle = style;
    return vc;
  };
  const auto full = ModalPresentationStyle::FullScreen, over = ModalPresentationStyle::OverFullScreen;
  SideAnimator side;  // outlives every stage: its animations end after the stage's changes
  const std::vector<Case> cases = {
      {"nothing",
       [](Stage&, ViewController&) {},
       {"B.load", "B.willAppear", "A.willDisappear", "A.didDisappear", "B.didAppear"},
       {"A.willDisappear", "A.didDisappear"},
       {}},
      {"a presented screen",
       [&](Stage& s, ViewController& a) { a.present(screen(s, "S", full), false); },
       {"S.willDisappear", "S.didDisappear", "B.load", "B.willAppear", "B.didAppear"},
       {"S.willDisappear", "S.didDisappear"},
       {"dismissed S"}},
      {"a screen over the root, which still shows",
       [&](Stage& s, ViewController& a) { a.present(screen(s, "O", over), false); },
       {"O.willDisappear", "O.didDisappear", "B.load", "B.willAppear", "A.willDisappear", "A.didDisappear",
        "B.didAppear"},
       {"O.willDisappear", "O.didDisappear", "A.willDisappear", "A.didDisappear"},
       {"dismissed O"}},
      {"a screen presenting an alert",
       [&](Stage& s, ViewController& a) {
         a.present(screen(s, "S", full), false);
         s.bed.settle();
         auto alert = AlertController::create("提示", "");
         alert->addAction({"好", AlertActionStyle::Default, nullptr});
         a.presentedViewController()->present(alert, false);
       },
       {"S.willDisappear", "S.didDisappear", "B.load", "B.willAppear", "B.didAppear"},
       {"S.willDisappear", "S.didDisappear"},
       {"alert-closed 提示", "dismissed S"}},
      {"a presentation still sliding in",
       [&](Stage& s, ViewController& a) {
         a.present(screen(s, "S", full), true);
         s.bed.advance(100ms);
       },
       {"S.willDisappear", "S.didDisappear", "B.load", "B.willAppear", "A.didDisappear", "B.didAppear"},
       {"S.willDisappear", "S.didDisappear", "A.didDisappear"},
       {"transition-cancelled S present", "dismissed S"}},
      {"a dismissal under way, which ends first",
       [&](Stage& s, ViewController& a) {
         a.present(screen(s, "S", full), false);
         s.bed.settle();
         a.dismiss(true, s.done());
         s.bed.advance(100ms);
       },
       {"S.didDisappear", "A.didAppear", "B.load", "B.willAppear", "A.willDisappear", "A.didDisappear",
        "B.didAppear", "done"},
       {"S.didDisappear", "A.didAppear", "A.willDisappear", "A.didDisappear", "done"},
       {"dismissed S"}},
      {"a sideways dismissal under way, which ends first while its animator runs on",
       [&](Stage& s, ViewController& a) {
         auto sliding = screen(s, "S", full);
         sliding->transitioningDelegate = &side;
         a.present(sliding, false);
         s.bed.settle();
         a.dismiss(true);
         s.bed.advance(100ms);
       },
       {"S.didDisappear", "A.didAppear", "B.load", "B.willAppear", "A.willDisappear", "A.didDisappear",
        "B.didAppear"},
       {"S.didDisappear", "A.didAppear", "A.willDisappear", "A.didDisappear"},
       {"transition-completed S dismiss", "dismissed S"}},
  };
  enum class Way { Replaced, Closed, HostGone };
  for (const auto& c : cases) {
    for (Way way : {Way::Replaced, Way::Closed, Way::HostGone}) {
      SCOPED_TRACE(std::string(c.name) + (way == Way::Replaced ? ", root replaced"
                                          : way == Way::Closed ? ", window closed"
                                                               : ", host gone with the window kept"));
      Stage s;
      auto a = s.make("A");
      s.bed.setRoot(a);
      c.shows(s, *a);
      s.bed.settle();
      std::vector<std::shared_ptr<ViewController>> shown;
      for (ViewController* p = a->presentedViewController(); p; p = p->presentedViewController())
        shown.push_back(p->shared_from_this());
      s.log.clear();
      s.bed.host->clearEvents();
      switch (way) {
        case Way::Replaced: s.bed.window->setRootViewController(s.make("B")); break;
        case Way::Closed: s.bed.host->closeWindow(s.bed.window.get()); break;
        // The window goes as closeWindow takes it.
        case Way::HostGone: s.bed.host.reset(); break;
      }
      s.bed.settle();
      EXPECT_EQ(s.log, way == Way::Replaced ? c.replaced : c.closed);
      if (way != Way::HostGone) {
        EXPECT_EQ(s.bed.host->eventTexts(), c.events);
      }
      EXPECT_EQ(a->presentedViewController(), nullptr);
      for (const auto& p : shown) {
        EXPECT_EQ(p->view().window(), nullptr) << p->name();
        EXPECT_EQ(p->presentingViewController(), nullptr) << p->name();
      }
      EXPECT_EQ(a->view().window(), nullptr);
      if (way == Way::Replaced) {
        ASSERT_EQ(s.bed.window->subviews().size(), 1u);
        EXPECT_EQ(s.bed.host->hitTest({187, 333}), &s.bed.window->rootViewController()->view());
      } else if (way == Way::Closed) {
        EXPECT_TRUE(s.bed.host->windows().empty());
      } else {
        EXPECT_EQ(s.bed.window->host(), nullptr);
        EXPECT_EQ(s.bed.window->rootViewController(), nullptr);
        EXPECT_EQ(a->host(), nullptr);
      }
      const Log heard = s.log;
      const auto events = s.bed.host ? s.bed.host->eventTexts() : std::vector<std::string>{};
      s.bed.advance(1s);
      EXPECT_EQ(s.log, heard) << "nothing late";
      if (s.bed.host) {
        EXPECT_EQ(s.bed.host->eventTexts(), events);
      }
    }
  }
}

// A root the host moved to a second window has left the first: closing or re-rooting the first
// leaves it and what it presents in the second untouched. Closing the second then takes them.
TEST(Lifecycle, OnlyARootLeavingThisWindowTakesItsScreens) {
  for (bool close : {true, false}) {
    SCOPED_TRACE(close ? "the first window closed" : "the first window re-rooted");
    Stage s;
    auto a = s.make("A");
    s.bed.setRoot(a);
    auto second = s.bed.host->makeWindow();
    second->setRootViewController(a);
    second->makeKeyAndVisible();
    a->present(s.make("S"), true);
    s.bed.advance(1s);
    EXPECT_EQ(s.bed.window->rootViewController(), nullptr);
    s.log.clear();
    s.bed.host->clearEvents();
    if (close) {
      s.bed.host->closeWindow(s.bed.window.get());
    } else {
      s.bed.window->setRootViewController(s.make("B"));
    }
    s.bed.advance(1s);
    EXPECT_EQ(s.log, close ? Log{} : (Log{"B.load", "B.willAppear", "B.didAppear"}));
    EXPECT_TRUE(s.bed.host->events().empty()) << s.bed.host->eventTexts().front();
    if (!a->presentedViewController()) {
      ADD_FAILURE() << "S went with the first window";
      continue;
    }
    EXPECT_EQ(a->presentedViewController()->view().window(), second.get());
    EXPECT_EQ(s.bed.host->topViewController(), a->presentedViewController());
    s.log.clear();
    s.bed.host->closeWindow(second.get());
    EXPECT_EQ(s.log, (Log{"S.willDisappear", "S.didDisappear"}));
    EXPECT_EQ(a->presentedViewController(), nullptr);
  }
}

// A screen taken away while it is pushed (its flow dismissed at once, its window closed or its
// root replaced, or its flow dismissed as it slides in) has heard it go: when the push's slide
// ends it hears no did-appear; the screen it covered hears its did-disappear once.
TEST(Navigation, AScreenTakenAwayDuringItsPushHearsNoDidAppear) {
  struct Case {
    const char* name;
    std::function<void(Stage&, ViewController& root)> act;
    Log log;
  };
  const std::vector<Case> cases = {
      {"its flow dismissed at once", [](Stage&, ViewController& root) { root.dismiss(false); },
       {"P.willDisappear", "R.willAppear", "P.didDisappear", "R.didAppear", "F.didDisappear"}},
      {"its flow dismissed, animated", [](Stage&, ViewController& root) { root.dismiss(true); },
       {"P.willDisappear", "R.willAppear", "F.didDisappear", "P.didDisappear", "R.didAppear"}},
      {"its window closed",
       [](Stage& s, ViewController&) { s.bed.host->closeWindow(s.bed.window.get()); },
       {"P.willDisappear", "P.didDisappear", "F.didDisappear"}},
      {"its root replaced",
       [](Stage& s, ViewController&) { s.bed.window->setRootViewController(std::make_shared<ViewController>()); },
       {"P.willDisappear", "P.didDisappear", "F.didDisappear"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stage s;
    auto root = s.make("R");
    s.bed.setRoot(root);
    auto flow = std::make_shared<NavigationController>(s.make("F"));
    root->present(flow, false);
    s.bed.settle();
    flow->pushViewController(s.make("P"), true);
    s.bed.advance(100ms);
    s.log.clear();
    c.act(s, *root);
    s.bed.advance(1s);
    EXPECT_EQ(s.log, c.log);
  }
}

// A root that presents as soon as it appears (the card camera's demo host does) gets its screen
// on top, and hears the leaving calls after its appearing ones.
TEST(Lifecycle, ARootThatPresentsWhenItAppears) {
  Stage s;
  class Presenter : public Recorder {
   public:
    using Recorder::Recorder;
    std::shared_ptr<ViewController> next;
    void viewDidAppear(bool animated) override {
      Recorder::viewDidAppear(animated);
      if (next) present(std::exchange(next, nullptr), true);
    }
  };
  auto root = std::make_shared<Presenter>("R", s.log);
  auto screen = s.make("S");
  root->next = screen;
  s.bed.setRoot(root);
  s.bed.advance(UiHost::kPresentDuration);
  EXPECT_EQ(s.log, (Log{"R.load", "R.willAppear", "R.didAppear", "S.load", "S.willAppear", "R.willDisappear",
                        "R.didDisappear", "S.didAppear"}));
  EXPECT_EQ(s.bed.host->topViewController(), screen.get());
}

TEST(Containment, ChildControllersHearTheirParentsAppearance) {
  Stage s;
  auto parent = s.make("P");
  auto child = s.make("C");
  parent->addChildViewController(child);
  parent->view().addSubview(child->viewPointer());
  EXPECT_EQ(child->parentViewController(), parent.get());
  s.log.clear();
  s.bed.setRoot(s.make("R"));
  s.bed.window->rootViewController()->present(parent, false);
  s.bed.settle();
  EXPECT_EQ(s.log, (Log{"R.load", "R.willAppear", "R.didAppear", "P.willAppear", "C.willAppear", "R.willDisappear",
                        "R.didDisappear", "P.didAppear", "C.didAppear"}));
  EXPECT_EQ(child->host(), s.bed.host.get());
  child->removeFromParentViewController();
  EXPECT_TRUE(parent->childViewControllers().empty());
}

// The person's act on a screen belongs to the keychain flow that built it, so a locked keyring
// asks once for the whole flow: a button's action, a tap gesture and an alert's answer run in the
// flow current when they were added, and an action added outside every flow runs outside.
TEST(Acts, APersonsActRunsInTheFlowThatBuiltTheScreen) {
  Stage s;
  auto flow = std::make_shared<platform::KeychainFlow>();
  std::vector<std::pair<std::string, std::shared_ptr<platform::KeychainFlow>>> seen;
  auto note = [&](std::string what) { return [&seen, what] { seen.emplace_back(what, platform::KeychainFlow::current()); }; };
  auto screen = s.make("S");
  s.bed.setRoot(screen);
  s.bed.settle();
  auto button = std::make_shared<Button>(Rect{20, 100, 120, 44});
  button->id = "in.flow";
  auto plain = std::make_shared<Button>(Rect{20, 200, 120, 44});
  plain->id = "outside";
  auto tappable = std::make_shared<View>(Rect{20, 300, 120, 44});
  tappable->id = "gesture";
  auto alert = AlertController::create("提示", "");
  {
    const platform::KeychainFlow::Scope scope(flow);
    button->addAction(ControlEvent::TouchUpInside, note("button"));
    tappable->addTapGesture(note("gesture"));
    alert->addAction({"好", AlertActionStyle::Default, [note](const AlertAction&) { note("alert")(); }});
  }
  plain->addAction(ControlEvent::TouchUpInside, note("outside"));
  for (auto& v : {button, plain}) screen->view().addSubview(v);
  screen->view().addSubview(tappable);
  s.bed.settle();
  ASSERT_TRUE(s.bed.driver->tap("in.flow"));
  ASSERT_TRUE(s.bed.driver->tap("outside"));
  ASSERT_TRUE(s.bed.driver->tap("gesture"));
  screen->present(alert, false);
  s.bed.settle();
  ASSERT_TRUE(s.bed.driver->tapAlertAction("好"));
  s.bed.settle();
  using Seen = std::vector<std::pair<std::string, std::shared_ptr<platform::KeychainFlow>>>;
  EXPECT_EQ(seen, (Seen{{"button", flow}, {"outside", nullptr}, {"gesture", flow}, {"alert", flow}}));
}

}  // namespace
}  // namespace mvs::ui
