// The ingest room: bringing data in: customs files read by byte range and
// landed by chunks, edge-list cursors, parsing, runs and the bulk ingest of
// edge containers, safetensors headers and model shard stores, weight-graph
// stores, and the striped stream ingest of a model with its stream index.
// Customs files are read and written only with O_DIRECT. Callers: the grid room
// (customs sources of a put), dravik's ingest NIFs and benchmarks.
//
// Customs files by byte range: the size of a file, the read of a range into
// a page-aligned buffer, and the landing of a file chunk by chunk. Every byte
// goes through O_DIRECT with aligned offsets, lengths and buffers; a file
// system or kernel that cannot serve that is refused by name.
//
// A landing is a file the caller assembles from chunks sent in order: every
// chunk starts on a page boundary, every chunk but the last is whole pages,
// and the chunk that reaches the landing size truncates the file to it. A
// chunk at or below the landed length overwrites; one past it would leave a
// hole and is refused.
//
// Thread-safety: no state outlives a call; each call opens its own
// descriptor and ring.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/src/result.hpp"
#include "io_conveyor/src/lib.hpp"
#include "orvane_engine/src/ingest/customs/customs_open.hpp"

namespace orvane_engine::ingest {

// The most bytes one range read or one landing chunk may carry.
inline constexpr uint64_t kCustomsCallBound = 268435456;

// The length of the regular file at `path` (symbolic links followed).
base::Result<uint64_t> customs_size_of(const std::string& path);

// A range read: the bytes [offset, offset + length) of `buffer` are the
// file's bytes [from, min(to, file length)).
struct CustomsRead {
  io_conveyor::AlignedBuf buffer;
  uint64_t offset = 0;
  uint64_t length = 0;
};

base::Result<CustomsRead> customs_range_read(const std::string& path, uint64_t from, uint64_t to,
                                             const CustomsSys& sys = kernel_customs_sys());

// The same read into memory the caller gives: `dest(bytes)` answers
// 4096-aligned memory of `bytes` bytes (a multiple of 4096), asked for once
// the range is known and not empty (or nullptr, which refuses the read); the
// answer says where in it the asked bytes lie. Lets a caller land the bytes where it keeps them (a VM binary)
// instead of copying them out of a buffer of the read's own.
struct CustomsSpan {
  uint64_t offset = 0;
  uint64_t length = 0;
};
using CustomsDest = std::function<uint8_t*(uint64_t bytes)>;
base::Result<CustomsSpan> customs_range_read_into(const std::string& path, uint64_t from, uint64_t to,
                                                  const CustomsDest& dest,
                                                  const CustomsSys& sys = kernel_customs_sys());

// The asked bytes of a read (bounds checked: a read that does not hold them
// panics).
std::span<const uint8_t> customs_range_slice(const CustomsRead& read);

// Lands `chunk` at `offset` of the landing of `landing_size` bytes; answers
// the chunk length once it is on disk.
base::Result<uint64_t> customs_write_range(const std::string& path, uint64_t offset, std::span<const uint8_t> chunk,
                                           uint64_t landing_size, const CustomsSys& sys = kernel_customs_sys());

}  // namespace orvane_engine::ingest
