/*
 * Implements how the controls measure, draw and react to input. Setters such as setText() and
 * setProgress() ask for a redraw when the value really changes, and the draw() methods record that
 * state into a Canvas. Typing and deleting in a TextField both go through replace(), which applies
 * the limits and sends the change events. Which field is being edited is known both to the host
 * and to the field's responderHost_, and the two have to change together. WebView numbers its
 * loads with a generation counter, so that the answer to a stopped or replaced request is ignored.
 */
#include "platform/ui/controls.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/ui_host.h"

namespace mvs::ui {

ImagePtr makeImage(platform::Image image) { return std::make_shared<const platform::Image>(std::move(image)); }

std::string plainText(const AttributedText& runs) {
  std::string s;
  for (auto& r : runs) s += r.text;
  return s;
}

namespace {
std::string joinLines(const std::vector<std::string>& lines) {
  std::string s;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) s += '\n';
    s += lines[i];
  }
  return s;
}
}  // namespace

// --- Label ----------------------------------------------------------------------------

double Label::textWidthLimit(double width) const {
  // A positive tail indent is measured from the leading edge, any other from the trailing one.
  const ParagraphStyle& p = paragraph;
  // In a width of 200, a tail indent of -10 puts the right edge at 190 and one of 150 puts it at
  // 150; a head indent of 20 then leaves 170 or 130 for text. The larger of the two head indents
  // counts for the whole paragraph.
  double right = p.tailIndent > 0 ? p.tailIndent : width + p.tailIndent;
  return std::max(0.0, right - std::max(p.firstLineHeadIndent, p.headIndent));
}

std::string Label::visibleText() const {
  return attributedText.get().empty() ? text.get() : plainText(attributedText);
}

Size Label::sizeThatFits(double maxWidth) const {
  const auto& m = textMeasurer();
  std::string t = visibleText();
  double limit = maxWidth > 0 ? textWidthLimit(maxWidth) : 0;
  Size s = m.measure(t, font, limit, numberOfLines);
  const ParagraphStyle& p = paragraph;
  double indent = std::max(p.firstLineHeadIndent, p.headIndent);
  // The indents taken off by textWidthLimit() are added back, so a label given this width has room
  // for its text: 100 of text with a head indent of 10 and a tail of -5 gives 115, and
  // textWidthLimit(115) is 100 again. A positive tail is a position from the leading edge, so it
  // adds nothing.
  double tail = p.tailIndent > 0 ? 0 : -p.tailIndent;
  for (auto& r : attributedText.get()) {
    if (r.image) s.width += r.imageSize.width > 0 ? r.imageSize.width : r.image->pointWidth();
  }
  return {s.width + indent + tail, s.height};
}

std::vector<std::string> Label::lines() const {
  return textMeasurer().wrap(visibleText(), font, textWidthLimit(frame().width), numberOfLines);
}

void Label::draw(Canvas& canvas) const {
  auto ls = lines();
  double lh = textMeasurer().lineHeight(font);
  double h = lh * static_cast<double>(ls.size());
  double indent = std::max(paragraph.get().firstLineHeadIndent, paragraph.get().headIndent);
  // The block of lines is centred vertically. Text taller than the label gets a negative y, for
  // example -5 for 30 points of text in a height of 20, and the clip below cuts it equally at top
  // and bottom.
  Rect r{indent, (frame().height - h) / 2, textWidthLimit(frame().width), h};
  canvas.save();
  canvas.clipTo(bounds());
  canvas.text(r, joinLines(ls), font, textColor, alignment);
  for (auto& run : attributedText.get()) {
    if (!run.image) continue;
    Size sz = run.imageSize.width > 0 ? run.imageSize : Size{run.image->pointWidth(), run.image->pointHeight()};
    canvas.picture({r.x, r.y, sz.width, sz.height}, run.image);
  }
  canvas.restore();
}

// --- Button ---------------------------------------------------------------------------

template <class T>
std::optional<T> Button::pick(const std::map<ControlState, T>& m, ControlState s) {
  // A state without a value of its own falls back to Normal, so a title set for Normal alone also
  // shows while the button is disabled, highlighted or selected.
  if (auto it = m.find(s); it != m.end()) return it->second;
  if (auto it = m.find(ControlState::Normal); it != m.end()) return it->second;
  return std::nullopt;
}

template <class T>
void Button::set(std::map<ControlState, T>& m, ControlState s, T value) {
  // Compared with this state's own entry, not with the Normal fallback: giving Disabled the same
  // value as Normal still stores it, and a later change to Normal then leaves Disabled alone.
  if (auto it = m.find(s); it != m.end() && it->second == value) return;
  m[s] = std::move(value);
  setNeedsDisplay();
}

void Button::setTitle(const std::string& t, ControlState s) { set(titles_, s, t); }
void Button::setAttributedTitle(const AttributedText& t, ControlState s) { set(attributedTitles_, s, t); }
void Button::setTitleColor(const Color& c, ControlState s) { set(titleColors_, s, c); }
void Button::setImage(ImagePtr i, ControlState s) { set(images_, s, std::move(i)); }
void Button::setBackgroundImage(ImagePtr i, ControlState s) { set(backgrounds_, s, std::move(i)); }

ControlState Button::state() const {
  // The order decides when several flags are set: a button both selected and highlighted uses its
  // Highlighted values, and a disabled one ignores the other two.
  if (!enabled) return ControlState::Disabled;
  if (highlighted) return ControlState::Highlighted;
  if (selected) return ControlState::Selected;
  return ControlState::Normal;
}

std::string Button::currentTitle() const {
  // An attributed title wins over a plain one, even through the fallback: with an attributed title
  // for Normal, a plain title set for Highlighted does not show.
  if (auto a = currentAttributedTitle()) return plainText(*a);
  return pick(titles_, state()).value_or(std::string());
}
Color Button::currentTitleColor() const { return pick(titleColors_, state()).value_or(Color::white()); }
ImagePtr Button::currentImage() const { return pick(images_, state()).value_or(nullptr); }
ImagePtr Button::currentBackgroundImage() const { return pick(backgrounds_, state()).value_or(nullptr); }
std::optional<AttributedText> Button::currentAttributedTitle() const { return pick(attributedTitles_, state()); }

void Button::drawRunsCentred(Canvas& canvas, const AttributedText& runs) const {
  // One line: pictures at their size centred on it, texts in their own font and colour.
  auto runSize = [this](const TextRun& run) -> Size {
    if (run.image) {
      return run.imageSize.width > 0 ? run.imageSize : Size{run.image->pointWidth(), run.image->pointHeight()};
    }
    const Font& f = run.font ? *run.font : font;
    return {textMeasurer().lineWidth(run.text, f), textMeasurer().lineHeight(f)};
  };
  // The total comes first because the starting x depends on it. Runs wider than the button start
  // at a negative x and run over both ends equally, where the clip set by draw() cuts them.
  double total = 0;
  for (const auto& run : runs) total += runSize(run).width;
  Rect b = bounds();
  double x = (b.width - total) / 2;
  for (const auto& run : runs) {
    Size sz = runSize(run);
    if (run.image) {
      canvas.picture({x, (b.height - sz.height) / 2, sz.width, sz.height}, run.image);
    } else if (!run.text.empty()) {
      // The box is one point wider than the measured text, but x advances by the measured width,
      // so the extra point does not push the runs apart.
      canvas.text({x, (b.height - sz.height) / 2, sz.width + 1, sz.height}, run.text, run.font ? *run.font : font,
                  run.color ? *run.color : currentTitleColor(), TextAlignment::Left);
    }
    x += sz.width;
  }
}

void Button::draw(Canvas& canvas) const {
  Rect b = bounds();
  canvas.save();
  canvas.clipTo(b);
  if (auto bg = currentBackgroundImage()) canvas.picture(b, bg);
  auto runs = currentAttributedTitle();
  // Left empty for an attributed title, so the image below is then centred alone and the runs are
  // centred separately.
  const std::string t = runs ? std::string() : currentTitle();
  // An image with a title sits left of it, the two centred as one line.
  Rect titleRect{0, 0, b.width, 0};
  if (auto img = currentImage()) {
    double w = img->pointWidth(), h = img->pointHeight();
    double x = b.midX() - w / 2;
    if (!t.empty()) {
      const double tw = textMeasurer().lineWidth(t, font);
      // In a button 100 wide, an image of 20 and a title of 40 start at x = 20, and the title's
      // box begins at 40.
      x = (b.width - w - tw) / 2;
      titleRect = {x + w, 0, tw + 1, 0};
    }
    const EdgeInsets& in = imageEdgeInsets;
    // The insets shift the image by half their difference without resizing it: left 10 and right 0
    // move it 5 points to the right. The title stays where it is.
    canvas.picture({x + (in.left - in.right) / 2, b.midY() - h / 2 + (in.top - in.bottom) / 2, w, h}, img);
  }
  if (runs) {
    drawRunsCentred(canvas, *runs);
  } else if (!t.empty()) {
    double lh = textMeasurer().lineHeight(font);
    canvas.text({titleRect.x, (b.height - lh) / 2, titleRect.width, lh}, t, font, currentTitleColor(),
                TextAlignment::Center);
  }
  canvas.restore();
}

// --- TextField ------------------------------------------------------------------------

TextField::~TextField() {
  // The host may already be gone, hence the lock(). No EditingDidEnd is sent from here, unlike in
  // resignFirstResponder().
  if (auto h = responderHost_.lock(); h && h->firstResponder() == this) h->setFirstResponder(nullptr);
}

// Setting the text from code skips shouldChange and maxLength and sends neither EditingChanged nor
// the notification; replace() is the path that does all of this.
void TextField::setText(const std::string& text) {
  if (text == text_) return;
  text_ = text;
  setNeedsDisplay();
}

// Counted in code points, not bytes, which is also the unit of replace()'s positions and of
// maxLength.
size_t TextField::length() const { return codePoints(text_).size(); }

// Asked by insertText() but not by replace(), so a direct replacement is not held to the keyboard
// type. The whole text is refused for one bad character: "+12" passes on a PhonePad and fails on a
// NumberPad. Empty text passes.
bool TextField::keyboardAccepts(const std::string& text) const {
  for (char32_t cp : codePoints(text)) {
    bool digit = cp >= U'0' && cp <= U'9';
    switch (keyboardType) {
      case KeyboardType::Default: break;
      case KeyboardType::NumberPad:
        if (!digit) return false;
        break;
      case KeyboardType::PhonePad:
        if (!digit && cp != U'+' && cp != U'*' && cp != U'#') return false;
        break;
    }
  }
  return true;
}

bool TextField::replace(size_t location, size_t len, const std::string& replacement) {
  if (!enabled) return false;
  auto cps = codePoints(text_);
  // Comparing len with what remains after location avoids adding the two, which could overflow for
  // a huge len.
  if (location > cps.size() || len > cps.size() - location) return false;
  // cps was read before this call, so a handler that sets the text itself must return false;
  // otherwise its text is overwritten below.
  if (shouldChange && !shouldChange(*this, location, len, replacement)) return false;
  auto add = codePoints(replacement);
  // The limit applies to the resulting length: with a maximum of 6, replacing one of six
  // characters by another gives 6 - 1 + 1 = 6 and passes. An unset maxLength means no limit.
  if (maxLength && cps.size() - len + add.size() > *maxLength) return false;
  cps.erase(cps.begin() + static_cast<long>(location), cps.begin() + static_cast<long>(location + len));
  cps.insert(cps.begin() + static_cast<long>(location), add.begin(), add.end());
  text_ = fromCodePoints(cps);
  setNeedsDisplay();
  auto keep = weak_from_this().lock();  // a change handler may release the field's last owner
  sendActions(ControlEvent::EditingChanged);
  // A field changed while it is not being edited has no responder host, so the window's host is
  // used. With neither, the edit still succeeds but posts no notification.
  UiHost* h = responderHost_.lock();
  if (!h) {
    if (Window* w = window()) h = w->host();
  }
  if (h && h->notifications()) h->notifications()->post(kTextDidChangeNotification, {{"id", id}});
  return true;
}

bool TextField::insertText(const std::string& text) {
  if (!keyboardAccepts(text)) return false;
  return replace(length(), 0, text);
}

bool TextField::deleteBackward() {
  size_t n = length();
  if (n == 0) return false;
  // Removes the last code point, so "1234" becomes replace(3, 1, ""). shouldChange is therefore
  // asked about deletions too, and sees an empty replacement.
  return replace(n - 1, 1, "");
}

void TextField::pressReturn() {
  // The handler's result is not used: PrimaryAction is sent either way, and the field goes on
  // editing unless a handler ends it.
  if (shouldReturn) shouldReturn(*this);
  sendActions(ControlEvent::PrimaryAction);
}

bool TextField::becomeFirstResponder() {
  Window* w = window();
  if (!w || !enabled || !w->host()) return false;
  UiHost& h = *w->host();
  if (h.firstResponder() == this) return true;
  // Under a popup the field does not take over; it is handed to the host as waiting, and
  // resignFirstResponder() withdraws that.
  if (w->popupCovers(*this)) {
    h.waitForKeyboard(*this);
    return false;
  }
  if (auto* old = h.firstResponder()) {
    // Reset before the event, so that in its EditingDidEnd handler the old field already reports
    // that it is not editing, and a resign from there cannot send the event twice. The old field's
    // end comes before the new one's begin.
    old->responderHost_.reset();
    old->sendActions(ControlEvent::EditingDidEnd);
  }
  responderHost_ = h.weak();
  h.setFirstResponder(this);
  setNeedsDisplay();  // the caret and the keyboard
  sendActions(ControlEvent::EditingDidBegin);
  return true;
}

bool TextField::resignFirstResponder() {
  // Done even when the field is not editing, since it may only be waiting for the keyboard.
  if (Window* w = window(); w && w->host()) w->host()->stopWaitingForKeyboard(*this);
  // The host comes from responderHost_, not from the window, because didMoveToWindow() calls this
  // when the window is already gone. A field that was not editing returns true without an event.
  auto h = responderHost_.lock();
  if (!h || h->firstResponder() != this) return true;
  responderHost_.reset();
  h->setFirstResponder(nullptr);
  setNeedsDisplay();
  sendActions(ControlEvent::EditingDidEnd);
  return true;
}

bool TextField::isFirstResponder() const {
  auto h = responderHost_.lock();
  return h && h->firstResponder() == this;
}

void TextField::didMoveToWindow() {
  // A field taken out of its window while editing gives up the keyboard, and its listeners get
  // EditingDidEnd.
  if (!window() && isFirstResponder()) resignFirstResponder();
}

bool TextField::handleTap(Point p) {
  // A disabled field reports the tap as handled without starting an edit.
  if (!enabled) return true;
  becomeFirstResponder();
  Control::handleTap(p);
  return true;
}

void TextField::draw(Canvas& canvas) const {
  Rect b = bounds();
  double lh = textMeasurer().lineHeight(font);
  canvas.save();
  // A field's text never leaves the field.
  canvas.clipTo(b);
  Rect line{0, (b.height - lh) / 2, b.width, lh};
  std::string shown;
  if (text_.empty()) {
    if (!placeholder.get().empty()) canvas.text(line, placeholder, font, Color::rgb(0xC7C7CD), alignment);
  } else {
    // For a secure field the text itself is not passed to the canvas, just one bullet for each
    // code point.
    shown = secureTextEntry ? std::string() : text_;
    if (secureTextEntry) {
      for (size_t i = 0; i < length(); ++i) shown += "\xE2\x80\xA2";  // a bullet per character
    }
    canvas.text(line, shown, font, textColor, alignment);
  }
  if (isFirstResponder()) {
    // The caret after the last character, steady so that pictures do not depend on the moment.
    double w = shown.empty() ? 0 : textMeasurer().lineWidth(shown, font);
    // Measured on what is shown, so in a secure field the caret follows the bullets. Centred text
    // 40 wide in a field of 100 ends at 70 and the caret stands at 71; right-aligned text keeps it
    // one point inside the right edge.
    double x = alignment == TextAlignment::Left     ? w + 1
               : alignment == TextAlignment::Center ? (b.width + w) / 2 + 1
                                                    : b.width - 1;
    canvas.line({x, line.y + 1}, {x, line.maxY() - 1}, {kCaretColor, 2, {}});
  }
  canvas.restore();
}

std::string TextField::describe() const {
  // Length only: the text may be a PIN.
  return View::describe() + " chars=" + std::to_string(length()) + (isFirstResponder() ? " editing" : "");
}

// --- ImageView ------------------------------------------------------------------------

void ImageView::startAnimating(Duration now) {
  // Without images no start time is set. Calling this again while running starts over from the
  // first image.
  if (animationImages.get().empty()) return;
  animationStart_ = now;
  setNeedsDisplay();
}

void ImageView::stopAnimating() {
  if (!animationStart_) return;
  animationStart_.reset();
  setNeedsDisplay();
}

bool ImageView::isAnimating(Duration now) const { return View::isAnimating(now) || isAnimatingImages(now); }

bool ImageView::isAnimatingImages(Duration now) const {
  if (!animationStart_ || animationImages.get().empty()) return false;
  // A repeat count of 0 or less runs until stopAnimating().
  if (animationRepeatCount <= 0) return true;
  // animationDuration is the length of one round, so 3 repeats of 900 end at 2700. Nothing clears
  // the start time then; the animation is over simply because the time has passed, and
  // shownImage() returns to the plain image.
  return now - *animationStart_ < animationDuration * animationRepeatCount;
}

ImagePtr ImageView::shownImage(Duration now) const {
  // The check on the duration also protects the remainder and division below from a zero divisor.
  if (!isAnimatingImages(now) || animationDuration.count() <= 0) return image;
  auto elapsed = (now - *animationStart_).count() % animationDuration.count();
  const auto& images = animationImages.get();
  size_t n = images.size();
  // With 3 images over 900, an elapsed 1000 wraps to 100 and gives image 0, while 700 gives 2100 /
  // 900 = 2, the last one. The min() below also keeps the index in the list when now lies before
  // the start and the elapsed time is negative.
  size_t i = static_cast<size_t>(elapsed * static_cast<long long>(n) / animationDuration.count());
  return images[std::min(i, n - 1)];
}

Rect ImageView::imageRect(const platform::Image& img) const {
  Rect b = bounds();
  double w = img.pointWidth(), h = img.pointHeight();
  // An image without a size fills the bounds, which keeps the divisions below away from zero.
  if (w <= 0 || h <= 0) return b;
  switch (contentMode) {
    case ContentMode::ScaleToFill: return b;
    case ContentMode::Center: return {b.midX() - w / 2, b.midY() - h / 2, w, h};
    case ContentMode::AspectFit:
    case ContentMode::AspectFill: {
      double sx = b.width / w, sy = b.height / h;
      // A 100 by 50 image in bounds of 200 by 200 has scales 2 and 4: fitting takes 2 and gives
      // 200 by 100 with bands above and below, filling takes 4 and gives 400 by 200, running 100
      // over each side.
      double s = contentMode == ContentMode::AspectFit ? std::min(sx, sy) : std::max(sx, sy);
      return {b.midX() - w * s / 2, b.midY() - h * s / 2, w * s, h * s};
    }
  }
  return b;
}

void ImageView::draw(Canvas& canvas) const {
  UiHost* h = window() ? window()->host() : nullptr;
  // The animation needs the host's clock; outside a window the still image is drawn.
  ImagePtr img = h ? shownImage(h->now()) : image;
  if (!img || img->empty()) return;
  canvas.save();
  // Filling usually overflows the bounds, so it is clipped whatever clipsToBounds says. A centred
  // image larger than the view is cut only when that flag is set.
  if (clipsToBounds || contentMode == ContentMode::AspectFill) canvas.clipTo(bounds());
  canvas.picture(imageRect(*img), img);
  canvas.restore();
}

// --- WebView --------------------------------------------------------------------------

namespace {
std::string injectStyle(const std::string& html, const std::string& css) {
  if (css.empty()) return html;
  std::string tag = "<style>" + css + "</style>";
  // Placed at the end of the head, the sheet follows the page's own styles there and wins over
  // rules of equal specificity. Only the two spellings tried here are found; otherwise the tag
  // goes before the whole text.
  auto pos = html.find("</head>");
  if (pos == std::string::npos) pos = html.find("</HEAD>");
  if (pos != std::string::npos) return html.substr(0, pos) + tag + html.substr(pos);
  return tag + html;
}
}  // namespace

void WebView::finish(const std::string& html) {
  html_ = injectStyle(html, userStyleSheet);
  state_ = State::Finished;
  setNeedsDisplay();
  // Called last, with the page and state already set, so the handler sees a finished view and may
  // start another load.
  if (didFinish) didFinish(*this);
}

void WebView::loadHTMLString(const std::string& html, const std::string& baseUrl) {
  // Stops a request still under way, whose answer would otherwise replace this page later.
  stopLoading();
  url_ = baseUrl;
  finish(html);
}

void WebView::loadRequest(platform::HttpTransport& transport, const std::string& url) {
  stopLoading();
  url_ = url;
  state_ = State::Loading;
  // Kept as a plain pointer until the answer comes or the load is stopped, so the transport must
  // outlive the load.
  transport_ = &transport;
  platform::HttpRequest req;
  req.method = "GET";
  req.url = url;
  // Weak, so a pending request does not keep the view alive. shared_from_this() requires the view
  // to be owned by a shared_ptr already.
  std::weak_ptr<View> weak = shared_from_this();
  auto generation = generation_;
  // From a counter at 0, stopLoading() makes it 1 and this load is 2; a second load moves it to 3
  // and then 4, so the first answer finds 4 instead of 2 and is dropped.
  int mine = ++*generation_;
  request_ = transport.send(std::move(req), [weak, generation, mine](platform::HttpResult r) {
    auto self = std::static_pointer_cast<WebView>(weak.lock());
    if (!self || *generation != mine) return;  // stopped or replaced
    // Cleared before any handler runs, so a load started from a handler does not try to cancel
    // this finished request.
    self->transport_ = nullptr;
    if (r.outcome == platform::HttpOutcome::Completed && r.status >= 200 && r.status < 300) {
      self->finish(r.bodyText());
      return;
    }
    // A completed answer outside 200 to 299 fails as well: a 404 reports "HTTP 404", its body is
    // ignored and the earlier html_ stays.
    self->state_ = State::Failed;
    std::string err = r.outcome == platform::HttpOutcome::Completed ? "HTTP " + std::to_string(r.status)
                                                                      : platform::httpOutcomeName(r.outcome);
    if (self->didFail) self->didFail(*self, err);
  });
}

void WebView::stopLoading() {
  // Raised before cancel(), so an answer delivered during the cancelling is already out of date.
  ++*generation_;
  if (state_ == State::Loading && transport_) transport_->cancel(request_);
  // A page that has finished or failed keeps its state; only a running load goes back to Idle.
  if (state_ == State::Loading) state_ = State::Idle;
  transport_ = nullptr;
}

std::string WebView::evaluateJavaScript(const std::string& script) {
  // No script is run here: the handler supplies the result, and without one it is empty.
  return scriptHandler ? scriptHandler(script) : std::string();
}

// --- PickerView, ProgressView, ActivityIndicator, ScrollView ---------------------------

size_t PickerView::selectedRow(size_t component) const {
  // A component in which nothing was selected yet counts as being on row 0.
  auto it = selected_.find(component);
  return it == selected_.end() ? 0 : it->second;
}

bool PickerView::selectRow(size_t row, size_t component) {
  const auto& cols = components.get();
  // The component is checked first because the row check indexes with it. A refused selection
  // leaves the old one in place.
  if (component >= cols.size() || row >= cols[component].size()) return false;
  if (selectedRow(component) != row) setNeedsDisplay();
  selected_[component] = row;
  return true;
}

bool PickerView::userSelectRow(size_t row, size_t component) {
  if (!selectRow(row, component)) return false;
  // Reported even when the row was already selected. Selecting from code through selectRow() does
  // not call the handler.
  if (didSelectRow) didSelectRow(*this, row, component);
  return true;
}

void PickerView::draw(Canvas& canvas) const {
  const auto& components = this->components.get();
  if (components.empty()) return;
  Rect b = bounds();
  double colW = b.width / static_cast<double>(components.size());
  Font font = Font::system(21);
  // The top of the middle band, where the selected row is drawn; the two lines at the end mark its
  // edges.
  double mid = b.midY() - rowHeight / 2;
  canvas.save();
  canvas.clipTo(b);
  for (size_t c = 0; c < components.size(); ++c) {
    size_t sel = selectedRow(c);
    for (size_t r = 0; r < components[c].size(); ++r) {
      // Rows are placed relative to the selected one: with row 2 selected and a height of 40, row
      // 0 lies 80 above the band. The conversion to double comes before the subtraction, since
      // unsigned values would wrap for rows above the selection.
      double y = mid + (static_cast<double>(r) - static_cast<double>(sel)) * rowHeight;
      if (y + rowHeight < 0 || y > b.height) continue;
      canvas.text({colW * static_cast<double>(c), y, colW, rowHeight}, components[c][r], font,
                  Color::black(r == sel ? 1.0 : 0.4), TextAlignment::Center);
    }
  }
  canvas.line({0, mid}, {b.width, mid}, {Color::rgb(0xC8C7CC), 0.5, {}});
  canvas.line({0, mid + rowHeight}, {b.width, mid + rowHeight}, {Color::rgb(0xC8C7CC), 0.5, {}});
  canvas.restore();
}

void ProgressView::setProgress(double p) {
  // Clamped before the comparison, so going from 1 to 1.5 counts as no change and causes no
  // redraw.
  double clamped = p < 0 ? 0 : p > 1 ? 1 : p;
  if (clamped == progress_) return;
  progress_ = clamped;
  setNeedsDisplay();
}

void ProgressView::draw(Canvas& canvas) const {
  Rect b = bounds();
  double r = b.height / 2;
  canvas.roundedRect(b, r, trackTintColor);
  if (progress_ > 0) canvas.roundedRect({b.x, b.y, b.width * progress_, b.height}, r, progressTintColor);
}

void ActivityIndicator::draw(Canvas& canvas) const {
  Rect b = bounds();
  double r = std::min(b.width, b.height) / 2;
  for (int i = 0; i < 12; ++i) {
    // Twelve spokes 30 degrees apart, each from half the radius to the full one. Opacity rises
    // from 0.25 on the first to 1 on the last; no clock is read, so the picture is the same at
    // every draw.
    double a = i * M_PI / 6;
    Point c = b.center();
    canvas.line({c.x + std::cos(a) * r * 0.5, c.y + std::sin(a) * r * 0.5}, {c.x + std::cos(a) * r, c.y + std::sin(a) * r},
                {color.get().withAlpha(0.25 + 0.75 * i / 11.0), 2, {}});
  }
}

void ScrollView::setContentOffset(Point offset) {
  // Content of 500 in a frame of 300 scrolls from 0 to 200, so an offset of 250 becomes 200.
  // Content smaller than the frame stays at 0; the max() also keeps the upper bound from falling
  // below the lower, which std::clamp does not allow.
  double maxX = std::max(0.0, contentSize.width - frame().width);
  double maxY = std::max(0.0, contentSize.height - frame().height);
  Point p{std::clamp(offset.x, 0.0, maxX), std::clamp(offset.y, 0.0, maxY)};
  if (p == contentOffset()) return;
  setBoundsOrigin(p);
  // Called after the origin has moved, so the handler reads the new offset. An offset that clamps
  // to the current one returns above without a call.
  if (didScroll) didScroll(*this);
}

}  // namespace mvs::ui
