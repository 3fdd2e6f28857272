// Main loops: timer order and cancellation on the manual loop, the same scenarios on a real
// thread, cross-thread posting, and once-only callbacks.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fixed_clock.h"
#include "platform/loop_ref.h"
#include "platform/manual_loop.h"
#include "platform/once.h"
#include "platform/per_loop.h"
#include "platform/thread_loop.h"

namespace mvs::platform {
namespace {

using std::chrono::milliseconds;

// Each fired timer or task appends its name; the scenario sets things up through `at`, which
// sets a named timer recording its name.
struct Recorder {
  MainLoop& loop;
  std::vector<std::string> fired;
  std::map<std::string, TimerId> ids;
  TimerId at(const std::string& name, int delay, std::function<void()> also = nullptr) {
    TimerId id = loop.postAfter(milliseconds(delay), [this, name, also] {
      fired.push_back(name);
      if (also) also();
    });
    ids[name] = id;
    return id;
  }
};

struct Scenario {
  const char* name;
  std::function<void(Recorder&)> setup;
  std::vector<std::string> expected;        // names in firing order
  std::vector<int> expectedTimes;           // manual clock at each firing
};

// Delays are in tens of milliseconds so the thread loop runs them quickly.
const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> table = {
      {"due-time order", [](Recorder& r) { r.at("a", 30); r.at("b", 10); r.at("c", 20); },
       {"b", "c", "a"}, {10, 20, 30}},
      {"same due time keeps setting order", [](Recorder& r) { r.at("a", 10); r.at("b", 10); r.at("c", 10); },
       {"a", "b", "c"}, {10, 10, 10}},
      {"cancelled before due never fires",
       [](Recorder& r) {
         r.at("a", 10);
         r.at("b", 20);
         EXPECT_TRUE(r.loop.cancel(r.ids["a"]));
         EXPECT_FALSE(r.loop.cancel(r.ids["a"]));
       },
       {"b"}, {20}},
      {"zero and negative delays fire first, in setting order",
       [](Recorder& r) { r.at("late", 10); r.at("zero", 0); r.at("negative", -5); },
       {"zero", "negative", "late"}, {0, 0, 10}},
      {"a timer sets a later one",
       // c leaves room for a late a on a loaded machine: b must still come first.
       [](Recorder& r) { r.at("a", 10, [&r] { r.at("b", 15); }); r.at("c", 150); },
       {"a", "b", "c"}, {10, 25, 150}},
      {"tasks a timer posts run before the next timer",
       [](Recorder& r) {
         r.at("a", 10, [&r] { r.loop.post([&r] { r.fired.push_back("posted"); }); });
         r.at("b", 10);
       },
       {"a", "posted", "b"}, {10, 10, 10}},
      {"a timer cancels one due at the same moment",
       [](Recorder& r) {
         r.at("a", 10, [&r] { EXPECT_TRUE(r.loop.cancel(r.ids["b"])); });
         r.at("b", 10);
         r.at("c", 20);
       },
       {"a", "c"}, {10, 20}},
      {"cancelling a fired timer changes nothing",
       [](Recorder& r) { r.at("a", 10, [&r] { EXPECT_FALSE(r.loop.cancel(r.ids["a"])); }); },
       {"a"}, {10}},
  };
  return table;
}

TEST(ManualLoop, TimerScenarios) {
  for (const auto& s : scenarios()) {
    SCOPED_TRACE(s.name);
    ManualLoop loop;
    Recorder r{loop, {}, {}};
    std::vector<int> times;
    s.setup(r);
    // Record the manual time of each firing by watching the list grow.
    size_t seen = 0;
    for (int t = 0; t <= 160; ++t) {
      if (t > 0) loop.advance(milliseconds(1));
      else loop.drain();
      for (; seen < r.fired.size(); ++seen) times.push_back(static_cast<int>(loop.now().count()));
    }
    EXPECT_EQ(r.fired, s.expected);
    EXPECT_EQ(times, s.expectedTimes);
    EXPECT_EQ(loop.pendingTimers(), 0u);
  }
}

TEST(ManualLoop, OneBigAdvanceFiresAtEachDueTimeAndMovesTheClock) {
  FixedClock clock(1'000'000);
  ManualLoop loop(&clock);
  std::vector<std::pair<std::string, int64_t>> seen;
  loop.postAfter(milliseconds(60'000), [&] { seen.emplace_back("minute", clock.nowMillis()); });
  loop.postAfter(milliseconds(12 * 3'600'000), [&] { seen.emplace_back("12h", clock.nowMillis()); });
  loop.post([&] { seen.emplace_back("task", clock.nowMillis()); });

  EXPECT_EQ(loop.advance(milliseconds(59'999)), 1u);  // only the task
  EXPECT_EQ(loop.advance(milliseconds(12 * 3'600'000)), 2u);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_pair(std::string("task"), int64_t{1'000'000}));
  EXPECT_EQ(seen[1], std::make_pair(std::string("minute"), int64_t{1'060'000}));
  EXPECT_EQ(seen[2], std::make_pair(std::string("12h"), int64_t{1'000'000 + 12 * 3'600'000}));
  EXPECT_EQ(clock.nowMillis(), 1'000'000 + 59'999 + 12 * 3'600'000);
  EXPECT_EQ(loop.now(), milliseconds(59'999 + 12 * 3'600'000));
}

TEST(ManualLoop, NothingRunsUntilDrivenAndDrainRunsWhatTasksPost) {
  ManualLoop loop;
  std::vector<int> order;
  loop.post([&] {
    order.push_back(1);
    loop.post([&] { order.push_back(3); });
  });
  loop.post([&] { order.push_back(2); });
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(loop.queuedTasks(), 2u);
  EXPECT_EQ(loop.drain(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(loop.isLoopThread());
  bool other = true;
  std::thread([&] { other = loop.isLoopThread(); }).join();
  EXPECT_FALSE(other);
}

TEST(ThreadLoop, TimerScenariosRunInTheSameOrderAndNeverEarly) {
  for (const auto& s : scenarios()) {
    SCOPED_TRACE(s.name);
    ThreadLoop loop;
    Recorder r{loop, {}, {}};
    std::vector<milliseconds> when;
    bool done = false;
    const auto start = std::chrono::steady_clock::now();
    // Setting up on the loop keeps the recorder single-threaded.
    loop.post([&] {
      s.setup(r);
      // A last timer well after every other one shows that cancelled timers stay silent.
      loop.postAfter(milliseconds(300), [&] { done = true; });
    });
    size_t seen = 0;
    ASSERT_TRUE(loop.runUntil(
        [&] {
          for (; seen < r.fired.size(); ++seen)
            when.push_back(std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start));
          return done;
        },
        std::chrono::seconds(5)));
    EXPECT_EQ(r.fired, s.expected);
    ASSERT_EQ(when.size(), s.expectedTimes.size());
    for (size_t i = 0; i < when.size(); ++i) EXPECT_GE(when[i].count(), s.expectedTimes[i]) << r.fired[i];
  }
}

TEST(ThreadLoop, PostsFromManyThreadsAllRunOnTheLoopInPerThreadOrder) {
  ThreadLoop loop;
  constexpr int kThreads = 8, kPerThread = 2000;
  std::vector<std::vector<int>> seen(kThreads);
  int total = 0;
  bool allOnLoop = true;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        loop.post([&, t, i] {
          allOnLoop = allOnLoop && loop.isLoopThread();
          seen[static_cast<size_t>(t)].push_back(i);
          ++total;
        });
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(loop.runUntil([&] { return total == kThreads * kPerThread; }, std::chrono::seconds(10)));
  EXPECT_TRUE(allOnLoop);
  EXPECT_FALSE(loop.isLoopThread());
  for (const auto& s : seen) {
    ASSERT_EQ(s.size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(s[static_cast<size_t>(i)], i);
  }
}

TEST(ThreadLoop, CancelFromAnotherThreadAndRunUntilTimeOut) {
  ThreadLoop loop;
  std::atomic<bool> fired{false};
  TimerId id = loop.postAfter(milliseconds(50), [&] { fired = true; });
  EXPECT_NE(id, 0u);
  EXPECT_TRUE(loop.cancel(id));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(loop.runUntil([&] { return fired.load(); }, milliseconds(150)));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, milliseconds(150));
  EXPECT_LT(waited, milliseconds(5000));
  EXPECT_FALSE(fired);
}

// The loop thread is already waiting for the timer's time when another thread cancels it; the
// wait then ends at that time with nothing to run (AddressSanitizer sees any look at the gone timer).
TEST(ThreadLoop, CancelWhileTheLoopWaitsForThatTimer) {
  ThreadLoop loop;
  std::atomic<bool> fired{false};
  TimerId id = loop.postAfter(milliseconds(60), [&] { fired = true; });
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_TRUE(loop.cancel(id));
  std::this_thread::sleep_for(milliseconds(100));
  std::atomic<bool> ran{false};
  loop.post([&] { ran = true; });
  ASSERT_TRUE(loop.runUntil([&] { return ran.load(); }, milliseconds(5000)));
  EXPECT_FALSE(fired);
}

TEST(ThreadLoop, DestructionDropsPendingWorkWithoutRunningIt) {
  auto token = std::make_shared<int>(0);
  std::atomic<bool> timerRan{false};
  {
    ThreadLoop loop;
    std::atomic<bool> blocked{false};
    std::atomic<bool> release{false};
    loop.post([&] {
      blocked = true;
      while (!release) std::this_thread::yield();
    });
    while (!blocked) std::this_thread::yield();
    loop.post([token] {});
    loop.postAfter(milliseconds(10'000), [&timerRan, token] { timerRan = true; });
    EXPECT_EQ(token.use_count(), 3);
    release = true;
    // The first task may or may not let the second run before the destructor stops the loop;
    // either way the timer never runs and every capture is released.
  }
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_FALSE(timerRan);
}

// A camera or an analysis thread can outlive the loop it reports to: through the loop's link a
// post reaches the loop while it lives and is let go at once after.
TEST(LoopLink, PostsReachALiveLoopAndAreLetGoOnceItHasGone) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<MainLoop>()> make;
    std::function<void(MainLoop&)> run;
  } cases[] = {
      {"manual loop", [] { return std::make_unique<ManualLoop>(); },
       [](MainLoop& l) { static_cast<ManualLoop&>(l).advance(milliseconds(10)); }},
      {"thread loop", [] { return std::make_unique<ThreadLoop>(); },
       [](MainLoop& l) {
         std::atomic<bool> done{false};
         l.postAfter(milliseconds(10), [&] { done = true; });
         static_cast<ThreadLoop&>(l).runUntil([&] { return done.load(); }, milliseconds(20'000));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto loop = c.make();
    std::shared_ptr<LoopLink> link = loop->link();
    std::atomic<int> ran{0};
    EXPECT_TRUE(link->alive());
    EXPECT_TRUE(link->post([&] { ++ran; }));
    EXPECT_NE(link->postAfter(milliseconds(5), [&] { ++ran; }), 0u);
    EXPECT_TRUE(link->cancel(link->postAfter(milliseconds(1), [&] { ran += 10; })));
    c.run(*loop);
    EXPECT_EQ(ran, 2);
    const TimerId pending = link->postAfter(milliseconds(60'000), [] {});
    loop.reset();
    auto token = std::make_shared<int>(0);
    EXPECT_FALSE(link->alive());
    EXPECT_FALSE(link->post([token] {}));
    EXPECT_EQ(link->postAfter(milliseconds(5), [token] {}), 0u);
    EXPECT_FALSE(link->cancel(pending));  // its timers went with it
    EXPECT_EQ(token.use_count(), 1);  // let go on the poster's thread
  }
}

// What keeps a loop past a call (an environment's field, a copy of it) keeps its link: it reads
// "gone" from the moment the loop starts to go, as the loop lets go of the tasks it never ran,
// and what is posted through it then is let go. What a library keeps per loop is none for a loop
// that has gone, and nothing is made for it.
TEST(LoopRef, ReadsGoneFromTheMomentItsLoopStartsToGo) {
  auto loop = std::make_unique<ManualLoop>();
  const LoopRef ref = loop.get();
  PerLoop<int> own(PerLoop<int>::Gone::Freed);
  int made = 0;
  auto make = [&made] { return std::make_unique<int>(++made); };
  EXPECT_TRUE(ref.alive());
  ASSERT_NE(own.get(ref.link(), make), nullptr);
  EXPECT_EQ(own.get(LoopRef(*loop).link(), make), own.get(ref.link(), make));
  struct Look {
    LoopRef ref;
    std::optional<bool>* alive;
    ~Look() {
      if (alive) *alive = ref.alive();
    }
  };
  std::optional<bool> aliveAsItWent;
  auto look = std::make_shared<Look>(Look{ref, &aliveAsItWent});
  loop->post([look] {});
  look.reset();
  loop.reset();
  EXPECT_EQ(aliveAsItWent, false);
  EXPECT_TRUE(ref);
  EXPECT_FALSE(ref.alive());
  auto token = std::make_shared<int>(0);
  ref->post([token] {});
  EXPECT_EQ(ref->postAfter(milliseconds(5), [token] {}), 0u);
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(own.get(ref.link(), make), nullptr);
  EXPECT_EQ(made, 1);
}

TEST(LoopLink, ALoopGoingWhileAnotherThreadPostsIsNeverReachedAfter) {
  for (int round = 0; round < 20; ++round) {
    auto loop = std::make_unique<ThreadLoop>();
    std::shared_ptr<LoopLink> link = loop->link();
    std::atomic<bool> started{false};
    std::thread poster([link, &started] {
      while (link->post([] {})) started = true;
    });
    while (!started) std::this_thread::yield();
    loop.reset();  // the poster's next post finds it gone and ends
    poster.join();
  }
}

// A step another part runs for its owner: once when called (its copies share it), else once on
// the loop when every copy is let go uncalled, and not at all once that loop has gone.
TEST(LoopLink, AStepThatRunsOnceEvenIfDroppedRunsExactlyOnce) {
  ManualLoop loop;
  int ran = 0;
  auto called = runsOnceEvenIfDropped(loop.link(), [&ran] { ++ran; });
  auto copy = called;
  called();
  copy();
  called = nullptr;
  copy = nullptr;
  loop.drain();
  EXPECT_EQ(ran, 1);

  auto dropped = runsOnceEvenIfDropped(loop.link(), [&ran] { ++ran; });
  auto kept = dropped;
  dropped = nullptr;
  loop.drain();
  EXPECT_EQ(ran, 1);  // a copy still holds it
  kept = nullptr;
  EXPECT_EQ(ran, 1);  // on the loop, never inside the letting go
  loop.drain();
  EXPECT_EQ(ran, 2);

  auto gone = std::make_unique<ManualLoop>();
  auto token = std::make_shared<int>(0);
  auto late = runsOnceEvenIfDropped(gone->link(), [token, &ran] { ++ran; });
  gone.reset();
  late = nullptr;
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(token.use_count(), 1);
}

TEST(MainLoop, DelaysPastTheClocksRangeWaitInsteadOfWrappingIntoThePast) {
  for (milliseconds far : {milliseconds::max(), milliseconds::max() / 2, milliseconds(int64_t{1} << 60)}) {
    SCOPED_TRACE(far.count());
    ManualLoop manual;
    bool manualFired = false, manualNear = false;
    manual.postAfter(far, [&] { manualFired = true; });
    manual.postAfter(milliseconds(10), [&] { manualNear = true; });
    manual.advance(std::chrono::hours(24 * 365));
    EXPECT_TRUE(manualNear);
    EXPECT_FALSE(manualFired);

    ThreadLoop threaded;
    std::atomic<bool> fired{false}, near{false};
    threaded.postAfter(far, [&] { fired = true; });
    threaded.postAfter(milliseconds(20), [&] { near = true; });
    ASSERT_TRUE(threaded.runUntil([&] { return near.load(); }, std::chrono::seconds(5)));
    EXPECT_FALSE(threaded.runUntil([&] { return fired.load(); }, milliseconds(50)));
  }
}

TEST(Once, SecondCallIsReportedAndNeverDelivered) {
  std::vector<std::string> reports;
  auto previous = setRepeatedCallHandler([&](std::string_view n) { reports.emplace_back(n); });
  int delivered = 0;
  long lastCode = 0;
  Once<void(long, const std::string&)> failure("failure", [&](long code, const std::string&) {
    ++delivered;
    lastCode = code;
  });
  auto copy = failure;  // copies share the once-only state
  std::function<void(long, const std::string&)> asFunction = copy;
  EXPECT_FALSE(failure.called());
  asFunction(50003, "first");
  failure(10003, "second");
  copy(1, "third");
  EXPECT_TRUE(failure.called());
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(lastCode, 50003);
  EXPECT_EQ(reports, (std::vector<std::string>{"failure", "failure"}));

  Once<void()> empty("empty", nullptr);  // a host may pass no block: the first call is silent
  empty();
  empty();
  EXPECT_EQ(reports.size(), 3u);
  setRepeatedCallHandler(previous);
}

TEST(Once, ConcurrentCallsDeliverExactlyOnce) {
  std::vector<std::string> reports;
  std::mutex m;
  auto previous = setRepeatedCallHandler([&](std::string_view n) {
    std::lock_guard<std::mutex> lock(m);
    reports.emplace_back(n);
  });
  std::atomic<int> delivered{0};
  Once<void()> done("done", [&] { ++delivered; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([done] { done(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(reports.size(), 7u);
  setRepeatedCallHandler(previous);
}

}  // namespace
}  // namespace mvs::platform
