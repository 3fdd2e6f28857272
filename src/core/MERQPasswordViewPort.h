// The full-screen PIN pop-up as the core drives it; the PIN screen class MERQPasswordView
// implements it and MERQScreensPort makes one. While it is shown the screens own it; callers
// hold it weakly. It calls its blocks on the main loop and stays alive while one runs, even
// when the block dismisses it.
#pragma once

#include <functional>
#include <string>

namespace mvs {

class MERQPasswordViewPort {
 public:
  virtual ~MERQPasswordViewPort() = default;

  // YES keeps the pop-up on screen after a confirmation, until the caller dismisses it.
  virtual void setIsErrorReinputPassword(bool keepOpen) = 0;
  // Called with the typed PIN (possibly empty) on confirmation.
  virtual void setConfirmBlock(std::function<void(const std::string& pin)> block) = 0;
  // Called with the empty text when cancel or the dimmed backdrop around the panel is tapped;
  // the pop-up then removes itself. A removed pop-up wipes what was typed and frees its blocks.
  virtual void setCancelBlock(std::function<void(const std::string&)> block) = 0;
  // A pop-up that cannot be shown (no window) ends through its cancel block, once, on the loop.
  virtual void show() = 0;
  // Removes the pop-up without calling either block.
  virtual void dismiss() = 0;
  // The red label under the PIN box (tipLab): hidden at first.
  virtual void setTipLabText(const std::string& text) = 0;
  virtual void setTipLabHidden(bool hidden) = 0;
  // A short message on the pop-up itself (the remember-PIN pop-up's empty-PIN answer); by
  // default it goes into the tip.
  virtual void passwordErrorToach(const std::string& text) {
    setTipLabText(text);
    setTipLabHidden(false);
  }
};

}  // namespace mvs
