// Drives the enrolment screens as a person would, on a test bed whose clock the driver moves:
// the SMS code read from the test service and typed, the PIN typed twice on the keypad.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/ui/view_controller.h"
#include "screens/enrolment/MERQCodeViewController.h"
#include "screens/pin/MERQPinViewController.h"
#include "testsupport/test_service/test_service.h"
#include "testsupport/ui/ui_test_bed.h"

namespace mvs::test {

// Runs the loop with its clock moving, for the screens' delays, until done or the limit.
inline bool runScreens(UiTestBed& bed, const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    bed.advance(std::chrono::milliseconds(20));
    bed.loop.drain();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Runs the loop without moving its clock until the service has heard no new request for a
// while: the replies the loop waits on have come back and been handled.
inline void settleRequests(UiTestBed& bed, const TestService& service) {
  size_t seen = service.requestLog().size();
  for (int quiet = 0; quiet < 30;) {
    bed.loop.drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const size_t now = service.requestLog().size();
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
  }
  bed.loop.drain();
}

// The top screen of the flow presented last over the root (a host's screen may lie between),
// when it is a T.
template <class T>
T* topOfFlow(const UiTestBed& bed) {
  ui::NavigationController* n = nullptr;
  for (ui::ViewController* c = bed.window->rootViewController()->presentedViewController(); c;
       c = c->presentedViewController())
    if (auto* nav = dynamic_cast<ui::NavigationController*>(c)) n = nav;
  return n ? dynamic_cast<T*>(n->topViewController()) : nullptr;
}

// Once the SMS screen is up with its code sent: types the code from the service, taps "完成".
inline void typeSmsCode(UiTestBed& bed, const TestService& service, const std::string& voucher) {
  ASSERT_TRUE(runScreens(bed, [&] {
    auto* c = topOfFlow<MERQCodeViewController>(bed);
    return c && !c->vCode().empty() && bed.host->firstResponder();
  })) << bed.driver->visibleTree();
  auto code = service.lastSmsCode(voucher);
  ASSERT_TRUE(code);
  bed.driver->type(*code);
  bed.driver->tapText("完成");
}

inline void typePinTwice(UiTestBed& bed, const std::string& pin) {
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(runScreens(bed, [&] {
      auto* p = topOfFlow<MERQPinViewController>(bed);
      return p && p->isFirstPin == (i == 0) && !bed.host->events().empty();
    })) << bed.driver->visibleTree();
    bed.advance(std::chrono::milliseconds(400));
    for (char c : pin) bed.driver->tapText(std::string(1, c));
  }
}

}  // namespace mvs::test
