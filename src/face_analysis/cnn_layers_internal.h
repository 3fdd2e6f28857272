// What the placement pass needs to know of every layer kind without knowing its record.
#pragma once

#include <cstdint>

#include "face_analysis/cnn_net.h"

namespace mvs {

// Calls f with the layer record cast to its kind; false for an unknown kind.
template <typename F>
bool cnn_visit(int32_t kind, void* layer, F&& f) {
  switch (kind) {
    case kLayerConvolution:
      f(static_cast<_tag_convolution_param*>(layer));
      return true;
    case kLayerPooling:
      f(static_cast<_tag_pooling_param*>(layer));
      return true;
    case kLayerInnerProduct:
      f(static_cast<_tag_innerproduct_param*>(layer));
      return true;
    case kLayerReLU:
      f(static_cast<_tag_relu_param*>(layer));
      return true;
    case kLayerSoftmax:
      f(static_cast<_tag_softmax_param*>(layer));
      return true;
    case kLayerBatchNormalization:
      f(static_cast<_tag_batch_normalization_param*>(layer));
      return true;
    case kLayerDropout:
      f(static_cast<_tag_dropout_param*>(layer));
      return true;
    default:
      return false;
  }
}

// The bottom and top blob of a kind that is not in place.
_tag_net_blob* cnn_layer_bottom(int32_t kind, void* layer);
_tag_net_blob* cnn_layer_top(int32_t kind, void* layer);
// Floats the layer uses between its two blobs during a pass (column matrix, row sums).
int64_t cnn_layer_scratch(int32_t kind, void* layer);
// Drops the convolution plans made for weights in [begin, end): a network built over that
// memory may hold other weights than the one the plans were made for.
void cnn_forget_plans(const float* begin, const float* end);

}  // namespace mvs
