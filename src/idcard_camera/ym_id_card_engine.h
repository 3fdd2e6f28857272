// The outside ID-card OCR engine, as far as this library uses it. Engines are made by a
// factory with a language and an index; a factory may yield none.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/image/image.h"

namespace mvs {

class YMIDCardEngine {
 public:
  virtual ~YMIDCardEngine() = default;
  // Whether the engine is ready to recognise.
  virtual bool initSuccess() = 0;
  // Hands over the card image the next doBCRJSON() reads.
  virtual bool allocBImage(const platform::Image& image) = 0;
  // Recognises the image last handed over; the result text is under key 1, written as
  // items `Key:"value"` joined by ",".
  virtual std::map<int, std::string> doBCRJSON() = 0;
};

using YMIDCardEngineFactory =
    std::function<std::shared_ptr<YMIDCardEngine>(long language, long index)>;

// Stands in where no engine is linked: every call logs "请不要在模拟器上运行" and does nothing;
// creation yields none, so every reading fails.
class YMIDCardPlaceholderEngine final : public YMIDCardEngine {
 public:
  static std::shared_ptr<YMIDCardEngine> create(long language, long index);
  bool initSuccess() override;
  bool allocBImage(const platform::Image& image) override;
  std::map<int, std::string> doBCRJSON() override;
};

}  // namespace mvs
