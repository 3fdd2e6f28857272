// The stock views screens are built from: text, buttons, text fields, pictures, web pages,
// pickers, progress and scrolling.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_transport.h"
#include "platform/image/image.h"
#include "platform/ui/view.h"
#include "platform/ui/weak_host.h"

namespace mvs::ui {

class UiHost;
using ImagePtr = std::shared_ptr<const platform::Image>;
ImagePtr makeImage(platform::Image image);

// A run of styled text; a run with an image stands for that picture inline (its text is empty).
struct TextRun {
  std::string text;
  std::optional<Font> font;
  std::optional<Color> color;
  ImagePtr image;
  Size imageSize;  // points; empty: the image's own size
  bool operator==(const TextRun&) const = default;
};
using AttributedText = std::vector<TextRun>;
// The plain text of a run list (inline images as nothing).
std::string plainText(const AttributedText& runs);

struct ParagraphStyle {
  double firstLineHeadIndent = 0;
  double headIndent = 0;
  double tailIndent = 0;  // 0 or less: from the right edge inwards by its absolute value
  bool operator==(const ParagraphStyle&) const = default;
};

class Label : public View {
 public:
  explicit Label(Rect frame = {}) : View(frame) { userInteractionEnabled = false; }
  Drawn<std::string> text{this};
  Drawn<AttributedText> attributedText{this};  // when not empty, shown in place of text
  Drawn<Font> font{this, Font::system(17)};
  Drawn<Color> textColor{this, Color::black()};
  Drawn<TextAlignment> alignment{this, TextAlignment::Left};
  Drawn<int> numberOfLines{this, 1};  // 0: as many as needed
  Drawn<ParagraphStyle> paragraph{this};

  // The size the text needs within a width (0: one unbounded line), indents included.
  Size sizeThatFits(double maxWidth) const;
  // The text as it is broken into lines at the current width.
  std::vector<std::string> lines() const;
  void draw(Canvas& canvas) const override;
  std::string visibleText() const override;
  const char* kind() const override { return "Label"; }

 private:
  double textWidthLimit(double width) const;
};

enum class ControlState { Normal, Highlighted, Disabled, Selected };

class Button : public Control {
 public:
  using Control::Control;
  void setTitle(const std::string& title, ControlState state = ControlState::Normal);
  void setAttributedTitle(const AttributedText& title, ControlState state = ControlState::Normal);
  void setTitleColor(const Color& color, ControlState state = ControlState::Normal);
  void setImage(ImagePtr image, ControlState state = ControlState::Normal);
  void setBackgroundImage(ImagePtr image, ControlState state = ControlState::Normal);
  Drawn<Font> font{this, Font::system(17)};
  // Moves the image within its place beside the title: by half the difference of opposite insets,
  // as a centred system button does.
  Drawn<EdgeInsets> imageEdgeInsets{this};

  ControlState state() const;
  // What shows in the current state (falling back to the normal state's).
  std::string currentTitle() const;
  Color currentTitleColor() const;
  ImagePtr currentImage() const;
  ImagePtr currentBackgroundImage() const;
  std::optional<AttributedText> currentAttributedTitle() const;

  void draw(Canvas& canvas) const override;
  std::string visibleText() const override { return currentTitle(); }
  const char* kind() const override { return "Button"; }

 private:
  template <class T>
  static std::optional<T> pick(const std::map<ControlState, T>& m, ControlState s);
  template <class T>
  void set(std::map<ControlState, T>& m, ControlState s, T value);
  void drawRunsCentred(Canvas& canvas, const AttributedText& runs) const;
  std::map<ControlState, std::string> titles_;
  std::map<ControlState, AttributedText> attributedTitles_;
  std::map<ControlState, Color> titleColors_;
  std::map<ControlState, ImagePtr> images_;
  std::map<ControlState, ImagePtr> backgrounds_;
};

enum class KeyboardType { Default, NumberPad, PhonePad };
enum class ReturnKeyType { Default, Done, Next, Go };

// A one-line text field. Its text is never logged or dumped (PINs are typed into plain fields
// under a box of dots); a renderer draws it only inside the field.
class TextField : public Control {
 public:
  // Posted through the host's NotificationCenter after each change, with {"id": field id}.
  static constexpr const char* kTextDidChangeNotification = "TextFieldTextDidChange";

  static constexpr Color kCaretColor{0, 122 / 255.0, 1, 1};

  using Control::Control;
  ~TextField() override;
  Drawn<std::string> placeholder{this};
  Drawn<bool> secureTextEntry{this, false};
  KeyboardType keyboardType = KeyboardType::Default;
  ReturnKeyType returnKeyType = ReturnKeyType::Default;
  std::optional<size_t> maxLength;  // characters
  Drawn<Font> font{this, Font::system(17)};
  Drawn<Color> textColor{this, Color::black()};
  Drawn<TextAlignment> alignment{this, TextAlignment::Left};

  // Asked before a change: the range (in characters) replaced and the replacement. False
  // refuses it.
  std::function<bool(TextField&, size_t location, size_t length, const std::string& replacement)> shouldChange;
  // Asked when the return key is pressed; the field stays as it is either way.
  std::function<bool(TextField&)> shouldReturn;

  const std::string& text() const { return text_; }
  // Sets the text as a program does: no change events, no checks.
  void setText(const std::string& text);
  size_t length() const;

  // Typing, as the keyboard does it: checks the keyboard kind, the limit and shouldChange, then
  // changes the text and sends one editing-changed event and one notification. False when
  // refused (the text is unchanged).
  bool insertText(const std::string& text);
  bool deleteBackward();
  void pressReturn();
  // True when every character can be typed on this field's keyboard.
  bool keyboardAccepts(const std::string& text) const;

  bool becomeFirstResponder();
  bool resignFirstResponder();
  bool isFirstResponder() const;

  bool handleTap(Point p) override;
  void draw(Canvas& canvas) const override;
  std::string visibleText() const override { return text_.empty() ? placeholder : std::string(); }
  std::string describe() const override;
  const char* kind() const override { return "TextField"; }

 protected:
  void didMoveToWindow() override;

 private:
  bool replace(size_t location, size_t length, const std::string& replacement);
  std::string text_;
  WeakHost responderHost_;  // while first responder
  friend class UiHost;
};

enum class ContentMode { ScaleToFill, AspectFit, AspectFill, Center };

class ImageView : public View {
 public:
  explicit ImageView(Rect frame = {}, ImagePtr image = nullptr) : View(frame), image(this, std::move(image)) {
    userInteractionEnabled = false;
  }
  Drawn<ImagePtr> image;
  Drawn<ContentMode> contentMode{this, ContentMode::ScaleToFill};

  // Image-sequence animation: the images in turn over animationDuration, repeated
  // animationRepeatCount times (0: forever).
  Drawn<std::vector<ImagePtr>> animationImages{this};
  Duration animationDuration{0};
  int animationRepeatCount = 0;
  void startAnimating(Duration now);
  void stopAnimating();
  // True while the image sequence runs (or a property animation, as for any view).
  bool isAnimating(Duration now) const override;
  bool isAnimatingImages(Duration now) const;
  // The picture on screen at loop time now.
  ImagePtr shownImage(Duration now) const;
  // Where the picture lands inside the bounds for the content mode.
  Rect imageRect(const platform::Image& image) const;

  void draw(Canvas& canvas) const override;
  const char* kind() const override { return "ImageView"; }

 private:
  std::optional<Duration> animationStart_;
};

// A page: HTML text with an injected style sheet, or a URL loaded through the transport (TLS
// verified there). Scripts are not run here; a test or front end installs a script handler.
class WebView : public View {
 public:
  enum class State { Idle, Loading, Finished, Failed };
  using View::View;

  std::string userStyleSheet;  // injected into every page's head
  std::function<void(WebView&)> didFinish;
  std::function<void(WebView&, const std::string& error)> didFail;
  std::function<std::string(const std::string& script)> scriptHandler;

  void loadHTMLString(const std::string& html, const std::string& baseUrl = {});
  // GET through the transport; non-2xx and transport failures end in didFail.
  void loadRequest(platform::HttpTransport& transport, const std::string& url);
  void stopLoading();
  // Runs the script through the handler; the result comes back through the main loop of the
  // page's load (synchronously when no load is running).
  std::string evaluateJavaScript(const std::string& script);

  State state() const { return state_; }
  const std::string& url() const { return url_; }
  // The page as shown: the loaded HTML with the style sheet injected.
  const std::string& html() const { return html_; }
  const char* kind() const override { return "WebView"; }

 private:
  void finish(const std::string& html);
  State state_ = State::Idle;
  std::string url_;
  std::string html_;
  platform::HttpTransport* transport_ = nullptr;
  platform::HttpTransport::RequestId request_ = 0;
  std::shared_ptr<int> generation_ = std::make_shared<int>(0);
};

// Rows of titles in one or more columns.
class PickerView : public View {
 public:
  using View::View;
  Drawn<std::vector<std::vector<std::string>>> components{this};
  std::function<void(PickerView&, size_t row, size_t component)> didSelectRow;
  Drawn<double> rowHeight{this, 44};

  size_t selectedRow(size_t component) const;
  // Selects as a program does (no callback); false when out of range.
  bool selectRow(size_t row, size_t component);
  // Selects as a person does: with the callback.
  bool userSelectRow(size_t row, size_t component);
  void draw(Canvas& canvas) const override;
  const char* kind() const override { return "PickerView"; }

 private:
  std::map<size_t, size_t> selected_;
};

class ProgressView : public View {
 public:
  using View::View;
  Drawn<Color> progressTintColor{this, Color::rgb(0x007AFF)};
  Drawn<Color> trackTintColor{this, Color::rgb(0xB8B8B8)};
  double progress() const { return progress_; }
  void setProgress(double p);
  void draw(Canvas& canvas) const override;
  const char* kind() const override { return "ProgressView"; }

 private:
  double progress_ = 0;
};

class ActivityIndicator : public View {
 public:
  explicit ActivityIndicator(Rect frame = {}) : View(frame) { userInteractionEnabled = false; }
  Drawn<Color> color{this, Color::white()};
  Drawn<bool> animating{this, false};
  void draw(Canvas& canvas) const override;
  const char* kind() const override { return "ActivityIndicator"; }
};

// Content larger than its frame, moved by the content offset (the bounds origin).
class ScrollView : public View {
 public:
  explicit ScrollView(Rect frame = {}) : View(frame) { clipsToBounds = true; }
  Size contentSize;
  Point contentOffset() const { return {bounds().x, bounds().y}; }
  // Clamped to the content.
  void setContentOffset(Point offset);
  void scrollBy(double dx, double dy) { setContentOffset({contentOffset().x + dx, contentOffset().y + dy}); }
  std::function<void(ScrollView&)> didScroll;
  const char* kind() const override { return "ScrollView"; }
};

}  // namespace mvs::ui
