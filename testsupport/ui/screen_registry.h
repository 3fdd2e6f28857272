// Every screen state a person can look at: the screen, the state, the controller it starts from
// and the driver steps that reach it. The renderer tool and the Qt tests walk this list; screen
// work adds its entries with registerScreenStates. Made-up values only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/view_controller.h"
#include "testsupport/ui/ui_test_bed.h"

namespace mvs::test {

struct ScreenState {
  std::string screen;
  std::string state;
  std::function<std::shared_ptr<ui::ViewController>()> makeRoot;
  // Driver steps from the root; the state is shown at the loop time they end at.
  std::function<void(UiTestBed&)> steps;
  std::string name() const { return screen + "-" + state; }
};

// The registered states, in registration order (the proof screen's first).
const std::vector<ScreenState>& screenStates();
void registerScreenStates(std::vector<ScreenState> states);

// A bed of the metrics with the state's root set and its steps run.
std::unique_ptr<UiTestBed> reach(const ScreenState& state, const platform::ScreenMetrics& metrics);

}  // namespace mvs::test
