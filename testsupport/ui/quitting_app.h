// An application that quits while a flow of the library is under way. It lets go of its screen
// host (H), its loop (L), the root controller it keeps (R) and the window makeWindow gave it (W)
// in each of the 24 orders, one fresh application per order, and the flow's caller must hear one
// end at most: the one a flow whose window closed gives, once the host goes while the loop still
// runs, and nothing once the loop has gone first. AddressSanitizer judges that nothing freed was
// touched on the way. A second way runs the flow on one application, quits it, and runs it again
// on the next, whose loop is made after the first one's has gone.
//
// Adding a row: a QuitRow whose `start` brings the flow where it waits (a pop-up up, a request
// out) on the application it is given and sends what the caller hears into `heard`; `closedEnd`
// is what a closed window's flow tells its caller. What the application makes of the library for
// the row goes into app.holds, and app.beforeLettingGo is where it clears what it set of a part as
// it lets that part go (the environments' host and loop fields, a transport made on the loop).
// `settle` runs the loop between parts when the default (a second of loop time) is not enough,
// for replies from a service; `ends` when the end is heard in other orders than "the host before
// the loop". Then call quitInEveryOrder(row), and replaceLoopBetweenCalls(row) with `answer` and
// `answered` for a flow that shared objects carry from one call to the next,
// quitAsAPersonEnds(row) with `act` and `answered` for a flow a person can end, and
// actAfterEachDrop(row) with `act` (and `sent`) for what a person does on a screen the front end
// still shows after a part has gone.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/fixed_device_info.h"
#include "platform/manual_loop.h"
#include "platform/notification_center.h"
#include "platform/ui/ui_driver.h"
#include "platform/ui/ui_host.h"

namespace mvs::test {

enum class AppPart { Host, Loop, Root, Window };

using QuitOrder = std::array<AppPart, 4>;

inline const char* appPartLetter(AppPart part) {
  switch (part) {
    case AppPart::Host: return "H";
    case AppPart::Loop: return "L";
    case AppPart::Root: return "R";
    case AppPart::Window: return "W";
  }
  return "?";
}

inline std::string quitOrderName(const QuitOrder& order) {
  std::string name;
  for (AppPart p : order) name += std::string(name.empty() ? "" : " ") + appPartLetter(p);
  return name;
}

// True when `first` goes before `then` in the order.
inline bool goesBefore(const QuitOrder& order, AppPart first, AppPart then) {
  return std::find(order.begin(), order.end(), first) < std::find(order.begin(), order.end(), then);
}

// The 24 orders, H L R W first.
inline std::vector<QuitOrder> allQuitOrders() {
  QuitOrder order{AppPart::Host, AppPart::Loop, AppPart::Root, AppPart::Window};
  std::vector<QuitOrder> out;
  do {
    out.push_back(order);
  } while (std::next_permutation(order.begin(), order.end()));
  return out;
}

// A host application: its loop, a 375 × 667 device, a notification centre, the screen host on
// them, the window it keeps (key and visible) and the root controller it keeps in that window.
// What else it holds, the device and the centre go last, after the four parts.
class QuittingApp {
 public:
  QuittingApp() {
    host_ = std::make_unique<ui::UiHost>(*loop_, device, notifications_.get());
    window = host_->makeWindow();
    window->makeKeyAndVisible();
    root = std::make_shared<ui::ViewController>();
    root->id = "app.root";
    window->setRootViewController(root);
    driver = std::make_unique<ui::UiDriver>(*host_);
    loop_->drain();
  }
  ~QuittingApp() {
    for (AppPart p : {AppPart::Root, AppPart::Window, AppPart::Host, AppPart::Loop}) letGo(p);
    holds.clear();
  }
  QuittingApp(const QuittingApp&) = delete;
  QuittingApp& operator=(const QuittingApp&) = delete;

  // While they live.
  platform::ManualLoop& loop() { return *loop_; }
  ui::UiHost& host() { return *host_; }
  bool has(AppPart part) const {
    switch (part) {
      case AppPart::Host: return host_ != nullptr;
      case AppPart::Loop: return loop_ != nullptr;
      case AppPart::Root: return root != nullptr;
      case AppPart::Window: return window != nullptr;
    }
    return false;
  }
  // Runs the loop for d of its time while it lives.
  void advance(platform::Duration d) {
    if (loop_) loop_->advance(d);
  }
  // Lets go of the part (nothing when it has gone); `beforeLettingGo` hears of it first.
  void letGo(AppPart part) {
    if (!has(part)) return;
    if (beforeLettingGo) beforeLettingGo(part);
    switch (part) {
      case AppPart::Host: host_.reset(); break;
      case AppPart::Loop: loop_.reset(); break;
      case AppPart::Root: root.reset(); break;
      case AppPart::Window: window.reset(); break;
    }
  }

  platform::FixedDeviceInfo device;
  // What the application makes of the library for a flow; let go after the four parts.
  std::vector<std::shared_ptr<void>> holds;
  std::function<void(AppPart)> beforeLettingGo;
  std::shared_ptr<ui::Window> window;
  std::shared_ptr<ui::ViewController> root;
  // Outlives the host, as a person's hand does: once the host has gone it sees nothing.
  std::unique_ptr<ui::UiDriver> driver;
  // Run once by the caller's blocks that the library made for the application (LibraryOnApp's)
  // after they have heard the end: where an application lets go of parts inside its result.
  std::shared_ptr<std::function<void()>> onEnd = std::make_shared<std::function<void()>>();

 private:
  std::unique_ptr<platform::ManualLoop> loop_ = std::make_unique<platform::ManualLoop>();
  std::unique_ptr<platform::NotificationCenter> notifications_ = std::make_unique<platform::NotificationCenter>(*loop_);
  std::unique_ptr<ui::UiHost> host_;
};

struct QuitRow {
  const char* name;
  // Brings the flow where the application quits it; what the caller hears goes into `heard`, as
  // "ok…" or "<code>:<message>".
  std::function<void(QuittingApp& app, std::vector<std::string>& heard)> start;
  // What the caller of a flow whose window closed hears.
  std::string closedEnd;
  // Optional: runs the loop after a part has gone, while the loop lives (default: a second of
  // loop time); `heard` is what the caller has heard so far.
  std::function<void(QuittingApp& app, const std::vector<std::string>& heard)> settle{};
  // Optional: whether the caller hears its end in this order (default: the host goes first).
  std::function<bool(const QuitOrder& order)> ends{};
  // For replaceLoopBetweenCalls: what a person does to end the flow, and what its caller hears.
  std::function<void(QuittingApp& app)> answer{};
  std::string answered{};
  // For quitAsAPersonEnds: what a person does to end the flow, the act itself last (a tap of the
  // driver), with nothing run on the loop after it; its caller hears `answered`. For
  // actAfterEachDrop it moves the flow on from where `start` left it, and does nothing where the
  // host shows nothing of the flow any more.
  std::function<void(QuittingApp& app)> act{};
  // Optional, for actAfterEachDrop: how many requests have reached the service so far.
  std::function<size_t()> sent{};
};

namespace quitting_internal {

inline void settle(const QuitRow& row, QuittingApp& app, const std::vector<std::string>& heard) {
  if (!app.has(AppPart::Loop)) return;
  if (row.settle) {
    row.settle(app, heard);
  } else {
    app.advance(std::chrono::seconds(1));
  }
}

inline std::unique_ptr<QuittingApp> started(const QuitRow& row, std::vector<std::string>& heard) {
  auto app = std::make_unique<QuittingApp>();
  row.start(*app, heard);
  return app;
}

// In each order: the parts before the host go first (the loop running after each), then what
// the row does at the host, then the host, if it is still there, and the rest. The caller hears
// `answered` once when the loop was there at the host, else once at most.
inline void quitAroundTheHost(const QuitRow& row, const std::string& way,
                              const std::function<void(QuittingApp& app, std::vector<std::string>& heard)>& atTheHost) {
  for (const QuitOrder& order : allQuitOrders()) {
    SCOPED_TRACE(std::string(row.name) + ", " + way + ", " + quitOrderName(order));
    std::vector<std::string> heard;
    auto app = started(row, heard);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(heard.empty()) << "the flow ended before the application quit: " << heard.front();
    const auto host = std::find(order.begin(), order.end(), AppPart::Host);
    for (auto it = order.begin(); it != host; ++it) {
      app->letGo(*it);
      settle(row, *app, heard);
    }
    const bool loopThere = app->has(AppPart::Loop);
    atTheHost(*app, heard);
    if (::testing::Test::HasFatalFailure()) return;
    for (auto it = host; it != order.end(); ++it) {
      app->letGo(*it);
      settle(row, *app, heard);
    }
    app.reset();
    if (loopThere || !heard.empty()) {
      EXPECT_EQ(heard, std::vector<std::string>{row.answered});
    }
  }
}

}  // namespace quitting_internal

// Quits a fresh application in each of the 24 orders while the row's flow waits.
inline void quitInEveryOrder(const QuitRow& row) {
  for (const QuitOrder& order : allQuitOrders()) {
    SCOPED_TRACE(std::string(row.name) + ", quitting " + quitOrderName(order));
    std::vector<std::string> heard;
    auto app = quitting_internal::started(row, heard);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(heard.empty()) << "the flow ended before the application quit: " << heard.front();
    for (AppPart part : order) {
      app->letGo(part);
      quitting_internal::settle(row, *app, heard);
    }
    app.reset();
    const bool ends = row.ends ? row.ends(order) : goesBefore(order, AppPart::Host, AppPart::Loop);
    EXPECT_EQ(heard, ends ? std::vector<std::string>{row.closedEnd} : std::vector<std::string>{});
  }
}

// The application lets go of its screen host inside the caller's end, which a person reaches
// (the row's `answer`: a tap of the driver, a key typed) while the host's own code still runs
// below it: the parts before the host in the order go first, the host inside the end, the rest
// after. The caller hears `answered` once when the loop was there for the answer, else once at
// most. Only for rows whose caller's blocks run app.onEnd.
inline void quitInsideTheEnd(const QuitRow& row) {
  quitting_internal::quitAroundTheHost(row, "quitting inside the end",
                                       [&row](QuittingApp& app, std::vector<std::string>& heard) {
                                         *app.onEnd = [a = &app] { a->letGo(AppPart::Host); };
                                         row.answer(app);
                                         quitting_internal::settle(row, app, heard);
                                       });
}

// A person ends the flow (the row's `act`) and the application lets go of its screen host in the
// same turn of the loop, before the end the act started has run: the parts before the host in
// the order go first, the host right after the act, the rest after. The caller hears `answered`
// once when the loop was there for the act, else once at most.
inline void quitAsAPersonEnds(const QuitRow& row) {
  quitting_internal::quitAroundTheHost(row, "a person ending it as the host goes",
                                       [&row](QuittingApp& app, std::vector<std::string>&) { row.act(app); });
}

// A person acts on the flow (the row's `act`) right after a part of the application has gone,
// while its screen host lives, as a front end still delivers clicks: in each order, after each
// part that goes before the host, the loop first among them or later. The caller hears one end
// at most, exactly one when the host goes while the loop runs, and an act after the loop has
// gone sends nothing. Then, on a fresh application, the act moves the flow on: its caller hears
// `answered`, or nothing when the act leads to the flow's next screen.
inline void actAfterEachDrop(const QuitRow& row) {
  for (const QuitOrder& order : allQuitOrders()) {
    const size_t host = static_cast<size_t>(std::find(order.begin(), order.end(), AppPart::Host) - order.begin());
    for (size_t gone = 1; gone <= host; ++gone) {
      SCOPED_TRACE(std::string(row.name) + ", acting after " + appPartLetter(order[gone - 1]) + " went, quitting " +
                   quitOrderName(order));
      std::vector<std::string> heard;
      auto app = quitting_internal::started(row, heard);
      if (::testing::Test::HasFatalFailure()) return;
      ASSERT_TRUE(heard.empty()) << "the flow ended before the application quit: " << heard.front();
      for (size_t i = 0; i < gone; ++i) {
        app->letGo(order[i]);
        quitting_internal::settle(row, *app, heard);
      }
      const bool loopThere = app->has(AppPart::Loop);
      const size_t sentBefore = row.sent ? row.sent() : 0;
      row.act(*app);
      if (::testing::Test::HasFatalFailure()) return;
      quitting_internal::settle(row, *app, heard);
      for (size_t i = gone; i < order.size(); ++i) {
        app->letGo(order[i]);
        quitting_internal::settle(row, *app, heard);
      }
      app.reset();
      if (!loopThere && row.sent) {
        EXPECT_EQ(row.sent(), sentBefore) << "sent after the loop had gone";
      }
      if (goesBefore(order, AppPart::Host, AppPart::Loop)) {
        EXPECT_EQ(heard.size(), 1u) << ::testing::PrintToString(heard);
      } else {
        EXPECT_LE(heard.size(), 1u) << ::testing::PrintToString(heard);
      }
    }
  }
  SCOPED_TRACE(std::string(row.name) + ", acting on a fresh application");
  std::vector<std::string> heard;
  auto app = quitting_internal::started(row, heard);
  if (::testing::Test::HasFatalFailure()) return;
  row.act(*app);
  quitting_internal::settle(row, *app, heard);
  EXPECT_EQ(heard, row.answered.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.answered});
}

// The flow on one application, which quits (root, window, host, loop: its members' reverse
// order); then on the next application, made once the first one's loop has gone, where a person
// ends it.
inline void replaceLoopBetweenCalls(const QuitRow& row) {
  SCOPED_TRACE(std::string(row.name) + ", on a second loop");
  std::vector<std::string> first;
  auto app = quitting_internal::started(row, first);
  if (::testing::Test::HasFatalFailure()) return;
  for (AppPart part : {AppPart::Root, AppPart::Window, AppPart::Host, AppPart::Loop}) {
    app->letGo(part);
    quitting_internal::settle(row, *app, first);
  }
  app.reset();
  EXPECT_LE(first.size(), 1u);
  std::vector<std::string> second;
  app = quitting_internal::started(row, second);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(second.empty()) << second.front();
  row.answer(*app);
  quitting_internal::settle(row, *app, second);
  EXPECT_EQ(second, std::vector<std::string>{row.answered});
}

}  // namespace mvs::test
