// The CNN engine on arbitrary definition texts: parse, size, place in an arena of exactly the
// size asked for, and run once. Every result must be one of the engine's codes, every read must
// stay inside the text, the parameters and the arena (ASan watches their exact ends).

#include <cstdint>
#include <cstring>
#include <vector>

#include "face_analysis/cnn_net.h"
#include "fuzz_support.h"

using fuzz::check;
using namespace mvs;  // NOLINT: the engine's plain functions

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  fuzz::Heap text(data, size);
  const auto* src = reinterpret_cast<const char*>(text.getOrNull());
  const auto len = static_cast<int32_t>(size);

  // Tokens: offsets stay inside the text, tokens fit their 256 bytes.
  for (int32_t pos = 0, n = 0; pos < len && n < 64; ++n) {
    char tok[256];
    const int32_t r = getNextToken(src + pos, len - pos, tok);
    if (r < 0) break;
    check(r <= len - pos && std::strlen(tok) <= 255);
    if (tok[0] == 0) break;
    pos += r;
  }

  _tag_net_param net{};
  const int32_t rc = net_init(src, len, &net);
  check(rc == 0 || rc == -1 || rc == 1001);
  if (rc == 0) {
    const int64_t nparams = net_cal_parameter_memory(&net);
    if (nparams >= 0 && nparams <= (1 << 20)) {
      std::vector<float> params(static_cast<size_t>(nparams));
      for (size_t i = 0; i < params.size(); ++i) params[i] = static_cast<float>(i % 7) * 0.25f - 0.5f;
      net_allocate_parameter(&net, params.empty() ? nullptr : params.data());
      const int64_t floats = net_cal_memory(&net);
      check(floats >= -1);
      if (floats >= 0 && floats <= (1 << 20)) {
        net.mem_mgr = MMemMgrCreate(floats * 4);
        const int32_t placed = net_reshape(&net);
        check(placed == 0 || placed == -1 || placed == 1001);
        if (placed == 0) {
          std::memset(net.blobs[0].data, 0, sizeof(float) * static_cast<size_t>(net.blobs[0].count));
          check(net_forward(&net) == 0);
        }
        MMemMgrDestroy(net.mem_mgr);
      }
    }
  }
  net_destroy(&net);
  return 0;
}
