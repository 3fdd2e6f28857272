/*
 * Finds views in the host's windows and acts on them through the host's hit testing or the
 * controls' own methods. Lookups by id or text walk the visible views front to back, and the taps
 * built on them check that the touch would really land on the target before sending it. Typing and
 * key presses go to the current first responder, while alert and back actions start from the top
 * view controller. The host is held weakly and looked up again on each call. Most misses end in
 * one place, which throws or returns false by mode.
 */
#include "platform/ui/ui_driver.h"

#include <cstdio>

#include "platform/log.h"

namespace mvs::ui {

namespace {

// The text stands in for a missing id; a view with an id is named by kind and id alone.
std::string name(const View& v) {
  std::string s = v.kind();
  if (!v.id.empty()) s += " \"" + v.id + "\"";
  auto text = v.visibleText();
  if (v.id.empty() && !text.empty()) s += " \"" + text + "\"";
  return s;
}

std::string at(Point p) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "(%g, %g)", p.x, p.y);
  return buf;
}

// The part of the view on screen, in screen points, after every clipping ancestor.
Rect visibleRect(const View& v, const Rect& screen) {
  // Ancestors that do not clip leave the rectangle alone, so a child reaching outside such a
  // parent still counts. A view 100 wide at x = 300 on a screen 320 wide keeps a strip of 20.
  Rect r = v.transformToWindow().apply(v.bounds()).intersection(screen);
  for (const View* a = v.superview(); a && !r.empty(); a = a->superview()) {
    if (a->clipsToBounds) r = r.intersection(a->transformToWindow().apply(a->bounds()));
  }
  return r;
}

// Later subviews lie in front, so walking them backwards and adding the parent last gives
// front-to-back order: subviews a, b give b, a, parent. A hidden or nearly transparent view takes
// its whole subtree with it.
void collect(View& v, std::vector<View*>& out) {
  if (v.hidden || v.alpha() < 0.01) return;
  const auto& subs = v.subviews();
  for (auto it = subs.rbegin(); it != subs.rend(); ++it) collect(**it, out);
  out.push_back(&v);
}

// Lists parents before children, back to front, and does not test for being on screen, so the tree
// can show a view that visibleViews leaves out.
void dump(const View& v, int depth, std::string& out) {
  if (v.hidden || v.alpha() < 0.01) return;
  out.append(static_cast<size_t>(depth) * 2, ' ');
  out += v.describe();
  out += '\n';
  for (auto& s : v.subviews()) dump(*s, depth + 1, out);
}

}  // namespace

TextField* UiDriver::firstResponder() const {
  auto host = host_.lock();
  return host ? host->firstResponder() : nullptr;
}

ViewController* UiDriver::topViewController() const {
  auto host = host_.lock();
  return host ? host->topViewController() : nullptr;
}

// Callers return its result directly: in Strict mode control leaves by the exception, in Lenient
// mode they hand on false. The message, often with the whole tree, is built before the mode is
// looked at.
bool UiDriver::fail(const std::string& message) const {
  if (mode_ == Mode::Strict) throw UiDriverError(message);
  logDebug("ui", "driver: " + message);
  return false;
}

// Being covered by another view does not exclude a view here; tap finds that out by hit testing.
// The pointers are not owning, so use them before the view tree changes.
std::vector<View*> UiDriver::visibleViews() const {
  std::vector<View*> out;
  auto host = host_.lock();
  if (!host) return out;
  Rect screen = host->screenBounds();
  for (Window* w : host->windowsFrontToBack()) {
    std::vector<View*> all;
    collect(*w, all);
    for (View* v : all) {
      if (!visibleRect(*v, screen).empty()) out.push_back(v);
    }
  }
  return out;
}

std::string UiDriver::visibleTree() const {
  std::string out;
  auto host = host_.lock();
  if (!host) return "(the screen host has gone)\n";
  for (Window* w : host->windowsFrontToBack()) dump(*w, 0, out);
  return out;
}

// When several visible views share an id, the frontmost is returned.
View* UiDriver::find(const std::string& id) const {
  for (View* v : visibleViews()) {
    if (v->id == id) return v;
  }
  fail("no visible view with id \"" + id + "\"; visible tree:\n" + visibleTree());
  return nullptr;
}

// The match is on the whole text. Children come before their parents, so if both report the same
// text the child is returned.
View* UiDriver::findText(const std::string& text) const {
  for (View* v : visibleViews()) {
    if (v->visibleText() == text) return v;
  }
  fail("no visible view shows \"" + text + "\"; visible tree:\n" + visibleTree());
  return nullptr;
}

// A plain question: it returns false without going through fail, even in Strict mode. It asks the
// host of the view's own window, not the driver's.
bool UiDriver::isVisible(const View& view) const {
  Window* w = view.window();
  if (!w || w->hidden || !w->host()) return false;
  for (const View* v = &view; v; v = v->superview()) {
    if (v->hidden || v->alpha() < 0.01) return false;
  }
  return !visibleRect(view, w->host()->screenBounds()).empty();
}

std::optional<Point> UiDriver::visibleCenter(const View& view) const {
  auto host = host_.lock();
  if (!host) return std::nullopt;
  Rect r = visibleRect(view, host->screenBounds());
  if (r.empty()) return std::nullopt;
  Point c = view.convertToWindow(view.bounds().center());
  // The middle of the whole view is preferred while it shows. If just the first 40 of 100 points
  // show, the middle at 50 is cut off and the touch goes to 20.
  return r.contains(c) ? c : r.center();
}

bool UiDriver::tap(View& view) {
  if (!view.window()) return fail("tap on " + name(view) + ": it is not in a window");
  // These checks come before the hit test so that the message names the cause, including which
  // ancestor is hidden.
  for (const View* v = &view; v; v = v->superview()) {
    if (v->hidden) return fail("tap on " + name(view) + ": hidden" + (v == &view ? "" : " (under hidden " + name(*v) + ")"));
    if (v->alpha() < 0.01) return fail("tap on " + name(view) + ": transparent");
  }
  auto c = visibleCenter(view);
  if (!c) return fail("tap on " + name(view) + ": off screen at " + toString(view.transformToWindow().apply(view.bounds())));
  auto host = host_.lock();
  View* hit = host->hitTest(*c);
  if (!hit) return fail("tap on " + name(view) + " at " + at(*c) + ": nothing takes touches there (not interactive)");
  // A touch on something inside the view counts as a tap on it, because the host offers the tap to
  // each superview in turn until one handles it.
  if (hit != &view && !hit->isDescendantOf(&view)) {
    return fail("tap on " + name(view) + " at " + at(*c) + ": the touch is taken by " + name(*hit));
  }
  // True means the touch was delivered, not that a view handled it. The tap may change the
  // screens, so the view is not read afterwards.
  host->tapAt(*c);
  return true;
}

bool UiDriver::tap(const std::string& id) {
  View* v = find(id);
  // A failed lookup has already been reported by find, so it is not reported twice.
  return v ? tap(*v) : false;
}

bool UiDriver::tapText(const std::string& text) {
  View* v = findText(text);
  return v ? tap(*v) : false;
}

// A raw touch with no target to check: null means that the host has gone or nothing was hit, and
// neither throws in Strict mode.
View* UiDriver::tapAt(Point p) {
  auto host = host_.lock();
  return host ? host->tapAt(p) : nullptr;
}

namespace {
const char* keyboardName(KeyboardType k) {
  switch (k) {
    case KeyboardType::NumberPad: return "number pad";
    case KeyboardType::PhonePad: return "phone pad";
    case KeyboardType::Default: break;
  }
  return "keyboard";
}
}  // namespace

bool UiDriver::type(const std::string& text) {
  TextField* field = firstResponder();
  if (!field) return fail("typing: no text field is being edited");
  // Neither the text nor its characters go into messages: it may be a PIN.
  auto cps = codePoints(text);
  // Characters before a missing key stay in the field: "12a" on a keyboard without letters enters
  // 1 and 2, then fails at character 3. The field is looked up once, so the rest of the text goes
  // to it even if the focus moves.
  for (size_t i = 0; i < cps.size(); ++i) {
    std::string ch = fromCodePoints({cps[i]});
    if (!field->keyboardAccepts(ch)) {
      return fail("typing into " + name(*field) + ": character " + std::to_string(i + 1) + " is not on the " +
                  keyboardName(field->keyboardType));
    }
    field->insertText(ch);  // a refused key (limit, filter) changes nothing, as on a phone
  }
  return true;
}

bool UiDriver::paste(const std::string& text) {
  TextField* field = firstResponder();
  if (!field) return fail("paste: no text field is being edited");
  // The keyboard is not consulted, so pasted text may hold characters that typing would fail on.
  field->insertText(text);
  return true;
}

bool UiDriver::deleteBackward(int times) {
  TextField* field = firstResponder();
  if (!field) return fail("delete: no text field is being edited");
  // A count of zero or less changes nothing and still succeeds, provided a field is being edited.
  for (int i = 0; i < times; ++i) field->deleteBackward();
  return true;
}

bool UiDriver::pressReturn() {
  TextField* field = firstResponder();
  if (!field) return fail("return: no text field is being edited");
  field->pressReturn();
  return true;
}

bool UiDriver::selectRow(PickerView& picker, size_t row, size_t component) {
  if (!isVisible(picker)) return fail("select row: " + name(picker) + " is not visible");
  // The picker itself judges the indices; its refusal becomes the failure message.
  if (!picker.userSelectRow(row, component)) {
    return fail("select row " + std::to_string(row) + " of column " + std::to_string(component) + " in " + name(picker) +
                ": no such row");
  }
  return true;
}

bool UiDriver::scroll(ScrollView& view, double dx, double dy) {
  if (!isVisible(view)) return fail("scroll: " + name(view) + " is not visible");
  view.scrollBy(dx, dy);
  return true;
}

bool UiDriver::tapAlertAction(const std::string& title) {
  auto* alert = dynamic_cast<AlertController*>(topViewController());
  if (!alert) return fail("tap alert action \"" + title + "\": no alert is shown; visible tree:\n" + visibleTree());
  for (size_t i = 0; i < alert->actions().size(); ++i) {
    // Buttons are matched to actions by index, and the first of two equal titles wins. Going
    // through tap means that a covered or hidden button fails instead of firing.
    if (alert->actions()[i].title == title) return tap(*alert->actionButton(i));
  }
  return fail("tap alert action \"" + title + "\": the alert \"" + alert->alertTitle() + "\" has no such action");
}

bool UiDriver::back() {
  ViewController* top = topViewController();
  NavigationController* nav = top ? top->navigationController() : nullptr;
  if (!nav) return fail("back: the top screen is not in a navigation stack");
  auto& bar = nav->navigationBar();
  auto& item = bar.leftItem;
  if (!item) return fail("back: " + top->name() + " has no back control");
  // An item with its own view is tapped there. Otherwise the bar is searched by an id made from
  // the title, such as "nav.item.Back", so this prefix must match the ids the bar gives its items.
  if (item->customView) return tap(*item->customView);
  View* v = bar.viewWithId("nav.item." + item->title);
  if (!v) return fail("back: the back control of " + top->name() + " is not shown");
  return tap(*v);
}

}  // namespace mvs::ui
