// Rebuilds the face detector's bundle files from the installed OpenCV cascades:
//   mvs_cascade_convert <haarcascades folder> <lumiobeauty.bundle folder> <stage table header>
#include <cstdio>
#include <fstream>
#include <string>

#include "tools/cascade_convert/cascade_convert.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <haarcascades dir> <bundle dir> <header>\n", argv[0]);
    return 2;
  }
  mvs::tools::BundleOutput out;
  std::string error;
  if (!mvs::tools::buildBundle(argv[1], &out, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  for (const auto& [name, bytes] : out.files) {
    std::ofstream f(std::string(argv[2]) + "/" + name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) return 1;
    std::printf("%s: %zu bytes\n", name.c_str(), bytes.size());
  }
  std::ofstream h(argv[3], std::ios::binary);
  h << out.header;
  return h ? 0 : 1;
}
