/*
 * Makes a toast and schedules its removal on the host's loop in the same step, so the time counts
 * from creation and a later setMessage does not extend it.
 */
#include "screens/base/MERQAutoDismissToastView.h"

#include "platform/ui/ui_host.h"

namespace mvs {

std::shared_ptr<MERQAutoDismissToastView> MERQAutoDismissToastView::initWithMessage(ui::UiHost& host,
                                                                                    const std::string& message) {
  auto toast = std::make_shared<MERQAutoDismissToastView>(host, message);
  // The scheduled removal holds the toast until it runs.
  host.loop().postAfter(kLifetime, [toast] { toast->disMiss(); });
  return toast;
}

MERQAutoDismissToastView::MERQAutoDismissToastView(ui::UiHost& host, const std::string& message)
    : ui::Toast(host, message), message_(message) {}

void MERQAutoDismissToastView::setMessage(const std::string& message) {
  message_ = message;
  label().text = message;
  // Layout comes last so that it works on the new text.
  layoutSubviews();
}

}  // namespace mvs
