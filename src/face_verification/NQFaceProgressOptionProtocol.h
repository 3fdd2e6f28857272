// What the upload progress screen asks of the verify screen that pushed it.
#pragma once

#include "platform/ui/view_controller.h"

namespace mvs {

class NQFaceProgressOptionProtocol {
 public:
  virtual ~NQFaceProgressOptionProtocol() = default;
  // The bar has started: the verify screen starts its upload. The argument is the progress screen.
  virtual void progressViewControllerDidStartProgress(ui::ViewController& progressViewController) = 0;
  // The user confirmed giving up while the upload runs.
  virtual void progressViewUserChooseCancel(ui::ViewController& progressViewController) = 0;
};

}  // namespace mvs
