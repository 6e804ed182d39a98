#include "orvane_engine/src/graph/traverse.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <exception>
#include <optional>
#include <thread>

#include "orvane_engine/src/fatnode/fat_format.hpp"
#include "orvane_engine/src/fatnode/fat_read.hpp"
#include "orvane_engine/src/fatnode/fat_view.hpp"
#include "orvane_engine/src/motor/device_depth.hpp"
#include "orvane_engine/src/runtime/pool_sizing.hpp"
#include "orvane_engine/src/runtime/worker_pool.hpp"

namespace orvane_engine::graph {

namespace {

io::IoError other(const char* text) { return io::IoError::msg(text); }
io::IoError invalid(const char* text) { return io::IoError::msg(text, io::IoError::Kind::kInvalidData); }

uint64_t pool_width() { return std::max<uint64_t>(1, runtime::pool_size_once().width); }

// The reads a level keeps in flight: the caller's depth, held to the
// hardware tags of the image's device. A read past the tags cannot start at
// once, and io_uring hands each such read to a worker thread that then serves
// it on its own (a 128-tag disk read at 256 ran about 140 of them, and fio at
// that depth reads slower than at 128 for the same cause).
uint64_t level_depth(const store::ShardEngine& store, uint64_t depth) {
  struct stat st {};
  if (::fstat(store.log_fd, &st) != 0) return depth;
  const std::optional<uint64_t> tags = motor::device_tags_cached(st.st_dev);
  return tags ? std::clamp<uint64_t>(*tags, 1, depth) : depth;
}

// What one bucket task of one level hands back.
struct TraversalPart {
  std::vector<uint64_t> reached;
  std::vector<uint32_t> candidates;
  uint64_t live = 0, inline_edges = 0, fold = 0;
  std::vector<std::pair<uint64_t, uint32_t>> overflow;
  std::optional<io::IoError> error;
};

// The visited marks. Ranks whose records cannot lie in the file are never
// marked: a corrupt node count must not size the bitmap, and reading such a
// rank fails with the missing-page text anyway.
class Visited {
 public:
  Visited(uint64_t n, uint64_t fit) : cap_(std::min(n, fit)), words_(std::max<uint64_t>(1, (cap_ + 63) / 64), 0) {}
  // True when the rank was not marked before.
  bool mark(uint64_t r) {
    if (r >= cap_) return true;
    uint64_t& w = words_[r >> 6];
    const uint64_t bit = uint64_t{1} << (r & 63);
    if ((w & bit) != 0) return false;
    w |= bit;
    return true;
  }

 private:
  uint64_t cap_;
  std::vector<uint64_t> words_;
};

// Extents per overflow task: below twice this a level's extents are walked
// by one task.
constexpr uint64_t kOverflowTaskEntries = 8192;

struct OverflowPart {
  uint64_t edges = 0;
  std::vector<uint32_t> candidates;  // destinations below N, in extent order
  std::optional<io::IoError> error;
};

// Reads the pages of `items` in one batch and takes each extent's entries up
// to its degree.
void run_extents(store::ShardEngine& store, std::span<const std::pair<uint64_t, uint32_t>> items, uint64_t n,
                 uint64_t depth, fatnode::TierTouch& tier, OverflowPart& part) {
  std::vector<uint64_t> pages;
  for (const auto& [off, d] : items) fatnode::for_each_extent_page(off, d, [&](uint64_t pg) { pages.push_back(pg); });
  auto map = fatnode::read_image_pages(store, fatnode::kNodeKind, pages, depth);
  if (!map.ok()) {
    part.error = map.error();
    return;
  }
  for (const auto& [off, d] : items) {
    uint64_t consumed = 0;
    for (uint64_t at = off; consumed < d; at += fatnode::kSlot) {
      const uint8_t* page = map.value().page(fatnode::page_floor(at));
      if (page == nullptr) {
        part.error = other("fatnode: overflow page missing from batch");
        return;
      }
      const uint8_t* b = page + (at - fatnode::page_floor(at));
      if (!fatnode::block_nibble_ok(b)) {
        part.error = invalid("fatnode: torn/invalid overflow container");
        return;
      }
      tier.visit(fatnode::page_floor(at));
      const uint32_t e = fatnode::block_entries(b);
      if (e == 0) continue;
      const uint64_t remaining = d - consumed;
      const uint64_t take = std::min<uint64_t>(e, remaining);
      part.edges += take;
      for (uint64_t j = 0; j < take; ++j) {
        const uint32_t dst = fatnode::block_dest(b, static_cast<uint32_t>(j));
        if (dst < n) part.candidates.push_back(dst);
      }
      if (e >= remaining) break;
      consumed += e;
    }
  }
}

void run_bucket(store::ShardEngine& store, const fatnode::FatFacts& f, std::span<const uint32_t> ranks, uint64_t depth,
                bool expand, const TraverseParams& p, TraversalPart& part) {
  fatnode::TierTouch tier(store.tier);
  const uint64_t n = f.node_count;
  io::IoStatus s = fatnode::for_each_node_batch(
      store, f, ranks, depth, [&](std::span<const uint32_t> batch, const io::PageMap& map) -> io::IoStatus {
        fatnode::NodePageMemo memo;
        for (uint32_t r : batch) {
          auto got = fatnode::batch_node_record(map, f, r, memo);
          if (!got.ok()) return got.error();
          tier.visit(fatnode::node_page(f, r));
          const fatnode::FatNode node = fatnode::fat_node_decode(got.value());
          if (node.skip) continue;
          if (p.collect) part.reached.push_back(r);
          if (p.touch) part.fold = std::rotl(part.fold ^ node.rank_low, 1);
          ++part.live;
          if (!expand) continue;
          if (node.overflow) {
            part.overflow.emplace_back(node.extent, node.degree);
            continue;
          }
          part.inline_edges += node.inline_count;
          for (uint32_t k = 0; k < node.inline_count; ++k) {
            const uint32_t d = node.inline_dest(k);
            if (d < n) part.candidates.push_back(d);
          }
        }
        return {};
      });
  if (!s.ok()) part.error = s.error();
}

}  // namespace

io::IoResult<FatTraversalResult> traverse_fatnode(store::ShardEngine& store, const TraverseParams& p) {
  const fatnode::FatFacts* fp = fatnode::fat_store_facts(store);
  if (fp == nullptr) return invalid(fatnode::kNotFatStoreText);
  const fatnode::FatFacts& f = *fp;
  const uint64_t n = f.node_count;
  const uint64_t depth = level_depth(store, fatnode::read_depth_rule(p.batch));
  const uint64_t size = store.durable_end.load(std::memory_order_acquire);
  const uint64_t fit = size > f.node_table_base ? (size - f.node_table_base) / fatnode::kSlot : 0;
  Visited visited(n, fit);
  std::vector<uint32_t> frontier;
  const uint64_t top = std::min(p.hi, n);
  for (uint64_t r = p.lo; r < top; ++r) {
    if (visited.mark(r)) frontier.push_back(static_cast<uint32_t>(r));
  }
  if (!p.seed_ids.empty()) {
    fatnode::RankPages rank_pages;
    for (uint64_t id : p.seed_ids) {
      auto r = fatnode::image_rank_of_id(store, f, id, n, &rank_pages);
      if (!r.ok()) return r.error();
      if (!r.value()) continue;
      if (visited.mark(*r.value())) frontier.push_back(static_cast<uint32_t>(*r.value()));
    }
  }
  FatTraversalResult out;
  if (frontier.empty()) return out;

  const uint64_t bk = p.buckets != 0 ? p.buckets : pool_width();
  std::vector<std::vector<uint32_t>> buckets(bk);
  for (uint32_t level = 0; !frontier.empty(); ++level) {
    fatnode::note_rank_access(store, frontier);
    for (auto& b : buckets) b.clear();
    // Ranks of one page follow each other in a frontier: one division a page.
    uint64_t last_page = UINT64_MAX, last_bucket = 0;
    for (uint32_t r : frontier) {
      const uint64_t page = fatnode::node_offset(f, r) / fatnode::kPage;
      if (page != last_page) {
        last_page = page;
        last_bucket = page % bk;
      }
      buckets[last_bucket].push_back(r);
    }
    const bool expand = level < p.max_levels;
    std::vector<TraversalPart> parts(bk);
    runtime::Tasks tasks;
    tasks.reserve(bk);
    // The level's reads share the traversal's queue depth: bucket tasks
    // read at once, and as many queues of full depth as there are buckets
    // overrun the device's own queue, whose refusals io_uring then serves
    // from its worker threads, a read at a time.
    uint64_t busy = 0;
    for (const auto& bucket : buckets) busy += bucket.empty() ? 0 : 1;
    const uint64_t task_depth = std::max<uint64_t>(1, depth / std::max<uint64_t>(busy, 1));
    for (uint64_t b = 0; b < bk; ++b) {
      tasks.emplace_back([&, b] { run_bucket(store, f, buckets[b], task_depth, expand, p, parts[b]); });
    }
    runtime::run_scoped(std::move(tasks));

    uint64_t level_live = 0;
    std::vector<std::pair<uint64_t, uint32_t>> overflow;
    std::vector<uint32_t> next;
    for (TraversalPart& part : parts) {
      if (part.error) return *part.error;
    }
    for (TraversalPart& part : parts) {
      out.live += part.live;
      level_live += part.live;
      out.edges += part.inline_edges;
      out.fold ^= part.fold;
      if (p.collect) out.reached.insert(out.reached.end(), part.reached.begin(), part.reached.end());
      for (uint32_t c : part.candidates) {
        if (visited.mark(c)) next.push_back(c);
      }
      overflow.insert(overflow.end(), part.overflow.begin(), part.overflow.end());
    }
    out.per_level.push_back(level_live);

    if (expand && !overflow.empty()) {
      for (const auto& [off, d] : overflow) {
        if (off % fatnode::kSlot != 0) return invalid("fatnode: torn/invalid overflow container");
      }
      // The level's extents in ranges of about equal degree, read and walked
      // on the pool; their destinations are marked here in extent order, so
      // the next frontier is the one a single pass over them makes.
      uint64_t total = 0;
      for (const auto& item : overflow) total += item.second;
      const uint64_t k = std::min<uint64_t>({bk, overflow.size(), std::max<uint64_t>(total / kOverflowTaskEntries, 1)});
      std::vector<size_t> bounds{0};
      for (size_t i = 0, acc = 0; i < overflow.size(); ++i) {
        acc += overflow[i].second;
        if (bounds.size() < k && acc * k >= bounds.size() * total) bounds.push_back(i + 1);
      }
      if (bounds.back() != overflow.size()) bounds.push_back(overflow.size());
      std::vector<OverflowPart> oparts(bounds.size() - 1);
      // One pass over the level's extents for the tier statistics, however
      // they were split: the tasks defer first touches to this merge.
      fatnode::TierTouch pass(store.tier);
      std::vector<std::optional<fatnode::TierTouch>> deferred(oparts.size());
      runtime::Tasks otasks;
      for (size_t t = 0; t + 1 < bounds.size(); ++t) {
        otasks.emplace_back([&, t] {
          run_extents(store, std::span(overflow).subspan(bounds[t], bounds[t + 1] - bounds[t]), n,
                      std::max<uint64_t>(1, depth / oparts.size()), deferred[t].emplace(store.tier, pass), oparts[t]);
        });
      }
      runtime::run_scoped(std::move(otasks));
      for (size_t t = 0; t < oparts.size(); ++t) {
        OverflowPart& op = oparts[t];
        if (op.error) return *op.error;
        pass.merge(*deferred[t]);
        out.edges += op.edges;
        for (uint32_t dst : op.candidates) {
          if (visited.mark(dst)) next.push_back(dst);
        }
      }
    }
    frontier = std::move(next);
  }
  return out;
}

namespace {

io::IoResult<ColdTotals> cold_totals(store::ShardEngine& store, TraverseParams p) {
  p.touch = true;
  p.collect = false;
  auto r = traverse_fatnode(store, p);
  if (!r.ok()) return r.error();
  return ColdTotals{r.value().fold, r.value().live, r.value().edges};
}

}  // namespace

io::IoResult<ColdTotals> traverse_fatnode_cold(store::ShardEngine& store, uint64_t lo, uint64_t hi, uint32_t max_levels,
                                               uint64_t batch) {
  TraverseParams p;
  p.lo = lo;
  p.hi = hi;
  p.max_levels = max_levels;
  p.batch = batch;
  return cold_totals(store, p);
}

io::IoResult<ColdTotals> traverse_fatnode_cold_seeds(store::ShardEngine& store, std::span<const uint64_t> ids,
                                                     uint32_t max_levels, uint64_t batch) {
  TraverseParams p;
  p.max_levels = max_levels;
  p.batch = batch;
  p.seed_ids = ids;
  return cold_totals(store, p);
}

namespace {

io::IoResult<std::vector<uint64_t>> reached_sorted(io::IoResult<FatTraversalResult> r) {
  if (!r.ok()) return r.error();
  std::vector<uint64_t> ids = std::move(r.value().reached);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

io::IoResult<std::vector<uint64_t>> reachable_fatnode(store::ShardEngine& store, uint64_t lo, uint64_t hi,
                                                      uint32_t max_levels, uint64_t batch) {
  TraverseParams p;
  p.lo = lo;
  p.hi = hi;
  p.max_levels = max_levels;
  p.collect = true;
  p.batch = batch;
  return reached_sorted(traverse_fatnode(store, p));
}

io::IoResult<std::vector<uint64_t>> reachable_fatnode_seeds(store::ShardEngine& store, std::span<const uint64_t> ids,
                                                            uint32_t max_levels, uint64_t batch) {
  TraverseParams p;
  p.max_levels = max_levels;
  p.collect = true;
  p.batch = batch;
  p.seed_ids = ids;
  return reached_sorted(traverse_fatnode(store, p));
}

io::IoResult<std::vector<ColdTotals>> traverse_fatnode_cold_multi(store::ShardEngine& store,
                                                                  std::span<const std::pair<uint64_t, uint64_t>> ranges,
                                                                  uint32_t max_levels, uint64_t batch,
                                                                  uint64_t threads) {
  const size_t n = ranges.size();
  std::vector<std::optional<io::IoResult<ColdTotals>>> results(n);
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) {
      try {
        results[i].emplace(traverse_fatnode_cold(store, ranges[i].first, ranges[i].second, max_levels, batch));
      } catch (...) {
        results[i].emplace(io::IoError::msg(kFatWalkPanicked));
      }
    }
  };
  const uint64_t width = std::min<uint64_t>(n, threads != 0 ? threads : pool_width());
  std::vector<std::thread> pool;
  std::exception_ptr spawn_failure;
  for (uint64_t t = 0; t < width; ++t) {
    try {
      pool.emplace_back(worker);
    } catch (...) {
      spawn_failure = std::current_exception();
      break;
    }
  }
  // Without any thread the calling thread walks the ranges itself.
  if (pool.empty() && n != 0) worker();
  for (std::thread& t : pool) t.join();
  (void)spawn_failure;
  std::vector<ColdTotals> out;
  out.reserve(n);
  for (auto& r : results) {
    if (!r) return io::IoError::msg(kFatWalkPanicked);
    if (!r->ok()) return r->error();
    out.push_back(r->value());
  }
  return out;
}

LogWalkAnswer log_walk_answer(const FatTraversalResult& r, uint32_t max_levels) {
  LogWalkAnswer a;
  a.live = r.live;
  a.edges = r.edges;
  a.max_levels = max_levels;
  size_t keep = r.per_level.size();
  while (keep > 0 && r.per_level[keep - 1] == 0) --keep;
  a.per_level.assign(r.per_level.begin(), r.per_level.begin() + static_cast<std::ptrdiff_t>(keep));
  if (keep == 0) {
    a.d = 0;
    a.levels = 0;
    return a;
  }
  a.d = keep - 1;
  a.levels = a.d < max_levels ? static_cast<int64_t>(a.d + 1) : -1;
  return a;
}

io::IoResult<LogWalkAnswer> walk_log_batched(store::ShardEngine& shard, std::span<const uint64_t> ids,
                                             uint32_t max_levels, uint64_t batch) {
  // A fat-node store is its own image; only a log shard needs a view.
  std::shared_ptr<fatnode::FatView> view;
  store::ShardEngine* store = &shard;
  if (fatnode::fat_store_facts(shard) == nullptr) {
    auto v = fatnode::fat_view_ensure(shard);
    if (!v.ok()) return v.error();
    view = std::move(v.value());
    store = view->store.get();
  }
  TraverseParams p;
  p.max_levels = max_levels;
  p.touch = true;
  p.batch = batch;
  p.seed_ids = ids;
  auto r = traverse_fatnode(*store, p);
  if (!r.ok()) return r.error();
  return log_walk_answer(r.value(), max_levels);
}

}  // namespace orvane_engine::graph
