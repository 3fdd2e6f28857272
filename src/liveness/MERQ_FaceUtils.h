// Screen utilities of the liveness library: for now, the lookup of its resource files in
// the resource bundle.
#pragma once

#include <optional>
#include <string>

namespace mvs {

class MERQ_FaceUtils {
 public:
  // Full path of `directory`/`name`.`type` in RUDoviZ2Azid.bundle under the resource root;
  // nullopt when the bundle or the file is missing.
  static std::optional<std::string> getResurce(const std::string& name, const std::string& type,
                                               const std::string& directory);
};

}  // namespace mvs
