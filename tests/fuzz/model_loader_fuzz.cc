// Weight files on arbitrary bytes: the file framing (pad byte, whole blocks) through
// LoadModelEnc, and the deciphered stream through expansion_network_parameter against a few
// fixed layouts (raw and codebook convolutions, normalisation, inner product). The payload
// must be consumed exactly or refused with 1003.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "face_analysis/cnn_net.h"
#include "face_analysis/mini_cnn.h"
#include "fuzz_support.h"

using fuzz::check;

namespace {

const char* const kLayouts[] = {
    "1 0 1 data 1 2 1 1 out 1 InnerProduct fc 4 2 1 2 1 data out ",
    "1 2 1 data 1 2 6 6 a b out 3 Convolution c 2 2 4 3 1 1 1 data a BatchNormalization n 4 a b "
    "InnerProduct f 144 1 1 1 1 b out ",
    "1 1 1 data 1 1 4 4 a out 2 Convolution c 1 1 3 1 1 0 0 data a Convolution d 3 3 3 2 1 0 1 a out ",
};

const unsigned char kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 16)) return 0;
  const std::string layout = kLayouts[data[0] % 3];
  mvs::_tag_net_param net{};
  check(mvs::net_init(layout.data(), static_cast<int32_t>(layout.size()), &net) == 0);

  // The rest as a deciphered stream, exactly sized.
  fuzz::Heap stream(data + 1, size - 1);
  float* params = nullptr;
  int32_t rc = mvs::expansion_network_parameter(&net, stream.getOrNull(), static_cast<int64_t>(stream.size), params);
  check(rc == 0 || rc == 1003);
  check((rc == 0) == (params != nullptr));
  delete[] params;

  // The whole input as a weight file.
  const int fd = memfd_create("weights", 0);
  if (fd >= 0) {
    if (write(fd, data, size) == static_cast<ssize_t>(size)) {
      int64_t payload = -1;
      auto body = mvs::LoadModelEnc(kKey, "/proc/self/fd/" + std::to_string(fd), payload);
      if (body == nullptr) {
        check(payload == 0);
      } else {
        check((size - 1) % 8 == 0 && payload >= 0 && payload <= static_cast<int64_t>(size - 1));
        params = nullptr;
        rc = mvs::expansion_network_parameter(&net, body.get(), payload, params);
        check(rc == 0 || rc == 1003);
        delete[] params;
      }
    }
    close(fd);
  }
  mvs::net_destroy(&net);
  return 0;
}
