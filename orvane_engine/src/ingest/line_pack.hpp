// Lines of comma-separated integers packed into 64-byte log containers, for
// text that arrives in chunks: the answer says how much of the text made
// whole lines, and the caller feeds the rest again in front of its next chunk.
//
// Record layout (little-endian): kind 0x10, subtype 0, u32 generation 1,
// u16 1, u64 id = base id + record index (wrapping), i64 fields 1 to 4 at
// bytes 16, 24, 32, 40, zero at 48..51, i64 field 5 at 52, zero at 60..63.
//
// Pure function of its arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orvane_engine::ingest {

struct LinePack {
  uint64_t consumed = 0;         // bytes of whole lines (up to and including the last line feed)
  std::vector<uint8_t> records;  // 64 bytes per line of five or more fields
};

// A line becomes a record when it holds at least five fields; fields after
// the fifth are parsed and dropped, shorter lines are consumed and skipped.
// Bytes other than digits, ',' and '-' are ignored; '-' anywhere in a field
// negates it. A line whose first five fields hold a number no i64 field can
// take (a fraction, an exponent, a hex or suffixed value, digits split in two
// runs, more than 64 bits) is consumed and skipped. The record buffer is sized before parsing from the lines that
// can be records (a record needs a line feed and four commas), so text of
// short lines never asks for 64 times its size.
LinePack line_pack(std::span<const uint8_t> text, uint64_t base_id);

// The line feeds and the commas of `text`, counted 16 bytes at a time.
struct LineCounts {
  uint64_t line_feeds = 0;
  uint64_t commas = 0;
};
LineCounts count_line_feeds(std::span<const uint8_t> text) noexcept;

}  // namespace orvane_engine::ingest
