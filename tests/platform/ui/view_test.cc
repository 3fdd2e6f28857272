// The view tree: order of subviews, hit testing, display lists and text measurement.
#include <cmath>

#include <gtest/gtest.h>

#include "platform/ui/alert.h"
#include "platform/ui/controls.h"
#include "platform/ui/display_list.h"
#include "testsupport/ui/ui_test_bed.h"

namespace mvs::ui {
namespace {

std::shared_ptr<View> box(const std::string& id, Rect f) {
  auto v = std::make_shared<View>(f);
  v->id = id;
  return v;
}

std::vector<std::string> ids(const View& v) {
  std::vector<std::string> out;
  for (auto& s : v.subviews()) out.push_back(s->id);
  return out;
}

TEST(ViewTree, InsertAtIndexBelowAboveAndReparent) {
  auto root = box("root", {0, 0, 100, 100});
  auto a = box("a", {}), b = box("b", {}), c = box("c", {}), d = box("d", {});
  root->addSubview(a);
  root->addSubview(b);
  root->insertSubviewBelow(c, b.get());
  root->insertSubview(d, 0);
  EXPECT_EQ(ids(*root), (std::vector<std::string>{"d", "a", "c", "b"}));
  root->bringSubviewToFront(d.get());
  EXPECT_EQ(ids(*root), (std::vector<std::string>{"a", "c", "b", "d"}));

  auto other = box("other", {});
  other->addSubview(c);  // moving takes it out of its old superview
  EXPECT_EQ(ids(*root), (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_EQ(c->superview(), other.get());
  root->addSubview(root);  // a cycle is refused
  other->addSubview(root);
  root->addSubview(other);
  EXPECT_EQ(other->superview(), nullptr);
  EXPECT_EQ(other->viewWithId("c"), c.get());
  EXPECT_EQ(root->viewWithId("c"), nullptr);
}

TEST(ViewTree, SuperviewIsClearedWhenTheParentGoes) {
  auto child = box("child", {});
  {
    auto parent = box("p", {});
    parent->addSubview(child);
  }
  EXPECT_EQ(child->superview(), nullptr);
}

// Which view takes a touch at the middle of a 100 × 100 target in a window.
struct HitCase {
  const char* name;
  std::function<void(View& target, test::UiTestBed& bed)> setup;
  const char* expected;  // id of the view that takes it, "" for none
  bool actionRuns;
};

TEST(HitTesting, Table) {
  std::vector<HitCase> cases = {
      {"plain", [](View&, test::UiTestBed&) {}, "target", true},
      {"hidden passes through", [](View& t, test::UiTestBed&) { t.hidden = true; }, "back", false},
      {"alpha 0 passes through", [](View& t, test::UiTestBed&) { t.setAlpha(0); }, "back", false},
      {"non-interactive passes through", [](View& t, test::UiTestBed&) { t.userInteractionEnabled = false; }, "back",
       false},
      {"disabled control swallows", [](View& t, test::UiTestBed&) { static_cast<Button&>(t).enabled = false; },
       "target", false},
      {"hud takes its view's touches",
       [](View&, test::UiTestBed& bed) {
         Hud::addTo(*bed.window->viewWithId("back"))->show(false);
       },
       "hud", false},
      {"hidden hud lets touches through",
       [](View&, test::UiTestBed& bed) {
         auto hud = Hud::addTo(*bed.window->viewWithId("back"));
         hud->show(false);
         hud->hide(false);
       },
       "target", true},
      {"toast takes every touch of its window",
       [](View&, test::UiTestBed& bed) { Toast::create(*bed.host, "x")->show(); }, "toast", false},
      {"moved off the point", [](View& t, test::UiTestBed&) { t.setFrame({300, 500, 10, 10}); }, "back", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::UiTestBed bed;
    auto back = box("back", bed.host->screenBounds());
    bed.window->addSubview(back);
    auto target = std::make_shared<Button>(Rect{50, 50, 100, 100});
    target->id = "target";
    int taps = 0;
    target->addAction(ControlEvent::TouchUpInside, [&] { ++taps; });
    back->addSubview(target);
    c.setup(*target, bed);
    View* hit = bed.host->hitTest({100, 100});
    EXPECT_EQ(hit ? hit->id : "", c.expected);
    bed.host->tapAt({100, 100});
    EXPECT_EQ(taps, c.actionRuns ? 1 : 0);
  }
}

TEST(HitTesting, RotatedViewIsHitByItsTurnedFrame) {
  test::UiTestBed bed;
  // 200 × 20 bar centred at (150, 150); a quarter turn makes it 20 wide and 200 tall.
  auto bar = box("bar", {50, 140, 200, 20});
  bed.window->addSubview(bar);
  EXPECT_EQ(bed.host->hitTest({240, 150}), bar.get());
  EXPECT_EQ(bed.host->hitTest({150, 240}), bed.window.get());
  bar->setRotation(M_PI / 2);
  EXPECT_EQ(bed.host->hitTest({240, 150}), bed.window.get());
  EXPECT_EQ(bed.host->hitTest({150, 240}), bar.get());
  // Child coordinates turn with it: the child at the bar's left end is now at its top.
  auto end = box("end", {0, 0, 20, 20});
  bar->addSubview(end);
  EXPECT_EQ(bed.host->hitTest({150, 55}), end.get());
}

TEST(HitTesting, ScrolledContentMovesUnderTheFinger) {
  test::UiTestBed bed;
  auto scroll = std::make_shared<ScrollView>(Rect{0, 0, 375, 300});
  scroll->contentSize = {375, 1000};
  bed.window->addSubview(scroll);
  auto far = box("far", {0, 600, 375, 50});
  scroll->addSubview(far);
  EXPECT_FALSE(bed.driver->isVisible(*far));  // clipped by the scroll view
  scroll->scrollBy(0, 5000);  // clamped to the content
  EXPECT_EQ(scroll->contentOffset().y, 700);
  EXPECT_FALSE(bed.driver->isVisible(*far));  // scrolled past
  scroll->setContentOffset({0, 400});
  EXPECT_EQ(bed.host->hitTest({10, 210}), far.get());
  EXPECT_EQ(bed.host->hitTest({10, 260}), scroll.get());
  EXPECT_TRUE(bed.driver->isVisible(*far));
}

// A PIN box as the screens draw it: six cells with a dot per typed character, and a dimming
// mask with a rounded hole, both read back from the display list.
class DotsView : public View {
 public:
  using View::View;
  size_t filled = 0;
  void draw(Canvas& c) const override {
    double w = bounds().width / 6;
    for (size_t i = 0; i < 6; ++i) {
      if (i) c.line({w * i, 0}, {w * i, bounds().height}, {Color::rgb(0xE5E5E5), 1, {}});
      if (i < filled) c.circle({w * i + w / 2, bounds().height / 2}, 5, Color::black());
    }
    c.path({{Figure::Rectangle, bounds(), 0, {}}, {Figure::RoundedRectangle, {10, 5, 20, 10}, 4, {}}},
           FillRule::EvenOdd, Color::black(0.5), Stroke{Color::white(), 1, {4, 2}});
  }
};

TEST(DisplayList, CustomDrawingIsPlacedInWindowSpaceWithTheViewsLook) {
  test::UiTestBed bed;
  auto card = box("card", {20, 100, 300, 50});
  card->backgroundColor = Color::rgb(0xF2F2F2);
  card->cornerRadius = 6;
  card->clipsToBounds = true;
  card->borderWidth = 1;
  bed.window->addSubview(card);
  auto dots = std::make_shared<DotsView>(Rect{0, 0, 300, 50});
  dots->filled = 2;
  card->addSubview(dots);

  auto list = displayList(*bed.host, bed.host->now());
  std::vector<const DrawOp*> mine;
  for (auto& item : list) {
    if (item.view == dots.get()) mine.push_back(&item.op);
  }
  ASSERT_EQ(mine.size(), 5u + 2u + 1u);
  const DrawOp* dot = nullptr;
  for (auto* op : mine) {
    if (op->kind == DrawOp::Circle && !dot) dot = op;
  }
  ASSERT_NE(dot, nullptr);
  Point p = dot->transform.apply(dot->center);
  EXPECT_DOUBLE_EQ(p.x, 20 + 25);
  EXPECT_DOUBLE_EQ(p.y, 125);
  ASSERT_TRUE(dot->clip.has_value());  // the card clips
  EXPECT_EQ(dot->transform.apply(*dot->clip), (Rect{20, 100, 300, 50}));
  auto& mask = *mine.back();
  EXPECT_EQ(mask.kind, DrawOp::Path);
  EXPECT_EQ(mask.rule, FillRule::EvenOdd);
  EXPECT_EQ(mask.stroke->dash, (std::vector<double>{4, 2}));

  // The card's own look: background first, border after its drawing.
  std::vector<DrawOp::Kind> cardOps;
  for (auto& item : list) {
    if (item.view == card.get()) cardOps.push_back(item.op.kind);
  }
  EXPECT_EQ(cardOps, (std::vector<DrawOp::Kind>{DrawOp::RoundedRect, DrawOp::RoundedRect}));
}

// A button with an image and a title lays them out side by side, centred as one line, the image
// moved by half the difference of its opposite insets; either alone stays centred.
TEST(DisplayList, ButtonImageSitsLeftOfItsTitle) {
  test::UiTestBed bed;
  auto button = std::make_shared<Button>(Rect{0, 100, 300, 40});
  const std::string title = "请处于明亮光线下";
  button->font = Font::system(16);
  button->setImage(std::make_shared<platform::Image>(platform::Image::filled(40, 30, 255, 255, 255, 255, 2.0)));
  bed.window->addSubview(button);
  auto ops = [&] {
    std::optional<DrawOp> picture, text;
    for (auto& item : displayList(*bed.host, bed.host->now())) {
      if (item.view != button.get()) continue;
      if (item.op.kind == DrawOp::Picture) picture = item.op;
      if (item.op.kind == DrawOp::Text) text = item.op;
    }
    return std::make_pair(picture, text);
  };
  auto [lone, none] = ops();
  ASSERT_TRUE(lone);
  EXPECT_FALSE(none);
  EXPECT_EQ(lone->rect, (Rect{140, 12.5, 20, 15}));

  button->setTitle(title);
  const double tw = textMeasurer().lineWidth(title, button->font);
  for (EdgeInsets in : {EdgeInsets{}, EdgeInsets{0, 0, 0, 10}, EdgeInsets{4, 6, 0, 0}}) {
    button->imageEdgeInsets = in;
    auto [picture, text] = ops();
    ASSERT_TRUE(picture && text);
    const double left = (300 - 20 - tw) / 2;
    EXPECT_DOUBLE_EQ(picture->rect.x, left + (in.left - in.right) / 2);
    EXPECT_DOUBLE_EQ(picture->rect.y, 12.5 + (in.top - in.bottom) / 2);
    EXPECT_DOUBLE_EQ(text->rect.x, left + 20);
    EXPECT_GE(text->rect.width, tw);
    if (in.right >= in.left) {
      EXPECT_LE(picture->rect.x + picture->rect.width, text->rect.x);
    }
  }
}

TEST(DisplayList, HiddenAndTransparentViewsDrawNothing) {
  test::UiTestBed bed;
  auto a = box("a", {0, 0, 10, 10});
  a->backgroundColor = Color::black();
  bed.window->addSubview(a);
  EXPECT_EQ(displayList(*bed.window, {}).size(), 1u);
  a->setAlpha(0);
  EXPECT_TRUE(displayList(*bed.window, {}).empty());
  a->setAlpha(0.5);
  a->hidden = true;
  EXPECT_TRUE(displayList(*bed.window, {}).empty());
}

// Whatever changes what a window shows asks its host for display; equal values and changes no
// one can see do not.
TEST(NeedsDisplay, DrawnChangesAskTheHost) {
  struct Case {
    const char* name;
    std::function<void(View& parent, View& v, Label& l, ImageView& i)> change;
    bool asks;
  };
  auto picture = makeImage(platform::Image::filled(2, 2, 0, 0, 255));
  const std::vector<Case> cases = {
      {"label text", [](View&, View&, Label& l, ImageView&) { l.text = "new"; }, true},
      {"attributed text", [](View&, View&, Label& l, ImageView&) { l.attributedText = {{"a", {}, Color::white(), {}, {}}}; }, true},
      {"text colour", [](View&, View&, Label& l, ImageView&) { l.textColor = Color::white(); }, true},
      {"font", [](View&, View&, Label& l, ImageView&) { l.font = Font::boldSystem(9); }, true},
      {"hidden", [](View&, View& v, Label&, ImageView&) { v.hidden = true; }, true},
      {"alpha", [](View&, View& v, Label&, ImageView&) { v.setAlpha(0.3); }, true},
      {"background", [](View&, View& v, Label&, ImageView&) { v.backgroundColor = Color::white(); }, true},
      {"border", [](View&, View& v, Label&, ImageView&) { v.borderWidth = 2; }, true},
      {"corner radius", [](View&, View& v, Label&, ImageView&) { v.cornerRadius = 4; }, true},
      {"frame", [](View&, View& v, Label&, ImageView&) { v.setFrame({1, 1, 5, 5}); }, true},
      {"bounds origin", [](View&, View& v, Label&, ImageView&) { v.setBoundsOrigin({0, 3}); }, true},
      {"subview added", [](View&, View& v, Label&, ImageView&) { v.addSubview(std::make_shared<View>()); }, true},
      {"removed", [](View&, View& v, Label&, ImageView&) { v.removeFromSuperview(); }, true},
      {"image", [picture](View&, View&, Label&, ImageView& i) { i.image = picture; }, true},
      {"image sequence started",
       [picture](View&, View&, Label&, ImageView& i) {
         i.animationImages = {picture, picture};
         i.startAnimating(Duration{0});
       },
       true},
      {"same text", [](View&, View&, Label& l, ImageView&) { l.text = "old"; }, false},
      {"same colour", [](View&, View& v, Label&, ImageView&) { v.backgroundColor = Color::black(); }, false},
      {"same frame", [](View&, View& v, Label&, ImageView&) { v.setFrame(v.frame()); }, false},
      {"under a hidden ancestor",
       [](View& parent, View&, Label& l, ImageView&) {
         parent.hidden = true;
         auto before = l.window()->host()->displayRequests();
         l.text = "unseen";
         EXPECT_EQ(l.window()->host()->displayRequests(), before);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::UiTestBed bed;
    auto parent = box("parent", {0, 0, 100, 100});
    auto v = box("v", {0, 0, 10, 10});
    auto l = std::make_shared<Label>();
    auto i = std::make_shared<ImageView>();
    v->backgroundColor = Color::black();
    l->text = "old";
    for (auto s : std::initializer_list<std::shared_ptr<View>>{v, l, i}) parent->addSubview(s);
    bed.window->addSubview(parent);
    auto before = bed.host->displayRequests();
    c.change(*parent, *v, *l, *i);
    EXPECT_EQ(bed.host->displayRequests() > before, c.asks);
  }
  // Outside any window a change has no one to tell.
  Label loose;
  loose.text = "alone";
}

// A view under opaque views (one, or two side by side as a bar and a panel) asks for nothing:
// what it draws cannot show. Anything that lets it show asks, and so does every change while a
// cover is see-through, rounded, turned, moving or short of hiding it.
TEST(NeedsDisplay, ViewsUnderOpaqueViewsAskForNothing) {
  struct Case {
    const char* name;
    std::function<void(View& bar, View& panel)> cover;
    bool covered;
  };
  const std::vector<Case> cases = {
      {"bar and panel together", [](View&, View&) {}, true},
      {"panel alone over all", [](View&, View& p) { p.setFrame({0, 0, 200, 300}); }, true},
      {"inside a panel that clips", [](View&, View& p) {
         p.backgroundColor = Color::clear();
         p.clipsToBounds = true;
         auto inner = box("inner", {0, 0, 200, 400});  // clipped to the panel's 200 × 236
         inner->backgroundColor = Color::white();
         p.addSubview(inner);
       }, true},
      {"panel see-through", [](View&, View& p) { p.backgroundColor = Color::white(0.9); }, false},
      {"panel faded", [](View&, View& p) { p.setAlpha(0.5); }, false},
      {"panel rounded", [](View&, View& p) { p.cornerRadius = 8; }, false},
      {"panel turned", [](View&, View& p) { p.setRotation(0.1); }, false},
      {"a gap between them", [](View& b, View&) { b.setFrame({0, 0, 200, 60}); }, false},
      {"panel sliding in", [](View&, View& p) {
         p.window()->host()->animate(std::chrono::milliseconds(300),
                                    [&] { p.setFrame({0, 64, 200, 236}); });
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::UiTestBed bed;
    auto page = box("page", {0, 0, 200, 300});
    auto preview = std::make_shared<ImageView>(Rect{0, 0, 200, 300});
    auto bar = box("bar", {0, 0, 200, 64});
    auto panel = box("panel", {0, 64, 200, 236});
    bar->backgroundColor = Color::white();
    panel->backgroundColor = Color::white();
    for (auto v : std::initializer_list<std::shared_ptr<View>>{preview, bar, panel})
      page->addSubview(v);
    bed.window->addSubview(page);
    c.cover(*bar, *panel);
    auto picture = makeImage(platform::Image::filled(2, 2, 0, 0, 255));
    auto before = bed.host->displayRequests();
    preview->image = picture;
    preview->animationImages = {picture, picture};
    preview->startAnimating(bed.host->now());
    EXPECT_EQ(bed.host->displayRequests() > before, !c.covered);
    EXPECT_EQ(preview->isCovered(bed.host->now()), c.covered);
    if (!c.covered) continue;
    // The panel going uncovers it: that asks, and the preview asks again from then on.
    before = bed.host->displayRequests();
    panel->hidden = true;
    EXPECT_GT(bed.host->displayRequests(), before);
    before = bed.host->displayRequests();
    preview->image = nullptr;
    EXPECT_GT(bed.host->displayRequests(), before);
  }
}

TEST(TextMeasurement, HeadlessMetricsWrapAndMeasure) {
  HeadlessTextMeasurer m;
  Font f = Font::system(20);
  EXPECT_EQ(m.lineWidth("ab", f), 20);
  EXPECT_EQ(m.lineWidth("设置密码", f), 80);
  EXPECT_EQ(m.lineHeight(f), 24);
  // Words move to the next line whole; CJK breaks anywhere; "\n" always breaks.
  EXPECT_EQ(m.wrap("hello world", f, 60), (std::vector<std::string>{"hello", "world"}));
  EXPECT_EQ(m.wrap("请输入六位数字密码", f, 100), (std::vector<std::string>{"请输入六位", "数字密码"}));
  EXPECT_EQ(m.wrap("a\nb", f, 0), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.wrap("请输入六位数字密码", f, 100, 1).size(), 1u);
  EXPECT_EQ(m.measure("请输入六位数字密码", f, 100), (Size{100, 48}));
  EXPECT_EQ(codePoints("\xE4\xBD").size(), 2u);  // cut sequence: one replacement each
}

TEST(TextMeasurement, KeptLayoutsAnswerOnlyTheirOwnQuestion) {
  // One measurer asked everything in turn, the other each question fresh: a kept layout
  // returned for another width, line limit or font would differ.
  HeadlessTextMeasurer kept;
  const std::string text = "请输入六位数字密码 hello world";
  struct Ask {
    Font font;
    double width;
    int lines;
  };
  const Ask asks[] = {{Font::system(20), 100, 0}, {Font::system(20), 60, 0},  {Font::system(20), 100, 1},
                      {Font::boldSystem(20), 100, 0}, {Font::system(10), 100, 0}, {Font::system(20), 0, 0},
                      {Font::system(20), 100, 0}};
  for (const auto& a : asks) {
    HeadlessTextMeasurer fresh;
    EXPECT_EQ(kept.wrap(text, a.font, a.width, a.lines), fresh.wrap(text, a.font, a.width, a.lines)) << a.width;
    EXPECT_EQ(kept.measure(text, a.font, a.width, a.lines), fresh.measure(text, a.font, a.width, a.lines));
  }
  EXPECT_EQ(kept.measure("", Font::system(20), 100), (Size{0, 24}));
}

TEST(TextMeasurement, LabelHeightFollowsItsWidthAndIndents) {
  Label label({0, 0, 120, 0});
  label.font = Font::system(10);
  label.numberOfLines = 0;
  label.text = std::string(30, 'x');  // 150 points on one line
  EXPECT_EQ(label.sizeThatFits(120).height, 24);
  label.paragraph = {10, 10, -10};
  EXPECT_EQ(label.sizeThatFits(120).height, 24);  // 100 wide: still two lines of 20
  label.setFrame({0, 0, 60, 0});
  EXPECT_EQ(label.lines().size(), 4u);  // 40 wide
}

}  // namespace
}  // namespace mvs::ui
