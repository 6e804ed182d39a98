/*
 * Expands one level of a walk over a fat image: it reads the node record of each frontier rank and
 * hands the destinations to the route. Inline edges are handled in a first round of tasks;
 * overflow extents found there are collected and read in a second round, split by degree. Tasks
 * write to their own TaskOut, buckets and tier record, and the calling thread merges the results
 * after each round. Buckets must be finished, since that delivers their partly filled pages and
 * reports their first handover error.
 */
#include "orvane_engine/src/graph/level_expand.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <unordered_set>
#include <utility>

#include "orvane_engine/src/fatnode/fat_format.hpp"
#include "orvane_engine/src/fatnode/fat_read.hpp"
#include "orvane_engine/src/runtime/conv_counters.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"

namespace orvane_engine::graph {

namespace {

using Clock = std::chrono::steady_clock;

uint64_t ns_since(Clock::time_point t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count());
}

// op_extra entries 15 and 16 and spill_extra 1..4, 1-based as the counter
// table names them.
void op_extra_add(size_t entry, uint64_t v) {
  runtime::counter_add(runtime::op_extra[static_cast<runtime::OpExtra>(entry - 1)], v);
}
void spill_extra_add(size_t entry, uint64_t v) {
  runtime::counter_add(runtime::spill_extra[static_cast<runtime::SpillExtra>(entry - 1)], v);
}

// 0 selects the default of 256 and 1 to 8 become 8; a larger depth is used as given.
uint64_t expand_depth(uint64_t d) { return d == 0 ? 256 : d <= 8 ? 8 : d; }

struct OverflowItem {
  uint64_t offset = 0;
  uint32_t degree = 0;
};

// One task's results. A read failure and a handover failure are kept apart so that the caller can
// report the first kind before the second.
struct TaskOut {
  uint64_t entries = 0, queued = 0;
  std::vector<uint64_t> out_ids;
  std::vector<OverflowItem> items;
  std::optional<io::IoError> error, bucket_error;
};

// Expands `items` in batches of whole items holding fewer than `cap` pages.
io::IoStatus expand_items(store::ShardEngine& store, const fatnode::FatFacts& f, std::span<const OverflowItem> items,
                          uint64_t cap, uint64_t depth, WalkRoute& route, FrontierBuckets& buckets, TaskOut& out,
                          fatnode::TierTouch& tier, fatnode::RankPages& rank_pages) {
  for (size_t at = 0; at < items.size();) {
    std::vector<uint64_t> pages;
    size_t end = at;
    // The count is tested before an item is added, so the last item may carry the batch past cap:
    // at cap 4096, 4090 pages held and an item of 10 make a read of 4100. An item larger than cap
    // still makes progress this way.
    while (end < items.size() && pages.size() < cap) {
      fatnode::for_each_extent_page(items[end].offset, items[end].degree, [&](uint64_t p) { pages.push_back(p); });
      ++end;
    }
    const auto t0 = Clock::now();
    auto map = fatnode::read_image_pages(store, fatnode::kNodeKind, pages, depth);
    if (!map.ok()) return map.error();
    spill_extra_add(1, ns_since(t0));
    spill_extra_add(3, pages.size());
    spill_extra_add(4, end - at);
    const auto t1 = Clock::now();
    for (size_t i = at; i < end; ++i) {
      const OverflowItem& it = items[i];
      if (it.offset % fatnode::kSlot != 0) {
        return io::IoError::msg("fat_expand_level: torn/invalid overflow container", io::IoError::Kind::kInvalidData);
      }
      uint64_t done = 0;
      // The walk is led by entries taken, not by blocks: a block with count 0 adds nothing to done
      // and the next slot is read.
      for (uint64_t p = it.offset; done < it.degree; p += fatnode::kSlot) {
        const uint8_t* page = map.value().page(fatnode::page_floor(p));
        if (page == nullptr) return io::IoError::msg("fat_expand_level: overflow page missing from batch");
        const uint8_t* b = page + (p - fatnode::page_floor(p));
        if (!fatnode::block_nibble_ok(b)) {
          return io::IoError::msg("fat_expand_level: torn/invalid overflow container", io::IoError::Kind::kInvalidData);
        }
        tier.visit(fatnode::page_floor(p));
        const uint32_t c = static_cast<uint32_t>(b[6] | b[7] << 8);
        if (c == 0) continue;
        // The count comes from the file, so it is bounded by the block's capacity and by what the
        // degree still allows; with degree 10 and 8 done, at most 2 are taken.
        const uint64_t use = std::min<uint64_t>(std::min<uint32_t>(c, fatnode::kBlockEntries), it.degree - done);
        for (uint64_t k = 0; k < use; ++k) {
          const uint32_t d = fatnode::block_dest(b, static_cast<uint32_t>(k));
          if (d < f.node_count) (void)route.place(d, store, f, out.queued, buckets, out.out_ids, rank_pages);
        }
        // Destinations skipped for lying outside the node table are counted too, so entries may
        // exceed the number of places made.
        out.entries += use;
        done += use;
      }
    }
    spill_extra_add(2, ns_since(t1));
    at = end;
  }
  return {};
}

}  // namespace

void FrontierBuckets::push(size_t image, uint32_t rank) {
  std::vector<uint32_t>& page = current_[image];
  page.push_back(rank);
  if (page.size() == kBucketPageRanks) {
    // With a sink a full page leaves at once; otherwise it waits in full_, so that the shared
    // state is locked only in finish.
    if (FrontierSink* sink = states_[image].sink; sink != nullptr) {
      // Every page is handed over even after a failure; the first one is
      // the answer of finish.
      io::IoStatus s = sink->handover(std::move(page));
      if (!s.ok() && !first_error_) first_error_ = s.error();
    } else {
      full_.emplace_back(image, std::move(page));
    }
    page.clear();
  }
}

// Sinks get their partial pages first, and clearing those keeps them out of the last loop. Other
// images receive their full pages before the partial one, in the order they were filled. The
// stored error is handed out once and then forgotten.
io::IoStatus FrontierBuckets::finish() {
  for (size_t i = 0; i < current_.size(); ++i) {
    FrontierSink* sink = states_[i].sink;
    if (sink == nullptr || current_[i].empty()) continue;
    io::IoStatus s = sink->handover(std::move(current_[i]));
    if (!s.ok() && !first_error_) first_error_ = s.error();
    current_[i].clear();
  }
  for (auto& [image, page] : full_) {
    std::lock_guard lock(states_[image].mu);
    states_[image].pages.push_back(std::move(page));
  }
  full_.clear();
  for (size_t i = 0; i < current_.size(); ++i) {
    if (current_[i].empty()) continue;
    std::lock_guard lock(states_[i].mu);
    states_[i].pages.push_back(std::move(current_[i]));
    current_[i].clear();
  }
  if (first_error_) return *std::exchange(first_error_, std::nullopt);
  return {};
}

// Limits the task count by w, by p and, for fewer ranks than p, by the number of distinct keys.
// Ranks 3, 40 and 70 have keys 0, 0 and 1, so p = 8 and w = 4 give 2 tasks. The key must stay the
// one fat_expand_level divides ranks by, or tasks could be left without work.
uint64_t expand_node_tasks(std::span<const uint32_t> ranks, uint64_t p, uint64_t w) {
  p = std::max<uint64_t>(p, 1);
  uint64_t g = p;
  if (ranks.size() < p) {
    std::unordered_set<uint64_t> keys;
    for (uint32_t r : ranks) keys.insert((static_cast<uint64_t>(r) + 1) >> 6);
    g = std::min<uint64_t>(p, std::max<uint64_t>(keys.size(), 1));
  }
  return std::min(std::max<uint64_t>(w, 1), g);
}

// Splits only when the degrees sum to at least 10666 (2 * 5333) and both p and the item count are
// at least 2; otherwise bounds stays empty and the caller expands inline.
OverflowSplit expand_overflow_split(std::span<const uint32_t> degrees, uint64_t p, uint64_t w) {
  OverflowSplit out;
  const uint64_t items = degrees.size();
  uint64_t sum = 0;
  for (uint32_t d : degrees) sum += d;
  const uint64_t k_all = std::min({std::max<uint64_t>(sum / 5333, 1), std::max<uint64_t>(p, 1), std::max<uint64_t>(items, 1)});
  if (k_all < 2) return out;
  uint64_t k = w >= 2 ? std::min(w, k_all) : k_all;
  k = std::min<uint64_t>(k, 128);
  std::vector<size_t> b{0};
  uint64_t c = 0;
  // A range ends after the item where the running sum reaches the next k-th share. Degrees 30000,
  // 1000 and 1000 with k = 3 pass two shares at the first item, giving 0, 1, 1, 3; the loop below
  // drops the empty range and leaves 0, 1, 3.
  for (size_t i = 0; i < items; ++i) {
    c += degrees[i];
    while (b.size() < k && c * k >= b.size() * sum) b.push_back(i + 1);
  }
  b.push_back(items);
  for (size_t i = 0; i + 1 < b.size(); ++i) {
    if (b[i] < b[i + 1]) out.bounds.push_back(b[i]);
  }
  out.bounds.push_back(items);
  const uint64_t m = out.bounds.size() - 1;
  // The ranges share a budget of 8192 pages, so two ranges get 4096 each.
  out.page_cap = 8192 / std::min<uint64_t>(m, 128);
  return out;
}

io::IoResult<LevelExpansion> fat_expand_level(store::ShardEngine& store,
                                              std::span<const std::span<const uint32_t>> chunk, uint64_t depth,
                                              WalkRoute& route, std::span<FrontierRunState> states,
                                              uint64_t pool_width) {
  LevelExpansion answer;
  std::vector<uint32_t> ranks;
  for (auto s : chunk) ranks.insert(ranks.end(), s.begin(), s.end());
  if (ranks.empty()) return answer;
  const fatnode::FatFacts* fp = fatnode::fat_store_facts(store);
  if (fp == nullptr) return io::IoError::msg(fatnode::kNotFatStoreText, io::IoError::Kind::kInvalidData);
  const fatnode::FatFacts& f = *fp;
  for (auto s : chunk) fatnode::note_rank_access(store, s);
  const uint64_t d = expand_depth(depth);
  const uint64_t p = pool_width != 0 ? pool_width : std::max<uint64_t>(1, runtime::pool_size_once().width);
  const uint64_t wx = route.expansion_width;
  const uint64_t t = expand_node_tasks(ranks, p, wx);
  std::vector<std::vector<uint32_t>> task_ranks(t);
  // Ranks with the same key go to the same task, so no group of 64 is split between tasks. Rank
  // 130 has key 131 >> 6 = 2.
  for (uint32_t r : ranks) task_ranks[((static_cast<uint64_t>(r) + 1) >> 6) % t].push_back(r);
  std::vector<TaskOut> outs(t);
  const auto t0 = Clock::now();
  runtime::Tasks tasks;
  for (uint64_t i = 0; i < t; ++i) {
    tasks.emplace_back([&, i] {
      TaskOut& out = outs[i];
      std::vector<uint32_t>& mine = task_ranks[i];
      std::sort(mine.begin(), mine.end());
      FrontierBuckets buckets(states);
      fatnode::TierTouch tier(store.tier);
      fatnode::RankPages rank_pages;
      io::IoStatus s = fatnode::for_each_node_batch(
          store, f, mine, d, [&](std::span<const uint32_t> batch, const io::PageMap& map) -> io::IoStatus {
            fatnode::NodePageMemo memo;
            for (uint32_t r : batch) {
              auto got = fatnode::batch_node_record(map, f, r, memo);
              if (!got.ok()) return got.error();
              const uint8_t* rec = got.value();
              tier.visit(fatnode::node_page(f, r));
              const uint8_t flags = rec[1];
              if ((flags & fatnode::kNodeNoLiveEdges) != 0) continue;
              // An overflow node gives an extent offset at byte 16 and a degree at byte 12 instead
              // of inline edges; it waits for the second round, where work is divided by degree.
              if ((flags & fatnode::kNodeOverflow) != 0) {
                out.items.push_back({load_le64(rec + 16), load_le32(rec + 12)});
                continue;
              }
              // Clamped so that a bad count byte cannot lead the loop past the inline entries,
              // which start at byte 24 with 4 bytes each.
              const uint32_t n = std::min<uint32_t>(rec[6], fatnode::kInlineMax);
              out.entries += n;
              for (uint32_t k = 0; k < n; ++k) {
                const uint32_t dst = load_le32(rec + 24 + 4 * k);
                if (dst < f.node_count) (void)route.place(dst, store, f, out.queued, buckets, out.out_ids, rank_pages);
              }
            }
            return {};
          });
      if (!s.ok()) out.error = s.error();
      // Finished after a read error too, with the result in its own field so that it cannot mask
      // that error.
      if (io::IoStatus b = buckets.finish(); !b.ok()) out.bucket_error = b.error();
    });
  }
  runtime::run_scoped_or_inline(std::move(tasks), 1, wx);
  op_extra_add(15, ns_since(t0));
  // Checked in task order, so the error reported does not depend on which task ended first; a read
  // error in one task outranks a handover error in another.
  for (TaskOut& o : outs) {
    if (o.error) return *o.error;
  }
  for (TaskOut& o : outs) {
    if (o.bucket_error) return *o.bucket_error;
  }
  std::vector<OverflowItem> items;
  for (TaskOut& o : outs) {
    answer.entries += o.entries;
    answer.queued += o.queued;
    answer.out_ids.insert(answer.out_ids.end(), o.out_ids.begin(), o.out_ids.end());
    items.insert(items.end(), o.items.begin(), o.items.end());
  }

  const auto t1 = Clock::now();
  FrontierBuckets mine(states);
  fatnode::TierTouch tier(store.tier);
  std::vector<uint32_t> degrees;
  for (const OverflowItem& it : items) degrees.push_back(it.degree);
  const OverflowSplit split = expand_overflow_split(degrees, p, wx);
  if (split.bounds.empty()) {
    TaskOut out;
    fatnode::RankPages rank_pages;
    io::IoStatus s = expand_items(store, f, items, 8192, d, route, mine, out, tier, rank_pages);
    if (!s.ok()) return s.error();
    answer.entries += out.entries;
    answer.queued += out.queued;
    answer.out_ids.insert(answer.out_ids.end(), out.out_ids.begin(), out.out_ids.end());
  } else {
    const size_t m = split.bounds.size() - 1;
    std::vector<TaskOut> over(m);
    // Tier touches are recorded per range and merged below in range order on this thread, so tasks
    // do not write to one shared record.
    std::vector<std::optional<fatnode::TierTouch>> deferred(m);
    runtime::Tasks otasks;
    for (size_t i = 0; i < m; ++i) {
      otasks.emplace_back([&, i] {
        FrontierBuckets buckets(states);
        fatnode::TierTouch& own = deferred[i].emplace(store.tier, tier);
        fatnode::RankPages rank_pages;
        std::span<const OverflowItem> range(items.data() + split.bounds[i], split.bounds[i + 1] - split.bounds[i]);
        io::IoStatus s = expand_items(store, f, range, split.page_cap, d, route, buckets, over[i], own, rank_pages);
        if (!s.ok()) over[i].error = s.error();
        if (io::IoStatus b = buckets.finish(); !b.ok()) over[i].bucket_error = b.error();
      });
    }
    runtime::run_scoped_or_inline(std::move(otasks), 1, wx);
    for (size_t i = 0; i < m; ++i) {
      TaskOut& o = over[i];
      if (o.error) return *o.error;
      if (o.bucket_error) return *o.bucket_error;
      tier.merge(*deferred[i]);
      answer.entries += o.entries;
      answer.queued += o.queued;
      answer.out_ids.insert(answer.out_ids.end(), o.out_ids.begin(), o.out_ids.end());
    }
  }
  op_extra_add(16, ns_since(t1));
  // Only the inline branch fills these buckets; after a split they are empty, as each range
  // finishes its own.
  if (io::IoStatus s = mine.finish(); !s.ok()) return s.error();
  return answer;
}

// Turns ranks into ids in ascending rank order, not in chunk order, and does not remove
// duplicates. Ranks without live edges or without an id are left out, so the answer can be shorter
// than the chunk and does not line up with it.
io::IoResult<std::vector<uint64_t>> fatnode_read_nodes(store::ShardEngine& store,
                                                       std::span<const std::span<const uint32_t>> chunk,
                                                       uint64_t depth) {
  std::vector<uint32_t> ranks;
  for (auto s : chunk) ranks.insert(ranks.end(), s.begin(), s.end());
  std::vector<uint64_t> ids;
  if (ranks.empty()) return ids;
  const fatnode::FatFacts* fp = fatnode::fat_store_facts(store);
  if (fp == nullptr) return io::IoError::msg(fatnode::kNotFatStoreText, io::IoError::Kind::kInvalidData);
  const fatnode::FatFacts& f = *fp;
  std::sort(ranks.begin(), ranks.end());
  std::vector<uint32_t> kept;
  fatnode::TierTouch tier(store.tier);
  io::IoStatus s = fatnode::for_each_node_batch(
      store, f, ranks, depth, [&](std::span<const uint32_t> batch, const io::PageMap& map) -> io::IoStatus {
        fatnode::NodePageMemo memo;
        for (uint32_t r : batch) {
          auto got = fatnode::batch_node_record(map, f, r, memo);
          if (!got.ok()) return got.error();
          const uint8_t* rec = got.value();
          tier.visit(fatnode::node_page(f, r));
          if ((rec[1] & fatnode::kNodeNoLiveEdges) == 0) kept.push_back(r);
        }
        return {};
      });
  if (!s.ok()) return s.error();
  fatnode::RankPages cache;
  for (uint32_t r : kept) {
    auto id = fatnode::image_id_at_rank(store, f, r, &cache);
    if (!id.ok()) return id.error();
    if (id.value()) ids.push_back(*id.value());
  }
  return ids;
}

}  // namespace orvane_engine::graph
