// The column sentinel census: makes a value column whose block header says
// nothing of its sentinel census usable. A value column marks an id without
// a value with 2^64 - 1, so it can stand for the shard only when no live
// node record (family 0x1) holds 2^64 - 1 in that field itself. The census
// counts such records with a live scan over the whole shard and appends the
// answer to the store as a census record ("KORVELCA"), which the column gate
// reads from then on.
//
// A pass runs while a registration is pending (the census-pending flag) and
// the arith image alone stands for the shard; it skips bit columns, keys
// that name no whole u64 of a container (above 56), columns without a block
// and blocks of an older image or with a census. A write that reaches the
// shard while a column is counted leaves no record for it and ends the pass
// with the flag still set. The flag is cleared only by a complete pass.
//
// Thread-safety: runs on the calling thread (a dirty scheduler, or the
// shard's janitor), its scans on the worker pool; the NIF and the janitor may
// census at once, each then appends its own record (the gate takes the
// later).
#pragma once

#include <cstdint>

#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::column {

struct CensusAnswer {
  uint64_t censused = 0;
  uint64_t with_sentinels = 0;
  bool operator==(const CensusAnswer&) const = default;
};

io::IoResult<CensusAnswer> column_sentinel_census(store::ShardEngine& engine);

// The janitor's census step: a census pass when one is pending, every error
// and panic contained (a failed census is tried again on a later cycle).
void janitor_census_step(store::ShardEngine& engine) noexcept;

// Called after a column's scan and before its record is appended (tests:
// a write or a removal of the store between the two); nullptr for none.
using CensusHook = void (*)(store::ShardEngine& engine);
void set_census_before_append(CensusHook hook) noexcept;

}  // namespace orvane_engine::column
