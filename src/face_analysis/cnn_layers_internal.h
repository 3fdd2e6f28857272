// What the placement pass needs to know of every layer kind without knowing its record.
#pragma once

#include <cstdint>

#include "face_analysis/cnn_net.h"

namespace mvs {

// The bottom and top blob of a kind that is not in place.
_tag_net_blob* cnn_layer_bottom(int32_t kind, void* layer);
_tag_net_blob* cnn_layer_top(int32_t kind, void* layer);
// Floats the layer uses between its two blobs during a pass (column matrix, row sums).
int64_t cnn_layer_scratch(int32_t kind, void* layer);

}  // namespace mvs
