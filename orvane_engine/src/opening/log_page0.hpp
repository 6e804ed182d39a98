// Page 0 of a shard log and the grid store marker.
//
// A grid store (a log that holds grid runs) says so in its first container:
// kind 0xE0, subtype 12, generation 0 and the magic KORVELGS at byte 8; the
// other 63 containers of the page are pads. The marker is recognised by
// container 0 alone (the kind's high nibble 0xE, subtype 12, generation 0,
// the magic); the kind's low nibble and bytes 6..7 are not looked at.
//
// A grid open stamps the marker only on a blank log and never over data: a
// non-empty log without it, or a blank page 0 with data after it, is refused
// and left as it is.
//
// Thread-safety: the functions hold no state; the descriptor is the caller's.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/io/file_io.hpp"

namespace orvane_engine::opening {

// "KORVELGS" read as a big-endian u64; stored little-endian at byte 8.
inline constexpr uint64_t kGridMarkerMagic = 0x4B4F5256454C4753ull;
inline constexpr uint8_t kGridMarkerKind = 0xE0;
inline constexpr uint8_t kGridMarkerSubtype = 12;

enum class Page0 {
  kBlank,       // the log is shorter than a page, or its first 64 bytes are zero
  kGridMarker,  // container 0 is the grid store marker
  kOther,       // anything else
};

// Whether the 64-byte container is the grid store marker.
bool is_grid_marker(std::span<const uint8_t> container);

// Fills `page` (4096 bytes) with the marker page.
void grid_marker_page(std::span<uint8_t> page);

// Classifies page 0 of the log open on `fd` (O_DIRECT); a log shorter than a
// page is not read.
io::IoResult<Page0> read_log_page0(int fd);

// The grid open's check of page 0: the marker passes; a blank log gets the
// marker written at offset 0 unless page 1 starts with data; everything else
// is refused ("grid_log_unmarked: ...", "grid_log_page0_lost: ...") without
// a write.
io::IoStatus grid_marker_check_or_stamp(int fd, const std::string& path);

// Reads exactly `len` bytes at `offset` (retrying interrupted and partial
// reads); an early end of file is an error.
using io::pread_exact;

}  // namespace orvane_engine::opening
