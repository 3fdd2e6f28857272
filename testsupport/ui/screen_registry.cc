/*
 * Keeps the list of screen states and brings a test bed to one of them on request. The proof
 * screen's step functions build on one another: each captures the shorter one by value and runs it
 * first, so a later state replays the earlier taps from the root. reach() makes a new bed, sets
 * the root, then runs the steps, so two calls share no bed.
 */
#include "testsupport/ui/screen_registry.h"

#include "testsupport/ui/proof_screen.h"

namespace mvs::test {

namespace {

using namespace std::chrono_literals;

std::vector<ScreenState> proofStates() {
  auto root = [] { return std::static_pointer_cast<ui::ViewController>(proofNavigation()); };
  auto focus = [](UiTestBed& b) {
    b.driver->tap("proof.pin");
    b.driver->type("1357");
  };
  auto toHud = [focus](UiTestBed& b) {
    focus(b);
    b.driver->type("90");
    b.driver->tap("proof.next");
    b.advance(ui::Hud::kFadeDuration);  // faded in
  };
  // The push starts one second after the tap.
  auto toPushed = [toHud](UiTestBed& b) {
    toHud(b);
    // toHud has already spent kFadeDuration of the second after the tap, so only the rest is
    // waited out here.
    b.advance(1s - ui::Hud::kFadeDuration);
    b.advance(ui::NavigationController::kPushDuration);
  };
  auto toAlert = [toPushed](UiTestBed& b) {
    toPushed(b);
    b.driver->tap("proof.start");
    b.advance(ProofSideAnimator::kDuration);
    b.driver->tap("proof.submit");
    b.advance(ui::UiHost::kPresentDuration);
  };
  return {
      {"proof", "root", root, [](UiTestBed&) {}},
      {"proof", "field-focused", root, focus},
      {"proof", "hud", root, toHud},
      {"proof", "pushed", root, toPushed},
      {"proof", "mid-slide", root,
       [toHud](UiTestBed& b) {
         toHud(b);
         b.advance(1s - ui::Hud::kFadeDuration);
         // Stops halfway through the push, so the state shown is the slide itself.
         b.advance(ui::NavigationController::kPushDuration / 2);
       }},
      {"proof", "alert", root, toAlert},
      {"proof", "toast", root,
       [toAlert](UiTestBed& b) {
         toAlert(b);
         b.driver->tapAlertAction("确定");
         b.advance(ui::UiHost::kPresentDuration);
         b.advance(ProofSideAnimator::kDuration);
       }},
  };
}

std::vector<ScreenState>& registry() {
  // Built on first use, so a registration made during static initialisation still finds the proof
  // states in front.
  static std::vector<ScreenState> r = proofStates();
  return r;
}

}  // namespace

const std::vector<ScreenState>& screenStates() { return registry(); }

// Appending can move the vector's storage, so references to single states taken earlier from
// screenStates() do not survive this call. Names are not checked for duplicates.
void registerScreenStates(std::vector<ScreenState> states) {
  auto& r = registry();
  r.insert(r.end(), std::make_move_iterator(states.begin()), std::make_move_iterator(states.end()));
}

std::unique_ptr<UiTestBed> reach(const ScreenState& state, const platform::ScreenMetrics& metrics) {
  auto bed = std::make_unique<UiTestBed>(metrics);
  bed->setRoot(state.makeRoot());
  state.steps(*bed);
  return bed;
}

}  // namespace mvs::test
