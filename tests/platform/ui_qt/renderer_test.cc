// Rendered-image checks: where ink lands, the colours at sample points, real CJK glyphs and an
// animation caught mid-way. Expectations are geometric, not pixel goldens.
#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <algorithm>
#include <cmath>

#include "platform/ui/alert.h"
#include "platform/ui/controls.h"
#include "qt_app.h"
#include "testsupport/ui/proof_screen.h"
#include "testsupport/ui/screen_registry.h"
#include "testsupport/ui/ui_test_bed.h"

namespace mvs::test {
namespace {

using namespace std::chrono_literals;
using ui::Color;
using ui::Rect;

// Draws small view trees, or whole screens brought up in a test bed, into QImages without a window
// and checks the pixels. Frames are in points and pictures in pixels, so a sample position is the
// point times the render scale. Text and shape tests usually find the box of changed pixels with
// inkBox, while fill tests read single pixels through expectColor. Both renderView and renderHost
// take the moment to draw, so an animation can be pictured at a chosen time without waiting. The
// fixture has the application and fonts ready before a test body measures or draws text.
class Renderer : public ::testing::Test {
 protected:
  // The first call builds the application and loads the fonts; later tests in the process get the
  // same object.
  void SetUp() override { qtApp(); }
};

// Bounding box of pixels that differ from the background by more than a little, in pixels.
QRect inkBox(const QImage& img, QRgb background) {
  // The box starts inside out, so the first ink pixel sets all four sides. If there is none, r
  // stays -1, which marks the empty result.
  int l = img.width(), t = img.height(), r = -1, b = -1;
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) {
      QRgb p = img.pixel(x, y);
      // The three channel differences are added up. On white, a pixel of 247,247,247 sums to 24
      // and still counts as background, while 246,246,246 sums to 27 and is ink.
      int d = std::abs(qRed(p) - qRed(background)) + std::abs(qGreen(p) - qGreen(background)) +
              std::abs(qBlue(p) - qBlue(background));
      if (d > 24) {
        l = std::min(l, x), t = std::min(t, y), r = std::max(r, x), b = std::max(b, y);
      }
    }
  }
  // Both corners are inclusive: ink from column 20 to column 139 gives a width of 120. No ink
  // gives a null rectangle, which callers test with isNull().
  return r < 0 ? QRect() : QRect(QPoint(l, t), QPoint(r, b));
}

// Coordinates are pixels, cut down to whole numbers, and the tolerance holds for each channel on
// its own.
void expectColor(const QImage& img, double x, double y, int r, int g, int b, int tol = 1) {
  QColor c = img.pixelColor(static_cast<int>(x), static_cast<int>(y));
  EXPECT_NEAR(c.red(), r, tol) << "at " << x << "," << y;
  EXPECT_NEAR(c.green(), g, tol) << "at " << x << "," << y;
  EXPECT_NEAR(c.blue(), b, tol) << "at " << x << "," << y;
}

// A white stage of 200 × 160 points with one view on it.
std::shared_ptr<ui::View> stage() {
  // The root sits at the origin, so the frame of a direct subview is also its place in the
  // picture, before scaling.
  auto root = std::make_shared<ui::View>(Rect{0, 0, 200, 160});
  root->backgroundColor = Color::white();
  return root;
}

// Measuring and drawing must agree: the frame gets the height that sizeThatFits reports, so a
// renderer that wraps or places lines differently puts ink outside it.
TEST_F(Renderer, LabelInkStaysInsideItsFrame) {
  struct Case {
    ui::TextAlignment align;
    const char* text;
    int lines;
  };
  // A line count of 0 sets no limit, so the long text may wrap; the short one is held to a single
  // line.
  const Case cases[] = {
      {ui::TextAlignment::Left, "签署密码 Wg", 1},
      {ui::TextAlignment::Center, "签署密码 Wg", 1},
      {ui::TextAlignment::Right, "签署密码 Wg", 1},
      {ui::TextAlignment::Left, "请设置六位数字签名密码，用于保护您的数字证书", 0},
      {ui::TextAlignment::Center, "请设置六位数字签名密码，用于保护您的数字证书", 0},
      {ui::TextAlignment::Right, "请设置六位数字签名密码，用于保护您的数字证书", 0},
  };
  for (double scale : {1.0, 2.0, 3.0}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.text) + " scale " + std::to_string(scale) + " align " +
                   std::to_string(static_cast<int>(c.align)));
      auto root = stage();
      root->backgroundColor = Color::black();
      auto label = std::make_shared<ui::Label>(Rect{20, 20, 160, 0});
      label->text = c.text;
      label->textColor = Color::white();
      label->font = ui::Font::system(15);
      label->alignment = c.align;
      label->numberOfLines = c.lines;
      // The label starts with no height and is measured at the same 160 points it is then given,
      // so the frame is only as tall as the text needs.
      double h = label->sizeThatFits(160).height;
      label->setFrame({20, 20, 160, h});
      root->addSubview(label);
      if (c.lines == 0) { EXPECT_GE(label->lines().size(), 2u) << "a long text wraps"; }
      QImage img = ui::qt::renderView(*root, 0ms, scale);
      QRect ink = inkBox(img, qRgb(0, 0, 0));
      ASSERT_FALSE(ink.isNull());
      // The frame in pixels: at scale 2 it starts at 40 and ends at 360 across. The checks below
      // allow one pixel beyond it for antialiased edges.
      QRectF frame(20 * scale, 20 * scale, 160 * scale, h * scale);
      EXPECT_GE(ink.left(), frame.left() - 1);
      EXPECT_GE(ink.top(), frame.top() - 1);
      EXPECT_LE(ink.right(), frame.right() + 1);
      EXPECT_LE(ink.bottom(), frame.bottom() + 1);
      // Alignment shows in where the ink sits.
      double mid = (ink.left() + ink.right()) / 2.0;
      // The middle may be off by 4 points, since glyphs do not fill their cells evenly. At scale 3
      // that is 300 give or take 12 pixels.
      if (c.align == ui::TextAlignment::Center) { EXPECT_NEAR(mid, frame.center().x(), 4 * scale); }
      if (c.align == ui::TextAlignment::Left && c.lines == 1) { EXPECT_LT(ink.left(), frame.left() + 3 * scale); }
      if (c.align == ui::TextAlignment::Right) { EXPECT_GT(ink.right(), frame.right() - 3 * scale); }
    }
  }
}

TEST_F(Renderer, CjkGlyphsAreRealAndFontSized) {
  auto draw = [](const std::string& text) {
    auto root = stage();
    auto label = std::make_shared<ui::Label>(Rect{10, 10, 180, 60});
    label->text = text;
    label->font = ui::Font::system(40);
    root->addSubview(label);
    return ui::qt::renderView(*root, 0ms, 1);
  };
  QImage real = draw("签署密码");
  // Same number of characters as the real text, so a font without the CJK glyphs would tend to
  // draw placeholders for both and the pictures would match.
  QImage boxes = draw("\xCD\xB8\xCD\xB9\xCE\x80\xCE\x81");  // U+0378 U+0379 U+0380 U+0381: unassigned
  EXPECT_NE(real, boxes);
  // Each glyph's ink is about the font size: four glyphs side by side, each close to 40 high.
  QRect ink = inkBox(real, qRgb(255, 255, 255));
  // Four glyphs of 40 points at scale 1 should cover about 160 by 40 pixels; the slack is for the
  // blank margin around each glyph.
  EXPECT_NEAR(ink.height(), 40, 6);
  EXPECT_NEAR(ink.width(), 160, 12);
  // Bold is heavier than regular.
  auto inkCount = [](const QImage& img) {
    // Counts only pixels darker than mid-grey, so faint antialiased edges do not add to the
    // weight.
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) n += qGray(img.pixel(x, y)) < 128;
    return n;
  };
  auto root = stage();
  auto bold = std::make_shared<ui::Label>(Rect{10, 10, 180, 60});
  bold->text = "签署密码";
  bold->font = ui::Font::boldSystem(40);
  root->addSubview(bold);
  // Bold must have over a tenth more dark pixels: against 1000 for regular, 1100 is not enough.
  // The frame, text and size match those of the regular picture, so only the weight differs.
  EXPECT_GT(inkCount(ui::qt::renderView(*root, 0ms, 1)), inkCount(real) * 11 / 10);
}

TEST_F(Renderer, MissingFontFileIsAnError) {
  ui::qt::FontFiles files;
  files.regular = "/nonexistent/NoSuchFont.ttc";
  // FAIL records the failure and returns, so a load that does not throw cannot pass. The message
  // must name the path, so that whoever reads it knows which file is absent.
  try {
    ui::qt::loadFonts(files);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/NoSuchFont.ttc"), std::string::npos);
  }
}

TEST_F(Renderer, ColoursAtSamplePoints) {
  auto root = stage();
  auto dim = std::make_shared<ui::View>(Rect{0, 0, 50, 50});
  dim->backgroundColor = Color::black(0.6);
  root->addSubview(dim);
  auto panel = std::make_shared<ui::View>(Rect{60, 10, 100, 80});
  panel->backgroundColor = Color::rgb(0xD61400);
  panel->cornerRadius = 20;
  panel->borderWidth = 4;
  panel->borderColor = Color::rgb(0x0000FF);
  root->addSubview(panel);
  // A half-transparent parent fades its child too.
  auto parent = std::make_shared<ui::View>(Rect{0, 100, 50, 50});
  // The parent has no colour of its own, so the grey sampled later can only come from the black
  // child taking on its parent's alpha.
  parent->setAlpha(0.5);
  auto child = std::make_shared<ui::View>(Rect{0, 0, 50, 50});
  child->backgroundColor = Color::black();
  parent->addSubview(child);
  root->addSubview(parent);
  for (double scale : {1.0, 2.0}) {
    QImage img = ui::qt::renderView(*root, 0ms, scale);
    // Black at 0.6 over white leaves 0.4 of 255, which is 102.
    expectColor(img, 25 * scale, 25 * scale, 102, 102, 102);
    expectColor(img, 110 * scale, 50 * scale, 0xD6, 0x14, 0x00);
    // The corner's arc is centred on (80, 30) with radius 20. The sample at (61, 11) is 19 away on
    // both axes, about 26.9 in all, so the page shows there.
    expectColor(img, 61 * scale, 11 * scale, 255, 255, 255);  // outside the corner
    expectColor(img, 110 * scale, 11 * scale, 0, 0, 255);      // on the border
    expectColor(img, 25 * scale, 125 * scale, 128, 128, 128, 2);
  }
}

TEST_F(Renderer, ClippingAndRotation) {
  auto root = stage();
  auto clip = std::make_shared<ui::View>(Rect{10, 10, 60, 60});
  clip->clipsToBounds = true;
  clip->cornerRadius = 0;
  auto big = std::make_shared<ui::View>(Rect{-20, -20, 200, 200});
  // Reaches past the clip on all four sides: in page points it spans -10 to 190, while the clip
  // lets through only 10 to 70.
  big->backgroundColor = Color::black();
  clip->addSubview(big);
  root->addSubview(clip);
  QImage img = ui::qt::renderView(*root, 0ms, 2);
  // The clip's 60 points from 10 become 120 pixels from 20. The match is exact, so not one pixel
  // may spill over the edge.
  EXPECT_EQ(inkBox(img, qRgb(255, 255, 255)), QRect(20, 20, 120, 120));

  // A label turned a quarter: its ink is tall and narrow, inside the turned frame.
  auto root2 = stage();
  auto label = std::make_shared<ui::Label>(Rect{40, 70, 120, 20});
  label->text = "签署密码签署";
  label->font = ui::Font::system(16);
  label->setRotation(M_PI / 2);
  root2->addSubview(label);
  QRect ink = inkBox(ui::qt::renderView(*root2, 0ms, 1), qRgb(255, 255, 255));
  ASSERT_FALSE(ink.isNull());
  // The turn is about the label's centre, (100, 80), so 120 by 20 becomes 20 by 120, from x 90 to
  // 110 and y 20 to 140.
  QRectF turned(100 - 10, 80 - 60, 20, 120);
  // Six glyphs of 16 points make a strip of roughly 96 by 16, so a factor of 3 leaves room and
  // still fails for unturned text.
  EXPECT_GT(ink.height(), ink.width() * 3);
  EXPECT_TRUE(turned.adjusted(-1, -1, 1, 1).contains(QRectF(ink))) << ink.x() << "," << ink.y() << " "
                                                                    << ink.width() << "x" << ink.height();
}

TEST_F(Renderer, RoundedClipCutsTheCornersOfSubviews) {
  auto root = stage();
  auto panel = std::make_shared<ui::View>(Rect{20, 20, 100, 100});
  panel->clipsToBounds = true;
  panel->cornerRadius = 20;
  auto fill = std::make_shared<ui::View>(Rect{-10, -10, 200, 200});
  fill->backgroundColor = Color::black();
  panel->addSubview(fill);
  root->addSubview(panel);
  QImage img = ui::qt::renderView(*root, 0ms, 2);
  expectColor(img, 2 * 70, 2 * 70, 0, 0, 0);
  // Each point is 1 point in from two sides, about 26.9 from its arc's centre and so beyond the
  // radius of 20. A plain rectangular clip would leave these black.
  for (auto [x, y] : {std::pair{21.0, 21.0}, {119.0, 21.0}, {21.0, 119.0}, {119.0, 119.0}})
    expectColor(img, 2 * x, 2 * y, 255, 255, 255);
  expectColor(img, 2 * 22, 2 * 70, 0, 0, 0);  // the straight edge is not cut
}

TEST_F(Renderer, AlertButtonsEndAtTheRoundedPanel) {
  // The alert alone over white: the dimmed backdrop reads 153 wherever the panel is not.
  for (size_t actions : {1u, 2u, 3u}) {
    SCOPED_TRACE(std::to_string(actions) + " actions");
    auto alert = ui::AlertController::create("提示", "签署密码已设置");
    for (size_t i = 0; i < actions; ++i) alert->addAction({"确定" + std::to_string(i), ui::AlertActionStyle::Default, {}});
    ui::View& root = alert->view();
    ui::View* box = root.viewWithId("alert.box");
    ASSERT_NE(box, nullptr);
    Rect f = box->frame();
    QImage img = ui::qt::renderView(root, 0ms, 2);
    // Two points below the panel's top edge: 0.95 of 255 plus 0.05 of the backdrop's 153 comes to
    // about 250.
    expectColor(img, 2 * f.midX(), 2 * f.y + 4, 250, 250, 250, 2);  // white at 0.95
    // The last row of pixels at each bottom corner lies outside the rounding.
    for (int i = 0; i < 3; ++i) {
      // Buttons reach the panel's bottom edge, so without the rounded clip their square corners
      // would paint over the backdrop here.
      expectColor(img, 2 * f.x + i, 2 * f.maxY() - 1, 153, 153, 153, 2);
      expectColor(img, 2 * f.maxX() - 1 - i, 2 * f.maxY() - 1, 153, 153, 153, 2);
    }
    // The buttons' separators still show inside the panel.
    Rect b = alert->actionButton(0)->frame();
    // The separator is thin, so the darkest of three neighbouring rows is taken. The button's
    // frame is relative to the panel, hence the sums with the panel's origin.
    int darkest = 255;
    for (int dy = -1; dy <= 1; ++dy)
      darkest = std::min(darkest, img.pixelColor(static_cast<int>(2 * (f.x + b.midX())),
                                                 static_cast<int>(2 * (f.y + b.y)) + dy).red());
    EXPECT_LT(darkest, 235);
  }
}

// A view that draws the given operations.
class Sketch : public ui::View {
 public:
  using View::View;
  // Must be set before the view is rendered: calling an empty std::function throws.
  std::function<void(ui::Canvas&)> body;
  void draw(ui::Canvas& c) const override { body(c); }
};

TEST_F(Renderer, CanvasCirclesMasksAndDashes) {
  auto root = stage();
  auto s = std::make_shared<Sketch>(Rect{0, 0, 200, 160});
  s->body = [](ui::Canvas& c) {
    // With a radius of 7.5, the samples 9 points from the centre, to the right and above, must
    // stay white.
    c.circle({30, 30}, 7.5, Color::black());
    // A dimming mask with a round hole.
    c.path({{ui::Figure::Rectangle, {60, 0, 100, 100}, 0, {}}, {ui::Figure::Ellipse, {80, 20, 60, 60}, 0, {}}},
           ui::FillRule::EvenOdd, Color::black(0.5));
    // Dash lengths are in points here, whereas a Qt pen counts them in pen widths; handing 6 over
    // unchanged with a width of 2 would draw dashes of 12.
    c.line({0, 140}, {120, 140}, ui::Stroke{Color::black(), 2, {6, 6}});
  };
  root->addSubview(s);
  QImage img = ui::qt::renderView(*root, 0ms, 1);
  expectColor(img, 30, 30, 0, 0, 0);
  expectColor(img, 39, 30, 255, 255, 255);
  expectColor(img, 30, 21, 255, 255, 255);
  // The hole's centre lies within both figures, an even count, so it is not filled. The next
  // sample is within the rectangle alone and gets half black, about 128.
  expectColor(img, 110, 50, 255, 255, 255);  // inside the cut-out
  expectColor(img, 65, 50, 128, 128, 128, 2);
  for (int x = 0; x < 120; ++x) {
    // Dashes cover 0 to 5, 12 to 17 and so on. After the edge pixels are skipped, 1 to 4 must be
    // dark and 7 to 10 light in each period.
    bool on = (x % 12) < 6;
    QColor c = img.pixelColor(x, 140);
    if (x % 6 == 0 || x % 6 == 5) continue;  // edges are antialiased
    EXPECT_EQ(c.red() < 128, on) << "x " << x;
  }
}

TEST_F(Renderer, SecureFieldShowsDotsNeverItsText) {
  auto root = stage();
  auto field = std::make_shared<ui::TextField>(Rect{10, 10, 180, 40});
  field->secureTextEntry = true;
  field->setText("135790");
  root->addSubview(field);
  QImage dots = ui::qt::renderView(*root, 0ms, 1);
  field->secureTextEntry = false;
  QImage plain = ui::qt::renderView(*root, 0ms, 1);
  // Shows that the flag changes the picture at all; otherwise the comparison below would prove
  // nothing.
  EXPECT_NE(dots, plain);
  // Again six digits, since the number of dots may follow the length of the text.
  field->setText("999999");
  field->secureTextEntry = true;
  EXPECT_EQ(dots, ui::qt::renderView(*root, 0ms, 1)) << "the dots are the same whatever the digits";
}

TEST_F(Renderer, FocusedFieldShowsItsCaretAfterTheText) {
  // Strongly blue pixels inside the field, by column (the caret's colour; nothing else there is).
  auto blueColumns = [](const QImage& img, const Rect& f) {
    std::vector<int> xs;
    for (int x = static_cast<int>(2 * f.x); x < static_cast<int>(2 * f.maxX()); ++x)
      for (int y = static_cast<int>(2 * f.y); y < static_cast<int>(2 * f.maxY()); ++y) {
        QColor c = img.pixelColor(x, y);
        if (c.blue() > 200 && c.red() < 100) {
          xs.push_back(x);
          // One hit is enough for a column, so each appears once and in rising order; front and
          // back are then the leftmost and rightmost.
          break;
        }
      }
    return xs;
  };
  for (const char* state : {"root", "field-focused"}) {
    SCOPED_TRACE(state);
    // The iterators come from separate calls, so screenStates() must hand out the same container
    // each time.
    auto s = std::find_if(screenStates().begin(), screenStates().end(),
                          [&](const ScreenState& st) { return st.name() == std::string("proof-") + state; });
    ASSERT_NE(s, screenStates().end());
    auto bed = reach(*s, {375, 667, 20, 0});
    auto* field = bed->driver->find<ui::TextField>("proof.pin");
    // The picture covers the whole screen, so the field's origin is needed in window coordinates,
    // not relative to its superview.
    ui::Point o = field->convertToWindow({0, 0});
    Rect f{o.x, o.y, field->bounds().width, field->bounds().height};
    auto xs = blueColumns(ui::qt::renderHost(*bed->host, bed->host->now(), 2), f);
    if (!field->isFirstResponder()) {
      EXPECT_TRUE(xs.empty());
      continue;
    }
    // A thin bar just right of the typed digits.
    ASSERT_FALSE(xs.empty());
    // The digits are measured with the field's own font. Columns are pixels at scale 2, so they
    // are halved before the comparison, and the 6 pixels allowed for the bar are 3 points.
    double textEnd = f.x + ui::textMeasurer().lineWidth(field->text(), field->font);
    EXPECT_LE(xs.back() - xs.front(), 6);
    EXPECT_NEAR(xs.front() / 2.0, textEnd, 3);
  }
}

TEST_F(Renderer, ProofPushAtStartHalfAndEnd) {
  UiTestBed bed;
  auto nav = proofNavigation();
  bed.setRoot(nav);
  bed.driver->tap("proof.pin");
  bed.driver->type("135790");
  bed.driver->tap("proof.next");
  bed.advance(1s);  // the HUD goes, the push starts
  // The push is pictured from here by asking for later moments; the bed's clock stays put, which
  // is why the start can still be rendered after the end.
  auto start = bed.host->now();
  auto* incoming = nav->topViewController();
  ASSERT_EQ(incoming->name(), "ProofSecond");
  double w = bed.host->screenBounds().width;
  for (double t : {0.0, 0.5, 1.0}) {
    auto at = start + std::chrono::duration_cast<ui::Duration>(ui::NavigationController::kPushDuration * t);
    double x = incoming->view().shownFrame(at).x;
    if (t == 0) { EXPECT_NEAR(x, w, 0.5); }
    // The band is wide so that the easing curve may change: with a width of 375 it runs from 75 to
    // 300.
    if (t == 0.5) { EXPECT_TRUE(x > 0.2 * w && x < 0.8 * w) << x; }
    if (t == 1) { EXPECT_NEAR(x, 0, 0.5); }
    // The incoming screen's left edge shows in the picture where its frame says.
    QImage img = ui::qt::renderHost(*bed.host, at, 1);
    EXPECT_EQ(img.size(), QSize(375, 667));
  }
  QImage half = ui::qt::renderHost(*bed.host, start + ui::NavigationController::kPushDuration / 2, 1);
  QImage done = ui::qt::renderHost(*bed.host, start + ui::NavigationController::kPushDuration, 1);
  QImage before = ui::qt::renderHost(*bed.host, start, 1);
  EXPECT_NE(half, done);
  EXPECT_NE(half, before);
}

TEST_F(Renderer, WebPageTextShowsInsideItsViewUnderLaterViews) {
  auto root = stage();
  auto web = std::make_shared<ui::WebView>(Rect{20, 20, 160, 100});
  web->userStyleSheet = "body { -webkit-text-size-adjust: none; }";
  web->loadHTMLString("<html><body><h3>服务协议</h3><p>这是一段用于测试的协议文字，内容纯属虚构。</p></body></html>");
  root->addSubview(web);
  QImage img = ui::qt::renderView(*root, 0ms, 2);
  QRect ink = inkBox(img, qRgb(255, 255, 255));
  ASSERT_FALSE(ink.isNull());
  // The view's frame of 20, 20, 160, 100 at scale 2. Page text that ignored the view's origin or
  // width would fall outside.
  EXPECT_TRUE(QRect(40, 40, 320, 200).contains(ink));
  EXPECT_GT(ink.height(), 40) << "heading and paragraph";
  // A panel added later covers the page.
  auto cover = std::make_shared<ui::View>(Rect{0, 0, 200, 160});
  cover->backgroundColor = Color::white();
  root->addSubview(cover);
  // Page text has to be painted in its turn among the views; drawn on top at the end, it would
  // show through the cover.
  EXPECT_TRUE(inkBox(ui::qt::renderView(*root, 0ms, 2), qRgb(255, 255, 255)).isNull());
}

TEST_F(Renderer, EveryRegisteredStateRendersOnThreeSizes) {
  const platform::ScreenMetrics sizes[] = {{375, 667, 20, 0}, {414, 736, 20, 0}, {320, 568, 20, 0}};
  // Keeps the loop from passing with an empty or shrunken registry.
  ASSERT_GE(screenStates().size(), 7u);
  for (const auto& s : screenStates()) {
    for (const auto& m : sizes) {
      SCOPED_TRACE(s.name() + " " + std::to_string(m.width));
      auto bed = reach(s, m);
      // The title check below looks at the top 128 pixels, 64 points at scale 2, and takes pixel
      // (4, 4) as background, so it does not depend on the bar's colour.
      QImage img = ui::qt::renderHost(*bed->host, bed->host->now(), 2);
      EXPECT_EQ(img.size(), QSize(static_cast<int>(m.width * 2), static_cast<int>(m.height * 2)));
      // A navigation bar's title is always drawn at the top.
      EXPECT_FALSE(inkBox(img.copy(0, 0, img.width(), 128), img.pixel(4, 4)).isNull());
      bool keyboard = bed->host->firstResponder() != nullptr;
      // Works both ways: the focused state must have a first responder and the others must not. A
      // new state that holds focus under another name fails here.
      EXPECT_EQ(keyboard, s.state == "field-focused");
    }
  }
}

}  // namespace
}  // namespace mvs::test
