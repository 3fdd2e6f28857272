#include "screens/base/MERQBaseViewController.h"

#include "core/MERQSignManager.h"
#include "platform/image/image.h"
#include "platform/paths.h"
#include "screens/base/colors.h"

namespace mvs {

void MERQBaseViewController::viewDidLoad() {
  ui::ViewController::viewDidLoad();
  view().backgroundColor = ui::Color::rgb(kBackgroundColor);
  // Content starts below an opaque bar.
  if (auto* nav = navigationController()) nav->navigationBar().translucent = false;
  setupNavigationBar();
}

void MERQBaseViewController::setupNavigationBar() {
  const auto& settings = MERQSignManager::shareInstance();
  if (auto* nav = navigationController()) {
    // Read at every load, so a colour the host changed mid-flow shows on the next screen.
    auto& bar = nav->navigationBar();
    bar.barTintColor = toUiColor(settings.themeColor());
    bar.titleColor = toUiColor(settings.naviTitleColor());
  }
  // Without its picture the button keeps its frame and its action.
  backButton_ = std::make_shared<ui::Button>(ui::Rect{0, 0, kBackButtonSize, kBackButtonSize});
  backButton_->id = "base.back";
  backButton_->setImage(imagesNamedFromCustomBundle(kBackImageName));
  std::weak_ptr<ui::ViewController> weak = weak_from_this();
  backButton_->addAction(ui::ControlEvent::TouchUpInside, [weak] {
    if (auto self = std::static_pointer_cast<MERQBaseViewController>(weak.lock())) self->back();
  });
  auto item = std::make_shared<ui::BarButtonItem>();
  item->customView = backButton_;
  leftBarButtonItem = item;
}

void MERQBaseViewController::back() {
  if (auto* nav = navigationController()) nav->popViewController(true);
}

ui::ImagePtr MERQBaseViewController::imagesNamedFromCustomBundle(const std::string& name) {
  // A file of the bundle's top level, never a path out of it.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return nullptr;
  auto image = platform::Image::readFile(platform::resourceRoot() + "/MVSignature.bundle/" + name);
  return image ? ui::makeImage(std::move(*image)) : nullptr;
}

void MERQBaseViewController::dismissFlowReportingCancel(MERQFailureBlock failure) {
  if (leaving_) return;
  leaving_ = true;
  ui::ViewController* flow = navigationController();
  if (!flow) flow = this;
  flow->dismiss(true, [failure = std::move(failure)] { MERQErrorTable::kCancelled.report(failure); });
}

}  // namespace mvs
