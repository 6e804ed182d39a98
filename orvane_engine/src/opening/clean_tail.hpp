// The end of what a cleanly closed log can hold.
//
// A superblock that reads clean says that nothing was appended past its
// watermark since the checkpoint that wrote it: every append marks the
// superblock dirty, durably, before its first byte reaches the log. Bytes
// past a clean watermark therefore come from no acknowledged append of this
// store (a copy gone wrong, a tool writing beside the store). The open
// replays them only while they look like what an append writes, and stops
// at the first page holding a container of a family no append writes to a
// log; what lies there is left untouched. A torn tail of zeros ends the log
// as it always does; a dirty or missing superblock bounds nothing.
//
// Thread-safety: plain file reads on the caller's thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "orvane_engine/src/io/ring.hpp"

namespace orvane_engine::shard {

// True when an append may have written `c` into a log: pads and tombstones,
// records, edges, objects, vectors and transaction runs.
bool container_family_appendable(const uint8_t* c);

// Where the open's replay must stop: the offset of the first page wholly
// past a clean superblock's watermark that holds, before its first all-zero
// container, a container of a family no append writes; UINT64_MAX when the
// superblock is dirty, missing or foreign, or no such page exists.
io::IoResult<uint64_t> clean_tail_cap(int log_fd, std::string_view log_path);

}  // namespace orvane_engine::shard
