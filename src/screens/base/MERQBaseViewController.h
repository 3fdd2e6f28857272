// The base of every full screen of the library: the grey background, an opaque navigation bar
// in the host's theme colour, our back button, and pictures from the library's bundle.
#pragma once

#include <string>

#include "core/MERQErrorTable.h"
#include "platform/ui/controls.h"
#include "platform/ui/view_controller.h"

namespace mvs {

class MERQBaseViewController : public ui::ViewController {
 public:
  static constexpr uint32_t kBackgroundColor = 0xF2F2F2;
  static constexpr const char* kBackImageName = "ding_back.png";
  static constexpr double kBackButtonSize = 40;

  // Subclasses call this first from their own viewDidLoad.
  void viewDidLoad() override;
  // Colours the bar from the current settings and installs the back button.
  virtual void setupNavigationBar();
  // The back button's action. Here: pops this screen, animated, and reports nothing.
  virtual void back();
  // A file of the library's bundle by its full name ("ding_back.png"); null when missing or
  // when the name is not a plain file name.
  static ui::ImagePtr imagesNamedFromCustomBundle(const std::string& name);

  // The back button installed by setupNavigationBar.
  ui::Button* backButton() const { return backButton_.get(); }
  const char* kind() const override { return "MERQBaseViewController"; }

 protected:
  // What a screen that opens a presented flow does on back: dismisses the whole navigation
  // controller, animated, and once it is gone reports 10003 "取消成功" through `failure`.
  // Further calls while that runs do nothing.
  void dismissFlowReportingCancel(MERQFailureBlock failure);

 private:
  std::shared_ptr<ui::Button> backButton_;
  bool leaving_ = false;
};

}  // namespace mvs
