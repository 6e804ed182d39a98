#include "orvane_engine/src/opening/tail_replay.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/src/huge_pages.hpp"
#include "orvane_engine/src/opening/clean_tail.hpp"
#include "orvane_engine/src/store/container.hpp"

namespace orvane_engine::opening {

namespace {

using io::IoResult;

// The most entries a replay makes room for before it meets them.
constexpr uint64_t kReplayReserveMax = 1ull << 20;

bool is_addressed_run_header(const uint8_t* c) { return (c[0] >> 4) == kFamilyTx && (c[1] & 0xFC) == 0x88; }

}  // namespace

bool ReplayFilter::admits(uint64_t id) const noexcept {
  if (unfiltered()) return true;
  if (n_shards < 2 || id % n_shards == shard_index) return false;
  if ((mode & 1) != 0 && (id < 16 || (id / 16) % n_shards == shard_index)) return false;
  return true;
}

namespace {

void enter_entry(store::LiveIdMap& table, uint64_t id, uint64_t at, uint32_t generation, uint8_t flags) {
  const store::LiveIdValue value{at, generation, flags};
  auto [it, fresh] = table.entries.try_emplace(id, value);
  if (!fresh && store::container_is_newer(generation, at, it->second.generation, it->second.offset)) it->second = value;
}

}  // namespace

TailReplayVisitor::TailReplayVisitor(ReplayFilter filter, bool edge_ids_tracked, bool holds_grid_runs,
                                     ReplayKeep keep)
    : filter_(filter), track_edges_(filter.unfiltered() && edge_ids_tracked), grid_(holds_grid_runs), keep_(keep) {}

void TailReplayVisitor::enter(uint64_t id, uint64_t at, uint32_t generation, uint8_t flags) {
  out_.largest_entered = std::max(out_.largest_entered, id);
  if (keep_ == ReplayKeep::kRunsInTable) {
    const store::LiveEntry e{id, at, generation, flags};
    if (run_n_ > 0 && store::live_entry_follows(run_last_, e)) {
      run_last_ = e;
      ++run_n_;
      return;
    }
    enter_held_run();
    run_first_ = run_last_ = e;
    run_n_ = 1;
  } else if (keep_ == ReplayKeep::kTable) {
    enter_entry(out_.table, id, at, generation, flags);
  } else {
    out_.in_order.push_back({id, at, generation, flags});
  }
}

void TailReplayVisitor::enter_held_run() {
  if (run_n_ == 0) return;
  store::LiveIdTable& t = out_.table.entries;
  const store::LiveEntry& e = run_first_;
  const auto newer = [](const store::LiveIdValue& v, const store::LiveIdValue& old) {
    return store::container_is_newer(v.generation, v.offset, old.generation, old.offset);
  };
  if (run_n_ > 1) {
    t.enter_run(e.id, run_n_, e.offset, e.generation, e.flags,
                [&](uint64_t, const store::LiveIdValue& v, const store::LiveIdValue& old) { return newer(v, old); });
  } else {
    const store::LiveIdValue value{e.offset, e.generation, e.flags};
    t.enter(e.id, value, false, [&](const store::LiveIdValue& old) { return newer(value, old); });
    ++alone_;
  }
  met_ += run_n_;
  run_n_ = 0;
}

namespace {

// Enters entries [from, to) in order. The table is larger than the cache:
// the slot of an id a few entries ahead is loaded while this one is
// entered (up to `ahead_end`, the entries known to be there).
void enter_run(store::LiveIdMap& table, const store::LiveEntry* entries, size_t from, size_t to, size_t ahead_end) {
  constexpr size_t kAhead = 16;
  for (size_t k = from; k < to; ++k) {
    if (k + kAhead < ahead_end) table.entries.prefetch(entries[k + kAhead].id);
    const store::LiveEntry& e = entries[k];
    enter_entry(table, e.id, e.offset, e.generation, e.flags);
  }
}

}  // namespace

void tail_replay_enter(TailReplay& replay) {
  auto& entries = replay.in_order;
  // Nothing kept in order (the table was made as the walk went): the table
  // is whole, and may hold group entries that its size counts but no room
  // it would be given here serves.
  if (entries.empty()) return;
  store::LiveIdTable& table = replay.table.entries;
  // One entry per container met, but a tail of rewrites holds far fewer ids.
  table.reserve(table.size() + std::min<uint64_t>(entries.size(), kReplayReserveMax));
  enter_run(replay.table, entries.data(), 0, entries.size(), entries.size());
  decltype(replay.in_order)().swap(entries);
}

bool TailReplayVisitor::step_plain(const uint8_t* c) {
  if (container_is_empty(c)) return false;
  const uint32_t g = container_generation(c);
  const uint64_t id = container_id(c);
  const uint8_t kind = container_kind(c);
  const uint8_t family = container_family(c);
  if (g != 0) ++out_.records;
  if (container_is_tombstone_kind(c)) {
    if (!container_is_edge_tombstone(c)) {
      ++out_.tombstones;
      out_.updated_ids_seen = true;
      if (filter_.admits(id)) enter(id, p_, g, kReplayTombstone);
    } else if (track_edges_) {
      out_.updated_ids_seen = true;
      enter(id, p_, g, kReplayEdgeTombstone);
    }
  } else if (family == kFamilyEdge) {
    if (track_edges_) enter(id, p_, g, kReplayEdge);
  } else if (family == kFamilyRecord || (family == kFamilyVector && kind != kKindCellLine)) {
    if (kind == kKindVectorRun) out_.holds_vector_runs = true;
    if (g > 1) out_.updated_ids_seen = true;
    if (filter_.admits(id)) enter(id, p_, g, kReplayRecord);
  }
  // Cell lines, objects and every other family are passed over.
  return true;
}

store::ChunkStep TailReplayVisitor::operator()(const store::LogChunk& chunk) {
  if (!started_) {
    p_ = chunk.walk_start;
    started_ = true;
    // A replay of every id enters about one id per container of a fresh
    // tail: room for them up front spares the table its doublings (each a
    // fresh array and a rehash). Bounded, as a tail of rewrites of few ids
    // needs far less.
    if (filter_.unfiltered() && !reserved_) {
      const uint64_t room =
          std::min<uint64_t>((chunk.walk_end - chunk.walk_start) / kContainerBytes, kReplayReserveMax);
      if (keep_ == ReplayKeep::kTable) {
        out_.table.entries.reserve(room);
      } else if (keep_ == ReplayKeep::kInOrder) {
        out_.in_order.reserve(room);
      }
    }
  }
  if (ended_) return store::ChunkStep::stop();
  p_ = std::max(p_, chunk.offset);
  store::ChunkStep step = grid_ ? visit_grid(chunk) : visit_plain(chunk);
  if (keep_ == ReplayKeep::kRunsInTable && !room_judged_ && met_ > 0) {
    // A tail of scattered ids takes a slot per entry: room for them once
    // the first chunk shows them spares the table its doublings. A tail of
    // runs needs next to none.
    room_judged_ = true;
    if (2 * alone_ > met_) out_.table.entries.reserve(std::min(scattered_room_, kReplayReserveMax));
  }
  return step;
}

store::ChunkStep TailReplayVisitor::visit_plain(const store::LogChunk& chunk) {
  // A table larger than the cache misses on nearly every entry: the slot of
  // the id a few containers ahead is loaded while this one is entered.
  constexpr uint64_t kAhead = 16 * kContainerBytes;
  for (; p_ + kContainerBytes <= chunk.end(); p_ += kContainerBytes) {
    if (keep_ == ReplayKeep::kTable && p_ + kAhead + kContainerBytes <= chunk.end()) {
      out_.table.entries.prefetch(container_id(chunk.bytes.data() + (p_ + kAhead - chunk.offset)));
    }
    const uint8_t* c = chunk.bytes.data() + (p_ - chunk.offset);
    if (judge_ && !container_is_empty(c) && judge_->wants(c) && !judge_->feed(p_, c)) {
      out_.shape_cap = judge_->refused_page();
      out_.shape_why = judge_->why();
      end_data();
      return store::ChunkStep::stop();
    }
    if (!step_plain(c)) {
      if (judge_) judge_->end();
      end_data();
      return store::ChunkStep::stop();
    }
  }
  return store::ChunkStep::go_on();
}

void TailReplayVisitor::enter_addressed_run(const uint8_t* c, uint64_t at) {
  ++out_.records;
  const uint64_t id = container_id(c);
  if (is_addressed_run_header(c) && filter_.admits(id)) enter(id, at, container_generation(c), kReplayRecord);
}

namespace {

// A page a grid writer wrote as a header page: a chunk header listing its run
// headers (pads after them), or one run header at slot 0 whose data begins
// on the next page, or right after it, with pads filling the page.
bool grid_header_page(const uint8_t* page, uint64_t at, uint64_t end) {
  using Tag = RunHeaderClass::Tag;
  const RunHeaderClass cls = run_header_classify(page, at, end);
  if (cls.tag == Tag::kGrid) return page_run_headers_classify(page, at, cls.runs, end).tag == PageClass::Tag::kHeaders;
  if (cls.tag != Tag::kTxRun) return false;
  const uint64_t data = load_le64(page + 24);
  if (data == at + kContainerBytes) return true;
  if (data != at + kPageBytes) return false;
  for (uint64_t k = kContainerBytes; k < kPageBytes; k += kContainerBytes) {
    if (!container_is_pad(page + k)) return false;
  }
  return true;
}

}  // namespace

store::ChunkStep TailReplayVisitor::visit_grid(const store::LogChunk& chunk) {
  using Tag = RunHeaderClass::Tag;
  while (p_ + kContainerBytes <= chunk.end()) {
    if (seek_from_ != UINT64_MAX) {
      p_ = (p_ + kPageBytes - 1) / kPageBytes * kPageBytes;
      if (p_ + kPageBytes > chunk.end()) break;
      if (!grid_header_page(chunk.bytes.data() + (p_ - chunk.offset), p_, chunk.walk_end)) {
        p_ += kPageBytes;
        continue;
      }
      out_.skipped.push_back({seek_from_, p_});
      seek_from_ = UINT64_MAX;
    }
    const uint8_t* c = chunk.bytes.data() + (p_ - chunk.offset);
    const RunHeaderClass cls = run_header_classify(c, p_, chunk.walk_end);
    switch (cls.tag) {
      case Tag::kNotAHeader:
        // Zeros, or pads that begin a page: no header where one was due.
        if (container_is_empty(c) || (p_ % kPageBytes == 0 && container_is_pad(c))) {
          seek_header();
          break;
        }
        (void)step_plain(c);
        p_ += kContainerBytes;
        break;
      case Tag::kTxRun:
        enter_addressed_run(c, p_);
        p_ += cls.run_bytes;
        break;
      case Tag::kGrid: {
        // A grid header is page-aligned and chunks end on pages, so its page
        // lies in this chunk; the header page it names may lie further on.
        if (p_ + kPageBytes > chunk.end()) {
          end_data();
          return store::ChunkStep::stop();
        }
        const PageClass page = page_run_headers_classify(c, p_, cls.runs, chunk.walk_end);
        if (page.tag == PageClass::Tag::kForeign) return store::ChunkStep::fail(page.text);
        if (page.tag != PageClass::Tag::kHeaders) {
          seek_header();
          break;
        }
        for (const RunHeaderAt& h : page.headers) enter_addressed_run(h.bytes.data(), h.log_offset);
        p_ = cls.header_page;
        break;
      }
      case Tag::kInvalid:
        seek_header();
        break;
      case Tag::kForeign:
        return store::ChunkStep::fail(foreign_grid_header_text(c, p_));
    }
  }
  return store::ChunkStep::go_on();
}

TailReplay TailReplayVisitor::take(const store::LogWalkSpan& span) && {
  enter_held_run();
  // No header page after the last missing one: the data ends there.
  if (seek_from_ != UINT64_MAX) end_at(seek_from_);
  out_.log_end = ended_ ? log_end_ : span.end;
  return std::move(out_);
}

io::IoResult<TailReplay> replay_log(const store::LogWalkSource& source, uint64_t from, uint64_t to, store::WalkBound bound,
                                    ReplayFilter filter) {
  TailReplayVisitor visitor(filter, source.edge_ids_tracked, source.holds_grid_runs);
  IoResult<store::LogWalkSpan> span =
      store::for_each_log_chunk(source, from, to, bound, [&visitor](const store::LogChunk& c) { return visitor(c); });
  if (!span.ok()) return span.error();
  return std::move(visitor).take(span.value());
}

io::IoResult<TailReplay> open_tail_replay(const store::LogWalkSource& source, uint64_t watermark) {
  return open_tail_replay(source, watermark, {});
}

io::IoResult<TailReplay> open_tail_replay(const store::LogWalkSource& source, uint64_t watermark,
                                          const std::function<void(uint64_t, const uint8_t*)>& pages,
                                          ReplayKeep keep, uint64_t clean_from, uint64_t room,
                                          uint64_t judge_from) {
  TailReplayVisitor visitor(ReplayFilter::every_id(), source.edge_ids_tracked, source.holds_grid_runs, keep);
  if (keep == ReplayKeep::kRunsInTable) visitor.room_for_scattered(room);
  if (judge_from != UINT64_MAX && !source.holds_grid_runs) visitor.judge_shapes(judge_from);
  bool judging = clean_from != UINT64_MAX && !source.holds_grid_runs;
  uint64_t cap = UINT64_MAX;
  IoResult<store::LogWalkSpan> span =
      store::for_each_log_chunk(source, watermark, UINT64_MAX, store::WalkBound::kFileEnd, [&](const store::LogChunk& whole) {
        store::LogChunk c = whole;
        for (uint64_t k = 0; judging && k + kPageBytes <= c.bytes.size(); k += kPageBytes) {
          if (c.offset + k < clean_from) continue;
          const CleanPageLook look = clean_tail_page_look(c.bytes.data() + k);
          if (look == CleanPageLook::kLogEnds) judging = false;
          if (look == CleanPageLook::kForeign) {
            cap = c.offset + k;
            c.bytes = c.bytes.first(k);
            judging = false;
          }
        }
        if (pages) {
          for (uint64_t k = 0; k + kPageBytes <= c.bytes.size(); k += kPageBytes) {
            pages(c.offset + k, c.bytes.data() + k);
          }
        }
        const store::ChunkStep step = visitor(c);
        if (cap == UINT64_MAX) return step;
        visitor.end_at(cap);
        return store::ChunkStep::stop();
      });
  if (!span.ok()) return span.error();
  TailReplay out = std::move(visitor).take(span.value());
  out.clean_cap = cap;
  return out;
}

io::IoResult<uint64_t> foreign_ids_merge(const store::LogWalkSource& source, uint64_t to, store::LiveIdMap& target,
                                         ReplayFilter filter, store::WalkBound bound) {
  IoResult<TailReplay> found = replay_log(source, 0, to, bound, filter);
  if (!found.ok()) return found.error();
  const store::LiveIdMap& table = found.value().table;
  for (const auto& [id, v] : table.entries) {
    auto [it, fresh] = target.entries.try_emplace(id, v);
    if (!fresh && store::container_is_newer(v.generation, v.offset, it->second.generation, it->second.offset)) {
      it->second = v;
    }
  }
  return static_cast<uint64_t>(table.entries.size());
}

io::IoResult<std::vector<uint64_t>> log_live_ids(const store::LogWalkSource& source) {
  IoResult<TailReplay> found = replay_log(source, 0, UINT64_MAX, store::WalkBound::kDurableEnd, ReplayFilter::every_id());
  if (!found.ok()) return found.error();
  std::vector<uint64_t> ids;
  for (const auto& [id, v] : found.value().table.entries) {
    if (v.flags == kReplayRecord) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

void encode_ids_le(std::span<const uint64_t> ids, uint8_t* out) {
  for (size_t i = 0; i < ids.size(); ++i) store_le64(out + 8 * i, ids[i]);
}

}  // namespace orvane_engine::opening
