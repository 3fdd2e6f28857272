// The remember-time picker: a dimmed layer over the whole window with a white panel that slides
// up from the bottom edge, holding "取消", "确定" and a one-column picker of durations. It knows
// nothing of PINs: it shows the options it is given and hands the chosen one back. Main loop
// only; the slides are 0.3 s animations whose ends arrive through the loop.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/device_info.h"
#include "platform/ui/controls.h"

namespace mvs {

namespace ui {
class UiHost;
}

// The sheet's frames for a sheet frame: the panel in the sheet's points (out of sight and
// slid in), the rest in the panel's own.
struct MERQTimeActionSheetLayout {
  ui::Rect panelHidden;
  ui::Rect panelShown;
  ui::Rect bar;
  ui::Rect cancelButton;
  ui::Rect sureButton;
  ui::Rect picker;
  ui::Font buttonFont;
};

class MERQTimeActionSheet : public ui::Control {
 public:
  // One option: the label under kMERQItemKey, the minutes as decimal text under kMERQTimeKey.
  using Option = std::map<std::string, std::string>;
  static constexpr const char* kMERQItemKey = "kMERQItemKey";
  static constexpr const char* kMERQTimeKey = "kMERQTimeKey";
  static constexpr const char* kCancelTitle = "取消";
  static constexpr const char* kSureTitle = "确定";
  static constexpr ui::Duration kSlideDuration{300};

  static std::shared_ptr<MERQTimeActionSheet> initWithFrame(ui::UiHost& host, ui::Rect frame);
  static std::shared_ptr<MERQTimeActionSheet> initWithDatas(ui::UiHost& host, const std::vector<Option>& datas,
                                                            ui::Rect frame);
  MERQTimeActionSheet(ui::UiHost& host, ui::Rect frame);

  static MERQTimeActionSheetLayout layout(const platform::ScreenMetrics& screen, ui::Rect frame);

  const std::vector<Option>& datas() const { return datas_; }
  // Stores the options and reloads the picker.
  void setDatas(const std::vector<Option>& datas);
  // Called on "确定" with the chosen option's minutes and label.
  void setPickerCallBack(std::function<void(const std::string& minutes, const std::string& label)> block) {
    pickerCallBack_ = std::move(block);
  }
  // Called on every dismissal, with two empty texts.
  void setCancelCallBack(std::function<void(const std::string&, const std::string&)> block) {
    cancelCallBack_ = std::move(block);
  }

  // Adds the sheet to the application delegate's window and slides the panel in.
  void show();
  // Slides the panel out, calls the cancel callback at once and leaves the window when the
  // slide has ended (at once once the host has gone). A sheet already on its way out stays so.
  void disMiss();

  // The three actions: "确定", "取消", a touch on the dimmed layer.
  void clickSureBtn();
  void clickCanCleBtn();
  void clickTap();

  ui::View& panel() { return *panel_; }
  ui::PickerView& picker() { return *picker_; }

  // A touch on the dimmed layer, outside the panel, dismisses; the panel swallows its own.
  bool handleTap(ui::Point p) override;
  const char* kind() const override { return "MERQTimeActionSheet"; }

 private:
  void reloadPicker();

  ui::WeakHost host_;
  MERQTimeActionSheetLayout layout_;
  std::vector<Option> datas_;
  std::string chosenMinutes_;
  std::string chosenLabel_;
  bool leaving_ = false;
  std::function<void(const std::string&, const std::string&)> pickerCallBack_;
  std::function<void(const std::string&, const std::string&)> cancelCallBack_;
  std::shared_ptr<ui::View> panel_;
  std::shared_ptr<ui::PickerView> picker_;
};

}  // namespace mvs
