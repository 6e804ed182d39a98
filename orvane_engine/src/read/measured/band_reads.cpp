/*
 * Folds the containers of an id band into one FoldPair along two separate roads.
 * batch_read_pages_fold clamps the band, then either hands an image-backed store to
 * fold_ids_one_by_one or lets pages_fold look up log offsets, sort them by page and read the pages
 * through a leased ring. read_band_batched_pos cuts the band into slices that band_range_fold
 * works through as pool tasks, each with its own buffers and result slot. The order in which reads
 * or tasks finish does not shape the answer: pages_fold parks each byte under its band index, and
 * the sliced read joins its parts by slice number.
 */
#include "orvane_engine/src/read/measured/band_reads.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "orvane_engine/src/read/fetch_exec.hpp"
#include "orvane_engine/src/read/measured/checksum_reads.hpp"
#include "orvane_engine/src/read/measured/page_runs.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/runtime/settings.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/src/store/container.hpp"
#include "orvane_engine/src/store/engine.hpp"
#include "orvane_engine/src/store/engine_services.hpp"
#include "orvane_engine/src/store/store_state.hpp"

namespace orvane_engine::read {

namespace {

constexpr uint64_t kPage = io::kPageSize;
constexpr uint64_t kPageMask = ~(kPage - 1);

// Nanoseconds in, whole microseconds out; b must not be earlier than a, or the unsigned difference
// wraps.
uint64_t us_between(uint64_t a, uint64_t b) { return (b - a) / 1000; }

// A located id of the band: its page number and key ((band index << 12) |
// position in the page).
struct Located {
  uint64_t page_no;
  uint64_t key;
  // Sorting by page first brings the ids of one page together. Within a page the band index in the
  // key's high bits decides, so no two entries compare equal.
  bool operator<(const Located& o) const { return page_no != o.page_no ? page_no < o.page_no : key < o.key; }
};

io::IoResult<FoldPair> pages_fold(store::ShardEngine& engine, IdRange band, uint64_t depth, io::RingPool& pool) {
  store::LiveIndex& live = engine.store->live;
  io::TierStats& tier = engine.tier;
  const bool tier_on = tier.recording();
  std::vector<Located> located;
  for (uint64_t id = band.first; id < band.end; ++id) {
    if (live.dead_plane().is_dead(id)) continue;
    if (tier_on) tier.locate_lookups.fetch_add(1, std::memory_order_relaxed);
    const std::optional<store::IndexHit> hit = live.locate().lookup(id);
    if (!hit) continue;
    // size() is taken before the push, so it is this id's index among the located ones. The third
    // located id at offset 0x5040 gets page_no 5 and key (2 << 12) | 0x040 = 0x2040.
    located.push_back(Located{hit->offset >> 12, (uint64_t{located.size()} << 12) | (hit->offset & ~kPageMask)});
  }
  const uint64_t n = located.size();
  if (n == 0) return FoldPair{};
  const bool profile = runtime::profile_on();
  const uint64_t t0 = monotonic_ns();

  std::sort(located.begin(), located.end());
  // Distinct pages, each with the first of its keys.
  std::vector<uint64_t> pages;
  std::vector<uint64_t> key_begin;
  for (uint64_t i = 0; i < n; ++i) {
    if (i == 0 || located[i].page_no != located[i - 1].page_no) {
      pages.push_back(located[i].page_no << 12);
      key_begin.push_back(i);
    }
  }
  // A closing bound, so that key_begin[j + 1] also exists for the last page.
  key_begin.push_back(n);
  const uint64_t p = pages.size();
  const uint64_t t1 = monotonic_ns();

  std::vector<PageRun> runs = cut_page_runs(pages);
  // The division drops the remainder, so the average must reach 8 pages: 23 pages in 3 runs give 7
  // and stay narrow, 24 in 3 give 8 and go wide.
  const bool wide = p / runs.size() > 7;
  // A narrow read asks for every page on its own.
  if (!wide) {
    runs.clear();
    for (const uint64_t page : pages) runs.push_back(PageRun{page, 1});
  }
  // The distinct page each run starts at.
  std::vector<uint64_t> run_page(runs.size());
  // A running sum of run lengths: runs of 3, 2 and 4 pages start at distinct pages 0, 3 and 5. The
  // step adds runs[r].pages before r moves on, and that order matters.
  for (uint64_t r = 0, j = 0; r < runs.size(); j += runs[r].pages, ++r) run_page[r] = j;

  io::IoResult<io::PoolGuard> leased = io::ring_pool_take(pool);
  if (!leased.ok()) return leased.error();
  std::vector<uint8_t> bytes(n);
  const RunReads how{.fd = engine.log_fd,
                     .window_bytes = wide ? kRunMaxPages * kPage : kPage,
                     .in_flight = wide ? std::min<uint64_t>(depth, 64) : std::min(depth, p),
                     .waves = wide,
                     .disk_key = engine.belt_file_key,
                     .what = "batch_read_pages_fold"};
  io::IoStatus read = read_page_runs(leased.value(), how, runs, [&](size_t r, const uint8_t* window) {
    bool first_key = true;
    for (uint64_t k = 0; k < runs[r].pages; ++k) {
      const uint64_t j = run_page[r] + k;
      for (uint64_t i = key_begin[j]; i < key_begin[j + 1]; ++i) {
        const uint64_t key = located[i].key;
        // The high part of the key puts the byte back at its band index, whichever run completes
        // first; the low 12 bits find the container in its page. Each index belongs to one id, so
        // no entry is written twice.
        bytes[key >> 12] = window[k * kPage + (key & ~kPageMask) + 8];
        if (!tier_on) continue;
        if (first_key) {
          tier.note_disk_read(pages[j]);
        } else {
          tier.note_sighting(pages[j]);
        }
        first_key = false;
      }
    }
  });
  // The lease ends before the status is looked at, so a failed read gives the rings back as well,
  // and the fold below runs without holding them.
  leased.value().release();
  if (!read.ok()) return read.error();
  if (tier_on) tier.add_disk_pages(runs.size());
  const uint64_t t2 = monotonic_ns();
  FoldPair fold;
  for (const uint8_t b : bytes) fold.add(b);
  const uint64_t t3 = monotonic_ns();
  if (profile) {
    std::fprintf(stderr,
                 "[PROFILE batch_read_pages_fold] n=%" PRIu64 " D=%" PRIu64 " coalesce=%" PRIu64 "us device=%" PRIu64
                 "us fold=%" PRIu64 "us\n",
                 n, p, us_between(t0, t1), us_between(t1, t2), us_between(t2, t3));
  }
  return fold;
}

// The fold of records [lo, hi) of one chunk: kinds below 0x10 are skipped.
FoldPair fold_block(const uint8_t* records, uint64_t lo, uint64_t hi) {
  FoldPair f;
  for (uint64_t i = lo; i < hi; ++i) {
    const uint8_t* c = records + i * kContainerBytes;
    // Fetches eight 64-byte records ahead. A prefetch is only a hint and does not fault, so the
    // last records of the chunk need no special case.
    __builtin_prefetch(c + 512);
    // Adds the whole eight-byte word at byte 8, where pages_fold adds just the single byte there.
    // An all-zero record has kind 0 and drops out here.
    if (c[0] >= 0x10) f.add(load_le64(c + 8));
  }
  return f;
}

bool blank(const uint8_t* c) {
  for (uint64_t i = 0; i < kContainerBytes; ++i) {
    if (c[i] != 0) return false;
  }
  return true;
}

}  // namespace

uint64_t band_depth(uint64_t depth) noexcept {
  if (depth == 0 || depth > 256) return 256;
  return depth <= 8 ? 8 : depth;
}

io::IoResult<FoldPair> batch_read_pages_fold(store::ShardEngine& engine, uint64_t first, uint64_t end, uint64_t depth,
                                             io::RingPool& pool) {
  io::IoResult<IdRange> band = clamp_engine_range(engine, "batch_read_pages_fold", first, end);
  if (!band.ok()) return band.error();
  if (band.value().empty()) return FoldPair{};
  engine.access_log.note_range(band.value().first, band.value().size());
  // pages_fold reads its offsets from the log descriptor alone, so a store that also keeps
  // containers in an image has to take the resolving road.
  if (engine.store->live.image_backed.load(std::memory_order_acquire)) {
    return fold_ids_one_by_one(engine, "batch_read_pages_fold", band.value());
  }
  return pages_fold(engine, band.value(), band_depth(depth), pool);
}

io::IoResult<FoldPair> band_range_fold(store::ShardEngine& engine, uint64_t from, uint64_t to) {
  // Also keeps to - from below from wrapping, and lets a caller pass an empty slice.
  if (from >= to) return FoldPair{};
  // Sized for the largest chunk of this call; a shorter last chunk uses the front of the same
  // buffers.
  const uint64_t room = std::min(to - from, kBandChunkIds);
  std::vector<uint64_t> ids(room);
  std::vector<uint8_t> records(room * kContainerBytes);
  std::optional<store::ResolveContext> ctx;
  FoldPair all;
  for (uint64_t b = from; b < to;) {
    const uint64_t l = std::min(to - b, kBandChunkIds);
    for (uint64_t i = 0; i < l; ++i) ids[i] = b + i;
    // The buffer is reused, so without this a record left from the previous chunk would pass for
    // an answer to an id the executor did not serve.
    std::memset(records.data(), 0, l * kContainerBytes);
    fetch_execute(engine, std::span<const uint64_t>(ids.data(), l), records.data(), l * kContainerBytes);
    // The executor leaves the record of an id it could not serve blank, as
    // it does for an id the store does not hold: those ask once more, and
    // one whose container cannot be read is the band's error.
    for (uint64_t i = 0; i < l; ++i) {
      uint8_t* c = records.data() + i * kContainerBytes;
      if (!blank(c)) continue;
      // Built at the first blank record and then kept for the remaining chunks; a band served in
      // full never pays for it.
      if (!ctx) ctx.emplace(store::engine_resolve_context(engine));
      const store::CheckedRead r = store::resolve_ids_for_read_checked(*ctx, ids[i]);
      if (r.state == store::CheckedRead::kUnreadable) return unreadable_id_error("band_range_fold", ids[i], r);
      // An id that is neither found nor unreadable keeps its zero record, which fold_block skips,
      // so it adds nothing to the count.
      if (r.state == store::CheckedRead::kFound) std::memcpy(c, r.container->data(), kContainerBytes);
    }
    // Eight independent chains over contiguous blocks, joined in order.
    const uint64_t q = l / 8, rem = l % 8;
    FoldPair chunk;
    for (uint64_t j = 0; j < 8; ++j) {
      const uint64_t lo = j * q + std::min(j, rem);
      chunk.join(fold_block(records.data(), lo, lo + q + (j < rem ? 1 : 0)));
    }
    all.join(chunk);
    b += l;
  }
  return all;
}

io::IoResult<FoldPair> read_band_batched_pos(store::ShardEngine& engine, uint64_t first, uint64_t end, uint64_t width) {
  io::IoResult<IdRange> clamped = clamp_engine_range(engine, "read_band_batched_pos", first, end);
  if (!clamped.ok()) return clamped.error();
  const IdRange band = clamped.value();
  if (band.empty()) return FoldPair{};
  engine.access_log.note_range(band.first, band.size());
  const uint64_t w = width != 0 ? width : std::max<uint64_t>(runtime::pool_size_once().width, 1);
  if (band.size() < kBandFanMinIds || w < 2) return band_range_fold(engine, band.first, band.end);
  // Rounded up so that w slices cover the band: 4097 ids over 8 tasks give q = 513, and the last
  // slice holds the remaining 506.
  const uint64_t q = (band.size() + w - 1) / w;
  std::vector<std::optional<io::IoResult<FoldPair>>> parts(w);
  runtime::Tasks tasks;
  tasks.reserve(w);
  for (uint64_t t = 0; t < w; ++t) {
    // With many tasks the rounding can use up the band early: 5000 ids at w = 4096 give q = 2, so
    // from t = 2500 on lo stops at band.end and the slice is empty.
    const uint64_t lo = band.first + std::min(t * q, band.size());
    const uint64_t hi = std::min(band.end, lo + q);
    // Each task writes only its own entry of a vector that is already full size, so the tasks need
    // no lock. parts and engine are captured by reference, and the loop below dereferences every
    // entry, so all tasks must have finished by then.
    tasks.emplace_back([&parts, &engine, t, lo, hi] { parts[t] = band_range_fold(engine, lo, hi); });
  }
  runtime::worker_pool_start();
  runtime::run_scoped_or_inline(std::move(tasks), 0, 0);
  FoldPair all;
  for (const auto& part : parts) {
    // With several failed slices, the error of the lowest one is returned, not the one that
    // happened first.
    if (!part->ok()) return part->error();
    all.join(part->value());
  }
  return all;
}

}  // namespace orvane_engine::read
