// The two small records a layer step is handed by value out of the model
// spec: one RMS norm and a gated MLP's activation. The spec fills them; the
// kernels read them and never keep a reference into the spec.
#pragma once

#include <cstdint>

namespace moe_compute::spec {

// One RMS norm, copied by value out of the model spec.
struct NormSettings {
  uint32_t no_weight = 0;  // set: scale only, the weight is ignored
  float eps = 0;
  float offset = 0;  // added to every weight element; 0 uses it as stored
};

// A gated MLP's activation; the limits are read only by Situ.
struct ActSettings {
  uint32_t kind = 0;
  float gate_limit = 0;
  float up_limit = 0;
};

}  // namespace moe_compute::spec
