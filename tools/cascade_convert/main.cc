// Rebuilds the face detector's bundle files from the installed OpenCV cascades:
//   cascade_convert <haarcascades folder> <lumiobeauty.bundle folder> <stage table header>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/cascade_convert/cascade_convert.h"
#include "tools/common/arguments.h"
#include "tools/common/output_file.h"

int main(int argc, char** argv) {
  const char* const usage = "usage: cascade_convert HAARCASCADES_DIR BUNDLE_DIR HEADER\n";
  if (int status = mvs::tools::checkPlainArguments(argc, argv, 3, 3, usage); status >= 0) return status;
  const std::string bundle = argv[2], header = argv[3];
  // The bundle files and the header go together: every output is asked about before any is
  // written, so a run that cannot write one leaves the others as they were.
  std::error_code ec;
  if (!std::filesystem::is_directory(bundle, ec)) {
    std::fprintf(stderr, "cascade_convert: the bundle folder %s %s\n", bundle.c_str(),
                 std::filesystem::exists(bundle, ec) ? "is not a folder" : "does not exist");
    return 1;
  }
  std::vector<std::string> outputs;
  for (const std::string& name : mvs::tools::bundleFileNames()) outputs.push_back(bundle + "/" + name);
  outputs.push_back(header);
  for (const std::string& path : outputs) {
    if (const std::string why = mvs::tools::cannotWrite(path); !why.empty()) {
      std::fprintf(stderr, "cascade_convert: cannot write %s: %s\n", path.c_str(), why.c_str());
      return 1;
    }
  }
  mvs::tools::BundleOutput out;
  std::string error;
  if (!mvs::tools::buildBundle(argv[1], &out, &error)) {
    std::fprintf(stderr, "cascade_convert: %s\n", error.c_str());
    return 1;
  }
  std::vector<std::pair<std::string, std::string_view>> files;
  for (const auto& [name, bytes] : out.files)
    files.emplace_back(bundle + "/" + name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  files.emplace_back(header, out.header);
  for (const auto& [path, bytes] : files) {
    if (const std::string why = mvs::tools::writeWhole(path, bytes); !why.empty()) {
      std::fprintf(stderr, "cascade_convert: cannot write %s: %s\n", path.c_str(), why.c_str());
      return 1;
    }
    std::printf("cascade_convert: %s written (%zu bytes)\n", path.c_str(), bytes.size());
  }
  return 0;
}
