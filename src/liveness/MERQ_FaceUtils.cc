#include "liveness/MERQ_FaceUtils.h"

#include <filesystem>

#include "platform/paths.h"

namespace mvs {

std::optional<std::string> MERQ_FaceUtils::getResurce(const std::string& name, const std::string& type,
                                                      const std::string& directory) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path bundle = fs::path(platform::resourceRoot()) / "RUDoviZ2Azid.bundle";
  if (!fs::is_directory(bundle, ec)) return std::nullopt;
  fs::path file = bundle / directory / (type.empty() ? name : name + "." + type);
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return file.string();
}

}  // namespace mvs
