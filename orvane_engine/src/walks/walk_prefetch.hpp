// The next level's read-ahead: between two levels the node pages of every
// image's next frontier, then the pages of those nodes' overflow extents, are
// read onto the belt, so the next expansion finds them resident. Only what
// the frontier runs hold in memory is looked at (ranks already in run files
// are not). Every call reads within one page allowance, the belt's per-read
// admission cap, split fairly between the runs of a flush.
//
// Nothing fails: a ring that cannot be leased, a failed enter or a failed
// completion only stops that read. A completion shorter than a page counts
// as a failed read and stops it, so no partly stale page reaches the belt.
//
// Thread-safety: runs on the step's thread with the walk's lock held; the
// flush's tasks run on the worker pool and share the allowance (atomic).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvane_engine/src/walks/walk_state.hpp"

namespace orvane_engine::walks {

// Reads the memory-held ranks of `next` ahead for their images.
void frontier_run_step(std::span<ShardEngine* const> images, const LevelRuns& next, uint64_t depth);

// The fair share of an allowance over census lengths: everyone gets their
// length when the sum fits; else, by ascending length, min(A / n, length)
// with n the runs left. Answers the shares in the lengths' order.
std::vector<uint64_t> prefetch_fair_shares(std::span<const uint64_t> lengths, uint64_t allowance);

// The in-flight slots of a read depth: 0 -> 256, 1..8 -> 8, else the value.
inline uint64_t prefetch_slots(uint64_t depth) { return depth == 0 ? 256 : depth <= 8 ? 8 : depth; }

// Whether a completion admits its page: a whole page, nothing short.
inline bool completion_whole(int32_t res) { return res == 4096; }

// Reads `pages` of the image (descriptor fd, belt key) that are not resident
// onto the belt with at most min(slots, 256) reads in flight on one leased
// ring; answers the pages admitted.
uint64_t ring_read_to_belt(int fd, uint64_t file_key, uint8_t kind, std::span<const uint64_t> pages, uint64_t slots);

}  // namespace orvane_engine::walks
