// The bytes of a shard log's recent acknowledged appends, kept in memory
// until the image refresh has folded them, so that the refresh takes the
// tail it folds from here instead of reading back from the device what the
// appends have just written to it.
//
// An append notes its extent only once it is durable, as the log holds it
// (containers, then pads to the page). Only what was noted is answered, and
// only whole: a window with any byte not noted is read from the log as
// before. What is held is bounded per log and per process; an append that
// finds no room is simply not noted. The refresh drops what lies below the
// watermark it published.
//
// Thread-safety: any number of appends may note at once while a refresh
// fills and trims; the table is under a mutex, the copies are made outside
// it into chunks that live as long as anyone holds them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "orvane_engine/src/image/log_pass.hpp"
#include "orvane_engine/src/store/append_layout.hpp"

namespace orvane_engine::store {

// The unit the mirror holds: 2 MiB of log, at a multiple of 2 MiB.
inline constexpr uint64_t kMirrorChunk = uint64_t{2} << 20;
// At most this much per log: past the refresh's waiting mark appends wait
// for the refresh, so a tail longer than this is not folded from memory.
inline constexpr uint64_t kMirrorLogBytes = uint64_t{192} << 20;
// At most this much in the whole process (many logs appended at once).
inline constexpr uint64_t kMirrorProcessBytes = uint64_t{512} << 20;
// Chunks a trim keeps for the next appends rather than freeing them.
inline constexpr size_t kMirrorSpareChunks = 32;

// Chunks the process keeps, past every mirror's own, for the next mirror.
inline constexpr size_t kMirrorPoolChunks = 32;

// Bytes the mirrors of this process hold (chunks in use and spare).
uint64_t append_mirror_process_bytes();
// Bytes of the chunks kept for the next mirror (not counted above).
uint64_t append_mirror_pooled_bytes();

class AppendMirror final : public image::LogBytesSource {
 public:
  explicit AppendMirror(uint64_t most_bytes = kMirrorLogBytes, uint64_t process_most = kMirrorProcessBytes);
  ~AppendMirror() override;
  AppendMirror(const AppendMirror&) = delete;
  AppendMirror& operator=(const AppendMirror&) = delete;

  // Bytes copied in ahead of their acknowledgement: answered by fill() only
  // once published.
  struct Staged {
    std::vector<std::shared_ptr<void>> held;  // the chunks copied into
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t epoch = 0;
    bool ok = false;
  };
  // Copies what the log holds at [start, start + len) once the write there
  // lands (`bytes`), without answering it yet; not ok when there is no room.
  Staged stage(uint64_t start, const uint8_t* bytes, uint64_t len);
  // The same for a batch of the containers or raw-pages form written at
  // `start`: its bytes, then pads up to its rounded length. A batch whose
  // RUN headers are stamped as written is not staged.
  Staged stage_batch(const AppendBatch& batch, uint64_t start);
  // The staged bytes are durable in the log: fill() may answer them.
  // Answers whether it will (not after a clear, nor below a trim).
  bool publish(const Staged& staged);
  // stage() and publish() at once, for bytes already durable.
  bool note(uint64_t start, const uint8_t* bytes, uint64_t len) { return publish(stage(start, bytes, len)); }

  bool fill(uint64_t at, uint64_t len, uint8_t* dst) const override;

  // Forgets everything below `below` (chunks wholly below it are freed or
  // kept spare); a later note below it is not kept.
  void trim_below(uint64_t below);
  // Forgets everything (the log may be written again where it was noted).
  void clear();

  // Log bytes noted and still held.
  uint64_t held_bytes() const;
  // Chunks in use and spare.
  uint64_t chunk_bytes() const;

 private:
  struct Chunk;
  using ChunkRef = std::shared_ptr<Chunk>;
  // Under mu_: the chunk of index k, made (or taken spare) when missing;
  // null when there is no room.
  ChunkRef chunk_for(uint64_t k);
  // Under mu_: the chunks of [start, end), made when missing; false when
  // there is no room.
  bool chunks_for(uint64_t start, uint64_t end, std::vector<std::shared_ptr<void>>& held);
  void cover(uint64_t from, uint64_t to);

  mutable std::mutex mu_;
  std::map<uint64_t, ChunkRef> chunks_;     // by log offset / kMirrorChunk
  std::map<uint64_t, uint64_t> covered_;    // noted ranges start -> end, disjoint, not touching
  struct FreeBytes {
    void operator()(uint8_t* p) const noexcept;
  };
  using Bytes = std::unique_ptr<uint8_t, FreeBytes>;
  std::vector<Bytes> spare_;
  uint64_t floor_ = 0;   // nothing below it is kept
  uint64_t epoch_ = 0;   // raised by clear()
  uint64_t most_ = 0;
  uint64_t process_most_ = 0;
};

}  // namespace orvane_engine::store
