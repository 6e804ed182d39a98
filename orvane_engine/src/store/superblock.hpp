// The superblock: a 64-byte file beside the shard log ("{}.sb") that records
// what the last checkpoint made durable and whether the log has been written
// since (the dirty flag). Always written whole at offset 0, never synced:
//
//   0-7   u64 magic KORVELSB (the file shows the characters reversed)
//   8-11  u32 version 5
//   12-15 u32 dirty: 1 written past the watermark, 0 clean
//   16-23 u64 durable_watermark: the log end the last checkpoint covered
//   24-31 u64 record_count
//   32-39 u64 highest_id
//   40-47 u64 respill_watermark
//   48-55 u64 fat_image_length (a multiple of 64)
//   56-63 u64 coloc_watermark_n, never above durable_watermark
//
// An unreadable or foreign file reads as none and is never refused.
//
// Thread-safety: superblock_read and superblock_write are plain file
// operations; SuperblockMark serialises the read-modify-write of the dirty
// flag under its own lock, which nests inside no other lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "io_conveyor/src/ring.hpp"
#include "base/src/poison_lock.hpp"

namespace orvane_engine::store {

inline constexpr uint32_t kSuperblockVersion = 5;
inline constexpr size_t kSuperblockBytes = 64;

struct Superblock {
  uint64_t durable_watermark = 0;
  uint64_t record_count = 0;
  uint64_t highest_id = 0;
  uint64_t respill_watermark = 0;
  uint64_t fat_image_length = 0;
  uint64_t coloc_watermark_n = 0;
  uint32_t dirty = 0;

  bool operator==(const Superblock&) const = default;
};

// "{log_path}.sb".
std::string superblock_path(std::string_view log_path);

std::array<uint8_t, kSuperblockBytes> superblock_encode(const Superblock& sb);
// None for a buffer shorter than 64 bytes or a foreign magic or version; a
// record whose coloc_watermark_n passes its durable_watermark is answered
// with its three fat fields zeroed.
std::optional<Superblock> superblock_decode(std::span<const uint8_t> bytes);

// None when the file is missing, unreadable, short or foreign.
std::optional<Superblock> superblock_read(std::string_view log_path);
// Refuses (invalid input, nothing written) a record whose coloc_watermark_n
// passes its durable_watermark; otherwise writes the 64 bytes at offset 0,
// creating the file (mode 0666) when missing; `durable` also syncs it
// before answering.
io_conveyor::IoStatus superblock_write(std::string_view log_path, const Superblock& sb, bool durable = false);

// The engine's superblock_lock and superblock_marked.
class SuperblockMark {
 public:
  // Sets the dirty flag once until the next checkpoint: the first caller
  // reads the superblock (all zeros when there is none), writes it with
  // dirty 1, synced, and sets the mark; later callers return at once. The
  // sync is what lets an open trust a clean superblock after a power loss:
  // no acknowledged byte lies past the watermark of one that reads clean. A failed write
  // leaves the mark clear, so the next caller tries again.
  io_conveyor::IoStatus mark_written(std::string_view log_path);
  // The checkpoint clears the mark after its own (clean) write.
  void clear() { marked_.store(false, std::memory_order_release); }
  bool marked() const { return marked_.load(std::memory_order_acquire); }
  // The lock, for the checkpoint's own read and write.
  base::PoisonMutex& lock() { return lock_; }

 private:
  base::PoisonMutex lock_{"superblock_lock"};
  std::atomic<bool> marked_{false};
};

}  // namespace orvane_engine::store
