// The flow machines of the two verify screens (every state and event pair against the tables,
// the order of callbacks, nesting, refusals, a reader on another thread) and the weak timer on a
// manual loop.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "face_verification/NQFaceStateManager.h"
#include "face_verification/NQFaceWeakTimer.h"
#include "platform/manual_loop.h"

namespace mvs {
namespace {

using namespace std::chrono_literals;

// One machine's states and events as the flow defines them, written out on their own so the
// built machines are checked against an independent copy.
struct Table {
  // States and events are stored without this prefix, and the tests put it in front of each name
  // before they call the machine.
  std::string prefix;
  // Each name here needs an entry in paths, because the pair test looks it up with at(), which
  // throws for a missing key.
  std::vector<std::string> states;
  // event suffix -> (sources, target)
  std::vector<std::tuple<std::string, std::set<std::string>, std::string>> events;
  // how to reach each state from a fresh machine
  std::map<std::string, std::vector<std::string>> paths;
};

// The upload can be reached straight from ProcessingState or by way of detectFinishedState, so
// uploadEvent has two sources. No event lists InitState as a source: once ComeBackEvent has led
// there, each event of the table must be refused.
Table middleTable() {
  Table t;
  t.prefix = "com.ostbank.nqface.middle.";
  t.states = {"InitState", "ReadyGoState", "preProcessState", "ProcessingState", "detectFinishedState",
              "uploadState", "ResultViewState", "AlertState"};
  t.events = {
      {"preProcessEvent", {"ReadyGoState"}, "preProcessState"},
      {"processingEvent", {"preProcessState"}, "ProcessingState"},
      {"ProcessFinishedEvent", {"ProcessingState"}, "detectFinishedState"},
      {"uploadEvent", {"ProcessingState", "detectFinishedState"}, "uploadState"},
      {"ResultViewEvent", {"uploadState"}, "ResultViewState"},
      {"EnterAlertEvent", {"ReadyGoState", "preProcessState", "ProcessingState", "uploadState"}, "AlertState"},
      {"etryVerifyEvent", {"AlertState", "ResultViewState"}, "ReadyGoState"},
      {"ComeBackEvent",
       {"ReadyGoState", "preProcessState", "ProcessingState", "detectFinishedState", "uploadState", "AlertState",
        "ResultViewState"},
       "InitState"},
  };
  // An empty path means activation alone is enough, since a fresh machine starts in ReadyGoState.
  // InitState is therefore not the starting point and has to be reached through ComeBackEvent.
  t.paths = {{"ReadyGoState", {}},
             {"preProcessState", {"preProcessEvent"}},
             {"ProcessingState", {"preProcessEvent", "processingEvent"}},
             {"detectFinishedState", {"preProcessEvent", "processingEvent", "ProcessFinishedEvent"}},
             {"uploadState", {"preProcessEvent", "processingEvent", "uploadEvent"}},
             {"ResultViewState", {"preProcessEvent", "processingEvent", "uploadEvent", "ResultViewEvent"}},
             {"AlertState", {"EnterAlertEvent"}},
             {"InitState", {"ComeBackEvent"}}};
  return t;
}

// Unlike the middle table this one has no detectFinishedState and no ProcessFinishedEvent, so
// ProcessingState is the only source of uploadEvent.
Table advancedTable() {
  Table t;
  t.prefix = "com.ostbank.nqface.advanced.";
  t.states = {"InitState", "ReadyGoState", "preProcessState", "ProcessingState", "uploadState", "ResultViewState",
              "AlertState"};
  t.events = {
      {"preProcessEvent", {"ReadyGoState"}, "preProcessState"},
      {"processingEvent", {"preProcessState"}, "ProcessingState"},
      {"uploadEvent", {"ProcessingState"}, "uploadState"},
      {"ResultViewEvent", {"uploadState"}, "ResultViewState"},
      {"EnterAlertEvent", {"ReadyGoState", "preProcessState", "ProcessingState", "uploadState"}, "AlertState"},
      {"etryVerifyEvent", {"AlertState", "ResultViewState"}, "ReadyGoState"},
      {"ComeBackEvent",
       {"ReadyGoState", "preProcessState", "ProcessingState", "uploadState", "AlertState", "ResultViewState"},
       "InitState"},
  };
  t.paths = {{"ReadyGoState", {}},
             {"preProcessState", {"preProcessEvent"}},
             {"ProcessingState", {"preProcessEvent", "processingEvent"}},
             {"uploadState", {"preProcessEvent", "processingEvent", "uploadEvent"}},
             {"ResultViewState", {"preProcessEvent", "processingEvent", "uploadEvent", "ResultViewEvent"}},
             {"AlertState", {"EnterAlertEvent"}},
             {"InitState", {"ComeBackEvent"}}};
  return t;
}

// The choice rests on the substring "middle" in the prefix; a prefix without it gives the advanced
// machine. A third table would need its own branch here, or it would be checked against the wrong
// machine.
std::unique_ptr<NQFaceStateManager> make(const std::string& prefix) {
  if (prefix.find("middle") != std::string::npos) return NQFaceMiddleStateManager::create("NQFaceMiddleStateMachine");
  return NQFaceAdvancedStateManager::create("NQFaceAdvancedStateMachine");
}

// Walks the full grid: 8 states by 8 events for the middle machine and 7 by 7 for the advanced
// one, 113 pairs in all. Each pair gets a fresh machine, so neither state nor callbacks carry over
// from one pair to the next.
TEST(NQFaceStateManager, EveryStateAndEventPairGivesItsTargetOrARefusal) {
  for (const Table& t : {middleTable(), advancedTable()}) {
    for (const auto& state : t.states) {
      for (const auto& [event, sources, target] : t.events) {
        SCOPED_TRACE(t.prefix + state + " + " + event);
        auto m = make(t.prefix);
        m->activeStateMachine();
        for (const auto& step : t.paths.at(state)) m->fireEvent(t.prefix + step);
        ASSERT_EQ(m->currentStateName(), t.prefix + state);
        int entered = 0;
        // Registered only after the path has been walked, so entries made on the way don't count.
        // With etryVerifyEvent from AlertState the target is ReadyGoState, which activation has
        // already entered once. The transition must be non-null because this entry comes from an
        // event and not from activation.
        m->addStateCallbacksWithStateName(t.prefix + target, [&](const std::string&, const NQFaceStateManager::Transition* tr) {
          ASSERT_NE(tr, nullptr);
          ++entered;
        });
        bool succeeded = false;
        m->fireEvent(t.prefix + event, [&] { succeeded = true; });
        // No event in the tables has its own target among its sources. Firing preProcessEvent in
        // preProcessState, for example, is a refusal: no success, no entry, and the state stays.
        bool allowed = sources.count(state) != 0;
        EXPECT_EQ(succeeded, allowed);
        EXPECT_EQ(entered, allowed ? 1 : 0);
        EXPECT_EQ(m->currentStateName(), t.prefix + (allowed ? target : state));
      }
    }
  }
}

TEST(NQFaceStateManager, ExportedNamesAreByteExact) {
  // The literals are written out in full so that a change to a constant fails here. The spelling
  // "etryVerifyEvent" is part of the name the machine answers to.
  EXPECT_STREQ(NQFaceMiddleStateManager_RetryVerifyEvent, "com.ostbank.nqface.middle.etryVerifyEvent");
  EXPECT_STREQ(NQFaceMiddleStateManager_DetectFinishedEvent, "com.ostbank.nqface.middle.ProcessFinishedEvent");
  EXPECT_STREQ(NQFaceAdvancedStateManager_AlertEvent, "com.ostbank.nqface.advanced.EnterAlertEvent");
  EXPECT_STREQ(NQFaceAdvancedStateManager_BackgroundEvent, "com.ostbank.nqface.advanced.EnterBackgroundEvent");
  auto m = NQFaceAdvancedStateManager::create("NQFaceAdvancedStateMachine");
  // This constant is exported, but the advanced machine has no event of that name, so firing it
  // throws just as an unknown name does.
  EXPECT_THROW(m->fireEvent(NQFaceAdvancedStateManager_BackgroundEvent), std::invalid_argument);
}

TEST(NQFaceStateManager, FiringRunsEveryCallbackInOrder) {
  auto m = NQFaceMiddleStateManager::create("NQFaceMiddleStateMachine");
  std::vector<std::string> log;
  // Builds a callback that logs its label and the last dotted part of the state name, so
  // "com.ostbank.nqface.middle.ReadyGoState" becomes "ReadyGoState". The label is captured by copy
  // because the parameter is gone once the outer lambda returns. The event in brackets appears
  // only when there is a transition, which tells an entry by activation from an entry by event.
  auto stateLog = [&](const std::string& what) {
    return [&log, what](const std::string& s, const NQFaceStateManager::Transition* t) {
      log.push_back(what + " " + s.substr(s.rfind('.') + 1) + (t ? " (" + t->event.substr(t->event.rfind('.') + 1) + ")" : ""));
    };
  };
  auto eventLog = [&](const std::string& what) {
    return [&log, what](const std::string& e, const NQFaceStateManager::Transition& t) {
      log.push_back(what + " " + e.substr(e.rfind('.') + 1) + " " + t.source.substr(t.source.rfind('.') + 1) + "->" +
                    t.destination.substr(t.destination.rfind('.') + 1));
    };
  };
  for (const char* s : {NQFaceMiddleStateManager_ReadyGoState, NQFaceMiddleStateManager_PreProcessState})
    m->addStateCallbacksWithStateName(s, stateLog("willEnter"), stateLog("didEnter"), stateLog("willExit"), stateLog("didExit"));
  m->addEventCallbacksWithEventName(
      NQFaceMiddleStateManager_PreProcessEvent,
      [&](const std::string&, const NQFaceStateManager::Transition&) {
        log.push_back("shouldFire");
        return true;
      },
      eventLog("willFire"), eventLog("didFire"));
  EXPECT_FALSE(m->isActive());
  EXPECT_EQ(m->currentStateName(), std::nullopt);
  // The first fire activates the machine: ReadyGo is entered without a transition.
  m->fireEvent(NQFaceMiddleStateManager_PreProcessEvent, [&] { log.push_back("success"); });
  EXPECT_TRUE(m->isActive());
  // The two states overlap: the destination's willEnter runs before the source's didExit. The
  // event's own callbacks enclose the state changes, with the predicate asked first, and the
  // success block runs last of all.
  EXPECT_EQ(log, (std::vector<std::string>{
                     "willEnter ReadyGoState", "didEnter ReadyGoState", "shouldFire",
                     "willFire preProcessEvent ReadyGoState->preProcessState", "willExit ReadyGoState (preProcessEvent)",
                     "willEnter preProcessState (preProcessEvent)", "didExit ReadyGoState (preProcessEvent)",
                     "didEnter preProcessState (preProcessEvent)",
                     "didFire preProcessEvent ReadyGoState->preProcessState", "success"}));
  // The fire above has already activated the machine, and a second activation is a logic error.
  // Code that activates explicitly must do so before its first fire.
  EXPECT_THROW(m->activeStateMachine(), std::logic_error);
}

TEST(NQFaceStateManager, RefusalsAreSilentAndRegistrationsReplace) {
  auto m = NQFaceMiddleStateManager::create("NQFaceMiddleStateMachine");
  int willFire = 0, success = 0, predicate = 0;
  // The comma expression counts the call and then returns false, so the predicate is seen to be
  // asked and the event is still refused.
  m->addEventCallbacksWithEventName(
      NQFaceMiddleStateManager_AlertEvent, [&](auto&, auto&) { return ++predicate, false; },
      [&](auto&, auto&) { ++willFire; }, nullptr);
  m->fireEvent(NQFaceMiddleStateManager_AlertEvent, [&] { ++success; });
  EXPECT_EQ(predicate, 1);
  EXPECT_EQ(willFire + success, 0);
  // The refused fire has still activated the machine, so the state is ReadyGoState and no longer
  // nullopt.
  EXPECT_EQ(m->currentStateName(), NQFaceMiddleStateManager_ReadyGoState);
  // The one-block form replaces only the predicate; the will-fire callback stays.
  m->addEventCallbacksWithEventName(NQFaceMiddleStateManager_AlertEvent, [&](auto&, auto&) { return true; });
  m->fireEvent(NQFaceMiddleStateManager_AlertEvent, [&] { ++success; });
  EXPECT_EQ(willFire, 1);
  EXPECT_EQ(success, 1);
  // Unknown names: registrations ignored, firing throws.
  m->addStateCallbacksWithStateName("no.such.state", [&](auto&, auto) { ADD_FAILURE(); });
  m->addEventCallbacksWithEventName("no.such.event", [&](auto&, auto&) { return true; });
  EXPECT_THROW(m->fireEvent("no.such.event"), std::invalid_argument);
  // The prefix "com.ostbank.nqface.middle." is 26 characters long, so index 26 is the first letter
  // after it. Replacing it turns "etryVerifyEvent" into "RtryVerifyEvent", a single-letter
  // difference that must not match.
  EXPECT_THROW(m->fireEvent(std::string(NQFaceMiddleStateManager_RetryVerifyEvent).replace(26, 1, "R")),
               std::invalid_argument);
}

TEST(NQFaceStateManager, NestedFiringCompletesFirst) {
  auto m = NQFaceAdvancedStateManager::create("NQFaceAdvancedStateMachine");
  std::vector<std::string> log;
  // ProcessingEvent is accepted only from preProcessState, so the inner fire can succeed only if
  // the machine already counts that state as current while this callback runs.
  m->addStateCallbacksWithStateName(NQFaceAdvancedStateManager_PreProcessState, [&](auto&, auto) {
    log.push_back("enter pre");
    m->fireEvent(NQFaceAdvancedStateManager_ProcessingEvent, [&] { log.push_back("inner success"); });
    log.push_back("after inner");
  });
  m->addStateCallbacksWithStateName(NQFaceAdvancedStateManager_ProcessingState, [&](auto&, auto) {
    log.push_back("enter processing");
  });
  m->addEventCallbacksWithEventName(NQFaceAdvancedStateManager_PreProcessEvent, nullptr, nullptr,
                                    [&](auto&, auto&) { log.push_back("outer didFire"); });
  m->fireEvent(NQFaceAdvancedStateManager_PreProcessEvent, [&] { log.push_back("outer success"); });
  EXPECT_EQ(log, (std::vector<std::string>{"enter pre", "enter processing", "inner success", "after inner",
                                           "outer didFire", "outer success"}));
  // The inner event's target stands. The outer fire still runs its didFire and success afterwards
  // but must not set the state back to preProcessState.
  EXPECT_EQ(m->currentStateName(), NQFaceAdvancedStateManager_ProcessingState);
}

TEST(NQFaceStateManager, EmptyNames) {
  // The factories report an empty name with a null pointer, while the constructor throws, so
  // callers of create have to check the result.
  EXPECT_EQ(NQFaceMiddleStateManager::create(""), nullptr);
  EXPECT_EQ(NQFaceAdvancedStateManager::create(""), nullptr);
  EXPECT_THROW(NQFaceStateManager(""), std::invalid_argument);
  NQFaceStateManager plain("plain");
  EXPECT_EQ(plain.machineName(), "plain");
  EXPECT_THROW(plain.activeStateMachine(), std::logic_error);  // nothing to enter
}

// Capture queues read the state while the main thread moves it: every read is a whole name of
// the machine.
TEST(NQFaceStateConcurrency, ReaderSeesWholeNames) {
  auto m = NQFaceMiddleStateManager::create("NQFaceMiddleStateMachine");
  // Activated before the reader starts, because an inactive machine returns nullopt and the reader
  // would count that as a bad read.
  m->activeStateMachine();
  std::set<std::string> names;
  // Filled before the thread exists and only read afterwards, so the reader can use the set
  // without a lock.
  for (const auto& s : m->stateMachine()->stateNames()) names.insert(s);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto s = m->currentStateName();
      if (!s || !names.count(*s)) ++bad;
      ++reads;
    }
  });
  // The four events form a closed loop, ReadyGo to preProcess to Processing to Alert and back to
  // ReadyGo. Each fire is therefore accepted, and 2000 rounds make 8000 state changes for the
  // reader to meet.
  for (int i = 0; i < 2000; ++i) {
    m->fireEvent(NQFaceMiddleStateManager_PreProcessEvent);
    m->fireEvent(NQFaceMiddleStateManager_ProcessingEvent);
    m->fireEvent(NQFaceMiddleStateManager_AlertEvent);
    m->fireEvent(NQFaceMiddleStateManager_RetryVerifyEvent);
  }
  while (reads.load() < 100) std::this_thread::yield();
  // Set only after at least 100 reads, since the main thread might finish its rounds before the
  // reader has run at all. The join must follow before the machine and the counters go out of
  // scope.
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

// --- Weak timer ---------------------------------------------------------------------------

struct Target {
  int fired = 0;
  std::vector<std::string> seen;
  void tick(NQFaceWeakTimer& timer) {
    ++fired;
    // The cast needs the stored type to match exactly, so a timer for this target must be given a
    // std::string; a plain literal would make any_cast throw.
    seen.push_back(std::any_cast<std::string>(timer.userInfo()));
  }
};

class NQFaceWeakTimerTest : public ::testing::Test {
 protected:
  // The timer gets only a weak pointer, which leaves target_ as the sole owner. The tests rely on
  // this when they reset it.
  std::shared_ptr<NQFaceWeakTimer> start(double interval, bool repeats, int32_t count) {
    return NQFaceWeakTimer::scheduledTimerWithTimeInterval(interval, std::weak_ptr<Target>(target_),
                                                           NQFaceWeakTimer::selector("tick:", &Target::tick),
                                                           std::string("info"), repeats, count, &loop_);
  }
  platform::ManualLoop loop_;
  std::shared_ptr<Target> target_ = std::make_shared<Target>();
};

TEST_F(NQFaceWeakTimerTest, CountsOfFirings) {
  struct Case {
    bool repeats;
    int32_t count;
    int fires;
  };
  // A repeating timer fires as often as its count says, but zero and negative counts still give
  // one firing. Without repeats the count is ignored, so {false, 5} fires once.
  for (Case c : {Case{true, 3, 3}, Case{true, 1, 1}, Case{true, 0, 1}, Case{true, -4, 1}, Case{false, 5, 1}}) {
    SCOPED_TRACE(std::to_string(c.repeats) + "/" + std::to_string(c.count));
    target_->fired = 0;
    auto timer = start(0.5, c.repeats, c.count);
    // The value starts one below the given count, so 3 reads as 2 and -4 reads as -5.
    EXPECT_EQ(timer->repeatCount(), c.count - 1);
    loop_.advance(499ms);
    EXPECT_EQ(target_->fired, 0);
    loop_.advance(1ms);
    EXPECT_EQ(target_->fired, 1);
    // Ten seconds would hold twenty more periods of 0.5 s, so a total that stays at c.fires shows
    // that the timer ended by itself.
    loop_.advance(10s);
    loop_.drain();
    EXPECT_EQ(target_->fired, c.fires);
    EXPECT_FALSE(timer->isValid());
    EXPECT_EQ(loop_.pendingTimers(), 0u);
  }
  // Only fired is reset between cases, so front() is the entry from the very first firing.
  EXPECT_EQ(target_->seen.front(), "info");
}

TEST_F(NQFaceWeakTimerTest, GoneTargetIsNotKeptAlive) {
  auto timer = start(1, true, 3);
  std::weak_ptr<Target> watch = target_;
  Target* raw = target_.get();
  target_.reset();
  // Dropping the fixture's pointer destroys the target at once, which shows that the scheduled
  // timer holds no strong reference.
  EXPECT_TRUE(watch.expired());
  (void)raw;
  loop_.advance(5s);
  loop_.drain();
  EXPECT_FALSE(timer->isValid());  // the firings ran out without effect
  EXPECT_NE(timer->description().find("target=(null)"), std::string::npos);
}

TEST_F(NQFaceWeakTimerTest, InvalidateCancelsOnceAndFireThenDoesNothing) {
  auto timer = start(1, true, 10);
  timer->invalidate();
  timer->invalidate();
  EXPECT_EQ(loop_.queuedTasks(), 1u);  // one cancel, queued for the loop
  loop_.drain();
  EXPECT_EQ(loop_.pendingTimers(), 0u);
  timer->fire();
  loop_.advance(5s);
  EXPECT_EQ(target_->fired, 0);
  // Released while scheduled: the loop timer goes with it.
  auto other = start(1, true, 10);
  // The next count is taken without draining the loop, so release has to remove the loop timer
  // directly, whereas invalidate queues its cancel.
  EXPECT_EQ(loop_.pendingTimers(), 1u);
  other.reset();
  EXPECT_EQ(loop_.pendingTimers(), 0u);
  loop_.drain();
}

// A screen's timer may outlive the loop it runs on (a host ends its loop first): invalidating or
// releasing it then reaches nothing.
TEST_F(NQFaceWeakTimerTest, ATimerThatOutlivesItsLoopIsLetGo) {
  // A loop of its own is needed here because the fixture's loop_ outlives the test body.
  auto loop = std::make_unique<platform::ManualLoop>();
  auto made = [&] {
    return NQFaceWeakTimer::scheduledTimerWithTimeInterval(1.0, std::weak_ptr<Target>(target_),
                                                           NQFaceWeakTimer::selector("tick:", &Target::tick),
                                                           std::string("info"), true, 3, loop.get());
  };
  auto invalidated = made(), released = made();
  // Both timers must exist by now, since made() reads loop.get() at the time of the call. One is
  // then invalidated before its release and the other released directly, so both ways of letting
  // go meet a loop that is gone.
  loop.reset();
  invalidated->invalidate();
  released.reset();
  invalidated.reset();
  EXPECT_EQ(target_->fired, 0);
}

TEST_F(NQFaceWeakTimerTest, FireAndTolerance) {
  auto timer = start(1, true, 3);
  // Firing by hand leaves the schedule alone: the next firing still comes 1 s after the start, at
  // 600 + 400 ms.
  timer->fire();  // at once, counting as one of the three
  EXPECT_EQ(target_->fired, 1);
  loop_.advance(600ms);
  timer->setTolerance(0);  // unchanged: the period runs on
  loop_.advance(400ms);
  EXPECT_EQ(target_->fired, 2);
  loop_.advance(600ms);
  // At 1.6 s a new tolerance restarts the 1 s period, which moves the third firing from 2.0 s to
  // 2.6 s. That is why the count is still 2 after the next 400 ms and becomes 3 after another 600
  // ms.
  timer->setTolerance(0.1);  // changed: the period starts again
  EXPECT_DOUBLE_EQ(timer->tolerance(), 0.1);
  loop_.advance(400ms);
  EXPECT_EQ(target_->fired, 2);
  loop_.advance(600ms);
  EXPECT_EQ(target_->fired, 3);
  EXPECT_FALSE(timer->isValid());
  loop_.drain();
}

TEST_F(NQFaceWeakTimerTest, Description) {
  auto timer = start(0.25, true, 2);
  std::string d = timer->description();
  // With position 0, rfind can match only at the very start, so this is a prefix check. The
  // pointer and the timer number differ between runs, so the text is checked in pieces around
  // them.
  EXPECT_EQ(d.rfind("<NQFaceWeakTimer 0x", 0), 0u) << d;
  EXPECT_NE(d.find("> time_interval=0.250000 target=0x"), std::string::npos) << d;
  EXPECT_NE(d.find(" selector=tick: userInfo=<"), std::string::npos) << d;
  EXPECT_NE(d.find(" repeats=1 repeatCount=1 timer=#"), std::string::npos) << d;
  auto plain = NQFaceWeakTimer::create();
  plain->schedule();  // no loop: nothing to run on
  plain->fire();
  EXPECT_FALSE(plain->isValid());
  EXPECT_NE(plain->description().find("time_interval=0.000000 target=(null) selector=(null) userInfo=(null) repeats=0 repeatCount=-1 timer=(null)"),
            std::string::npos);
}

}  // namespace
}  // namespace mvs
