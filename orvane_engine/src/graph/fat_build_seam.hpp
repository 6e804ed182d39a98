// The fat image build the fat view needs, as the graph room calls it.
//
// PLACEHOLDER: the fat image build (from the shard logs to a complete image)
// is not part of this room; until it lands, build_fatnode_ordered_from
// refuses with kFatBuildMissingText, so a log shard's fat view, its
// out-edges and its log walk answer that refusal. A test installs a builder
// of its own with install_fat_build.
//
// Thread-safety: the installed builder is read atomically; builders run on
// their caller's thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::graph {

inline constexpr const char* kFatBuildMissingText =
    "build_fatnode_ordered_from: the fat image build is not available in this build";

// Builds a complete fat image at `dest` from the logs `sources`, over ids in
// [a, b]; the fat view passes its shard's log, 0 and 2^64 - 1.
using FatBuildFn = io::IoStatus (*)(std::span<const std::string> sources, const std::string& dest, uint64_t a,
                                    uint64_t b);

io::IoStatus build_fatnode_ordered_from(std::span<const std::string> sources, const std::string& dest, uint64_t a,
                                        uint64_t b);

// Replaces the builder (nullptr puts the placeholder back).
void install_fat_build(FatBuildFn fn);

}  // namespace orvane_engine::graph
