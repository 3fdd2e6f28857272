// The library's one door to the ID-card OCR engine: one engine for the process, the card
// image turned the way the engine expects, and the engine's result text parsed into IDinfo.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "idcard_camera/ym_id_card_engine.h"
#include "platform/image/image.h"

namespace mvs {

// One reading. Texts are never absent: a record starts from EmptyInfo().
struct IDinfo {
  bool success = false;
  int32_t type = 0;  // 0 nothing read, 1 portrait side, 2 emblem side
  std::string cardNo;
  std::string name;
  std::string birthday;
  std::string sex;
  std::string folk;
  std::string address;
  std::string issue;
  std::string valid;

  bool isSuccess() const { return success; }
  static IDinfo EmptyInfo() { return IDinfo(); }
};

class YunMaiManager {
 public:
  // The one manager; the first call makes the engine with language 2 and index 1.
  static YunMaiManager& shareInstance();

  // How the engine is made; takes effect for a manager made after the call (a host sets it
  // before first use). The default is the placeholder.
  static void setEngineFactory(YMIDCardEngineFactory factory);
  // Drops the manager so the next shareInstance() makes a new one (tests only).
  static void resetSharedInstanceForTesting();

  // The whole reading: orientation, engine run, parsing. Never fails to return a record.
  IDinfo checkIDCardWith(const platform::Image& image);
  // The parser of the engine's result text.
  static IDinfo handlerInfo(const std::string& text);
  // The text between the first two double quotes; empty without two.
  static std::string getVauleInKeyStr(const std::string& value);
  // The image as handed to the engine: scale 1 and the orientation the engine expects.
  static platform::Image imageForEngine(const platform::Image& image);

  std::shared_ptr<YMIDCardEngine> ymIDCardEngine() const;
  void setYmIDCardEngine(std::shared_ptr<YMIDCardEngine> engine);

 private:
  explicit YunMaiManager(std::shared_ptr<YMIDCardEngine> engine);

  mutable std::mutex mutex_;
  std::shared_ptr<YMIDCardEngine> engine_;
};

}  // namespace mvs
