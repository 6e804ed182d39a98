// The replay of a log stretch into an id table: the tail replay of the open,
// the merge of placement-foreign ids below an image's watermark, and the
// live ids of the whole log.
//
// The visitor steps container by container (a position carried across
// chunks, so that a grid run crossing a chunk boundary is stepped over) and
// enters each id's winning container into a replay table, a LiveIdMap:
// {log offset, generation, flags} with flags 0 a record, 1 a record's
// tombstone, 2 an edge record, 3 an edge tombstone (bit 0 dead, bit 1 edge,
// the live index's own flag bits). The one precedence rule decides between
// containers of an id: the higher generation wins and equal generations go to
// the later container in the log.
//
// The first all-zero container ends the written log: a replay stops there and
// reports it as the log end. A store that holds grid runs is replayed by its
// run headers: runs are stepped over whole. Where a header is due and none is
// there (zeros, pads, a torn or malformed header: a write its writer did not
// finish, or a damaged header page), the replay looks for the next header
// page at a page boundary and goes on there; the stretch it skipped is
// reported. With none after it, the data ends where the header was due.
//
// Thread-safety: a visitor belongs to one walk; the functions run on the
// caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/src/huge_pages.hpp"
#include "orvane_engine/src/opening/append_shape.hpp"
#include "orvane_engine/src/store/live_index.hpp"
#include "orvane_engine/src/store/log_walk.hpp"

namespace orvane_engine::opening {

// Flags of a replay table entry.
inline constexpr uint8_t kReplayRecord = 0;
inline constexpr uint8_t kReplayTombstone = 1;
inline constexpr uint8_t kReplayEdge = 2;
inline constexpr uint8_t kReplayEdgeTombstone = 3;

// Which ids a replay enters. Mode 2 enters every id (and, when the engine
// tracks them, edge ids); any other mode enters only the ids another
// partition owns, placement-foreign ids: an id is owned here (and left out)
// when n_shards < 2, or id mod n_shards = shard_index, or, with mode bit 0
// set, when id < 16 or (id / 16) mod n_shards = shard_index.
struct ReplayFilter {
  uint64_t n_shards = 1;
  uint64_t shard_index = 0;
  uint8_t mode = 2;

  static ReplayFilter every_id() { return ReplayFilter{}; }
  bool unfiltered() const noexcept { return mode == 2; }
  bool admits(uint64_t id) const noexcept;
};

// How a replay keeps the entries it meets: entered into its table as it
// goes, or kept in log order to be entered later (tail_replay_enter), when
// a caller may find it needs no table at all, or entered as it goes with
// the runs among them (consecutive ids at consecutive offsets under one
// generation and flags, as an append writes them) held as group entries, a
// mask update per 64 ids (for the table of an unpartitioned store: a
// partitioned one judges its entries id by id).
enum class ReplayKeep { kTable, kInOrder, kRunsInTable };

// What a replay found.
struct TailReplay {
  store::LiveIdMap table;
  // ReplayKeep::kInOrder: every entry met, in log order, none in `table`.
  base::HugeVector<store::LiveEntry> in_order;
  // Where the written data ends: the first all-zero container (or the first
  // torn grid header), else the end of the walked span.
  uint64_t log_end = 0;
  uint64_t records = 0;     // containers with a non-zero generation (grid runs: their headers)
  uint64_t tombstones = 0;  // record tombstones (edge tombstones not counted)
  bool holds_vector_runs = false;  // a vector RUN header was met
  bool updated_ids_seen = false;   // a tombstone or a record of generation above 1 was met
  // The largest id entered (whatever its flags; 0 when none was).
  uint64_t largest_entered = 0;
  // The page at which a clean tail's replay stopped (see open_tail_replay);
  // UINT64_MAX when none did.
  uint64_t clean_cap = UINT64_MAX;
  // Grid stores: the stretches [from, to) skipped from a header that was due
  // to the next header page, in log order.
  std::vector<std::pair<uint64_t, uint64_t>> skipped;
  // The page at which a replay judging shapes met what no append writes
  // (see open_tail_replay), and why; UINT64_MAX when it met none.
  uint64_t shape_cap = UINT64_MAX;
  std::string shape_why;
};

// The replay's chunk visitor. Hand it to for_each_log_chunk (by reference:
// it keeps its state), then take() its findings with the walk's span.
class TailReplayVisitor {
 public:
  TailReplayVisitor(ReplayFilter filter, bool edge_ids_tracked, bool holds_grid_runs,
                    ReplayKeep keep = ReplayKeep::kTable);

  store::ChunkStep operator()(const store::LogChunk& chunk);
  TailReplay take(const store::LogWalkSpan& span) &&;

  // The position of the next container to look at.
  uint64_t position() const noexcept { return p_; }
  // ReplayKeep::kRunsInTable: room for at most `n` per-id entries, made once
  // the first chunk shows mostly scattered ids (0: none).
  void room_for_scattered(uint64_t n) {
    scattered_room_ = n;
    reserved_ = true;
  }
  // Judges the containers of the whole pages at or past `from` as an append
  // would have (AppendShapeJudge; only for stores without grid runs): the
  // replay ends at the first page no append could have written, and the
  // answer names it (shape_cap).
  void judge_shapes(uint64_t from) { judge_ = std::make_unique<AppendShapeJudge>(from); }
  // Ends the data at `at` unless it ended before.
  void end_at(uint64_t at) {
    if (!ended_) log_end_ = at, ended_ = true;
  }

 private:
  void enter(uint64_t id, uint64_t at, uint32_t generation, uint8_t flags);
  // kRunsInTable: enters the run held so far.
  void enter_held_run();
  // One container at p_ of a store without grid runs: false when it ends the data.
  bool step_plain(const uint8_t* c);
  store::ChunkStep visit_plain(const store::LogChunk& chunk);
  store::ChunkStep visit_grid(const store::LogChunk& chunk);
  void enter_addressed_run(const uint8_t* c, uint64_t at);
  void end_data() { log_end_ = p_, ended_ = true; }
  // Grid stores: no header where one was due; look for the next header page.
  void seek_header() {
    if (seek_from_ == UINT64_MAX) seek_from_ = p_;
  }

  ReplayFilter filter_;
  bool track_edges_;
  bool grid_;
  ReplayKeep keep_;
  bool started_ = false;
  bool reserved_ = false;
  bool ended_ = false;
  uint64_t p_ = 0;
  uint64_t log_end_ = 0;
  uint64_t seek_from_ = UINT64_MAX;  // grid stores: where the due header was missing
  // kRunsInTable: the run met and not yet entered (its first and last
  // entries, how many), the entries met and those that were no run's, and
  // the room for scattered ids (judged after the first chunk).
  store::LiveEntry run_first_{};
  store::LiveEntry run_last_{};
  uint64_t run_n_ = 0;
  uint64_t met_ = 0;
  uint64_t alone_ = 0;
  uint64_t scattered_room_ = 0;
  bool room_judged_ = false;
  std::unique_ptr<AppendShapeJudge> judge_;
  TailReplay out_;
};

// Replays [from, to) of the log under `filter` (edges tracked as the source
// says, grid runs as the source says). A walk error is the answer.
io::IoResult<TailReplay> replay_log(const store::LogWalkSource& source, uint64_t from, uint64_t to, store::WalkBound bound,
                                    ReplayFilter filter);

// The open's tail replay: every id from the image watermark to the end of
// the file, past durable_end (which is still 0 while the open runs).
io::IoResult<TailReplay> open_tail_replay(const store::LogWalkSource& source, uint64_t watermark);
// The same, handing every whole page the walk reads also to
// pages(log offset, 4096 bytes) when given, in log order, before the replay
// steps through it (a page past the log end may be handed too).
//
// With ReplayKeep::kRunsInTable `room` bounds the per-id room made for a
// tail of scattered ids (the walk's span holds at most that many
// containers; 0 makes none up front).
//
//
// `clean_from` (not UINT64_MAX: a clean superblock's clean_tail_from) bounds
// the replay as clean_tail_cap would, without reading the tail for it first:
// pages at or past it are judged as they come; the first foreign one ends
// the data at its start (it is neither handed to `pages` nor replayed, and
// its offset is the answer's clean_cap; clean_tail_cap_note is the
// caller's). Only for stores without grid runs.
//
// `judge_from` (not UINT64_MAX) judges the shapes of the pages at or past it
// (TailReplayVisitor::judge_shapes): the answer's shape_cap names the first
// page no append could have written. The replay entered what it met up to
// the point it judged that, so the caller replays again, bounded there.
io::IoResult<TailReplay> open_tail_replay(const store::LogWalkSource& source, uint64_t watermark,
                                          const std::function<void(uint64_t, const uint8_t*)>& pages,
                                          ReplayKeep keep = ReplayKeep::kTable, uint64_t clean_from = UINT64_MAX,
                                          uint64_t room = 0, uint64_t judge_from = UINT64_MAX);

// Enters a kInOrder replay's entries into its table, in log order, under the
// precedence rule, and frees them: the table the replay would have made.
void tail_replay_enter(TailReplay& replay);

// Replays [0, to) under `filter` and merges every entry found into `target`:
// an entry replaces the target's entry of its id only when it is newer (the
// precedence rule; the target's later container keeps an equal generation).
// Answers the number of entries the walk found; on an error `target` is
// untouched. The open passes kFileEnd (its durable_end is not yet set), a
// live engine kDurableEnd.
io::IoResult<uint64_t> foreign_ids_merge(const store::LogWalkSource& source, uint64_t to, store::LiveIdMap& target,
                                         ReplayFilter filter, store::WalkBound bound);

// The ids whose winning container in the durable log is a record (flags 0:
// not a tombstone, not an edge), ascending, each once. The image is not
// consulted: the answer describes the log alone.
io::IoResult<std::vector<uint64_t>> log_live_ids(const store::LogWalkSource& source);

// Writes the ids as consecutive 8-byte little-endian words: 8 x ids.size()
// bytes at `out`.
void encode_ids_le(std::span<const uint64_t> ids, uint8_t* out);

}  // namespace orvane_engine::opening
