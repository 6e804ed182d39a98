// The zero gaps a dead writer's unfinished reservations leave in a log.
//
// Appends and crossings reserve their extents before they write them, so a
// writer that dies mid-write can leave a reserved extent all zeros while a
// later one, reserved after it, was written whole. Every walk ends the log at
// its first all-zero container, which would hide the later bytes and let the
// next append write over them. A crossing's bytes there may still be in
// use: an object's head on another log, written only once all its blocks
// were, names them. So, before anything walks a log whose superblock says it
// was written since its last checkpoint, the zero containers that lie before
// written data past the checkpoint's watermark are overwritten with pads:
// the walks then step over them, the data past them is replayed, and the
// append cursor starts past it. The zeros after the last written container
// (the torn tail) stay as they are.
//
// The data of a log can also end inside a page its writer did not finish
// (or that a writer other than the engine filled): appends start on page
// boundaries and the image covers whole pages, so the rest of that page is
// padded as an append pads its own last page, and the log goes on at the next
// page.
//
// Thread-safety: plain file reads and writes on the caller's thread, before
// the engine is shared (or with its appends held off).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/store/superblock.hpp"

namespace orvane_engine::opening {

// The gaps of a log stretch held in memory: [start, end) runs of all-zero
// containers, each followed by a container that is not all zero. `base` is
// the log offset of bytes[0]; a zero run open at the stretch's start
// continues the one `open_from` names (UINT64_MAX: none), and the run open
// at its end is answered in `open_from`.
std::vector<std::pair<uint64_t, uint64_t>> zero_gaps_in(const uint8_t* bytes, uint64_t len, uint64_t base,
                                                        uint64_t& open_from);

// Seals the gaps of a dirty log's tail with pads and answers the bytes
// sealed (0 for a clean or missing superblock, and for a tail without gaps).
io::IoResult<uint64_t> reservation_gaps_seal(int log_fd, std::string_view log_path);
// The same with the superblock already read, looking only at or past
// `from`: a caller that has walked the log from a point at or below the
// superblock's watermark up to `from` without meeting an all-zero container
// knows no gap starts before it (the open's replay, which then seals what
// this finds and replays again).
io::IoResult<uint64_t> reservation_gaps_seal(int log_fd, std::string_view log_path, const std::optional<store::Superblock>& sb,
                                             uint64_t from);

// Seals the all-zero containers of [from, to) with pads, whatever follows
// them there (`to` is where written data goes on), and answers the bytes
// sealed. The other containers are left as they are.
io::IoResult<uint64_t> zero_containers_seal(int log_fd, uint64_t from, uint64_t to);

// Pads [log_end, the next page boundary) of the log when `log_end` lies
// inside a page, and answers that boundary (`log_end` itself when it is one,
// with nothing written). The page as written is copied to `padded` (4096
// bytes) when given. One line on standard error says what was padded.
io::IoResult<uint64_t> torn_page_seal(int log_fd, std::string_view log_path, uint64_t log_end,
                                      uint8_t* padded = nullptr);

}  // namespace orvane_engine::opening
