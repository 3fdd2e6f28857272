// The library's screens as the Qt front end paints them, on three phone sizes: texts fit their
// frames, the dots sit inside their cells, the tip and the back arrow show.
#include <gtest/gtest.h>

#include <QImage>
#include <QMouseEvent>

#include <map>

#include "platform/ui_qt/qt_renderer.h"
#include "tests/platform/ui_qt/qt_app.h"
#include "screens/pin/MERQCashePinPasswordView.h"
#include "screens/enrolment/MERQCodeViewController.h"
#include "screens/enrolment/MERQProtocolViewController.h"
#include "screens/pin/MERQModifyPinVC.h"
#include "screens/pin/MERQNewPinViewController.h"
#include "screens/pin/MERQPinViewController.h"
#include "screens/identity/MERQIDinfoViewController.h"
#include "screens/identity/MERQOCRViewController.h"
#include "testsupport/screens/screen_states.h"
#include "testsupport/ui/screen_registry.h"
#include "testsupport/ui_qt/state_window.h"

namespace mvs::test {
namespace {

using namespace std::chrono_literals;

// Pixels per point. Pictures are painted at this scale, and the helpers multiply by it to reach a
// pixel and divide by it to get back to points, so (10.5, 20) is pixel (21, 40).
constexpr double kScale = 2;
// The first size is also the one the window tests use. The totals expected from forEachPainted are
// the number of registered states times these three, so adding a size or a state changes them.
const platform::ScreenMetrics kSizes[] = {{375, 667, 20, 0}, {414, 736, 20, 0}, {320, 568, 20, 0}};

ui::Rect windowRect(const ui::View& v) {
  ui::Point o = v.convertToWindow({0, 0});
  return {o.x, o.y, v.frame().width, v.frame().height};
}

QRgb pixelAt(const QImage& img, ui::Point p) {
  return img.pixel(static_cast<int>(p.x * kScale), static_cast<int>(p.y * kScale));
}
// Each channel is tested on its own, and what lies between the two limits is neither: the grey
// 0x838488 (131, 132, 136) is not dark and not light.
bool dark(QRgb p) { return qRed(p) < 80 && qGreen(p) < 80 && qBlue(p) < 80; }
bool light(QRgb p) { return qRed(p) > 200 && qGreen(p) > 200 && qBlue(p) > 200; }

// The box of pixels close to `color` inside `area` (window points), in points; empty when none.
ui::Rect inkOf(const QImage& img, ui::Rect area, QRgb color) {
  // These start values make the first match set all four sides, and `r` stays -1 when nothing
  // matches.
  int l = INT32_MAX, t = INT32_MAX, r = -1, b = -1;
  for (int y = static_cast<int>(area.y * kScale); y < static_cast<int>(area.maxY() * kScale); ++y) {
    for (int x = static_cast<int>(area.x * kScale); x < static_cast<int>(area.maxX() * kScale); ++x) {
      QRgb p = img.pixel(x, y);
      // Adds the three channel differences, so near shades count too: 0x111111 is 51 away from
      // black and passes the limit of 60, while 0x333333 is 153 away and does not.
      if (std::abs(qRed(p) - qRed(color)) + std::abs(qGreen(p) - qGreen(color)) + std::abs(qBlue(p) - qBlue(color)) <
          60) {
        l = std::min(l, x), t = std::min(t, y), r = std::max(r, x), b = std::max(b, y);
      }
    }
  }
  if (r < 0) return {};
  // `r` and `b` are the last matching pixels, hence the + 1: columns 20 to 29 are ten pixels, 5
  // points wide at this scale.
  return {l / kScale, t / kScale, (r - l + 1) / kScale, (b - t + 1) / kScale};
}

// The box of pixels that differ from the background `bg` inside `area`, in points.
ui::Rect inkNotOf(const QImage& img, ui::Rect area, QRgb bg) {
  int l = INT32_MAX, t = INT32_MAX, r = -1, b = -1;
  for (int y = static_cast<int>(area.y * kScale); y < static_cast<int>(area.maxY() * kScale); ++y) {
    for (int x = static_cast<int>(area.x * kScale); x < static_cast<int>(area.maxX() * kScale); ++x) {
      QRgb p = img.pixel(x, y);
      // Small shade differences still count as background: against 0xF6F6F6, pure white differs by
      // 27 and is not ink. Anything further off is, whatever its colour, so soft text edges are
      // caught as well.
      if (std::abs(qRed(p) - qRed(bg)) + std::abs(qGreen(p) - qGreen(bg)) + std::abs(qBlue(p) - qBlue(bg)) > 30) {
        l = std::min(l, x), t = std::min(t, y), r = std::max(r, x), b = std::max(b, y);
      }
    }
  }
  if (r < 0) return {};
  return {l / kScale, t / kScale, (r - l + 1) / kScale, (b - t + 1) / kScale};
}

bool within(const ui::Rect& inner, const ui::Rect& outer) {
  // Half a point is one pixel at kScale, room for rounding and soft edges.
  return inner.x >= outer.x - 0.5 && inner.y >= outer.y - 0.5 && inner.maxX() <= outer.maxX() + 0.5 &&
         inner.maxY() <= outer.maxY() + 0.5;
}

void expectTextFits(const std::string& text, const ui::Font& font, const ui::Rect& frame, const char* what) {
  // Measures the text as a single line, so text that wraps has to be passed line by line.
  EXPECT_LE(ui::textMeasurer().lineWidth(text, font), frame.width) << what;
}

// Runs `check` on every registered state of `screen`, reached and painted on each size;
// returns how many it ran.
template <class Check>
int forEachPainted(const std::string& screen, Check check) {
  // `check` gets a freshly reached bed for each state and size. A failed ASSERT inside it leaves
  // only that one call, and a screen name that matches no state runs nothing at all, so callers
  // compare the returned count with the number they expect.
  qtApp();
  int seen = 0;
  for (const auto& s : screenStates()) {
    if (s.screen != screen) continue;
    for (const auto& m : kSizes) {
      SCOPED_TRACE(s.name() + " " + std::to_string(static_cast<int>(m.width)));
      ++seen;
      auto bed = reach(s, m);
      // Painted at the bed's own clock, so the picture shows the moment at which the state was
      // reached.
      QImage img = ui::qt::renderHost(*bed->host, bed->host->now(), kScale);
      check(s, m, *bed, img);
    }
  }
  return seen;
}

TEST(ScreensRender, PinPopUpTextsInFramesAndDotsInCells) {
  int seen = forEachPainted(kPinScreen, [](const ScreenState& s, const platform::ScreenMetrics&, UiTestBed& bed,
                                           const QImage& img) {
    auto* pop = shownPasswordView(bed);
    ASSERT_NE(pop, nullptr);

    // Texts: one line each, narrower than its frame; the red tip drawn inside its own frame.
    ui::Rect panel = windowRect(pop->bottomView());
    expectTextFits(pop->titleLab().text, pop->titleLab().font, pop->titleLab().frame(), "title");
    ui::Rect title = windowRect(pop->titleLab());
    // The search covers the panel's whole width and 6 points below the title, more than the
    // title's frame: ink that ran out of the frame is then found and fails within(). Looking only
    // inside the frame could not show that.
    ui::Rect titleInk = inkOf(img, {panel.x, panel.y, panel.width, title.maxY() + 6 - panel.y}, qRgb(0x11, 0x11, 0x11));
    EXPECT_GT(titleInk.width, 0);
    EXPECT_TRUE(within(titleInk, title)) << ui::toString(titleInk);
    ui::Rect tip = windowRect(pop->tipLab());
    // Red ink above the box (whose red border is no text).
    ui::Rect box = windowRect(pop->boxView());
    ui::Rect tipInk = inkOf(img, {panel.x, panel.y, panel.width, box.y - 1 - panel.y}, qRgb(0xFF, 0x3B, 0x30));
    if (s.state == "tip") {
      EXPECT_FALSE(pop->tipLab().hidden);
      expectTextFits(pop->tipLab().text, pop->tipLab().font, pop->tipLab().frame(), "tip");
      EXPECT_GT(tipInk.width, 0);
      EXPECT_TRUE(within(tipInk, tip)) << ui::toString(tipInk) << " in " << ui::toString(tip);
    } else {
      EXPECT_EQ(tipInk.width, 0);
    }
    auto cancelInk = inkOf(img, panel, qRgb(0x4B, 0x7F, 0xFF));
    EXPECT_GT(cancelInk.width, 0);
    EXPECT_GE(cancelInk.y, windowRect(*bed.driver->findText("取消")).y - 0.5);
    EXPECT_LE(cancelInk.maxY(), panel.maxY());

    // Dots: one dark disc per typed digit in the middle of its cell; the cell lines stay clear.
    size_t typed = pop->textField().text().size();
    // The tip state has a full PIN of six digits typed, the other one four.
    EXPECT_EQ(typed, s.state == "tip" ? 6u : 4u);
    auto g = MERQInputBoxGeometry::of({box.width, box.height}, 6);
    for (size_t i = 0; i < 6; ++i) {
      // The centres are relative to the box, so its window origin is added. The comparison below
      // works both ways: a typed cell must be dark and an empty one must not be.
      ui::Point c{box.x + g.dotCenters[i].x, box.y + g.dotCenters[i].y};
      EXPECT_EQ(dark(pixelAt(img, c)), i < typed) << "cell " << i;
      // Six cells have five lines between them. A pale line still counts as light, but a dark dot
      // reaching over it would not.
      if (i < 5) {
        ui::Point line{box.x + g.lines[i].first.x, box.y + box.height / 2};
        EXPECT_TRUE(light(pixelAt(img, {line.x, line.y}))) << "line " << i;
      }
    }
    ui::Rect dotsInk = inkOf(img, box, qRgb(0, 0, 0));
    EXPECT_TRUE(within(dotsInk, box));
    // Dots fill from the left, so with four digits no dark ink may reach past four cells, counting
    // one extra point per cell.
    EXPECT_LE(dotsInk.maxX(), box.x + (g.cellWidth + 1) * static_cast<double>(typed));
  });
  EXPECT_EQ(seen, 6);
}

TEST(ScreensRender, RememberPinPopUpTextsInFramesAndCheckImageBesideItsText) {
  int seen = forEachPainted(kRememberPinScreen, [](const ScreenState& s, const platform::ScreenMetrics&,
                                                   UiTestBed& bed, const QImage& img) {
    auto* pop = dynamic_cast<MERQCashePinPasswordView*>(shownPasswordView(bed));
    ASSERT_NE(pop, nullptr);
    const QRgb panelColor = qRgb(0xF6, 0xF6, 0xF6);
    ui::Rect panel = windowRect(pop->bottomView());
    ui::Rect title = windowRect(pop->titleLab());
    // 60 points are cut from either side to keep the two buttons out of the strip: they sit 15 in
    // and are 40 wide, so they end at 55.
    ui::Rect titleInk = inkOf(img, {panel.x + 60, panel.y, panel.width - 120, title.maxY() + 6 - panel.y}, qRgb(0, 0, 0));
    EXPECT_GT(titleInk.width, 0);
    EXPECT_TRUE(within(titleInk, title)) << ui::toString(titleInk);
    for (const char* id : {"pin.cancel", "pin.confirm"}) {
      ui::Rect b = windowRect(*bed.driver->find(id));
      ui::Rect ink = inkNotOf(img, b.intersection(panel), panelColor);
      EXPECT_GT(ink.width, 10) << id;
    }

    // The time row's words inside the row, left of the arrow.
    ui::Rect row = windowRect(pop->setupTimeBtn());
    ui::Rect arrow = windowRect(*bed.driver->find("pin.arrow"));
    // The strip reaches 4 points above and below the row to catch words that spill, and stops 2
    // points before the arrow so that the arrow's ink is not taken for text.
    ui::Rect rowInk = inkOf(img, {row.x, row.y - 4, arrow.x - 2 - row.x, row.height + 8}, qRgb(0x33, 0x33, 0x33));
    EXPECT_GT(rowInk.width, 40);
    EXPECT_TRUE(within(rowInk, row)) << ui::toString(rowInk) << " in " << ui::toString(row);
    EXPECT_GT(inkNotOf(img, arrow, panelColor).width, 2);

    // The check box: its picture, then its words, side by side inside the button.
    ui::Rect check = windowRect(pop->rememberBtn());
    bool ticked = s.state != "empty";
    EXPECT_EQ(pop->rememberBtn().selected, ticked);
    QRgb wordsColor = ticked ? qRgb(0x33, 0x33, 0x33) : qRgb(0x83, 0x84, 0x88);
    // Searched wider than the button so that spilled ink is found. This box holds picture and
    // words together, while the next one finds the words alone by their colour; the distance
    // between the two left edges is the picture's share. A 15-point picture and the two spaces
    // after it fall between the 14 and 30 checked below.
    ui::Rect all = inkNotOf(img, {check.x - 20, check.y - 5, check.width + 40, check.height + 10}, panelColor);
    ui::Rect words = inkOf(img, check, wordsColor);
    EXPECT_TRUE(within(all, check)) << ui::toString(all) << " in " << ui::toString(check);
    EXPECT_GT(words.width, 30);
    EXPECT_GE(words.x - all.x, 14) << "a picture left of the words";
    EXPECT_LT(words.x - all.x, 30);
    // One point is left off before the words so that the soft edge of the first character is not
    // measured as picture.
    ui::Rect picture{all.x, all.y, words.x - all.x - 1, all.height};
    EXPECT_GT(inkNotOf(img, picture, panelColor).height, 10);

    // A held PIN shows as six dots, never as digits.
    auto box = windowRect(pop->boxView());
    auto g = MERQInputBoxGeometry::of({box.width, box.height}, 6);
    size_t dots = s.state == "held" ? 6 : 0;
    for (size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(dark(pixelAt(img, {box.x + g.dotCenters[i].x, box.y + g.dotCenters[i].y})), i < dots) << i;
    }
  });
  EXPECT_EQ(seen, 9);
}

TEST(ScreensRender, TimeSheetButtonsAndRowsInTheirFrames) {
  int seen = forEachPainted(kTimeSheetScreen, [](const ScreenState&, const platform::ScreenMetrics& m,
                                                 UiTestBed& bed, const QImage& img) {
    auto* sheet = shownTimeSheet(bed);
    ASSERT_NE(sheet, nullptr);
    ui::Rect panel = windowRect(sheet->panel());
    EXPECT_NEAR(panel.maxY(), m.height, 1e-6);
    const QRgb white = qRgb(255, 255, 255);
    for (const char* id : {"timeSheet.cancel", "timeSheet.sure"}) {
      ui::Rect b = windowRect(*bed.driver->find(id));
      // Starting one point below the panel's top and 29 high, this covers the sheet's 30-point bar
      // over the button's whole width.
      ui::Rect ink = inkNotOf(img, {b.x, panel.y + 1, b.width, 29}, white);
      EXPECT_GT(ink.width, 20) << id;
      EXPECT_TRUE(within(ink, b)) << id << " " << ui::toString(ink) << " in " << ui::toString(b);
    }
    // The chosen row's words, dark, in the middle of the picker.
    ui::Rect picker = windowRect(sheet->picker());
    // The chosen row lies at the picker's middle, so a band of 22 points either side of midY holds
    // its words.
    ui::Rect chosen = inkOf(img, {picker.x, picker.midY() - 22, picker.width, 44}, qRgb(0, 0, 0));
    EXPECT_GT(chosen.width, 20);
    EXPECT_NEAR(chosen.midX(), picker.midX(), 4);
  });
  EXPECT_EQ(seen, 3);
}

TEST(ScreensRender, BaseScreenShowsBackArrowAndToastTextInItsBox) {
  int seen = forEachPainted(
      kBaseScreen, [](const ScreenState&, const platform::ScreenMetrics& m, UiTestBed& bed, const QImage& img) {
        auto* back = bed.driver->find("base.back");
        ASSERT_NE(back, nullptr);
        // The white arrow on the bar (the toast dims it a little).
        EXPECT_GT(inkOf(img, windowRect(*back), qRgb(240, 240, 240)).width, 3);

        auto* label = dynamic_cast<ui::Label*>(bed.driver->find("toast.label"));
        ASSERT_NE(label, nullptr);
        // frame() is in the parent's coordinates and is compared with ink in window points below,
        // which holds as long as the label's parent starts at the window's origin.
        ui::Rect f = label->frame();
        auto lines = label->lines();
        EXPECT_GE(lines.size(), 1u);
        // Each line has to leave 20 points of the box's width free, and the lines together must
        // not be higher than the box.
        for (const auto& line : lines) EXPECT_LE(ui::textMeasurer().lineWidth(line, label->font), f.width - 20);
        EXPECT_LE(ui::textMeasurer().lineHeight(label->font) * static_cast<double>(lines.size()), f.height);
        // White text only inside the grey box (the arrow aside, up in the bar).
        ui::Rect below{0, 100, m.width, m.height - 100};
        ui::Rect textInk = inkOf(img, below, qRgb(255, 255, 255));
        EXPECT_GT(textInk.width, 0);
        EXPECT_TRUE(within(textInk, f)) << ui::toString(textInk) << " in " << ui::toString(f);
      });
  EXPECT_EQ(seen, 3);
}

// The network alert over the base screen: its title in its frame, no message, one button.
TEST(ScreensRender, NetworkAlertTitleAndItsOneButtonInTheirFrames) {
  int seen = forEachPainted(
      kNetworkAlertScreen, [](const ScreenState&, const platform::ScreenMetrics&, UiTestBed& bed, const QImage& img) {
        auto* title = dynamic_cast<ui::Label*>(bed.driver->find("alert.title"));
        ASSERT_NE(title, nullptr);
        // The alert is the top controller while it is shown, so the lookups for a message and a
        // second action are made in its own view; both must come back null.
        ui::View& alert = bed.host->topViewController()->view();
        EXPECT_EQ(alert.viewWithId("alert.message"), nullptr);
        ui::Rect f = windowRect(*title);
        for (const auto& line : title->lines()) expectTextFits(line, title->font, f, title->text.get().c_str());
        ui::Rect ink = inkOf(img, f, qRgb(0, 0, 0));
        EXPECT_GT(ink.width, 0);
        EXPECT_TRUE(within(ink, f)) << ui::toString(ink) << " in " << ui::toString(f);

        auto* button = dynamic_cast<ui::Button*>(bed.driver->find("alert.action.0"));
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(alert.viewWithId("alert.action.1"), nullptr);
        ui::Rect b = windowRect(*button);
        expectTextFits(button->currentTitle(), button->font, b, "确定");
        ui::Rect blue = inkOf(img, b, qRgb(0x00, 0x7A, 0xFF));
        EXPECT_GT(blue.width, 0);
        EXPECT_TRUE(within(blue, b)) << ui::toString(blue) << " in " << ui::toString(b);
      });
  EXPECT_EQ(seen, 6);
}

// White text drawn inside a button whose title fits its frame.
void expectTitleInside(const QImage& img, ui::Button& b, QRgb ink) {
  // The measured width catches a title too long for the button; the ink shows that it was really
  // painted, in the expected colour.
  ui::Rect f = windowRect(b);
  expectTextFits(b.currentTitle(), b.font, f, b.currentTitle().c_str());
  ui::Rect drawn = inkOf(img, f, ink);
  EXPECT_GT(drawn.width, 0) << b.currentTitle();
  EXPECT_TRUE(within(drawn, f)) << ui::toString(drawn) << " in " << ui::toString(f);
}

TEST(ScreensRender, EnrolmentScreensTextsInFrames) {
  int seen = forEachPainted(kSmsScreen, [](const ScreenState&, const platform::ScreenMetrics&, UiTestBed& bed,
                                           const QImage& img) {
    auto* code = dynamic_cast<MERQCodeViewController*>(bed.host->topViewController());
    ASSERT_NE(code, nullptr);
    // The bed's clock stands still unless it is advanced, so the countdown reads the same on each
    // size.
    EXPECT_EQ(code->smsField().smsBtn().currentTitle(), "57秒");
    expectTitleInside(img, code->smsField().smsBtn(), qRgb(255, 255, 255));
    expectTitleInside(img, code->doneButton(), qRgb(255, 255, 255));
  });
  seen += forEachPainted(kSetPinScreen, [](const ScreenState&, const platform::ScreenMetrics&, UiTestBed& bed,
                                           const QImage& img) {
    auto* pin = dynamic_cast<MERQPinViewController*>(bed.host->topViewController());
    ASSERT_NE(pin, nullptr);
    auto& prompt = pin->promptLabel();
    for (const auto& line : prompt.lines()) EXPECT_LE(ui::textMeasurer().lineWidth(line, prompt.font), prompt.frame().width);
    ui::Rect box = windowRect(pin->inputBox());
    auto g = MERQInputBoxGeometry::of({box.width, box.height}, 6);
    for (size_t i = 0; i < 6; ++i) {
      ui::Point c{box.x + g.dotCenters[i].x, box.y + g.dotCenters[i].y};
      EXPECT_EQ(dark(pixelAt(img, c)), i < 3) << "cell " << i;
    }
    for (const auto& key : pin->keyboardView().keys()) {
      if (!key->currentTitle().empty()) expectTitleInside(img, *key, qRgb(0, 0, 0));
    }
  });
  seen += forEachPainted(kAgreementScreen, [](const ScreenState& s, const platform::ScreenMetrics&, UiTestBed& bed,
                                              const QImage& img) {
    auto* page = dynamic_cast<MERQProtocolViewController*>(bed.host->topViewController());
    ASSERT_NE(page, nullptr);
    // The two outcomes show different buttons: agree once the page has loaded, reload otherwise.
    if (s.state == "loaded") {
      EXPECT_TRUE(page->loadStatus());
      ui::Rect f = windowRect(page->agreeBtn());
      expectTextFits("同意", page->agreeBtn().font, f, "agree");
      EXPECT_GT(inkOf(img, f, qRgb(0xD6, 0x14, 0x00)).width, 0);
    } else {
      EXPECT_FALSE(page->reloadBtn().hidden);
      ui::Rect f = windowRect(page->reloadBtn());
      expectTextFits("点击重新加载", page->reloadBtn().font, f, "reload");
    }
  });
  // The three runs together cover four states on three sizes.
  EXPECT_EQ(seen, 12);
}

TEST(ScreensRender, ChangePinScreensPromptInItsFrameAndDotsInCells) {
  // The sub-title and the number of digits typed for each state. want.at() throws for a state that
  // is not listed, so a newly registered one cannot slip through unchecked.
  const std::map<std::string, std::pair<std::string, size_t>> want = {
      {"old-pin", {"请输入旧的PIN码", 3}}, {"new-pin", {"请输入新的PIN码", 2}}, {"confirm", {"请再次输入新的PIN码", 4}}};
  int seen = forEachPainted(kChangePinScreen, [&](const ScreenState& s, const platform::ScreenMetrics&, UiTestBed& bed,
                                                  const QImage& img) {
    auto* screen = dynamic_cast<MERQBasePinViewController*>(bed.host->topViewController());
    ASSERT_NE(screen, nullptr);
    const auto& [subTitle, dots] = want.at(s.state);
    auto& prompt = screen->promptLabel();
    // The sub-title must equal the whole first line, so it may not wrap either.
    EXPECT_EQ(prompt.lines().front(), subTitle);
    for (const auto& line : prompt.lines()) EXPECT_LE(ui::textMeasurer().lineWidth(line, prompt.font), prompt.frame().width);
    EXPECT_NE(inkNotOf(img, windowRect(prompt), qRgb(0xF2, 0xF2, 0xF2)).width, 0);
    ui::Rect box = windowRect(screen->inputBox());
    auto g = MERQInputBoxGeometry::of({box.width, box.height}, 6);
    for (size_t i = 0; i < 6; ++i) {
      ui::Point c{box.x + g.dotCenters[i].x, box.y + g.dotCenters[i].y};
      EXPECT_EQ(dark(pixelAt(img, c)), i < dots) << "cell " << i;
    }
    EXPECT_EQ(screen->title, "修改PIN码");
  });
  EXPECT_EQ(seen, 9);
}

TEST(ScreensRender, IdentityScreensTextsInFramesAndSamplesOnTheirTiles) {
  int seen = forEachPainted(kIdCaptureScreen, [](const ScreenState& s, const platform::ScreenMetrics& m,
                                                 UiTestBed& bed, const QImage& img) {
    // The capture screen is the first controller of a presented navigation stack. The static_cast
    // below has no check at run time, so the state must present a navigation controller; the
    // dynamic_cast then verifies the screen itself.
    auto* nav = bed.window->rootViewController()->presentedViewController();
    ASSERT_NE(nav, nullptr);
    auto* capture = dynamic_cast<MERQOCRBaseViewController*>(
        static_cast<ui::NavigationController*>(nav)->viewControllers().front().get());
    ASSERT_NE(capture, nullptr);
    for (auto* tile : {capture->idFaceBtn.get(), capture->idBackBtn.get()}) {
      expectTextFits(tile->tipsLabel->text, tile->tipsLabel->font, tile->tipsLabel->frame(), "tip");
      ui::Rect frame = windowRect(*tile);
      EXPECT_LE(frame.maxX(), m.width);
      EXPECT_LE(frame.maxY(), windowRect(*capture->nextBtn).y);
      if (s.state == "photos") {
        ui::Rect icon = windowRect(*tile->successImage);
        EXPECT_LE(icon.maxX(), m.width) << "outcome icon on screen";
      }
    }
    // The portrait tile shows the portrait-side sample, which carries the holder's silhouette.
    auto sample = MERQBaseViewController::imagesNamedFromCustomBundle(MERQOCRBaseViewController::kFaceSample);
    // Pixels are compared, not pointers, so that two loads of the same sample count as equal.
    EXPECT_EQ(capture->idFaceBtn->tipsImage->image->rgba(), sample->rgba());
    expectTextFits(capture->nextBtn->currentTitle(), capture->nextBtn->font, capture->nextBtn->frame(), "next");
    ui::Rect next = windowRect(*capture->nextBtn);
    EXPECT_LE(next.maxY(), m.height);
    EXPECT_FALSE(img.isNull());
  });
  EXPECT_EQ(seen, 9);
  seen = forEachPainted(kIdConfirmScreen, [](const ScreenState&, const platform::ScreenMetrics& m, UiTestBed& bed,
                                             const QImage&) {
    auto* info = dynamic_cast<MERQIDinfoViewController*>(bed.host->topViewController());
    ASSERT_NE(info, nullptr);
    for (auto* field : {info->nameTextField.get(), info->numberTextField.get()}) {
      // An empty field shows its placeholder, so that is the text that has to fit.
      const std::string shown = field->text().empty() ? field->placeholder : field->text();
      expectTextFits(shown, field->font, field->frame(), "field");
      EXPECT_LE(windowRect(*field).maxX(), m.width);
    }
    expectTextFits(MERQIDinfoViewController::kTip, ui::Font::system(12), windowRect(*info->sureButton), "tip");
    EXPECT_LE(windowRect(*info->sureButton).maxY(), m.height);
  });
  EXPECT_EQ(seen, 6);
}

// The window render_screens opens for a state shows that state as its picture does, not the
// screen the state starts from, and holds it until the person acts.
TEST(ScreensRender, AStateInAWindowShowsWhatItsPictureShows) {
  qtApp();
  int differ = 0, seen = 0;
  for (const auto& s : screenStates()) {
    SCOPED_TRACE(s.name());
    StateWindow window(s, kSizes[0]);
    window.widget().show();
    // The widget paints only while events are processed. The test goes on at the first frame and
    // gives up after five seconds.
    ASSERT_TRUE(runUntil([&] { return window.widget().framesRendered() > 0; }, 5s));
    ++seen;
    auto& host = *window.bed().host;
    // QImage's comparison also takes the pixel format into account, so both pictures are brought
    // to the same one. The second is painted at scale 1, one pixel per point, to match the grabbed
    // widget, and at host.now(), which stands still until someone acts.
    const QImage shown = window.widget().grab().toImage().convertToFormat(QImage::Format_RGB32);
    if (shown != ui::qt::renderHost(host, host.now(), 1).convertToFormat(QImage::Format_RGB32)) {
      ++differ;
      ADD_FAILURE() << "the window does not show " << s.name();
    }
  }
  // Guards against an empty or shrunken registry, for which the loop would pass without comparing
  // anything.
  EXPECT_GT(seen, 20);
  EXPECT_EQ(differ, 0) << "of " << seen;
}

TEST(ScreensRender, AStateInAWindowFollowsRealTimeOnceThePersonActs) {
  qtApp();
  const auto& states = screenStates();
  auto toast = std::find_if(states.begin(), states.end(), [](const ScreenState& s) { return s.name() == "proof-toast"; });
  ASSERT_NE(toast, states.end());
  StateWindow window(*toast, kSizes[0]);
  window.widget().show();
  auto& host = *window.bed().host;
  const platform::Duration reached = host.now();
  // The predicate is never true, so this just runs the event loop for 100 ms of real time; the
  // host's clock must not have moved meanwhile.
  runUntil([] { return false; }, 100ms);
  EXPECT_EQ(host.now(), reached);
  // Looks through the direct subviews of each window and compares their kind as text. runUntil
  // calls it repeatedly, so it reads the view tree afresh each time.
  auto toastShown = [&] {
    for (const auto& w : host.windows()) {
      for (const auto& v : w->subviews()) {
        if (std::string(v->kind()) == "Toast") return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(toastShown());
  // A click anywhere starts the clock: the toast goes after its time, as in an application.
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  // sendEvent hands the press to the widget before it returns. The first wait below shows that the
  // clock now runs, the second that the toast goes once its time is over.
  QCoreApplication::sendEvent(&window.widget(), &press);
  EXPECT_TRUE(runUntil([&] { return host.now() >= reached + 50ms; }, 5s));
  EXPECT_TRUE(runUntil([&] { return !toastShown(); }, 5s));
}

}  // namespace
}  // namespace mvs::test
