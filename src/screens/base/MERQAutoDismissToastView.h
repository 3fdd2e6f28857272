// A short message over the whole window that removes itself 1.5 s after it was made.
#pragma once

#include <memory>
#include <string>

#include "platform/ui/alert.h"

namespace mvs {

class MERQAutoDismissToastView : public ui::Toast {
 public:
  // Builds the toast and starts its removal timer: 1.5 s from now, shown or not.
  static std::shared_ptr<MERQAutoDismissToastView> initWithMessage(ui::UiHost& host, const std::string& message);
  MERQAutoDismissToastView(ui::UiHost& host, const std::string& message);

  const std::string& message() const { return message_; }
  // Shows the new text from now on.
  void setMessage(const std::string& message);
  const char* kind() const override { return "MERQAutoDismissToastView"; }

 private:
  std::string message_;
};

}  // namespace mvs
