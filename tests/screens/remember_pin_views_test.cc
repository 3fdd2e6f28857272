// The remember-PIN pop-up and the remember-time picker driven as a person would: frames as data,
// the three ways the pop-up opens, the check box, the time row through the picker, the confirm
// step's timer rule, the toast; and the picker's choice, its callbacks and its slide.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/MERQCashePinManager.h"
#include "core/MERQCasheTimeManager.h"
#include "core/MERQSignManager.h"
#include "screens/pin/MERQCashePinPasswordView.h"
#include "screens/pin/MERQTimeActionSheet.h"
#include "testsupport/core_test_env.h"
#include "testsupport/ui/ui_test_bed.h"

namespace mvs {
namespace {

using namespace std::chrono_literals;
using test::UiTestBed;
using Option = MERQTimeActionSheet::Option;

// Frames are products of design distances and width / 375, such as 52.5 * 320 / 375 = 44.8, which
// doubles do not hold exactly, so they are compared with this slack.
constexpr double kEps = 1e-6;

// The rectangles are in the panel's own coordinates, so only the panel's size counts and its x and
// y are left out: a child at x = 0 lies on the panel's left side wherever the panel stands.
bool inside(const ui::Rect& r, const ui::Rect& panel) {
  return r.x >= -kEps && r.y >= -kEps && r.maxX() <= panel.width + kEps && r.maxY() <= panel.height + kEps;
}

// --- Layout as data ------------------------------------------------------------------------

TEST(CashePinViewLayout, FramesFollowTheDesignOnThreeScreens) {
  for (platform::ScreenMetrics m : {platform::ScreenMetrics{375, 667, 20, 0}, platform::ScreenMetrics{320, 568, 20, 0},
                                    platform::ScreenMetrics{414, 736, 20, 0}}) {
    SCOPED_TRACE(m.width);
    // Scale from the 375-wide design: 1 at 375, about 0.853 at 320, 1.104 at 414. Distances
    // written with `s` follow the width; the 15-point button insets and the button sizes below are
    // the same on each screen.
    const double s = m.width / 375;
    auto c = MERQCashePinPasswordView::layout(m);
    const auto& l = c.base;
    EXPECT_NEAR(l.panel.x, 52.5 * s, kEps);
    EXPECT_NEAR(l.panel.width, m.width - 105 * s, kEps);
    EXPECT_NEAR(l.panel.midY(), m.height / 2 - 60, kEps);
    EXPECT_GE(l.panel.height, 150 * s - kEps);
    EXPECT_NEAR(l.title.y, 15 * s, kEps);
    // Both buttons beside the title, 15 in from the panel's sides, centred on it.
    EXPECT_TRUE(l.confirmShown);
    EXPECT_DOUBLE_EQ(l.cancelButton.x, 15);
    EXPECT_NEAR(l.confirmButton.maxX(), l.panel.width - 15, kEps);
    for (const auto& b : {l.cancelButton, l.confirmButton}) {
      EXPECT_EQ(b.size(), (ui::Size{40, 25}));
      EXPECT_NEAR(b.midY(), l.title.midY(), kEps);
    }
    EXPECT_NEAR(l.hairline.y, l.title.maxY() + 20 * s, kEps);
    EXPECT_DOUBLE_EQ(l.hairline.height, 0.2);
    EXPECT_NEAR(l.box.y, l.hairline.maxY() + 20 * s, kEps);
    EXPECT_NEAR(l.box.x, 16.5 * s, kEps);
    EXPECT_NEAR(l.box.height, 35 * s, kEps);
    EXPECT_GE(c.rememberButton.width, 100);
    EXPECT_DOUBLE_EQ(c.rememberButton.height, 25);
    EXPECT_NEAR(c.rememberButton.midX(), l.box.midX(), kEps);
    EXPECT_NEAR(c.rememberButton.y, l.box.maxY() + 20 * s, kEps);
    EXPECT_NEAR(c.secondHairline.y, c.rememberButton.maxY() + 20 * s, kEps);
    EXPECT_NEAR(c.timeRow.y, c.secondHairline.maxY() + 20 * s, kEps);
    EXPECT_DOUBLE_EQ(c.timeRow.width, l.panel.width);
    // The height comes from the stacked content plus a 15 * s margin, with 150 * s as the floor,
    // so taller content makes the panel grow instead of running out of it.
    EXPECT_NEAR(l.panel.height, std::max(150 * s, c.timeRow.maxY() + 15 * s), kEps);
    EXPECT_EQ(c.arrow.size(), (ui::Size{8, 14}));
    EXPECT_NEAR(c.arrow.maxX(), l.panel.width - 15, kEps);
    EXPECT_NEAR(c.arrow.midY(), c.timeRow.midY(), kEps);
    EXPECT_DOUBLE_EQ(c.rememberFont.size, 13);
    EXPECT_DOUBLE_EQ(c.timeFont.size, 14);
    for (const auto& r : {l.title, l.tip, l.box, l.hairline, l.cancelButton, l.confirmButton, c.rememberButton,
                          c.secondHairline, c.timeRow, c.arrow}) {
      EXPECT_TRUE(inside(r, l.panel)) << ui::toString(r);
    }
  }
}

TEST(TimeSheetLayout, PanelSlidesBetweenTheBottomEdgeAndTheScreen) {
  platform::ScreenMetrics m{414, 736, 20, 0};
  auto l = MERQTimeActionSheet::layout(m, {0, 0, 414, 736});
  const double ph = 250 * 414.0 / 375;
  EXPECT_NEAR(l.panelHidden.y, 736, kEps);
  EXPECT_NEAR(l.panelShown.maxY(), 736, kEps);
  EXPECT_NEAR(l.panelShown.height, ph, kEps);
  EXPECT_EQ(l.bar, (ui::Rect{0, 0, 414, 30}));
  EXPECT_NEAR(l.cancelButton.y, 15 * 414.0 / 375, kEps);
  EXPECT_EQ(l.cancelButton.x, 0);
  EXPECT_EQ(l.sureButton.maxX(), 414);
  EXPECT_EQ(l.sureButton.size(), (ui::Size{100, 25}));
  EXPECT_NEAR(l.picker.y, 30, kEps);
  EXPECT_NEAR(l.picker.maxY(), ph, kEps);
}

// --- The remember-time picker ----------------------------------------------------------------

class TimeSheet : public ::testing::Test {
 protected:
  // Both callbacks append to the one `calls` list, so a test compares which ran, with what
  // arguments and in what order. The clock is then moved on 300 ms so that the slide-up has had
  // its time before a test taps.
  std::shared_ptr<MERQTimeActionSheet> open(const std::vector<Option>& datas) {
    auto sheet = MERQTimeActionSheet::initWithDatas(*bed.host, datas, bed.host->screenBounds());
    sheet->setPickerCallBack([this](const std::string& mins, const std::string& label) {
      calls.push_back("pick " + mins + " " + label);
    });
    sheet->setCancelCallBack([this](const std::string& a, const std::string& b) {
      calls.push_back("cancel [" + a + "][" + b + "]");
    });
    sheet->show();
    bed.advance(300ms);
    return sheet;
  }
  bool onScreen(const MERQTimeActionSheet& sheet) const { return sheet.window() != nullptr; }

  UiTestBed bed;
  std::vector<std::string> calls;
};

TEST_F(TimeSheet, ChoicesAndTheCallbacksOrder) {
  struct Case {
    const char* name;
    bool production;
    int row;  // -1: the picker is never moved
    const char* action;
    std::vector<std::string> calls;
  };
  // Confirming reports the choice first and then runs the cancel callback as well, with two empty
  // strings; the other two exits run the cancel callback alone, even after the wheel was moved.
  // The cancel callback therefore marks the end of the sheet in each of these cases.
  const Case cases[] = {
      {"unmoved, production", true, -1, "确定", {"pick 30 0.5小时", "cancel [][]"}},
      {"unmoved, test list", false, -1, "确定", {"pick 1 1分钟", "cancel [][]"}},
      {"last row", true, 16, "确定", {"pick 720 12小时", "cancel [][]"}},
      {"moved then cancelled", false, 3, "取消", {"cancel [][]"}},
      {"dimmed layer", true, 5, "backdrop", {"cancel [][]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    auto sheet = open(c.production ? MERQCashePinManager::productionTimeDatas() : MERQCashePinManager::testTimeDatas());
    EXPECT_EQ(sheet->picker().components.get().at(0).size(), 17u);
    if (c.row >= 0) {
      ASSERT_TRUE(bed.driver->selectRow(sheet->picker(), static_cast<size_t>(c.row)));
    }
    if (std::string(c.action) == "backdrop") {
      bed.driver->tapAt({200, 100});
    } else {
      ASSERT_TRUE(bed.driver->tapText(c.action));
    }
    // Compared before the clock moves: the callbacks run during the tap, not when the slide-down
    // ends.
    EXPECT_EQ(calls, c.calls);
    bed.advance(300ms);
    EXPECT_FALSE(onScreen(*sheet));
  }
}

TEST_F(TimeSheet, EmptyListOnlyDismisses) {
  // With no choices there is no row to report, so confirming skips the pick callback and still
  // runs the cancel one.
  auto sheet = open({});
  ASSERT_TRUE(bed.driver->tapText("确定"));
  EXPECT_EQ(calls, (std::vector<std::string>{"cancel [][]"}));
}

TEST_F(TimeSheet, SlidesUpAndStaysUntilTheSlideDownEnds) {
  // Built here and not through open(), which would let 300 ms pass: the panel's frame is wanted
  // right after show(). That frame already holds its final value while the slide is still to be
  // played, and the same goes for the hidden frame after the tap on 取消.
  auto sheet = MERQTimeActionSheet::initWithDatas(*bed.host, MERQCashePinManager::testTimeDatas(),
                                                  bed.host->screenBounds());
  sheet->setCancelCallBack([this](const std::string&, const std::string&) { calls.push_back("cancel"); });
  sheet->show();
  auto l = MERQTimeActionSheet::layout(bed.host->mainScreen(), bed.host->screenBounds());
  EXPECT_EQ(sheet->panel().frame(), l.panelShown);
  EXPECT_EQ(sheet->backgroundColor, ui::Color::black(0.3));
  bed.advance(300ms);
  // A touch on the panel's own background does nothing.
  bed.driver->tapAt({10, l.panelShown.maxY() - 5});
  EXPECT_TRUE(calls.empty());

  ASSERT_TRUE(bed.driver->tapText("取消"));
  EXPECT_EQ(calls, (std::vector<std::string>{"cancel"}));
  EXPECT_EQ(sheet->panel().frame(), l.panelHidden);
  // 299 ms leave the sheet in its window and one more takes it out, which pins the slide-down at
  // 300 ms.
  bed.advance(299ms);
  EXPECT_TRUE(onScreen(*sheet));
  // A second touch while it slides away reports nothing more.
  sheet->clickSureBtn();
  EXPECT_EQ(calls.size(), 1u);
  bed.advance(1ms);
  EXPECT_FALSE(onScreen(*sheet));
}

// --- The remember-PIN pop-up -----------------------------------------------------------------

class CashePinView : public ::testing::Test {
 public:
  // Records are kept per voucher, so a current voucher has to be set before a test remembers a PIN
  // or opens the pop-up.
  void SetUp() override {
    manager.setIsPublicSite(false);
    cache = std::make_unique<MERQCashePinManager>(manager);
    manager.setVoucherId("voucher-a");
  }

  // A signing that ended with the PIN remembered for the current voucher for `mins` minutes.
  void rememberPin(const std::string& pin, const std::string& mins, const std::string& label) {
    // casheTimeWithPin is handed only the cache and the PIN, so the minutes, their label and the
    // tick have to be in the cache before it is called. Draining the loop lets queued work finish
    // before the pop-up reads the cache.
    cache->setCasheTime(mins);
    cache->setCasheTimeString(label);
    cache->setRememberPin(true);
    MERQCasheTimeManager::casheTimeWithPin(*cache, pin);
    t.loop.drain();
  }

  std::shared_ptr<MERQCashePinPasswordView> open() {
    auto v = MERQCashePinPasswordView::create(*bed.host, false, *cache);
    v->setIsErrorReinputPassword(true);
    v->setConfirmBlock([this](const std::string& pin) {
      confirmed.push_back(pin);
      // The timer is sampled inside the block because the confirm step's rule is about what has
      // happened by the time the block runs; a look afterwards could not tell the order.
      timerWhenConfirmed = cache->hasCount();
    });
    v->setCancelBlock([this](const std::string& text) { cancelled.push_back(text); });
    v->show();
    return v;
  }

  // Declaration order matters: the manager uses the environment, and the cache is built on the
  // manager. Members are destroyed in reverse, so the bed goes before the cache that its views
  // were given.
  test::CoreTestEnv t;
  MERQSignManager manager{t.env()};
  std::unique_ptr<MERQCashePinManager> cache;
  UiTestBed bed;
  std::vector<std::string> confirmed;
  std::vector<std::string> cancelled;
  bool timerWhenConfirmed = false;
};

TEST_F(CashePinView, OpensFromTheCacheInItsThreeStates) {
  struct Case {
    const char* name;
    // The setups take the fixture as an argument and reach its members through a base reference,
    // which C++ allows from a test body only because the fixture declares them public.
    std::function<void(CashePinView&)> setup;
    std::string field;
    bool ticked;
    std::string row;
  };
  const Case cases[] = {
      {"neither", [](CashePinView&) {}, "", false, "设置记住密码时间"},
      {"PIN held", [](CashePinView& f) { f.rememberPin("246810", "2", "2分钟"); }, "246810", true,
       "已选择记住密码 2分钟"},
      {"record only (time ran out)",
       [](CashePinView& f) {
         f.rememberPin("246810", "1", "1分钟");
         // The record was made for one minute, so at 61 s its PIN has expired while the chosen
         // time is still on record: the box opens ticked with an empty field.
         f.t.loop.advance(61s);
       },
       "", true, "已选择记住密码 1分钟"},
      // Another voucher's PIN never fills this one's pop-up.
      {"other voucher's PIN",
       [](CashePinView& f) {
         f.manager.setVoucherId("voucher-b");
         f.rememberPin("135790", "2", "2分钟");
         f.manager.setVoucherId("voucher-a");
       },
       "", false, "设置记住密码时间"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wipes what earlier cases stored for either voucher. The order counts: voucher-a comes last
    // and so is the current one when the setup runs.
    for (const char* voucher : {"voucher-b", "voucher-a"}) {
      manager.setVoucherId(voucher);
      MERQCasheTimeManager::deleteTimeCashe(*cache);
    }
    c.setup(*this);
    cache->setRememberPin(!c.ticked);  // the pop-up must set it
    auto v = open();
    EXPECT_EQ(v->textField().text(), c.field);
    EXPECT_EQ(v->boxView().password().size(), c.field.size());
    EXPECT_TRUE(v->textField().secureTextEntry);
    EXPECT_EQ(v->rememberBtn().selected, c.ticked);
    EXPECT_EQ(v->setupTimeBtn().enabled, c.ticked);
    EXPECT_EQ(v->setupTimeBtn().currentTitle(), c.row);
    EXPECT_EQ(cache->rememberPin(), c.ticked);
    EXPECT_EQ(v->titleLab().text, "签署密码");
    EXPECT_TRUE(bed.driver->find("pin.confirm") != nullptr && bed.driver->isVisible(*bed.driver->find("pin.confirm")));
    // The check box's title: its image, then the words in the state's colour.
    auto title = v->rememberBtn().currentAttributedTitle();
    ASSERT_TRUE(title && title->size() == 2);
    EXPECT_NE((*title)[0].image, nullptr);
    EXPECT_EQ((*title)[0].imageSize, (ui::Size{15, 15}));
    EXPECT_EQ((*title)[1].text, "  记住密码");
    EXPECT_EQ((*title)[1].color, ui::Color::rgb(c.ticked ? 0x333333 : 0x838488));
    // A held PIN confirms at once.
    ASSERT_TRUE(bed.driver->tapText("确认"));
    // The block gets the field's text as it stands, so with nothing typed it is called with an
    // empty string and the caller has to deal with that.
    EXPECT_EQ(confirmed, std::vector<std::string>{c.field});
    confirmed.clear();
    // The PIN never shows as text anywhere on screen.
    EXPECT_EQ(bed.driver->visibleTree().find("246810"), std::string::npos);
    v->dismiss();
  }
}

TEST_F(CashePinView, CheckBoxAndTimeRowWriteTheCache) {
  auto v = open();
  auto& row = v->setupTimeBtn();
  // Disabled: a tap on the row opens nothing.
  bed.driver->tap(row);
  EXPECT_EQ(bed.driver->visibleTree().find("MERQTimeActionSheet"), std::string::npos);

  ASSERT_TRUE(bed.driver->tap("pin.remember"));
  EXPECT_TRUE(cache->rememberPin());
  EXPECT_TRUE(row.enabled);
  EXPECT_EQ(row.currentTitle(), "设置记住密码时间");

  // The row brings up the picker (the pad goes down); its choice lands in the cache and the row.
  ASSERT_TRUE(bed.driver->tap(row));
  EXPECT_FALSE(bed.host->keyboardVisible());
  bed.advance(300ms);
  auto* picker = bed.driver->find<ui::PickerView>("timeSheet.picker");
  ASSERT_NE(picker, nullptr);
  ASSERT_TRUE(bed.driver->selectRow(*picker, 16));
  ASSERT_TRUE(bed.driver->tapText("确定"));
  EXPECT_EQ(cache->casheTime(), "720");
  EXPECT_EQ(cache->casheTimeString(), "12小时");
  EXPECT_EQ(row.currentTitle(), "已选择记住密码 12小时");
  EXPECT_TRUE(bed.host->keyboardVisible());
  // A dismissed sheet stays in the window for its 300 ms slide; that time is let pass before the
  // row is tapped again.
  bed.advance(300ms);

  // Cancelling the picker changes nothing but brings the pad back.
  ASSERT_TRUE(bed.driver->tap(row));
  bed.advance(300ms);
  // Looked up again, since the sheet in which `picker` was found has left the screen.
  ASSERT_TRUE(bed.driver->selectRow(*bed.driver->find<ui::PickerView>("timeSheet.picker"), 2));
  ASSERT_TRUE(bed.driver->tapText("取消"));
  EXPECT_EQ(cache->casheTime(), "720");
  EXPECT_EQ(row.currentTitle(), "已选择记住密码 12小时");
  EXPECT_TRUE(bed.host->keyboardVisible());
  bed.advance(300ms);

  // Unticking disables the row and keeps its title.
  ASSERT_TRUE(bed.driver->tap("pin.remember"));
  EXPECT_FALSE(cache->rememberPin());
  EXPECT_FALSE(row.enabled);
  EXPECT_EQ(row.currentTitle(), "已选择记住密码 12小时");
}

TEST_F(CashePinView, ConfirmStopsTheTimerOnlyWhenUnticked) {
  for (bool ticked : {false, true}) {
    SCOPED_TRACE(ticked);
    MERQCasheTimeManager::deleteTimeCashe(*cache);  // no record: the pop-up opens unticked
    cache->setCasheTime("5");
    // The timer runs although no record exists, so both passes start alike, with a running timer
    // and an unticked box. The unticked pass must find it stopped inside the confirm block, the
    // ticked pass still running.
    cache->startTimer();
    ASSERT_TRUE(cache->hasCount());
    auto v = open();
    if (ticked) {
      ASSERT_TRUE(bed.driver->tap("pin.remember"));
    }
    bed.driver->type("123");
    ASSERT_TRUE(bed.driver->tapText("确认"));
    // back(), because the list keeps the first pass's entry. Three digits are passed on too: the
    // pop-up does not insist on six.
    EXPECT_EQ(confirmed.back(), "123");
    EXPECT_EQ(timerWhenConfirmed, ticked);
    v->dismiss();
    cache->endTimer();
  }
}

TEST_F(CashePinView, ToastLeavesThePopUpAsItWas) {
  auto v = open();
  bed.driver->type("12");
  v->passwordErrorToach("PIN码不能为空");
  // The toast is looked for among the host's event texts, as it does not use the pop-up's own tip:
  // that label stays hidden and the two typed digits remain.
  auto events = bed.host->eventTexts();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                          [](const std::string& e) { return e.find("PIN码不能为空") != std::string::npos; }));
  EXPECT_TRUE(v->tipLab().hidden);
  EXPECT_EQ(v->textField().text(), "12");
  EXPECT_EQ(v->boxView().password(), "12");
  EXPECT_NE(v->window(), nullptr);
}

TEST_F(CashePinView, CancelAndBackdropCallTheCancelBlockAndRemove) {
  for (bool backdrop : {false, true}) {
    auto v = open();
    if (backdrop) {
      bed.driver->tapAt({10, 10});
    } else {
      ASSERT_TRUE(bed.driver->tapText("取消"));
    }
    // No clock step is needed here: unlike the time sheet, the pop-up leaves its window during the
    // tap.
    EXPECT_EQ(v->window(), nullptr);
  }
  EXPECT_EQ(cancelled, (std::vector<std::string>{"", ""}));
  EXPECT_TRUE(confirmed.empty());
}

}  // namespace
}  // namespace mvs
