// An ID-card OCR engine over Tesseract (simplified Chinese): reads the fixed field regions of
// a card cut out under the camera guide (794 × 504, any size is scaled to it), tells the side
// by the fields it finds, and answers in the item format the manager parses.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "idcard_camera/ym_id_card_engine.h"

namespace tesseract {
class TessBaseAPI;
}

namespace mvs {

class TesseractIdCardEngine final : public YMIDCardEngine {
 public:
  // Folder of chi_sim.traineddata; default $TESSDATA_PREFIX, else Debian's tessdata folder.
  // Read when an engine is made.
  static void setTessdataFolder(const std::string& folder);

  // The factory for YunMaiManager::setEngineFactory. Language 2 is simplified Chinese, the
  // only one; any other yields none.
  static std::shared_ptr<YMIDCardEngine> create(long language, long index);

  ~TesseractIdCardEngine() override;
  bool initSuccess() override;
  bool allocBImage(const platform::Image& image) override;
  std::map<int, std::string> doBCRJSON() override;

  // A value as it may stand between the quotes of an item: "," and ":" become their
  // full-width forms, '"' is dropped.
  static std::string itemValue(const std::string& text);

 private:
  TesseractIdCardEngine();

  std::mutex mutex_;
  std::unique_ptr<tesseract::TessBaseAPI> api_;
  bool ready_ = false;
  platform::Image card_;  // grey, 794 × 504, upright
};

}  // namespace mvs
