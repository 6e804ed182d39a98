/*
 * Turns the ranks of the next level into page reads. frontier_run_step cuts them into chunks per
 * image, chunk_plan queues each chunk as runs grouped by node page, and flush works the queue off
 * in three pooled stages: a census of absent node pages, the node reads with a scan of the records
 * for extents, and the extent sweeps. Each stage must end before the next starts, because it reads
 * vectors the earlier tasks filled. One Call carries the queue, the page allowance and the
 * tallies, and both read stages go through ring_read_to_belt.
 */
#include "orvane_engine/src/walks/walk_prefetch.hpp"

#include <algorithm>
#include <atomic>
#include <numeric>

#include "base/src/panic.hpp"
#include "orvane_engine/src/belt/belt.hpp"
#include "orvane_engine/src/fatnode/fat_format.hpp"
#include "orvane_engine/src/fatnode/fat_read.hpp"
#include "orvane_engine/src/io/ring.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"
#include "orvane_engine/src/walks/walk_budget.hpp"

namespace orvane_engine::walks {
namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kExtentSpanLimit = 8192;

// Ranks of one image that one census task and one read task handle. The census sorts them in place
// and the read task relies on that order.
struct Run {
  uint64_t image = 0;
  std::vector<uint32_t> ranks;
};

// State of one frontier_run_step. The queue and pending belong to the calling thread, while the
// atomics are shared with the tasks of a flush. The allowance runs down over all flushes of the
// call, and pages that fail to read are not credited back.
struct Call {
  std::span<ShardEngine* const> images;
  // c is the rank count that closes a chunk, cap the queued rank count that forces a flush first,
  // and width the number of tasks one image may be split into.
  uint64_t c = 1023, cap = 0, width = 1, slots = 256;
  std::atomic<uint64_t> allowance{0}, admitted{0}, shortfall{0}, sweep{0};
  std::vector<Run> queue;
  uint64_t pending = 0;
};

bool resident(uint64_t key, uint8_t kind, uint64_t page) {
  belt::PageRef ref = belt::belt_lookup(key, kind, page);
  return static_cast<bool>(ref);
}

uint64_t pool_width() { return std::max<uint64_t>(1, runtime::pool_size_once().width); }

void flush(Call& call) {
  if (call.queue.empty()) return;
  std::vector<Run> runs = std::move(call.queue);
  call.queue.clear();
  call.pending = 0;
  const size_t k = runs.size();
  // Census: the node pages of each run that the belt lacks.
  std::vector<std::vector<uint64_t>> census(k);
  runtime::Tasks tasks;
  for (size_t i = 0; i < k; ++i) {
    // Each task writes its own census entry and nothing else in the vector, so no lock is needed.
    tasks.emplace_back([&, i] {
      Run& r = runs[i];
      std::sort(r.ranks.begin(), r.ranks.end());
      ShardEngine& s = *call.images[r.image];
      const fatnode::FatFacts* f = fatnode::fat_store_facts(s);
      if (f == nullptr) return;
      // After the sort, ranks on one page are neighbours, so comparing with the last page is
      // enough to list it once. UINT64_MAX is no page offset and matches nothing.
      uint64_t last = UINT64_MAX;
      for (uint32_t rank : r.ranks) {
        const uint64_t p = fatnode::node_page(*f, rank);
        if (p == last) continue;
        last = p;
        if (!resident(s.belt_file_key, fatnode::kNodeKind, p)) census[i].push_back(p);
      }
    });
  }
  runtime::run_scoped_or_inline(std::move(tasks), 0, 0);
  std::vector<uint64_t> lengths(k);
  for (size_t i = 0; i < k; ++i) lengths[i] = census[i].size();
  const std::vector<uint64_t> shares = prefetch_fair_shares(lengths, call.allowance.load());
  const uint64_t granted = std::accumulate(shares.begin(), shares.end(), uint64_t{0});
  uint64_t seen = call.allowance.load();
  // The node pages are paid for before the reads start, so the allowance the next tasks load is
  // what remains for extents.
  while (!call.allowance.compare_exchange_weak(seen, seen >= granted ? seen - granted : 0)) {
  }
  // Node pages, then each run's extent pages.
  std::vector<std::vector<uint64_t>> extents(k);
  runtime::Tasks reads;
  for (size_t i = 0; i < k; ++i) {
    reads.emplace_back([&, i] {
      Run& r = runs[i];
      ShardEngine& s = *call.images[r.image];
      const fatnode::FatFacts* f = fatnode::fat_store_facts(s);
      if (f == nullptr) return;
      std::vector<uint64_t>& list = census[i];
      // The census is in page order, so a run over its share loses its highest pages. They count
      // as shortfall.
      if (list.size() > shares[i]) {
        call.shortfall.fetch_add(list.size() - shares[i]);
        list.resize(shares[i]);
      }
      if (!list.empty()) {
        call.admitted.fetch_add(ring_read_to_belt(s.log_fd, s.belt_file_key, fatnode::kNodeKind, list, call.slots));
      }
      uint64_t last = UINT64_MAX;
      belt::PageRef page;
      for (uint32_t rank : r.ranks) {
        const uint64_t o = fatnode::node_offset(*f, rank);
        const uint64_t p = o / kPage * kPage;
        if (p != last) {
          // What is left of the allowance bounds the extent pages worth collecting. It is tested
          // when the scan moves to a new node page, so one page's records may overshoot it.
          if (extents[i].size() >= call.allowance.load()) break;
          page = belt::belt_lookup(s.belt_file_key, fatnode::kNodeKind, p);
          last = p;
        }
        // The node page can still be absent, for example when it fell outside the share or its
        // read stopped. Its ranks then contribute no extents.
        if (!page) continue;
        const uint8_t* rec = page.data() + (o - p);
        if ((rec[0] >> 4) != 7 || (rec[1] & fatnode::kNodeOverflow) == 0 || (rec[1] & fatnode::kNodeNoLiveEdges) != 0) {
          continue;
        }
        const uint64_t deg = load_le32(rec + 12);
        const uint64_t start = load_le64(rec + 16);
        // An extent need not start on a page boundary. With start 8128 and 2 blocks, end is 8256,
        // first is 4096 and span is 2, so pages 4096 and 8192 are listed.
        const uint64_t end = start + fatnode::blocks_of(deg) * 64;
        const uint64_t first = start / kPage * kPage;
        const uint64_t span = (end - first + kPage - 1) / kPage;
        if (span < 1 || span > kExtentSpanLimit) continue;
        for (uint64_t q = first; q < end; q += kPage) {
          // This drops a repeat of the page just listed; other repeats go when the lists of an
          // image are merged.
          if (extents[i].empty() || extents[i].back() != q) extents[i].push_back(q);
        }
      }
    });
  }
  runtime::run_scoped_or_inline(std::move(reads), 0, 0);
  // One extent list per image, swept in slices of 64 pages or more.
  struct Slice {
    uint64_t image;
    std::vector<uint64_t> pages;
  };
  std::vector<Slice> slices;
  for (size_t i = 0; i < k;) {
    std::vector<uint64_t> merged;
    size_t j = i;
    // Runs of one image are adjacent because frontier_run_step queues image by image, so this
    // gathers all of an image's extents in the flush.
    for (; j < k && runs[j].image == runs[i].image; ++j) merged.insert(merged.end(), extents[j].begin(), extents[j].end());
    std::sort(merged.begin(), merged.end());
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    if (!merged.empty()) {
      // With 200 pages and width 8, t is 3 and per is 67, giving slices of 67, 67 and 66 pages.
      const uint64_t t = std::min<uint64_t>(std::max<uint64_t>(merged.size() / 64, 1), call.width);
      const uint64_t per = (merged.size() + t - 1) / t;
      for (uint64_t at = 0; at < merged.size(); at += per) {
        slices.push_back({runs[i].image, std::vector<uint64_t>(merged.begin() + static_cast<ptrdiff_t>(at),
                                                               merged.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(at + per, merged.size())))});
      }
    }
    i = j;
  }
  runtime::Tasks sweeps;
  for (size_t i = 0; i < slices.size(); ++i) {
    sweeps.emplace_back([&, i] {
      ShardEngine& s = *call.images[slices[i].image];
      std::vector<uint64_t> missing;
      for (uint64_t p : slices[i].pages) {
        // Residency is tested before claiming, so pages already on the belt cost no allowance.
        if (!resident(s.belt_file_key, fatnode::kNodeKind, p)) missing.push_back(p);
      }
      uint64_t have = call.allowance.load();
      uint64_t e = 0;
      for (;;) {
        e = std::min<uint64_t>(missing.size(), have);
        // A failed exchange reloads have, and e is worked out again from it. Concurrent sweeps
        // therefore never claim more than the allowance holds together.
        if (e == 0 || call.allowance.compare_exchange_weak(have, have - e)) break;
      }
      call.shortfall.fetch_add(missing.size() - e);
      if (e == 0) return;
      missing.resize(e);
      call.sweep.fetch_add(ring_read_to_belt(s.log_fd, s.belt_file_key, fatnode::kNodeKind, missing, call.slots));
    });
  }
  runtime::run_scoped_or_inline(std::move(sweeps), 0, 0);
}

void chunk_plan(Call& call, uint64_t image, std::vector<uint32_t>&& ranks) {
  if (ranks.empty()) return;
  const uint64_t c = ranks.size();
  // Flushing comes before queueing, so the queue passes cap only when a single chunk is larger
  // than cap by itself.
  if (call.pending + c > call.cap && !call.queue.empty()) flush(call);
  const fatnode::FatFacts* f = fatnode::fat_store_facts(*call.images[image]);
  const uint64_t base = f != nullptr ? f->node_table_base : 64;
  // Chunks under 8192 ranks stay one run; 10000 ranks make 2 if width allows.
  const uint64_t g = c < 4096 ? 1 : std::min<uint64_t>(c / 4096, call.width);
  std::vector<std::vector<uint32_t>> groups(g);
  // Grouping by page number keeps all ranks of a node page in one run, so two runs of a chunk
  // never list the same page. With base 64, rank 62 lies at 4032 on page 0 and rank 63 at 4096 on
  // page 1.
  for (uint32_t r : ranks) groups[((static_cast<uint64_t>(r) * 64 + base) >> 12) % g].push_back(r);
  for (auto& grp : groups) {
    if (!grp.empty()) call.queue.push_back({image, std::move(grp)});
  }
  call.pending += c;
}

}  // namespace

// Going from short to long lets what a short run leaves unused raise the shares of the longer
// ones. Lengths 10, 2, 6 with allowance 12 give 2 (of 12/3), then 5 (of 10/2), then 5, answered as
// 5, 2, 5.
std::vector<uint64_t> prefetch_fair_shares(std::span<const uint64_t> lengths, uint64_t allowance) {
  std::vector<uint64_t> shares(lengths.begin(), lengths.end());
  const uint64_t sum = std::accumulate(lengths.begin(), lengths.end(), uint64_t{0});
  if (sum <= allowance) return shares;
  std::vector<size_t> order(lengths.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return lengths[a] < lengths[b]; });
  uint64_t a = allowance;
  uint64_t n = lengths.size();
  for (size_t i : order) {
    shares[i] = std::min(a / n, lengths[i]);
    a -= shares[i];
    --n;
  }
  return shares;
}

uint64_t ring_read_to_belt(int fd, uint64_t file_key, uint8_t kind, std::span<const uint64_t> pages, uint64_t slots) {
  belt::Belt& belt = belt::belt();
  if (!belt.armed() || pages.empty()) return 0;
  std::vector<uint64_t> missing;
  for (uint64_t p : pages) {
    if (!resident(file_key, kind, p)) missing.push_back(p);
  }
  if (missing.empty()) return 0;
  runtime::counter_bump(runtime::snapshot[runtime::Snapshot::kDevicePageReads], missing.size());
  auto leased = io::ring_pool_take(io::page_ring_pool());
  if (!leased.ok()) return 0;
  io::PoolGuard& lease = leased.value();
  // Slots of 0 become 1, and no more slots are used than there are pages to read.
  const uint64_t f = std::min<uint64_t>({std::max<uint64_t>(slots, 1), 256, missing.size()});
  if (f * kPage > lease.buf_len()) {
    base::panic("prefetch_fat_level: " + std::to_string(std::min<uint64_t>(slots, 256)) + " slots x 4096 B do not fit the ring's " +
                std::to_string(lease.buf_len()) + " B registered buffer (wrong pool class)");
  }
  io::RawRing& ring = lease.ring();
  std::vector<uint64_t> slot_page(f);
  // Slot k owns bytes k * 4096 onward of the leased buffer, and its completion carries k back.
  // slot_page tells which page the slot holds, so it must not be queued again before that page is
  // dealt with.
  auto queue = [&](uint64_t k, uint64_t page) {
    io_uring_sqe* sqe = ring.get_sqe();
    if (sqe == nullptr) return false;
    io::prep_lease_read(sqe, lease, fd, page, k * kPage, kPage, k);
    slot_page[k] = page;
    return true;
  };
  uint64_t next = 0;
  while (next < f && queue(next, missing[next])) ++next;
  if (next == 0) return 0;
  uint64_t in_flight = next;
  uint64_t admitted = 0;
  while (in_flight > 0) {
    auto entered = io::uring_enter(ring, 1);
    if (!entered.ok()) return admitted;
    std::vector<uint64_t> done;
    uint64_t reaped = 0;
    bool stop = false;
    for (io_uring_cqe* cqe = ring.peek_cqe(); cqe != nullptr; cqe = ring.peek_cqe()) {
      const uint64_t k = cqe->user_data;
      const int32_t res = cqe->res;
      ring.cqe_seen();
      ++reaped;
      // A failed or short completion ends this read: a page shorter than
      // 4096 bytes would put stale bytes of the slot on the belt.
      if (!completion_whole(res)) {
        runtime::counter_bump(runtime::integrity_extra[runtime::IntegrityExtra::kPageReadErrors], 1);
        stop = true;
        break;
      }
      runtime::disk_read_add(file_key, kPage);
      done.push_back(k);
    }
    ring.cq_publish();
    runtime::counter_bump(runtime::snapshot[runtime::Snapshot::kPageReadCompletions], reaped);
    for (uint64_t k : done) {
      // Another task may have brought the page in since the first test; it is then neither
      // admitted nor counted again.
      if (!resident(file_key, kind, slot_page[k])) {
        belt.admit(file_key, kind, slot_page[k], belt::PageRef::new_single(lease.buf() + k * kPage), 1, 0, 0);
        ++admitted;
      }
      // Pages reaped ahead of a failed completion are still admitted, but their slots take no new
      // reads.
      if (stop) continue;
      if (next < missing.size() && queue(k, missing[next])) {
        ++next;
      } else {
        // A slot with nothing to queue retires. The loop ends when all have, even if a full
        // submission queue left pages unread.
        --in_flight;
      }
    }
    if (stop) return admitted;
  }
  return admitted;
}

void frontier_run_step(std::span<ShardEngine* const> images, const LevelRuns& next, uint64_t depth) {
  belt::Belt& belt = belt::belt();
  if (!belt.armed() || images.empty() || next.empty()) return;
  uint64_t d = 0;
  // d counts the images with something to read; chunk cap and pool width are both scaled by it.
  for (size_t j = 0; j < std::min(images.size(), next.size()); ++j) d += next[j]->handed() != 0;
  if (d == 0) return;
  Call call;
  call.images = images;
  call.slots = prefetch_slots(depth);
  call.c = walk_chunk_ranks();
  call.cap = sat_mul(call.c, d);
  call.width = std::max<uint64_t>(1, pool_width() / d);
  call.allowance = belt.prefetch_allowance();
  for (size_t j = 0; j < next.size() && j < images.size(); ++j) {
    if (next[j]->handed() == 0) continue;
    std::vector<uint32_t> chunk;
    next[j]->for_each_memory_page([&](const FrontierPage& p) {
      if (p.count() >= 1024) base::panic("prefetch: a frontier page count of 1024 or more");
      chunk.insert(chunk.end(), p.ranks().begin(), p.ranks().end());
      // A chunk closes at a page boundary, so it can exceed c by up to 1022 ranks. The exchange is
      // what empties it: chunk_plan copies from its argument without moving it out, so a plain
      // move would send the same ranks again.
      if (chunk.size() >= call.c) chunk_plan(call, j, std::exchange(chunk, {}));
    });
    chunk_plan(call, j, std::move(chunk));
  }
  // The last chunks are still queued here, since chunk_plan flushes only to make room.
  flush(call);
  const uint64_t admitted = call.admitted.load() + call.sweep.load();
  if (admitted != 0) runtime::counter_add(runtime::predict_extra[runtime::PredictExtra::kProposedPrefetchPages], admitted);
  if (call.shortfall.load() != 0) {
    runtime::counter_add(runtime::prefetch_lane_extra[runtime::PrefetchLaneExtra::kShortfall], call.shortfall.load());
  }
  if (call.sweep.load() != 0) {
    runtime::counter_add(runtime::prefetch_lane_extra[runtime::PrefetchLaneExtra::kExtentPagesAdmitted], call.sweep.load());
  }
}

}  // namespace orvane_engine::walks
