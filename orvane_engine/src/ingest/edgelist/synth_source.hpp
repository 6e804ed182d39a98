// The synthetic edge source "synth:N:DEG:SEED:PART:PARTS": a reproducible
// random graph over the node ids 1..N with DEG edges per source, generated
// without any file. The sources of one part are the ids congruent to PART
// modulo PARTS; PARTS sources opened with PART = 0..PARTS-1 together emit
// every source once, the same graph as one source with PARTS = 1.
//
// Thread-safety: a source belongs to one caller at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.hpp"

namespace orvane_engine::ingest {

inline constexpr std::string_view kSynthPrefix = "synth:";

inline bool is_synth_path(std::string_view path) noexcept {
  return path.size() >= kSynthPrefix.size() && path.substr(0, kSynthPrefix.size()) == kSynthPrefix;
}

struct SynthSource {
  uint64_t n = 0;
  uint64_t deg = 0;
  uint64_t seed = 0;
  uint64_t parts = 1;
  uint64_t next = 0;  // the source being emitted
  uint64_t k = 0;     // edges of `next` already emitted
};

// Reads the five fields of a "synth:" text; refusals name the whole text.
base::Result<SynthSource> synth_source_parse(const std::string& path);

// Appends up to `max_edges` edge containers to `edges` and each source id to
// `ids` when its first edge is emitted; answers the count (0: exhausted).
uint64_t synth_next_edges(SynthSource& s, uint64_t max_edges, std::vector<uint8_t>& edges,
                          std::vector<uint64_t>& ids);

// The destination of edge k of source s.
uint64_t synth_destination(const SynthSource& s, uint64_t source, uint64_t k) noexcept;

}  // namespace orvane_engine::ingest
