#include "orvane_engine/src/vectors/l2_scan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "orvane_engine/src/motor/device_depth.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/runtime/settings.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/src/scan/read_containers.hpp"
#include "orvane_engine/src/scan/scan_span.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/live_index.hpp"
#include "orvane_engine/src/store/store_state.hpp"
#include "orvane_engine/src/vectors/l2_distance.hpp"
#include "orvane_engine/src/vectors/l2_lanes.hpp"
#include "orvane_engine/src/objects/run_page_decode.hpp"
#include "orvane_engine/src/vectors/vector_by_id.hpp"
#include "orvane_engine/src/vectors/vector_layout.hpp"

namespace orvane_engine::vectors {

namespace {

constexpr uint64_t kPage = 4096;
constexpr size_t kDeferredBatch = 64;
constexpr uint64_t kMissingFetchMax = 1024;
constexpr uint64_t kPieceFetchBytes = 98304;

enum L2Code : uint8_t {
  kCodePieceCount = 0,
  kCodeDtype = 1,
  kCodeBroken = 2,
  kCodeWidth = 3,
  kCodePieceWide = 4,
  kCodeMissing = 5,
};

L2ErrorRecord record(uint8_t code, uint64_t v, uint64_t a = 0, uint64_t b = 0, uint16_t mask = 0) {
  L2ErrorRecord e;
  e.code = code;
  e.vector_id = v;
  e.a = a;
  e.b = b;
  e.mask = mask;
  return e;
}

std::string hex_mask(uint16_t m) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%#06x", m);
  if (m == 0) return "0x0000";
  return buf;
}

struct Params {
  const float* queries;
  uint64_t q;
  uint64_t d;
  uint64_t capacity;  // of each task's per-query list
  uint64_t pieces;    // P
  uint16_t needed;
};

// A layout-1 vector being assembled from its pieces.
struct PartialVec {
  uint64_t id = 0;
  std::vector<float> x;
  uint16_t mask = 0;
  uint16_t extent = 0;
  std::array<uint8_t, 16> counts{};
};

using PartialTable = std::unordered_map<uint64_t, PartialVec>;

struct TaskResult {
  std::vector<std::vector<Candidate>> lists;
  L2ErrorRecord error;
  std::vector<PartialVec> partials;
  int max_piece = -1;
  std::optional<io::IoError> failure;
};

// Scores a vector against every query into the bounded lists.
void score(const Params& p, std::vector<CandidateList>& lists, uint64_t id, const float* x, bool repeated) {
  for (uint64_t j = 0; j < p.q; ++j) {
    candidate_insert(lists[j], id, p.capacity, repeated, l2_distance(p.queries + j * p.d, x, p.d));
  }
}

// Vectors held back to be scored sixteen at a time (l2_lanes.hpp), each
// offered to every query's list in the order the scan met them, as score
// offers them one by one. Widths past kMaxDims are scored one by one: the
// held rows would outgrow the task's cache.
class ScoreBatch {
 public:
  static constexpr uint64_t kMaxDims = 4096;
  explicit ScoreBatch(const Params& p)
      : p_(p), on_(p.d <= kMaxDims && p.d > 0), rows_(on_ ? kL2Lanes * p.d : p.d), turned_(on_ ? kL2Lanes * p.d : 0) {}

  // Where the next vector's d floats go.
  float* slot() { return rows_.data() + (on_ ? held_ * p_.d : 0); }
  // Scores the vector written at slot(), now or with the batch.
  void commit(std::vector<CandidateList>& lists, uint64_t id, bool repeated) {
    if (!on_) {
      score(p_, lists, id, rows_.data(), repeated);
      return;
    }
    pending_[held_++] = {id, repeated};
    if (held_ == kL2Lanes) flush(lists);
  }
  void flush(std::vector<CandidateList>& lists) {
    if (held_ == 0) return;
    const uint64_t d = p_.d;
    // A short batch repeats its first vector in the lanes it does not fill;
    // their distances are dropped.
    const float* rows[kL2Lanes];
    for (uint64_t v = 0; v < kL2Lanes; ++v) rows[v] = rows_.data() + (v < held_ ? v : 0) * d;
    alignas(32) float out[kL2Lanes];
    if (p_.q == 1) {
      l2_lanes_distances_rows(p_.queries, rows, d, out);
      for (uint64_t v = 0; v < held_; ++v) {
        candidate_insert(lists[0], pending_[v].id, p_.capacity, pending_[v].repeated, out[v]);
      }
      held_ = 0;
      return;
    }
    l2_lanes_turn(rows, d, turned_.data());
    l2_lanes_turn(rows + 8, d, turned_.data() + 8 * d);
    for (uint64_t j = 0; j < p_.q; ++j) {
      l2_lanes_distances(p_.queries + j * d, turned_.data(), turned_.data() + 8 * d, d, out);
      for (uint64_t v = 0; v < held_; ++v) {
        candidate_insert(lists[j], pending_[v].id, p_.capacity, pending_[v].repeated, out[v]);
      }
    }
    held_ = 0;
  }

 private:
  struct Pending {
    uint64_t id;
    bool repeated;
  };
  const Params& p_;
  bool on_;
  std::vector<float> rows_;
  std::vector<float> turned_;
  std::array<Pending, kL2Lanes> pending_{};
  uint64_t held_ = 0;
};

// Copies a piece's components into a partial vector; the piece rules'
// refusals are answered as a record instead.
std::optional<L2ErrorRecord> add_piece(const Params& p, PartialVec& v, uint64_t j, const uint8_t* c) {
  const uint8_t count = c[1];
  if (count == 0 || count > kPieceFloats) return record(kCodePieceCount, v.id, j, count);
  if (j + 1 < p.pieces && count < kPieceFloats) return record(kCodeWidth, v.id, kPieceFloats * j + count);
  const uint64_t first = kPieceFloats * j;
  const uint64_t take = std::min<uint64_t>(first < p.d ? p.d - first : 0, count);
  for (uint64_t i = 0; i < take; ++i) v.x[first + i] = lef32(c + 16 + 4 * i);
  v.mask = static_cast<uint16_t>(v.mask | (1u << j));
  v.counts[j] = count;
  v.extent = static_cast<uint16_t>(std::max<uint64_t>(v.extent, first + count));
  return std::nullopt;
}

// The read budget the `tasks` spans of one scan share, nullopt when no log
// device names its hardware tags: with each span's own piece, the pieces in
// flight stay within the tags of the smallest device (shards may share one).
// A read past the tags cannot start at once, and io_uring hands it to a
// worker thread (at 15 tasks of 32 pieces on a 128-tag disk the cold scan
// ran some 60 of them and read at three quarters of the rate it reaches
// within the tags). A piece is counted as two requests: a request holds at
// most max_segments pages, which is below 256 on the disks seen. The budget
// is shared rather than split in fixed shares, so that the spans still
// reading keep the device busy once the others are done (the device serves
// the spans unevenly: of 15 equal ranges read at once, the first can end in
// a tenth of the time of the last); a span takes at most four times its
// share, so that the last quarter of the spans can use the whole budget.
struct SpanBudgetShape {
  uint64_t units;  // shared, past each span's own piece
  uint64_t limit;  // pieces in flight for one span
};
std::optional<SpanBudgetShape> span_budget_shape(std::span<store::ShardEngine* const> engines,
                                                 const std::vector<uint64_t>& ends, uint64_t tasks,
                                                 uint64_t reads_in_flight) {
  std::optional<uint64_t> least;
  for (size_t s = 0; s < engines.size(); ++s) {
    if (ends[s] == 0) continue;
    struct stat st {};
    if (::fstat(engines[s]->log_fd, &st) != 0) continue;
    const std::optional<uint64_t> tags = motor::device_tags_cached(st.st_dev);
    if (tags) least = std::min(least.value_or(*tags), *tags);
  }
  if (!least) return std::nullopt;
  const uint64_t pieces = reads_in_flight > 0 ? std::min(*least / 2, reads_in_flight) : *least / 2;
  tasks = std::max<uint64_t>(tasks, 1);
  return SpanBudgetShape{pieces > tasks ? pieces - tasks : 0, std::max<uint64_t>(1, 4 * pieces / tasks)};
}

class SpanTask {
 public:
  SpanTask(const Params& p, store::ShardEngine& engine, const store::LiveSnapshot& masks, const scan::SpanAdmit& admit)
      : p_(p), engine_(engine), masks_(masks), lists_(p.q, CandidateList(p.capacity)), batch_(p), admit_(admit) {}

  // Reads the spans of the feed, all of this task's shard, in turn.
  TaskResult run(scan::SpanFeed& feed) {
    TaskResult out;
    const io::ShardPages pages = engine_.pages();
    auto visit = [&](uint64_t off, const uint8_t* bytes, uint64_t len) { buffer(off, bytes, len); };
    io_conveyor::IoStatus st =
        scan::scan_spans_tiered_on_source(pages, scan::span_source_log(pages), feed, admit_, visit);
    if (!st.ok()) {
      out.failure = st.error();
      return out;
    }
    park();
    runtime::counter_bump(runtime::vec_run_extra[runtime::VecRunExtra::kHeadersApart], apart_);
    runtime::counter_bump(runtime::vec_run_extra[runtime::VecRunExtra::kHeadersDeferred], deferred_.size());
    for (size_t b = 0; b < deferred_.size(); b += kDeferredBatch) {
      const size_t e = std::min(deferred_.size(), b + kDeferredBatch);
      std::vector<objects::RunLinesRequest> reqs;
      for (size_t i = b; i < e; ++i) {
        const RunHeaderView h = run_header_view(deferred_[i].header.data());
        reqs.push_back({h.locator, h.lines, deferred_[i].offset});
      }
      std::vector<uint8_t> lines;
      auto got = objects::vector_run_page_decode(engine_, reqs, lines);
      if (!got.ok()) {
        out.failure = got.error();
        return out;
      }
      for (size_t i = b; i < e; ++i) {
        const objects::RunLinesSpan sp = got.value()[i - b];
        run_score(deferred_[i].header.data(), sp.present ? std::span<const uint8_t>(lines.data() + sp.start, sp.len)
                                                         : std::span<const uint8_t>());
      }
    }
    batch_.flush(lists_);
    out.lists.reserve(p_.q);
    for (auto& l : lists_) out.lists.push_back(l.take_sorted());
    out.error = error_;
    out.max_piece = max_piece_;
    out.partials.reserve(partials_.size());
    for (auto& [id, v] : partials_) out.partials.push_back(std::move(v));
    return out;
  }

 private:
  struct Deferred {
    std::array<uint8_t, 64> header;
    uint64_t offset;
  };

  void buffer(uint64_t off, const uint8_t* bytes, uint64_t len) {
    if (off != last_end_) drop_run();
    // A resident page comes alone and from anywhere in memory: its lines are
    // asked for at once, not one miss after another until the hardware's
    // own prefetch takes up the stream (a page is gone in a few hundred
    // nanoseconds, about the time that takes).
    if (len <= kPage) {
      for (uint64_t at = 0; at < len; at += 64) __builtin_prefetch(bytes + at, 0, 3);
    }
    const uint8_t* run_start = nullptr;  // line 0 in this buffer, when the run began here
    const uint8_t* end = bytes + (len / 64) * 64;
    uint64_t mask = 0;
    uint64_t mask_page = UINT64_MAX;
    for (const uint8_t* c = bytes; c < end; c += 64) {
      const uint64_t o = off + static_cast<uint64_t>(c - bytes);
      if (!masks_.masks.empty()) {
        const uint64_t page = o & ~(kPage - 1);
        if (page != mask_page) {
          mask_page = page;
          const auto it = masks_.masks.find(page);
          mask = it == masks_.masks.end() ? 0 : it->second;
        }
        if ((mask >> ((o & (kPage - 1)) / 64)) & 1) {
          drop_run();
          continue;
        }
      }
      const uint8_t kind = c[0];
      if (kind == kKindCellLine) {
        const uint16_t ordinal = le16(c + 6);
        const uint32_t gen = le32(c + 2);
        if (ordinal == 0) {
          active_ = true;
          run_gen_ = gen;
          line0_ = o;
          seen_ = 1;
          carry_.clear();
          run_start = c;
        } else if (active_ && ordinal == seen_ && gen == run_gen_) {
          ++seen_;
        } else {
          drop_run();
        }
        continue;
      }
      if (kind == kKindRunHeader) {
        const RunHeaderView h = run_header_view(c);
        const uint64_t run_end = h.locator + 64 * uint64_t{h.lines};
        if (h.generation == h.run_gen && o != run_end) ++apart_;
        if (active_ && line0_ == h.locator && seen_ == h.lines && o == run_end) {
          if (run_start != nullptr) {
            run_score(c, std::span<const uint8_t>(run_start, static_cast<size_t>(c - run_start)));
          } else {
            carry_.insert(carry_.end(), bytes, c);
            run_score(c, carry_);
          }
        } else {
          Deferred d;
          std::copy(c, c + 64, d.header.begin());
          d.offset = o;
          deferred_.push_back(d);
        }
        drop_run();
        continue;
      }
      drop_run();
      if (is_piece_kind(kind)) piece(c);
    }
    if (active_) {
      if (run_start != nullptr) carry_.assign(run_start, end);
      else carry_.insert(carry_.end(), bytes, end);
    }
    last_end_ = off + len;
  }

  void drop_run() {
    active_ = false;
    carry_.clear();
  }

  void run_score(const uint8_t* header, std::span<const uint8_t> lines) {
    const RunHeaderView h = run_header_view(header);
    if (h.dtype != kDtypeF32) {
      error_.offer(record(kCodeDtype, h.id, h.dtype));
      return;
    }
    if (h.dims != p_.d) {
      error_.offer(record(kCodeWidth, h.id, h.dims));
      return;
    }
    const RunBind bind = run_binds_header(header, lines);
    if (bind.broken) {
      runtime::counter_bump(runtime::vec_run_extra[runtime::VecRunExtra::kRunsBroken], 1);
      error_.offer(record(kCodeBroken, h.id, bind.line));
      return;
    }
    run_extract_floats(lines, p_.d, batch_.slot());
    batch_.commit(lists_, h.id, true);
  }

  void park() {
    if (!current_) return;
    partials_[current_->id] = std::move(*current_);
    current_.reset();
  }

  void piece(const uint8_t* c) {
    const uint64_t pid = le64(c + 8);
    const uint64_t v = pid >> 4;
    const uint64_t j = pid & 0xF;
    if (p_.d > kPieceMaxDims) {
      error_.offer(record(kCodePieceWide, v));
      return;
    }
    max_piece_ = std::max(max_piece_, static_cast<int>(j));
    if (j >= p_.pieces) return;
    if (!current_ || current_->id != v) {
      park();
      const auto it = partials_.find(v);
      if (it != partials_.end()) {
        current_ = std::move(it->second);
        partials_.erase(it);
      } else {
        current_ = PartialVec{v, std::vector<float>(p_.d, 0.0f), 0, 0, {}};
      }
    }
    if (auto refused = add_piece(p_, *current_, j, c)) {
      error_.offer(*refused);
      return;
    }
    if (current_->mask != p_.needed) return;
    if (current_->extent == p_.d) {
      const bool repeated = scored_l1_ && v <= max_l1_;
      std::copy(current_->x.begin(), current_->x.end(), batch_.slot());
      batch_.commit(lists_, v, repeated);
      if (!scored_l1_ || v > max_l1_) max_l1_ = v;
      scored_l1_ = true;
    } else {
      error_.offer(record(kCodeWidth, v, current_->extent));
    }
    current_.reset();
  }

  const Params& p_;
  store::ShardEngine& engine_;
  const store::LiveSnapshot& masks_;
  std::vector<CandidateList> lists_;
  ScoreBatch batch_;
  L2ErrorRecord error_;
  int max_piece_ = -1;
  PartialTable partials_;
  std::optional<PartialVec> current_;
  bool scored_l1_ = false;
  uint64_t max_l1_ = 0;
  std::vector<Deferred> deferred_;
  uint64_t apart_ = 0;
  // The run in progress.
  bool active_ = false;
  uint32_t run_gen_ = 0;
  uint64_t line0_ = 0;
  uint64_t seen_ = 0;
  std::vector<uint8_t> carry_;
  uint64_t last_end_ = UINT64_MAX;
  const scan::SpanAdmit& admit_;
};

// One task's piece of a shard's span. `group_end` and `group_len` are the
// end and length of the range the grain rule cut it from: they decide, as
// for that range read whole, whether read pages go onto the belt and where
// read-ahead follows.
struct Range {
  size_t shard;
  uint64_t start;
  uint64_t end;
  uint64_t group_end;
  uint64_t group_len;
};

uint64_t div_ceil(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// The merge of a task's partial vector into its shard's table.
void merge_partial(const Params& p, PartialTable& table, PartialVec v) {
  auto [it, fresh] = table.try_emplace(v.id);
  if (fresh) {
    it->second = std::move(v);
    return;
  }
  PartialVec& held = it->second;
  for (uint64_t j = 0; j < kMaxPieces; ++j) {
    if (((v.mask >> j) & 1) == 0) continue;
    const uint64_t first = kPieceFloats * j;
    const uint64_t take = std::min<uint64_t>(first < p.d ? p.d - first : 0, v.counts[j]);
    for (uint64_t i = 0; i < take; ++i) held.x[first + i] = v.x[first + i];
    held.counts[j] = v.counts[j];
  }
  held.mask = static_cast<uint16_t>(held.mask | v.mask);
  held.extent = std::max(held.extent, v.extent);
}

// The pieces a task reads in one call: from `first` on, as the shared
// cursor hands them out, while they are of the task's shard. A piece of
// another shard is left over for the task's next call.
class PieceFeed final : public scan::SpanFeed {
 public:
  PieceFeed(const std::vector<Range>& ranges, std::atomic<size_t>& cursor, size_t shard, size_t first)
      : ranges_(ranges), cursor_(cursor), shard_(shard), held_(first) {}
  bool next(uint64_t& start, uint64_t& end) override {
    if (done_) return false;
    const size_t i = held_ ? *held_ : cursor_.fetch_add(1, std::memory_order_relaxed);
    held_.reset();
    if (i >= ranges_.size()) {
      done_ = true;
      return false;
    }
    if (ranges_[i].shard != shard_) {
      held_ = i;
      done_ = true;
      return false;
    }
    start = ranges_[i].start;
    end = ranges_[i].end;
    return true;
  }
  // The piece taken but not read (of another shard), if any.
  std::optional<size_t> left_over() const { return held_; }

 private:
  const std::vector<Range>& ranges_;
  std::atomic<size_t>& cursor_;
  size_t shard_;
  std::optional<size_t> held_;
  bool done_ = false;
};

struct ShardScan {
  std::vector<std::vector<std::vector<Candidate>>> lists;  // per query, the shard's sorted lists
  PartialTable partials;
};

// One pass over every shard with lists of `capacity`: per shard and query,
// the best `capacity` candidates by scanned distance.
base::Result<std::vector<std::vector<std::vector<Candidate>>>> scan_pass(
    std::span<store::ShardEngine* const> engines, const QueryBlock& queries, uint64_t capacity,
    const std::vector<store::LiveSnapshotRef>& snaps, const std::vector<uint64_t>& ends, uint64_t total,
    const L2ScanWay& way) {
  const uint64_t q = queries.q, d = queries.d;
  const uint64_t pieces = piece_count(d);
  const uint16_t needed = pieces >= 16 ? 0xFFFF : static_cast<uint16_t>((1u << pieces) - 1);
  const Params p{queries.values, q, d, capacity, pieces, needed};
  const uint64_t pool_width = std::max<uint64_t>(runtime::pool_size_once().width, 1);
  const uint64_t w = way.tasks > 0 ? std::min(way.tasks, pool_width)
                                    : l2_task_count(total, q, d, pool_width, runtime::l2_width(pool_width));
  // The grain rule's ranges, one task each, and the pieces of at most
  // way.piece_bytes they are cut into, in log order. The tasks take the pieces
  // from one cursor, so that at any moment they read close together: this
  // disk serves reads spread over one neighbourhood of the file faster than
  // the same reads spread over as many far-apart ranges (and a task that is
  // served slowly no longer holds back a range of its own at the end).
  // Where a piece ends inside a vector, the partial vectors and the
  // deferred headers finish it, as at a range's edge.
  const uint64_t chunk = std::max<uint64_t>(kPage, way.piece_bytes & ~(kPage - 1));
  uint64_t groups = 0;
  std::vector<Range> ranges;
  for (size_t s = 0; s < engines.size(); ++s) {
    const uint64_t end = ends[s];
    if (end == 0) continue;
    const unsigned __int128 num = static_cast<unsigned __int128>(end) * w;
    const uint64_t t = std::max<uint64_t>(1, static_cast<uint64_t>((num + total - 1) / total));
    const uint64_t len = std::max<uint64_t>(1, div_ceil(end / kPage, t)) * kPage;
    for (uint64_t a = 0; a < end; a += len) {
      const uint64_t group_end = std::min(end, a + len);
      ++groups;
      for (uint64_t c = a; c < group_end;) {
        const uint64_t piece_end = c + std::min(chunk, group_end - c);
        ranges.push_back({s, c, piece_end, group_end, group_end - a});
        c = piece_end;
      }
    }
  }
  static const store::LiveSnapshot kNoMasks;
  const std::optional<SpanBudgetShape> shape = span_budget_shape(engines, ends, groups, way.reads_in_flight);
  std::optional<scan::SpanBudget> budget;
  if (shape) budget.emplace(shape->units);
  const uint64_t span_limit = shape ? shape->limit : 0;
  std::atomic<size_t> next{0};
  // Per task, the results of its runs of pieces, each of one shard.
  std::vector<std::vector<std::pair<size_t, TaskResult>>> results(groups);
  runtime::Tasks tasks;
  for (uint64_t g = 0; g < groups; ++g) {
    tasks.emplace_back([&, g] {
      // One ring for all of this task's pieces.
      scan::ScanRingCell cell;
      std::optional<size_t> first = next.fetch_add(1, std::memory_order_relaxed);
      while (first && *first < ranges.size()) {
        const Range& r = ranges[*first];
        PieceFeed feed(ranges, next, r.shard, *first);
        const store::LiveSnapshot& masks = snaps[r.shard] ? *snaps[r.shard] : kNoMasks;
        scan::SpanAdmit admit;
        admit.tag = 1;
        admit.admit_figure = way.admit_by_scan_total ? total : r.group_len;
        admit.scan_end = ends[r.shard];
        admit.ring_cell = &cell;
        admit.budget = budget ? &*budget : nullptr;
        admit.max_pieces = span_limit;
        SpanTask task(p, *engines[r.shard], masks, admit);
        results[g].emplace_back(r.shard, task.run(feed));
        if (results[g].back().second.failure) break;
        first = feed.left_over();
      }
    });
  }
  runtime::run_scoped(std::move(tasks));

  L2ErrorRecord error;
  int max_piece = -1;
  std::vector<ShardScan> shards(engines.size());
  for (auto& s : shards) s.lists.resize(q);
  for (auto& task_results : results) {
    for (auto& [shard, r] : task_results) {
      if (r.failure) return base::error(r.failure->text());
      error.offer(r.error);
      max_piece = std::max(max_piece, r.max_piece);
      ShardScan& s = shards[shard];
      for (uint64_t j = 0; j < q; ++j) s.lists[j].push_back(std::move(r.lists[j]));
      for (PartialVec& v : r.partials) merge_partial(p, s.partials, std::move(v));
    }
  }
  if (d <= kPieceMaxDims && max_piece >= 0 && static_cast<uint64_t>(max_piece) + 1 > pieces) {
    return base::error("top_k_l2: the query has d=" + std::to_string(d) +
                       " but the store holds a float vector with a piece at index " + std::to_string(max_piece) +
                       " (a vector of d=" + std::to_string(d) + " has pieces 0.." + std::to_string(pieces - 1) +
                       "; at most 176 components are storable): a store holds one vector width, query it with that "
                       "width");
  }
  // Vectors whose pieces fell into several tasks, finished from the merged
  // partials; those still missing pieces are fetched by piece id.
  std::vector<std::vector<uint64_t>> missing(engines.size());
  uint64_t missing_total = 0;
  std::optional<std::pair<uint64_t, uint16_t>> smallest_missing;
  std::vector<std::vector<std::vector<Candidate>>> extra(engines.size(), std::vector<std::vector<Candidate>>(q));
  std::vector<float> x(d);
  auto score_into = [&](size_t s, uint64_t id, const float* v) {
    for (uint64_t j = 0; j < q; ++j) extra[s][j].push_back({l2_distance(queries.values + j * d, v, d), id});
  };
  for (size_t s = 0; s < engines.size(); ++s) {
    std::vector<uint64_t> ids;
    ids.reserve(shards[s].partials.size());
    for (const auto& [id, v] : shards[s].partials) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    for (const uint64_t id : ids) {
      const PartialVec& v = shards[s].partials[id];
      if (v.mask == needed) {
        if (v.extent == d) score_into(s, id, v.x.data());
        else error.offer(record(kCodeWidth, id, v.extent));
        continue;
      }
      missing[s].push_back(id);
      ++missing_total;
      if (!smallest_missing || id < smallest_missing->first) smallest_missing = {id, v.mask};
    }
  }
  if (missing_total > kMissingFetchMax) {
    error.offer(record(kCodeMissing, smallest_missing->first, 0, 0, smallest_missing->second));
  } else {
    const uint64_t batch = std::max<uint64_t>(1, kPieceFetchBytes / (64 * pieces));
    for (size_t s = 0; s < engines.size(); ++s) {
      for (size_t b = 0; b < missing[s].size(); b += batch) {
        const size_t e = std::min<size_t>(missing[s].size(), b + batch);
        std::vector<uint64_t> pids;
        for (size_t i = b; i < e; ++i) {
          for (uint64_t j = 0; j < pieces; ++j) pids.push_back(16 * missing[s][i] + j);
        }
        const std::vector<uint8_t> got = scan::read_containers_at(*engines[s], pids);
        for (size_t i = b; i < e; ++i) {
          PartialVec v{missing[s][i], std::vector<float>(d, 0.0f), 0, 0, {}};
          bool refused = false;
          for (uint64_t j = 0; j < pieces && !refused; ++j) {
            const uint8_t* c = got.data() + 64 * ((i - b) * pieces + j);
            if (!is_piece_kind(c[0]) || le64(c + 8) != 16 * v.id + j) continue;
            if (auto r = add_piece(p, v, j, c)) {
              error.offer(*r);
              refused = true;
            }
          }
          if (refused) continue;
          if (v.mask != needed) error.offer(record(kCodeMissing, v.id, 0, 0, v.mask));
          else if (v.extent != d) error.offer(record(kCodeWidth, v.id, v.extent));
          else score_into(s, v.id, v.x.data());
        }
      }
    }
  }
  if (error.held()) return base::error(l2_scan_refusal(error, d, needed));
  std::vector<std::vector<std::vector<Candidate>>> out(engines.size());
  for (size_t s = 0; s < engines.size(); ++s) {
    out[s].resize(q);
    for (uint64_t j = 0; j < q; ++j) {
      sort_candidates_by_distance(extra[s][j]);
      shards[s].lists[j].push_back(std::move(extra[s][j]));
      out[s][j] = top_k_select(shards[s].lists[j], capacity);
    }
  }
  return out;
}

struct Verified {
  std::vector<std::vector<Candidate>> lists;  // per query, current distances, ascending
  bool exact = true;
};

// Re-reads a shard's candidates by id and scores their current form: what
// is gone or no longer a vector of width d drops. The answer is exact when
// at least k candidates still rank at or before the list's last scanned
// candidate, or when the list was not full (every vector was in it).
base::Result<Verified> verify_shard(store::ShardEngine& engine, const QueryBlock& queries, uint64_t k,
                                    uint64_t capacity, const std::vector<std::vector<Candidate>>& lists) {
  std::vector<uint64_t> ids;
  for (const auto& l : lists) {
    for (const Candidate& c : l) ids.push_back(c.id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  Verified out;
  out.lists.resize(queries.q);
  if (ids.empty()) return out;
  auto read = read_vectors_by_id(engine, ids);
  if (!read.ok()) return base::error(read.error().text());
  const uint64_t d = queries.d;
  for (uint64_t j = 0; j < queries.q; ++j) {
    const auto& list = lists[j];
    std::vector<Candidate>& kept = out.lists[j];
    for (const Candidate& c : list) {
      const size_t at = static_cast<size_t>(std::lower_bound(ids.begin(), ids.end(), c.id) - ids.begin());
      const VectorById& v = read.value()[at];
      if ((v.status != kVecRun && v.status != kVecPieces) || v.x.size() != d) continue;
      kept.push_back({l2_distance(queries.values + j * d, v.x.data(), d), c.id});
    }
    sort_candidates_by_distance(kept);
    if (list.size() >= capacity) {
      const Candidate& bound = list.back();
      uint64_t standing = 0;
      for (const Candidate& c : kept) standing += candidate_before(bound, c) ? 0 : 1;
      if (standing < k) out.exact = false;
    }
    if (kept.size() > k) kept.resize(static_cast<size_t>(k));
  }
  return out;
}

}  // namespace

std::string l2_scan_refusal(const L2ErrorRecord& e, uint64_t d, uint16_t needed) {
  const std::string v = std::to_string(e.vector_id);
  const std::string sd = std::to_string(d);
  switch (e.code) {
    case kCodePieceCount:
      return "top_k_l2: float vector " + v + " piece " + std::to_string(e.a) + " records " + std::to_string(e.b) +
             " components (a piece holds 1..=11): refused rather than decoded";
    case kCodeDtype:
      return "top_k_l2: float vector " + v + " records dtype " + std::to_string(e.a) +
             "; this board scores f32 runs (dtype 1) only: refused by name, never decoded as another type";
    case kCodeBroken:
      return "top_k_l2: RUN_BROKEN: float vector " + v + "'s run does not bind to its header at line " +
             std::to_string(e.a) +
             " (its locator, generation, ordinals, cell counts or label disagree): refused rather than scored";
    case kCodeWidth:
      return "top_k_l2: float vector " + v + " has " + std::to_string(e.a) + " components but the query has d=" + sd +
             ": a store holds one vector width, query it with that width";
    case kCodePieceWide:
      return "top_k_l2: float vector " + v + " is stored as layout-1 pieces (at most 176 components) but the query has d=" +
             sd + ": a store holds one vector width, query it with that width";
    default:
      return "top_k_l2: float vector " + v + " is missing piece(s) (present mask " + hex_mask(e.mask) + ", a d=" + sd +
             " vector needs " + hex_mask(needed) + "): refused rather than scored with zeros";
  }
}

uint64_t l2_task_count(uint64_t total_bytes, uint64_t q, uint64_t d, uint64_t pool_width,
                       std::optional<uint64_t> width_override) {
  if (width_override) return std::max<uint64_t>(1, *width_override);
  const uint64_t pieces = piece_count(d);
  uint64_t f = run_lines(d) + 1;
  if (d <= kPieceMaxDims) f = std::min(f, pieces);
  const uint64_t v = std::max<uint64_t>(1, total_bytes / 64 / f);
  const unsigned __int128 num = static_cast<unsigned __int128>(9000) * q;
  const unsigned __int128 den = static_cast<unsigned __int128>(5) * q + 85;
  const uint64_t g = static_cast<uint64_t>((num + den - 1) / den);
  return std::max<uint64_t>(1, std::min(div_ceil(v, std::max<uint64_t>(g, 1)), std::max<uint64_t>(pool_width, 1)));
}

base::Result<std::vector<std::vector<Candidate>>> top_k_l2(std::span<store::ShardEngine* const> engines,
                                                           const QueryBlock& queries, uint64_t k) {
  return top_k_l2_way(engines, queries, k, L2ScanWay{});
}

base::Result<std::vector<std::vector<Candidate>>> top_k_l2_in_pieces(std::span<store::ShardEngine* const> engines,
                                                                     const QueryBlock& queries, uint64_t k,
                                                                     uint64_t piece_bytes) {
  L2ScanWay way;
  way.piece_bytes = piece_bytes;
  return top_k_l2_way(engines, queries, k, way);
}

base::Result<std::vector<std::vector<Candidate>>> top_k_l2_way(std::span<store::ShardEngine* const> engines,
                                                               const QueryBlock& queries, uint64_t k,
                                                               const L2ScanWay& way) {
  const uint64_t q = queries.q;
  std::vector<std::vector<Candidate>> empty(q);
  if (q == 0 || queries.d == 0 || k == 0) return empty;
  if (auto refused = query_block_refusal(queries)) return base::error(*refused);
  std::vector<store::LiveSnapshotRef> snaps(engines.size());
  std::vector<uint64_t> ends(engines.size());
  uint64_t total = 0;
  for (size_t s = 0; s < engines.size(); ++s) {
    snaps[s] = engines[s]->store->live.snapshot();
    ends[s] = engines[s]->durable_end.load(std::memory_order_acquire) & ~(kPage - 1);
    total += ends[s];
  }
  if (total == 0) return empty;
  // No list can hold more candidates than the logs hold containers.
  uint64_t capacity = std::min<uint64_t>(k, total / 64);
  for (;;) {
    auto pass = scan_pass(engines, queries, capacity, snaps, ends, total, way);
    if (!pass.ok()) return base::error(pass.take_error());
    bool exact = true;
    std::vector<std::vector<std::vector<Candidate>>> per_query(q);
    for (size_t s = 0; s < engines.size(); ++s) {
      auto v = verify_shard(*engines[s], queries, k, capacity, pass.value()[s]);
      if (!v.ok()) return base::error(v.take_error());
      exact = exact && v.value().exact;
      for (uint64_t j = 0; j < q; ++j) per_query[j].push_back(std::move(v.value().lists[j]));
    }
    if (exact || capacity >= total / 64) {
      std::vector<std::vector<Candidate>> out(q);
      for (uint64_t j = 0; j < q; ++j) out[j] = top_k_select(per_query[j], k);
      return out;
    }
    capacity = capacity > total / 128 ? total / 64 : 2 * capacity;
  }
}

}  // namespace orvane_engine::vectors
