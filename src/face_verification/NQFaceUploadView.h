// The picture at the top of the upload progress screen: the themed upload image with a scan
// line sweeping down behind its transparent parts, over and over.
#pragma once

#include <memory>
#include <optional>

#include "platform/ui/controls.h"

namespace mvs {

class NQFaceUploadView : public ui::View {
 public:
  static constexpr double kLineHeight = 20;
  static constexpr platform::Duration kSweepDuration{2000};
  static constexpr platform::Duration kSweepDelay{100};

  explicit NQFaceUploadView(ui::Rect frame);

  const std::shared_ptr<ui::ImageView>& bgImageView() const { return bgImageView_; }
  const std::shared_ptr<ui::ImageView>& scanImageView() const { return scanImageView_; }

  void layoutSubviews() override;
  // Starts the sweep 0.1 s from now: the line's centre runs from -10 to the height - 2 in 2 s,
  // then again from the top.
  void beginToScan();
  // The line's vertical centre as shown at loop time `now`.
  double shownLineCentre(platform::Duration now) const;
  const char* kind() const override { return "NQFaceUploadView"; }

 private:
  void addSweep(platform::Duration start);
  std::shared_ptr<ui::ImageView> bgImageView_;
  std::shared_ptr<ui::ImageView> scanImageView_;
  std::optional<platform::Duration> sweepStart_;
};

}  // namespace mvs
