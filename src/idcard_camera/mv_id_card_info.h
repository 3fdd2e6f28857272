// What the ID-card camera hands back: the side it was opened for, the card image cut out
// under the guide, and the texts the reading of that side found.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/image/image.h"

namespace mvs {

enum class MV_idCardType {
  face = 0,   // portrait side ("人像面")
  badge = 1,  // emblem side ("国徽面")
};

// Texts are none until a reading of their side fills them; a filled text may be empty.
struct MV_idCardInfo {
  MV_idCardType type = MV_idCardType::face;
  std::shared_ptr<const platform::Image> idCardImage;
  std::optional<std::string> number;
  std::optional<std::string> name;
  std::optional<std::string> birthday;
  std::optional<std::string> sex;
  std::optional<std::string> folk;
  std::optional<std::string> address;
  std::optional<std::string> issue;
  std::optional<std::string> valid;
};

// The caller's result callback.
using IdCardCameraCallBack = std::function<void(std::shared_ptr<MV_idCardInfo> info)>;

}  // namespace mvs
