// The fat image build as the graph room runs it: the image room's build over
// the scan room's live-edge maps, charged to one allowance per build.
//
// The fat view builds through build_fatnode_ordered_from; a test may put a
// builder of its own in place with install_fat_build.
//
// Thread-safety: the installed builder is read atomically; builds run on
// their caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "orvane_engine/src/fatnode/graph_slots.hpp"
#include "orvane_engine/src/image/fat_build.hpp"
#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/scan/scan_allowance.hpp"

namespace orvane_engine::fatnode {

inline constexpr const char* kFatAllowanceTag = "fat_build_allowance_refused";

// Builds a complete fat image at `dest` from the logs `sources` with the RAM
// budget `budget` (0: the environment's) and the allowance cap `cap`; the fat
// view passes its shard's log, 0 and 2^64 - 1.
using FatBuildFn = io::IoStatus (*)(std::span<const std::string> sources, const std::string& dest, uint64_t budget,
                                    uint64_t cap);

io::IoStatus build_fatnode_ordered_from(std::span<const std::string> sources, const std::string& dest,
                                        uint64_t budget, uint64_t cap);

// Replaces the builder (nullptr puts the image room's build back).
void install_fat_build(FatBuildFn fn);

// The whole build with its report; a refusal of the allowance also answers
// its held and needed bytes.
struct FatBuildAnswer {
  io::IoResult<image::FatBuildReport> result;
  std::optional<scan::AllowanceRefused> refused;
};
FatBuildAnswer fat_build_run(const image::FatBuildArgs& args, uint64_t allowance_cap);

// A judge of one log's edges by its own tombstones, charged to nothing.
std::unique_ptr<image::FatSourceLiveness> log_liveness(const std::string& path);

}  // namespace orvane_engine::fatnode

namespace orvane_engine::fatnode {
// A fat image of the shard's own log at `output`: the edges emitted, or the
// grid refusal for a store that holds grid runs (nothing is touched then).
io::IoResult<uint64_t> build_fatnode_stream(ShardEngine& shard, const std::string& output, uint64_t budget);
}  // namespace orvane_engine::fatnode
