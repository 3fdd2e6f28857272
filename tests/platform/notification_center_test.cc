// Notifications reach their observers on the main loop, by name, in registration order.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/manual_loop.h"
#include "platform/notification_center.h"
#include "platform/thread_loop.h"

namespace mvs::platform {
namespace {

TEST(NotificationCenter, DeliversOnTheLoopByNameInRegistrationOrder) {
  ManualLoop loop;
  NotificationCenter center(loop);
  std::vector<std::string> seen;
  center.addObserver("finished", [&](const std::string& name, const nlohmann::json& p) {
    seen.push_back("first " + name + " " + p.value("faceCode", ""));
  });
  center.addObserver("other", [&](const std::string&, const nlohmann::json&) { seen.push_back("other"); });
  center.addObserver("finished", [&](const std::string&, const nlohmann::json& p) {
    seen.push_back("second " + p.value("faceCode", ""));
  });

  std::thread([&] { center.post("finished", {{"faceCode", "1"}}); }).join();
  EXPECT_TRUE(seen.empty());  // nothing before the loop runs
  loop.drain();
  EXPECT_EQ(seen, (std::vector<std::string>{"first finished 1", "second 1"}));
}

TEST(NotificationCenter, ObserverRemovedBeforeDeliveryIsNotCalled) {
  ManualLoop loop;
  std::vector<int> seen;
  {
    NotificationCenter center(loop);
    auto a = center.addObserver("n", [&](const std::string&, const nlohmann::json&) { seen.push_back(1); });
    center.addObserver("n", [&](const std::string&, const nlohmann::json&) { seen.push_back(2); });
    center.post("n");
    center.removeObserver(a);
    loop.drain();
    EXPECT_EQ(seen, std::vector<int>{2});
    center.post("n");
  }
  loop.drain();  // the centre is gone: its queued delivery does nothing
  EXPECT_EQ(seen, std::vector<int>{2});
}

// A centre kept for the process (a package's default) may outlive the loop it was made on: a
// post from any thread after that is let go.
TEST(NotificationCenter, ACentreThatOutlivesItsLoopLetsPostsGo) {
  auto loop = std::make_unique<ThreadLoop>();
  NotificationCenter center(*loop);
  std::atomic<int> seen{0};
  center.addObserver("n", [&](const std::string&, const nlohmann::json&) { ++seen; });
  loop.reset();
  std::thread([&] { center.post("n"); }).join();
  center.post("n");
  EXPECT_EQ(seen, 0);
}

// An observation is kept by what may outlive the centre (a screen on a host's centre, taken off
// on the screen's own queue): taken off while the centre lives, its observer is not called again;
// taken off after the centre has gone, from any thread, it reaches nothing.
TEST(NotificationCenter, AnObservationIsTakenOffEvenAfterItsCentreHasGone) {
  ManualLoop loop;
  int seen = 0;
  auto center = std::make_unique<NotificationCenter>(loop);
  auto counted = [&](const std::string&, const nlohmann::json&) { ++seen; };
  NotificationCenter::Observation kept = center->observe("n", counted), outlived = center->observe("n", counted);
  EXPECT_TRUE(kept.active());
  center->post("n");
  loop.drain();
  EXPECT_EQ(seen, 2);
  kept.remove();
  kept.remove();
  EXPECT_FALSE(kept.active());
  center->post("n");
  loop.drain();
  EXPECT_EQ(seen, 3);
  center.reset();
  std::thread([&] { outlived.remove(); }).join();
  EXPECT_FALSE(outlived.active());
}

}  // namespace
}  // namespace mvs::platform
