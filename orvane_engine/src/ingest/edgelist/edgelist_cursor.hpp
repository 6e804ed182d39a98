// The edge-list cursor: hands out the edges of one source in batches. A
// source is a byte range of a regular file, read ahead by a customs-reader
// thread that also parses each chunk (on the worker pool) as soon as it is
// read, or a "synth:" text that generates a reproducible random graph.
// Each batch answers its edge containers (none in a destination pass) and
// the distinct ids of its edges, ascending: the sources, or the
// destinations in a destination pass. A refusal comes at the same chunk
// however far the parse has run ahead of the caller.
//
// A file cursor that fails once (a read error, a reader panic, a short
// stream, a line too long to be an edge list, an id past 64 bits) stays
// failed: its reader is stopped, its buffers are freed, and every later call
// answers that a read already failed.
//
// Thread-safety: one caller at a time drives a cursor. The counters are
// atomics, readable from any thread while a call runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/src/result.hpp"
#include "orvane_engine/src/ingest/customs/customs_open.hpp"
#include "orvane_engine/src/ingest/customs/customs_reader.hpp"
#include "orvane_engine/src/ingest/edgelist/edge_parse.hpp"
#include "orvane_engine/src/ingest/edgelist/synth_source.hpp"

namespace orvane_engine::ingest {

// The longest line a chunk boundary may split.
inline constexpr uint64_t kCarryMax = uint64_t{1} << 20;
inline constexpr uint64_t kBufferPerWorker = 512 * 1024;

inline constexpr const char* kAlreadyFailedText = "customs reader: a read already failed; the stream cannot continue";

// The buffer of a file cursor for a request: whole pages, at least one, at
// most max(width, 1) x 512 KiB.
uint64_t cursor_buffer_bytes(uint64_t request, uint64_t pool_width);

// Leaves `ids` ascending without repeats, as a cursor call answers them; a
// large call's close ids are set and read back over up to `width` workers of
// the pool.
void sort_unique_ids(std::vector<uint64_t>& ids, uint64_t width);

class EdgelistCursor {
 public:
  static base::Result<std::unique_ptr<EdgelistCursor>> open(const std::string& path, uint64_t buffer_request,
                                                            bool destination_pass, std::optional<uint64_t> limit,
                                                            const CustomsSys& sys = kernel_customs_sys());
  EdgelistCursor(const EdgelistCursor&) = delete;
  EdgelistCursor& operator=(const EdgelistCursor&) = delete;
  ~EdgelistCursor() { close(); }

  // Clears both outputs, appends at most `max_edges` edges and their ids;
  // the count, 0 once the source is exhausted.
  base::Result<uint64_t> next_edges(uint64_t max_edges, std::vector<uint8_t>& edges, std::vector<uint64_t>& ids);

  // The same call, its edge containers left where the parse wrote them: the
  // spans, in order, stay valid until the next call or the close. A caller
  // that copies them once (into a VM binary) saves the copy next_edges
  // makes. A synthetic cursor answers one span of `room`, which it fills.
  // With `sort_ids` false a file cursor leaves the ids in edge order, for a
  // caller that gives them to sort_unique_ids itself, on a thread of its
  // choosing.
  base::Result<uint64_t> next_edge_spans(uint64_t max_edges, std::vector<std::span<const uint8_t>>& edges,
                                         std::vector<uint64_t>& ids, std::vector<uint8_t>& room,
                                         bool sort_ids = true);

  uint64_t edges() const noexcept { return edges_.load(std::memory_order_relaxed); }
  // The end of the byte range a file cursor reads (0 for a synthetic one).
  uint64_t range_end() const noexcept { return range_end_; }
  uint64_t malformed() const noexcept { return malformed_.load(std::memory_order_relaxed); }
  uint64_t extra_fields() const noexcept { return extra_fields_.load(std::memory_order_relaxed); }

  bool synthetic() const noexcept { return synth_.has_value(); }
  uint64_t buffer_bytes() const noexcept { return buffer_bytes_; }
  // Chunk buffers not freed yet (tests).
  uint64_t live_buffers() const noexcept { return reader_ ? reader_->live_buffers() : 0; }

  // Stops the reader and frees everything; what destruction does too.
  void close() noexcept;

 private:
  EdgelistCursor() = default;
  // Hands out up to `max_edges` queued or newly parsed edges: their ids
  // into `ids`, their containers as spans of the batches into `spans`.
  base::Result<uint64_t> next_file(uint64_t max_edges, std::vector<std::span<const uint8_t>>& spans,
                                   std::vector<uint64_t>& ids);
  // Batches lent by the last call go back to the spares.
  void take_back_lent();
  // The parse of the chunks in file order, on the reader thread: the line
  // a chunk boundary split, the first overflowing line, and the batches
  // handed back for reuse (shared with the caller, under mu).
  struct ChunkParse {
    bool destination_pass = false;
    std::vector<uint8_t> carry;  // the reader thread's until it ends
    std::optional<std::string> first_sample;
    bool refused = false;
    std::mutex mu;
    std::vector<EdgeBatch> spares;  // guarded by mu
    // Keeps up to kMaxSpares of `batches` and empties it.
    void give_spares(std::vector<EdgeBatch>& batches);
  };
  // The reader thread's work on each chunk: its batches, then the refusal
  // it ends the stream with.
  static bool prepare_chunk(ChunkParse& p, ReadChunk& chunk);
  static std::optional<std::string> parse_chunk(ChunkParse& p, const ReadChunk& chunk, std::vector<EdgeBatch>& out);
  // Takes one parsed chunk in: its batches queued, its refusal answered.
  base::Status take_chunk(ReadChunk& chunk);
  void push(EdgeBatch&& batch);
  void drop_parse_state() noexcept;
  base::Error fail(std::string text);
  static std::string refused_text(const std::string& sample);
  static std::string no_newline_text(uint64_t offset);

  std::optional<SynthSource> synth_;
  // File source.
  std::unique_ptr<CustomsReader> reader_;
  std::string path_;
  uint64_t range_end_ = 0;
  uint64_t received_ = 0;
  uint64_t buffer_bytes_ = 0;
  bool failed_ = false;
  bool finished_ = false;
  bool destination_pass_ = false;
  std::deque<EdgeBatch> queue_;
  std::shared_ptr<ChunkParse> parse_;  // a file cursor's
  std::vector<EdgeBatch> lent_;        // batches the last call's spans point into
  std::vector<std::span<const uint8_t>> spans_;  // next_edges' own span list
  uint64_t consumed_ = 0;
  std::optional<std::string> first_sample_;

  std::atomic<uint64_t> edges_{0};
  std::atomic<uint64_t> malformed_{0};
  std::atomic<uint64_t> extra_fields_{0};
};

}  // namespace orvane_engine::ingest
