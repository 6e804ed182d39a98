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
#include <optional>
#include <string_view>

#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/store/superblock.hpp"

namespace orvane_engine::opening {

// True when an append may have written `c` into a log: pads and tombstones,
// records, edges, objects, vectors and transaction runs.
bool container_family_appendable(const uint8_t* c);

// Where the open's replay must stop: the offset of the first page wholly
// past a clean superblock's watermark that holds, before its first all-zero
// container, a container of a family no append writes; UINT64_MAX when the
// superblock is dirty, missing or foreign, or no such page exists.
io::IoResult<uint64_t> clean_tail_cap(int log_fd, std::string_view log_path);
// The same with the superblock already read (nullopt: missing or foreign).
io::IoResult<uint64_t> clean_tail_cap(int log_fd, std::string_view log_path, const std::optional<store::Superblock>& sb);

// The same judgement page by page, for a walk that reads the tail anyway
// (the open's replay): pages from clean_tail_from(sb) on (UINT64_MAX: the
// superblock bounds nothing) are looked at in log order until one ends the
// log; the first foreign one is the cap, and clean_tail_cap_note says so.
enum class CleanPageLook { kAppendable, kLogEnds, kForeign };
CleanPageLook clean_tail_page_look(const uint8_t* page);
// The first page wholly past a clean superblock's watermark (the page the
// watermark falls in is replayed as it always was: the walks read whole
// pages, and a cap inside it would drop the records before it).
uint64_t clean_tail_from(const std::optional<store::Superblock>& sb);
void clean_tail_cap_note(std::string_view log_path, uint64_t watermark, uint64_t page, uint64_t file_size);

}  // namespace orvane_engine::opening
