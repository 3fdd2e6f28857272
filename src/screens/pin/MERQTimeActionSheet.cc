/*
 * Builds a bottom sheet once, in the constructor, then slides its panel between two precomputed
 * frames. Picking a row stores that option's minutes and label, and the confirm button hands them
 * to the picker callback. Confirm, cancel and an outside tap all end in disMiss, which runs the
 * cancel callback too, so a confirmed choice is followed by a cancel call with empty texts.
 * Nothing clears leaving_ once it is set, so a sheet serves one showing.
 */
#include "screens/pin/MERQTimeActionSheet.h"

#include "core/UserUtils.h"
#include "platform/ui/ui_host.h"
#include "platform/ui/window.h"

namespace mvs {


namespace {

std::string optionValue(const MERQTimeActionSheet::Option& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? std::string() : it->second;
}

}  // namespace

// The panel keeps its size and only its y changes. Were suitH to give 250 in a frame 800 high, the
// panel would wait at y 800, just below the edge, and slide to y 550, with 220 left for the picker
// under the 30-point bar.
MERQTimeActionSheetLayout MERQTimeActionSheet::layout(const platform::ScreenMetrics& m, ui::Rect frame) {
  MERQTimeActionSheetLayout l;
  double w = frame.width;
  double ph = suitH(m, 250);
  l.panelHidden = {0, frame.height, w, ph};
  l.panelShown = {0, frame.height - ph, w, ph};
  l.bar = {0, 0, w, 30};
  double top = suitH(m, 15);
  l.cancelButton = {0, top, 100, 25};
  l.sureButton = {w - 100, top, 100, 25};
  l.picker = {0, 30, w, ph - 30};
  l.buttonFont = ui::Font::system(17);
  return l;
}

std::shared_ptr<MERQTimeActionSheet> MERQTimeActionSheet::initWithFrame(ui::UiHost& host, ui::Rect frame) {
  return std::make_shared<MERQTimeActionSheet>(host, frame);
}

std::shared_ptr<MERQTimeActionSheet> MERQTimeActionSheet::initWithDatas(ui::UiHost& host,
                                                                        const std::vector<Option>& datas,
                                                                        ui::Rect frame) {
  auto sheet = initWithFrame(host, frame);
  sheet->setDatas(datas);
  return sheet;
}

MERQTimeActionSheet::MERQTimeActionSheet(ui::UiHost& host, ui::Rect frame)
    : ui::Control(frame), host_(host.weak()), layout_(layout(host.mainScreen(), frame)) {
  id = "MERQTimeActionSheet";
  backgroundColor = ui::Color::black(0.3);

  panel_ = std::make_shared<ui::View>(layout_.panelHidden);
  panel_->id = "timeSheet.panel";
  panel_->backgroundColor = ui::Color::white();
  addSubview(panel_);

  auto bar = std::make_shared<ui::View>(layout_.bar);
  bar->id = "timeSheet.bar";
  panel_->addSubview(bar);

  auto button = [&](const char* buttonId, const char* title, uint32_t color, ui::Rect f, void (MERQTimeActionSheet::*act)()) {
    auto b = std::make_shared<ui::Button>(f);
    b->id = buttonId;
    b->setTitle(title);
    b->setTitleColor(ui::Color::rgb(color));
    b->font = layout_.buttonFont;
    // A plain this adds no ownership: the buttons hang in the sheet's own view tree, so a shared
    // pointer here would keep the sheet alive through itself.
    b->addAction(ui::ControlEvent::TouchUpInside, [this, act] { (this->*act)(); });
    bar->addSubview(b);
  };
  button("timeSheet.cancel", kCancelTitle, 0x000000, layout_.cancelButton, &MERQTimeActionSheet::clickCanCleBtn);
  button("timeSheet.sure", kSureTitle, 0x333333, layout_.sureButton, &MERQTimeActionSheet::clickSureBtn);

  picker_ = std::make_shared<ui::PickerView>(layout_.picker);
  picker_->id = "timeSheet.picker";
  picker_->didSelectRow = [this](ui::PickerView&, size_t row, size_t) {
    // A row past the options leaves the earlier choice as it is.
    if (row >= datas_.size()) return;
    chosenMinutes_ = optionValue(datas_[row], kMERQTimeKey);
    chosenLabel_ = optionValue(datas_[row], kMERQItemKey);
  };
  panel_->addSubview(picker_);
  reloadPicker();
}

void MERQTimeActionSheet::setDatas(const std::vector<Option>& datas) {
  datas_ = datas;
  reloadPicker();
}

void MERQTimeActionSheet::reloadPicker() {
  std::vector<std::string> titles;
  titles.reserve(datas_.size());
  // An option without a label still adds an empty title, so picker row i stays datas_[i].
  for (const auto& o : datas_) titles.push_back(optionValue(o, kMERQItemKey));
  picker_->components = {std::move(titles)};
  picker_->selectRow(0, 0);
}

void MERQTimeActionSheet::show() {
  auto host = host_.lock();
  ui::Window* window = host ? host->delegateWindow() : nullptr;
  // Without a host or window the sheet is not shown, and no callback runs.
  if (!window) return;
  window->addSubview(shared_from_this());
  panel_->setFrame(layout_.panelHidden);
  host->animate(kSlideDuration, [this] { panel_->setFrame(layout_.panelShown); });
}

void MERQTimeActionSheet::disMiss() {
  if (leaving_) return;
  // Set before the callback runs, so a disMiss called from inside it, or a second tap during the
  // slide, returns at once and the caller is not told twice.
  leaving_ = true;
  // The sheet owns itself through its window until the slide-down ends.
  auto self = std::static_pointer_cast<MERQTimeActionSheet>(shared_from_this());
  if (auto host = host_.lock()) {
    host->animate(
        kSlideDuration, [this] { panel_->setFrame(layout_.panelHidden); },
        [self](bool) { self->removeFromSuperview(); });
  } else {
    removeFromSuperview();
  }
  // Runs a copy, so the callback may install another one without destroying itself midway.
  auto block = cancelCallBack_;
  if (block) block(std::string(), std::string());
}

void MERQTimeActionSheet::clickSureBtn() {
  if (leaving_) return;
  std::string minutes = chosenMinutes_;
  std::string label = chosenLabel_;
  // Never moved: the first option, when there is one. With none there is nothing to hand back.
  bool chosen = !minutes.empty();
  // Empty minutes mark an unmoved picker. With options of "5" and "10" minutes, confirming
  // untouched hands back "5", and after picking row 1 it hands back "10".
  if (!chosen && !datas_.empty()) {
    minutes = optionValue(datas_.front(), kMERQTimeKey);
    label = optionValue(datas_.front(), kMERQItemKey);
    chosen = true;
  }
  auto block = pickerCallBack_;
  if (chosen && block) block(minutes, label);
  disMiss();
}

void MERQTimeActionSheet::clickCanCleBtn() { disMiss(); }

void MERQTimeActionSheet::clickTap() { disMiss(); }

bool MERQTimeActionSheet::handleTap(ui::Point p) {
  // The panel's frame is in the sheet's coordinates, so p must be too.
  if (!panel_->frame().contains(p)) clickTap();
  return true;
}

}  // namespace mvs
