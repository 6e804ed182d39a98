// The relocation image beside a log, "{log}.img.reloc": the relocation mask
// as a checkpoint saw it, tied to a length of "{log}.reloc", so that the open
// starts from it and replays only the records written after.
//
// Layout (little-endian): "KRVLRIMG", u64 version 1, u64 the .reloc length
// covered (64 + 16 n), the newest covered record {old, new}, u64 the durable
// end, u64 E page entries, u64 relocated containers (bits set), u64 P check
// pairs (at most 8) and the pairs {old, new}, zeros to 4096; then E entries
// {u64 page offset, u64 mask} ascending, zeros to a whole page.
//
// Thread-safety: the checkpoint's; relocations may run beside it.
#pragma once

#include <cstdint>
#include <vector>

#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::upkeep {

// Writes the image for the durable end `d` through "{log}.imgtmp.reloc" and a
// rename; removes it when nothing is relocated. Skips the write while the
// records since the image this engine last wrote (m of them) stay below
// max(m / 8, 256); the first checkpoint of an engine always writes.
io::IoStatus reloc_image_write(store::ShardEngine& engine, uint64_t d);

// The record numbers sampled of n records: all of at most 8, else
// floor(k (n - 1) / 7) for k = 0..7; then n - 1 once more.
std::vector<uint64_t> reloc_image_samples(uint64_t n);

}  // namespace orvane_engine::upkeep
