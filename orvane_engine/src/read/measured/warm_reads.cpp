/*
 * Folds the containers of an id range into a checksum and a served count, by two routes. The slot
 * route holds one mutex for the call, finds ids one by one and folds a single byte per container.
 * The table route turns ids into log offsets a chunk at a time and passes those to read_warm_ids.
 * When the table route fans out, threads work on separate sub-ranges and their answers are joined
 * in ascending id order afterwards, checksum and count together.
 */
#include "orvane_engine/src/read/measured/warm_reads.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "base/src/panic.hpp"
#include "orvane_engine/src/belt/belt.hpp"
#include "orvane_engine/src/io/file_io.hpp"
#include "orvane_engine/src/read/measured/read_range.hpp"
#include "base/src/scoped_threads.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/runtime/settings.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::read {

namespace {

constexpr uint64_t kPage = io::kPageSize;
constexpr uint64_t kPageMask = ~(kPage - 1);
// Ids whose offsets one read_warm_ids call takes (a multiple of its 1024).
constexpr uint64_t kWarmRangeChunk = 65536;
// Distance, in ids, between the lookup under way and the map entry being prefetched.
constexpr uint64_t kProbeAhead = 8;

// The callers pass parts in ascending id order. The checksum is joined as a pair with its served
// count, so both fields are written back from the same FoldPair; warm_hits is a plain sum.
void join(WarmReadAnswer& all, const WarmReadAnswer& part) {
  FoldPair f{all.checksum, all.served};
  f.join(FoldPair{part.checksum, part.served});
  all.checksum = f.checksum;
  all.served = f.count;
  all.warm_hits += part.warm_hits;
}

// The WarmSlots of one read_warm call, held under their mutex.
class SlotReader {
 public:
  // Keeps a reference to the slots, so the caller has to hold their mutex for as long as the
  // reader lives. The staging page is bound to the local node before the first read fills it.
  SlotReader(store::ShardEngine& engine, std::vector<io::WarmSlot>& slots)
      : engine_(engine), slots_(slots), buf_(io::page_buf_alloc(kPage)) {
    io::numa_bind_local(buf_.addr(), kPage);
  }

  // Folds the low id byte of the container at log offset `o`.
  io::IoStatus read(uint64_t id, uint64_t o, WarmReadAnswer& a) {
    const uint64_t page = o & kPageMask;
    const uint64_t pos = o & ~kPageMask;
    // A container must lie wholly inside its page, or the byte taken from the slot below could lie
    // outside the page copy. With 4096-byte pages and 64-byte containers the last accepted
    // position is 4032.
    if (pos > kPage - kContainerBytes) base::panic("read_warm: container position " + std::to_string(pos));
    // The mask needs a slot count that is a power of two and not zero. With 4 slots, offset 20544
    // has page number 5 and lands in slot 5 & 3 = 1; page number 1 shares that slot, so reading
    // one evicts the other.
    io::WarmSlot& slot = slots_[(o >> 12) & (slots_.size() - 1)];
    io::TierStats& tier = engine_.tier;
    if (slot.page == page) {
      ++a.warm_hits;
      if (tier.recording()) tier.note_sighting(page);
    } else {
      // The page is read into the staging buffer first. A failed read therefore leaves the slot
      // with its old page number and the bytes that belong to it.
      if (io::IoStatus st = io::pread_exact(engine_.log_fd, buf_.addr(), kPage, page); !st.ok()) {
        return io::IoError::msg("read_warm: id " + std::to_string(id) + ": the log page at offset " +
                                std::to_string(page) + " could not be read: " + st.error().text());
      }
      slot.page = page;
      std::memcpy(slot.bytes.get(), buf_.addr(), kPage);
      if (tier.recording()) {
        tier.note_disk_read(page);
        tier.add_disk_pages(1);
      }
    }
    add(a, slot.bytes[pos + 8]);
    return {};
  }

  // Also used for image containers, which do not pass through a slot; every fold goes with one
  // count, which join depends on.
  static void add(WarmReadAnswer& a, uint64_t v) {
    a.checksum = rotl_fold(a.checksum, v);
    ++a.served;
  }

 private:
  store::ShardEngine& engine_;
  std::vector<io::WarmSlot>& slots_;
  io::PageBuf buf_;
};

// An equal count keeps the pages cached by earlier calls. Another count drops them all, because a
// page's slot index depends on the count. Call it with the slots' mutex held.
void size_slots(std::vector<io::WarmSlot>& slots, uint64_t count) {
  if (slots.size() == count) return;
  slots.clear();
  slots.resize(count);
  for (io::WarmSlot& s : slots) s.bytes.reset(new uint8_t[kPage]());
}

}  // namespace

io::IoResult<WarmReadAnswer> read_warm(store::ShardEngine& engine, uint64_t first, uint64_t end) {
  io::IoResult<IdRange> range = clamp_engine_range(engine, "read_warm", first, end);
  if (!range.ok()) return range.error();
  const uint64_t count = io::warm_page_slot_count(belt::belt().total_budget());
  // Held until the return, so the page reads of this call run under the lock too.
  base::PoisonGuard<std::unique_lock<std::mutex>> held(engine.warm_slots.mu);
  std::vector<io::WarmSlot>& slots = engine.warm_slots.slots;
  size_slots(slots, count);
  WarmReadAnswer a;
  if (range.value().empty()) return a;
  SlotReader reader(engine, slots);
  store::LiveIndex& live = engine.store->live;
  if (live.image_backed.load(std::memory_order_acquire)) {
    const store::ResolveContext ctx = store::engine_resolve_context(engine);
    for (uint64_t id = range.value().first; id < range.value().end; ++id) {
      const store::Current c = store::resolve_current(ctx, id, store::CatchUp::kPastBacklog);
      if (c.source == store::Current::Source::kNone) {
        // An id with no container and no unreadable slot is simply absent and is skipped. An
        // unreadable image slot fails the whole call instead, so the checksum does not silently
        // leave that id out.
        if (c.unreadable_slot == store::kNoOffset) continue;
        store::CheckedRead r;
        r.file = store::ContainerFile::kDenseImage;
        r.offset = c.unreadable_slot;
        return unreadable_id_error("read_warm", id, r);
      }
      if (c.dead) continue;
      if (c.source == store::Current::Source::kImage) {
        const uint8_t* b = c.image_container->data();
        // The image slot counts when it holds a record head with a non-zero generation. Byte 8 is
        // the same byte the slot route folds from a log page.
        if (container_is_record_head(b) && container_generation(b) != 0) SlotReader::add(a, b[8]);
        continue;
      }
      if (io::IoStatus st = reader.read(id, c.offset, a); !st.ok()) return st.error();
    }
    return a;
  }
  for (uint64_t id = range.value().first; id < range.value().end; ++id) {
    if (live.dead_plane().is_dead(id)) continue;
    const std::optional<store::IndexHit> hit = live.locate().lookup(id);
    if (!hit) continue;
    if (io::IoStatus st = reader.read(id, hit->offset, a); !st.ok()) return st.error();
  }
  return a;
}

io::IoResult<WarmReadAnswer> read_warm_range(store::ShardEngine& engine, io::WarmPageTable& table, uint64_t first,
                                             uint64_t end) {
  WarmReadAnswer all;
  store::LiveIndex& live = engine.store->live;
  const bool image_backed = live.image_backed.load(std::memory_order_acquire);
  // Taken once, so every chunk of the range looks its ids up in the same map.
  const store::LiveIdMapRef map = image_backed ? live.live_map() : nullptr;
  std::vector<uint64_t> offsets;
  for (uint64_t from = first; from < end;) {
    // Taking the minimum with end - from keeps the sum from passing end. For [0, 100000) the
    // chunks are [0, 65536) and [65536, 100000), the second with 34464 ids.
    const uint64_t to = from + std::min(kWarmRangeChunk, end - from);
    // Every id starts as kNoOffset, and one that is not found keeps it, so position i still stands
    // for id from + i.
    offsets.assign(to - from, store::kNoOffset);
    for (uint64_t id = from; id < to; ++id) {
      uint64_t& o = offsets[id - from];
      if (image_backed) {
        // The probes of a range are scattered over the table: start the
        // one a few ids on before waiting for this one.
        if (map && id + kProbeAhead < to) map->entries.prefetch(id + kProbeAhead);
        const store::LiveIdHit v = map ? map->find(id) : nullptr;
        if (v != nullptr && (v->flags & store::kLiveDead) == 0) o = v->offset;
      } else if (const std::optional<store::IndexHit> hit = live.locate().lookup(id)) {
        o = hit->offset;
      }
    }
    from = to;
    io::IoResult<WarmReadAnswer> part = read_warm_ids(engine, table, offsets);
    if (!part.ok()) return part.error();
    join(all, part.value());
  }
  return all;
}

io::IoResult<WarmReadAnswer> read_warm_seqlock(store::ShardEngine& engine, uint64_t first, uint64_t end, uint64_t width,
                                               bool fan) {
  io::IoResult<IdRange> clamped = clamp_engine_range(engine, "read_warm_seqlock", first, end);
  if (!clamped.ok()) return clamped.error();
  const IdRange range = clamped.value();
  if (range.empty()) return WarmReadAnswer{};
  io::WarmPageTable& table = engine.warm.get();
  // Noted once for the clamped range and before any read, so a read that fails later has still
  // been recorded.
  engine.access_log.note_range(range.first, range.size());
  // The width test also keeps a width of 0 away from the division below.
  if (!fan || range.size() < kWarmFanMinIds || width < 2) return read_warm_range(engine, table, range.first, range.end);

  // Rounded up so that width lanes cover the range: 4097 ids over 4 threads give t = 1025 and
  // lanes of 1025, 1025, 1025 and 1022.
  const uint64_t t = (range.size() + width - 1) / width;
  // Each thread writes its own element, so the vector needs no lock.
  std::vector<std::optional<io::IoResult<WarmReadAnswer>>> answers(width);
  base::run_scoped_threads(width, [&](uint64_t i) {
    // The minimum keeps late lanes inside the range. With 4096 ids and width 5000, t is 1 and the
    // lanes from 4096 on start at the end and are empty.
    const uint64_t lo = range.first + std::min(i * t, range.size());
    const uint64_t hi = std::min(range.end, lo + t);
    answers[i] = read_warm_range(engine, table, lo, hi);
  });
  WarmReadAnswer all;
  // Going by lane index keeps the fold in id order, and of several failures the one lowest in the
  // range is returned.
  for (uint64_t i = 0; i < width; ++i) {
    if (!answers[i]->ok()) return answers[i]->error();
    join(all, answers[i]->value());
  }
  return all;
}

io::IoResult<WarmReadAnswer> read_warm_seqlock(store::ShardEngine& engine, uint64_t first, uint64_t end) {
  const uint64_t width = std::max<uint64_t>(runtime::pool_size_once().width, 1);
  return read_warm_seqlock(engine, first, end, width, runtime::warm_fan());
}

}  // namespace orvane_engine::read
