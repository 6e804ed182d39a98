// Hyper-connections: each step row carries S residual streams of the hidden
// width. hyper_read turns the streams into a block's input row (and, when
// asked, one injection weight per stream) through four small learned
// projections; hyper_write folds a block's output back into every stream,
// scaled by its injection weight.
//
// Stateless drivers; their row jobs run as Fan bands and write only their
// own rows.
#pragma once

#include <cstdint>
#include <string>

#include "base/src/result.hpp"
#include "moe_compute/src/forward/session_state.hpp"
#include "moe_compute/src/kernels/fan.hpp"
#include "moe_compute/src/kernels/weight_reader.hpp"

namespace moe_compute::forward {

struct HyperRead {
  Rows blocks;      // H values per row
  Rows injections;  // S values per row; empty unless asked for
};

base::Result<HyperRead> hyper_read(kernels::fan::Fan& fan, const spec::HyperSpec& hs, uint64_t hidden, const std::string& prefix,
                                   bool inject, const Rows& streams, const kernels::WeightReader& reader);

base::Result<Rows> hyper_write(kernels::fan::Fan& fan, uint64_t streams, uint64_t hidden, const Rows& stream_rows,
                               const Rows& blocks, const Rows& injections);

}  // namespace moe_compute::forward
