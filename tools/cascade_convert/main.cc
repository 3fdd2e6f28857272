// Rebuilds the face detector's bundle files from the installed OpenCV cascades:
//   cascade_convert <haarcascades folder> <lumiobeauty.bundle folder> <stage table header>
#include <cstdio>
#include <fstream>
#include <string>

#include "tools/cascade_convert/cascade_convert.h"
#include "tools/common/arguments.h"

int main(int argc, char** argv) {
  const char* const usage = "usage: cascade_convert HAARCASCADES_DIR BUNDLE_DIR HEADER\n";
  if (int status = mvs::tools::checkPlainArguments(argc, argv, 3, 3, usage); status >= 0) return status;
  mvs::tools::BundleOutput out;
  std::string error;
  if (!mvs::tools::buildBundle(argv[1], &out, &error)) {
    std::fprintf(stderr, "cascade_convert: %s\n", error.c_str());
    return 1;
  }
  for (const auto& [name, bytes] : out.files) {
    const std::string path = std::string(argv[2]) + "/" + name;
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    f.close();
    if (!f) {
      std::fprintf(stderr, "cascade_convert: cannot write %s\n", path.c_str());
      return 1;
    }
    std::printf("%s: %zu bytes\n", name.c_str(), bytes.size());
  }
  std::ofstream h(argv[3], std::ios::binary);
  h << out.header;
  h.close();
  if (!h) {
    std::fprintf(stderr, "cascade_convert: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
