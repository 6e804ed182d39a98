// The embedding table in a shard's log: a load parses a GloVe-style file,
// appends the table's blob as T_EMB pieces at ids 0.. of the shard,
// checkpoints it and installs the table; a reload gathers the pieces of a
// log and installs the table they hold.
//
// The pieces take ids 0, 1, ... of the shard, so a load into a shard whose
// ids there hold anything else would shadow those records: it is refused
// before anything is written. A later load writes one generation above the
// pieces already there, and a reload takes each piece id's newest version,
// so a reload finds the last load's table, not several interleaved.
//
// Thread-safety: any thread; the appends and the checkpoint take the
// shard's own locks.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/src/result.hpp"

namespace orvane_engine::store {
struct ShardEngine;
}

namespace orvane_engine::vectors {

// {dims, words} of the table installed.
base::Result<std::pair<uint64_t, uint64_t>> emb_load_glove(store::ShardEngine& engine, const std::string& path,
                                                           uint64_t max_words);
base::Result<std::pair<uint64_t, uint64_t>> emb_reload(store::ShardEngine& engine);

}  // namespace orvane_engine::vectors
