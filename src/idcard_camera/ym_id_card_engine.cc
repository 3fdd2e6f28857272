/*
 * Each member logs one shared warning and returns the failing value of its type, a null engine,
 * false or an empty map, so a reading comes out with no text to parse.
 */
#include "idcard_camera/ym_id_card_engine.h"

#include "platform/log.h"

namespace mvs {
namespace {

void logPlaceholder() { logWarn("YMIDCardEngine", "请不要在模拟器上运行"); }

}  // namespace

std::shared_ptr<YMIDCardEngine> YMIDCardPlaceholderEngine::create(long, long) {
  logPlaceholder();
  return nullptr;
}

bool YMIDCardPlaceholderEngine::initSuccess() {
  logPlaceholder();
  return false;
}

bool YMIDCardPlaceholderEngine::allocBImage(const platform::Image&) {
  logPlaceholder();
  return false;
}

std::map<int, std::string> YMIDCardPlaceholderEngine::doBCRJSON() {
  logPlaceholder();
  return {};
}

}  // namespace mvs
