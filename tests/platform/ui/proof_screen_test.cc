// The proof flow walked through the driver, and its layout on three phone sizes.
#include <gtest/gtest.h>

#include "testsupport/ui/proof_screen.h"
#include "testsupport/ui/ui_test_bed.h"

namespace mvs::test {
namespace {

using namespace std::chrono_literals;

// Drives the proof flow by taps and typing while the test itself moves the clock: nothing animates
// or times out until advance is called, so each step is a tap followed by the time its effect
// needs. The first test ends by comparing the host's whole event log, so a missing, extra or
// reordered event fails it. The second takes the frames proofLayout computes for a screen size,
// checks them as plain numbers, then builds the same screen live and expects identical frames.
TEST(ProofScreen, WalkedThroughTheDriverGivesTheExactEventLog) {
  UiTestBed bed;
  auto nav = proofNavigation();
  bed.setRoot(nav);
  auto& d = *bed.driver;
  EXPECT_EQ(nav->navigationBar().barTintColor, ui::Color::rgb(kProofTheme));
  EXPECT_EQ(nav->topViewController()->view().frame().y, 64) << "content starts under the opaque bar";

  d.tap("proof.pin");
  d.type("135790");
  d.tap("proof.next");
  EXPECT_THROW(d.tap("proof.next"), ui::UiDriverError) << "the HUD takes the touch";
  // Two separate steps: the first second ends the HUD, which starts the push, and the push needs
  // its own duration before ProofSecond is on top.
  bed.advance(1s);
  bed.advance(ui::NavigationController::kPushDuration);
  EXPECT_EQ(bed.host->topViewController()->name(), "ProofSecond");

  d.tap("proof.start");
  bed.advance(ProofSideAnimator::kDuration);
  EXPECT_EQ(bed.host->topViewController()->name(), "ProofFlow");
  d.tap("proof.submit");
  bed.advance(ui::UiHost::kPresentDuration);
  d.tapAlertAction("确定");
  bed.advance(ui::UiHost::kPresentDuration);
  // The flow leaves only after the alert has closed, so its slide needs time of its own. The log
  // below has the toast before the dismissal starts.
  bed.advance(ProofSideAnimator::kDuration);
  EXPECT_EQ(bed.host->topViewController()->name(), "ProofSecond");
  EXPECT_THROW(d.tap("proof.start"), ui::UiDriverError) << "the toast takes every touch";
  // Lets the toast run out. The same tap that threw just above now goes through and presents the
  // flow a second time.
  bed.advance(1500ms);
  d.tap("proof.start");
  bed.advance(ProofSideAnimator::kDuration);

  EXPECT_EQ(bed.host->eventTexts(), (std::vector<std::string>{
                                        "keyboard-up proof.pin",
                                        "keyboard-down proof.pin",
                                        "hud-shown 处理中",
                                        "hud-hidden 处理中",
                                        "pushed ProofSecond",
                                        "transition-started flow present",
                                        "transition-completed flow present",
                                        "presented flow",
                                        "alert-shown 提交成功",
                                        "alert-closed 提交成功",
                                        "toast 已完成",
                                        "transition-started flow dismiss",
                                        "transition-completed flow dismiss",
                                        "dismissed flow",
                                        "transition-started flow present",
                                        "transition-completed flow present",
                                        "presented flow",
                                    }));
  // Loop times: the HUD went after its second, the push followed it.
  auto& ev = bed.host->events();
  // Indexes follow the list above: 2 is hud-shown, 3 hud-hidden, 4 pushed. An event added earlier
  // in the flow shifts them.
  EXPECT_EQ(ev[3].time - ev[2].time, 1s);
  EXPECT_EQ(ev[4].time - ev[3].time, ui::NavigationController::kPushDuration);
}

TEST(ProofScreen, LayoutHoldsOnThreePhoneSizes) {
  for (auto [w, h] : {std::pair{375.0, 667.0}, {414.0, 736.0}, {320.0, 568.0}}) {
    SCOPED_TRACE(w);
    platform::ScreenMetrics m{w, h, 20, 0};
    auto l = proofLayout(m);
    ui::Rect content{0, 0, w, l.contentHeight};
    const auto& f = l.frames;
    for (auto& [name, r] : f) {
      SCOPED_TRACE(name);
      // The width gets a tiny slack for rounding in frames scaled by the screen width; the height
      // gets none.
      EXPECT_TRUE(r.x >= 0 && r.y >= 0 && r.maxX() <= w + 1e-9 && r.maxY() <= content.height)
          << "outside the content area: " << ui::toString(r);
      EXPECT_DOUBLE_EQ(r.midX(), w / 2) << "centred";
    }
    // Two measured lines of CJK text, then the field and the button below without overlap.
    EXPECT_EQ(ui::textMeasurer().wrap(kProofIntro, ui::Font::system(16), f.at("intro").width).size(), 2u)
        << "the whole text fits in two lines";
    EXPECT_DOUBLE_EQ(f.at("intro").height, 2 * ui::textMeasurer().lineHeight(ui::Font::system(16)));
    EXPECT_LE(f.at("intro").maxY(), f.at("pin").y);
    EXPECT_LE(f.at("pin").maxY(), f.at("button").y);
    // The field scales with the width: 44 at 375, 48.576 at 414, about 37.55 at 320.
    EXPECT_DOUBLE_EQ(f.at("pin").height, 44 * w / 375);

    // The same frames on a live screen of that size, and every text fits its frame.
    UiTestBed bed(m);
    bed.setRoot(proofNavigation());
    auto* intro = bed.driver->find<ui::Label>("proof.intro");
    EXPECT_EQ(intro->frame(), f.at("intro"));
    // Equal frames do not prove the text fits, so the label is asked what height it needs at that
    // width.
    EXPECT_LE(intro->sizeThatFits(intro->frame().width).height, intro->frame().height);
    EXPECT_EQ(bed.driver->find("proof.next")->frame(), f.at("button"));
  }
}

}  // namespace
}  // namespace mvs::test
