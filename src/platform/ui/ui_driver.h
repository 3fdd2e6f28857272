// Drives the screens as a person would: finds what is visible, taps at the middle of what
// shows of a view, types a character at a time on the field's keyboard. Strict (tests): a
// miss or a touch that something else takes throws UiDriverError with the visible tree in the
// message. Lenient (the window front end, mapping mouse and keys): the same calls return false
// or null instead.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ui/alert.h"
#include "platform/ui/controls.h"
#include "platform/ui/ui_host.h"

namespace mvs::ui {

class UiDriverError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class UiDriver {
 public:
  enum class Mode { Strict, Lenient };
  // Drives the host while it lives; once it has gone nothing is visible.
  explicit UiDriver(UiHost& host, Mode mode = Mode::Strict) : host_(host.weak()), mode_(mode) {}

  // Visible views (not hidden, not transparent, on screen, not under a full-screen
  // presentation), topmost first.
  std::vector<View*> visibleViews() const;
  // The visible tree, window by window, for failure messages. Field texts are never printed.
  std::string visibleTree() const;
  View* find(const std::string& id) const;
  View* findText(const std::string& text) const;
  template <class T>
  T* find(const std::string& id) const {
    auto* v = dynamic_cast<T*>(find(id));
    if (!v && mode_ == Mode::Strict) fail("\"" + id + "\" is not a " + typeid(T).name());
    return v;
  }
  bool isVisible(const View& view) const;
  // Centre of the part of the view that shows on screen, in screen points.
  std::optional<Point> visibleCenter(const View& view) const;

  bool tap(View& view);
  bool tap(const std::string& id);
  bool tapText(const std::string& text);
  View* tapAt(Point screenPoint);

  // Typing into the first responder, one character at a time; fails on a character the
  // field's keyboard does not have, or on a refused change.
  bool type(const std::string& text);
  // One change for the whole text.
  bool paste(const std::string& text);
  bool deleteBackward(int times = 1);
  bool pressReturn();
  bool selectRow(PickerView& picker, size_t row, size_t component = 0);
  bool scroll(ScrollView& view, double dx, double dy);
  // Taps the button of the alert on top that carries this title.
  bool tapAlertAction(const std::string& title);
  // Leaves the top screen as its back control does: its left bar item, else a pop.
  bool back();

 private:
  bool fail(const std::string& message) const;
  TextField* firstResponder() const;
  ViewController* topViewController() const;
  WeakHost host_;
  Mode mode_;
};

}  // namespace mvs::ui
