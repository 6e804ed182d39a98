/*
 * Folds byte 8 of the containers of an id range, picking a road by how the store is laid out.
 * checksum_prologue runs first in both public reads: it clamps the range and already holds the
 * final answer when the range is bad or empty or the store is image-backed, through planned_fold
 * or else fold_ids_one_by_one. Past the prologue, both reads work on log offsets from
 * direct_locate and pull single pages into one reused PageBuffer. A page that fails to read ends
 * the call with an error instead of a partial fold.
 */
#include "orvane_engine/src/read/measured/checksum_reads.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/src/panic.hpp"
#include "orvane_engine/src/io/file_io.hpp"
#include "orvane_engine/src/read/fetch_planner.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::read {

namespace {

constexpr uint64_t kPage = io::kPageSize;
constexpr uint64_t kPageMask = ~(kPage - 1);
// Ids the planner serves at once.
constexpr uint64_t kPlanChunk = 65536;
// What the output of an id the planner did not serve keeps.
constexpr uint8_t kUnserved = 0xFF;

bool unserved(const uint8_t* c) {
  for (uint64_t i = 0; i < kContainerBytes; ++i) {
    if (c[i] != kUnserved) return false;
  }
  return true;
}

// The planned road: false when the planner failed somewhere.
bool planned_fold(store::ShardEngine& engine, IdRange range, FoldPair& fold) {
  // On false, fold still holds the chunks added so far, so the caller must drop it rather than
  // continue from it.
  std::vector<uint64_t> ids;
  std::vector<uint8_t> out;
  for (uint64_t from = range.first; from < range.end;) {
    // Taking the minimum with what is left keeps the sum from passing range.end, so it cannot
    // overflow near the top of the id space.
    const uint64_t to = from + std::min(kPlanChunk, range.end - from);
    ids.clear();
    for (uint64_t id = from; id < to; ++id) ids.push_back(id);
    from = to;
    // Refilled for every chunk, so a record from the chunk before cannot be counted again for a
    // slot the planner leaves untouched.
    out.assign(ids.size() * kContainerBytes, kUnserved);
    if (!fetch_plan_pages_into(engine, ids, out.data(), out.size()).ok()) return false;
    for (size_t i = 0; i < ids.size(); ++i) {
      const uint8_t* c = out.data() + i * kContainerBytes;
      // An id without a record is no failure on this road: its slot is passed over and the count
      // stays smaller.
      if (container_id(c) == ids[i] && !unserved(c)) fold.add(c[8]);
    }
  }
  return true;
}

// The log offset of an id on a store without an image: not dead, and held
// by a dense slot or the sparse index.
std::optional<uint64_t> direct_locate(const store::LiveIndex& live, uint64_t id) {
  // The dead plane outranks the index: a dead id is reported as not located without a lookup.
  if (live.dead_plane().is_dead(id)) return std::nullopt;
  const std::optional<store::IndexHit> hit = live.locate().lookup(id);
  if (!hit) return std::nullopt;
  return hit->offset;
}

void check_position(uint64_t pos) {
  // The whole container must lie inside the one page that gets read. With 4096-byte pages and
  // 64-byte containers the last position is 4032; beyond it a container would run past the page
  // buffer. This panics instead of returning an error.
  if (pos > kPage - kContainerBytes) base::panic("checksum read: container position " + std::to_string(pos));
}

class PageBuffer {
 public:
  PageBuffer() : buf_(io::page_buf_alloc(kPage)) { io::numa_bind_local(buf_.addr(), kPage); }
  uint8_t* data() const { return buf_.addr(); }

 private:
  io::PageBuf buf_;
};

io::IoError page_error(std::string_view op, uint64_t page, const std::string& what, const io::IoError& e) {
  return io::IoError::msg(std::string(op) + ": " + what + ": the log page at offset " + std::to_string(page) +
                          " could not be read: " + e.text());
}

}  // namespace

io::IoResult<FoldPair> fold_ids_one_by_one(store::ShardEngine& engine, std::string_view op, IdRange range) {
  // One context serves the whole range. The first unreadable id ends the fold with an error, while
  // an id that is simply not found is skipped.
  const store::ResolveContext ctx = store::engine_resolve_context(engine);
  FoldPair fold;
  for (uint64_t id = range.first; id < range.end; ++id) {
    const store::CheckedRead r = store::resolve_ids_for_read_checked(ctx, id);
    if (r.state == store::CheckedRead::kUnreadable) return unreadable_id_error(op, id, r);
    if (r.state == store::CheckedRead::kFound) fold.add((*r.container)[8]);
  }
  return fold;
}

namespace {

// What both reads do before their direct roads: the cut range, and the whole
// answer when the range is empty or the store reads through its planner.
struct Prologue {
  io::IoResult<IdRange> range = IdRange{};
  // When set, the caller must return it and leave the range alone. When empty, the range is valid
  // and not empty, and the store was seen without an image.
  std::optional<io::IoResult<FoldPair>> answer;
};

Prologue checksum_prologue(store::ShardEngine& engine, std::string_view op, uint64_t first, uint64_t end) {
  Prologue p;
  p.range = clamp_engine_range(engine, op, first, end);
  if (!p.range.ok()) {
    p.answer = io::IoResult<FoldPair>(p.range.error());
  } else if (p.range.value().empty()) {
    p.answer = FoldPair{};
  } else if (engine.store->live.image_backed.load(std::memory_order_acquire)) {
    // Local on purpose: if planned_fold fails halfway, its partial sum is dropped and
    // fold_ids_one_by_one starts again from zero, so no id counts twice.
    FoldPair fold;
    p.answer = planned_fold(engine, p.range.value(), fold) ? io::IoResult<FoldPair>(fold)
                                                            : fold_ids_one_by_one(engine, op, p.range.value());
  }
  return p;
}

}  // namespace

io::IoResult<FoldPair> read_checksum(store::ShardEngine& engine, uint64_t first, uint64_t end) {
  Prologue p = checksum_prologue(engine, "read_checksum", first, end);
  if (p.answer) return std::move(*p.answer);
  const io::IoResult<IdRange>& range = p.range;
  store::LiveIndex& live = engine.store->live;
  PageBuffer buf;
  io::TierStats& tier = engine.tier;
  FoldPair fold;
  for (uint64_t id = range.value().first; id < range.value().end; ++id) {
    const std::optional<uint64_t> o = direct_locate(live, id);
    if (!o) continue;
    // Offset 0x5040 splits into page 0x5000 and position 0x40, and the byte folded below is number
    // 0x48 of the buffer.
    const uint64_t page = *o & kPageMask;
    const uint64_t pos = *o & ~kPageMask;
    check_position(pos);
    if (io::IoStatus st = io::pread_exact(engine.log_fd, buf.data(), kPage, page); !st.ok()) {
      return page_error("read_checksum", page, "id " + std::to_string(id), st.error());
    }
    if (tier.recording()) {
      tier.note_disk_read(page);
      tier.add_disk_pages(1);
    }
    fold.add(buf.data()[pos + 8]);
  }
  return fold;
}

io::IoResult<FoldPair> read_coalesced_checksum(store::ShardEngine& engine, uint64_t first, uint64_t end) {
  Prologue p = checksum_prologue(engine, "read_coalesced_checksum", first, end);
  if (p.answer) return std::move(*p.answer);
  const io::IoResult<IdRange>& range = p.range;
  store::LiveIndex& live = engine.store->live;
  // Page -> the container slots (position / 64) of its ids, in id order.
  std::map<uint64_t, std::vector<uint8_t>> pages;
  uint64_t located = 0;
  for (uint64_t id = range.value().first; id < range.value().end; ++id) {
    const std::optional<uint64_t> o = direct_locate(live, id);
    if (!o) continue;
    // Checked before the insert, which bounds the map's memory: exactly kCoalesceMaxIds located
    // ids still pass and the next one fails the call. Ids that are dead or not in the index do not
    // count towards the limit.
    if (++located > kCoalesceMaxIds) {
      return io::IoError::msg("read_coalesced_checksum: the range [" + std::to_string(first) + ", " +
                                  std::to_string(range.value().end) + ") locates more than " +
                                  std::to_string(kCoalesceMaxIds) + " ids to coalesce: read it in pieces",
                              io::IoError::Kind::kInvalidInput);
    }
    check_position(*o & ~kPageMask);
    // A page has 64 slots, so the number fits one byte once check_position has passed. Offset
    // 0x5080 is stored as slot 2 under page 0x5000 and folded later from byte 2 * 64 + 8 = 136.
    pages[*o & kPageMask].push_back(static_cast<uint8_t>((*o & ~kPageMask) / kContainerBytes));
  }
  PageBuffer buf;
  FoldPair fold;
  // Each page's slot list is freed as soon as it is folded; erase hands back the next page, so the
  // loop must not advance the iterator itself.
  for (auto it = pages.begin(); it != pages.end(); it = pages.erase(it)) {
    if (io::IoStatus st = io::pread_exact(engine.log_fd, buf.data(), kPage, it->first); !st.ok()) {
      return page_error("read_coalesced_checksum", it->first, std::to_string(it->second.size()) + " ids",
                        st.error());
    }
    for (const uint8_t slot : it->second) fold.add(buf.data()[slot * kContainerBytes + 8]);
  }
  return fold;
}

}  // namespace orvane_engine::read
